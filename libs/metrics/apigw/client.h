// The one client of the metrics back end. Every request body is gzip-compressed (a GET's
// empty body too; no Content-Type or Content-Encoding is set), authenticated by the data
// signer, and sent up to 3 times on transport failures (0.5 s, then 1 s apart; answers of any
// status are never retried). A 401 makes one registration of a new service key and one more
// pass; a second 401 reports "failed repeatedly to onboard" and calls the owner's hook: the
// client never ends the process.
//
// Device records and log lines go into two chunkers (6 MiB / 5 min, 100 KiB / 15 min) whose
// chunks are sent by their own small pools; writing never waits for a send.
//
// Thread-safe: every operation may be called from any thread at once. The destructor stops
// the chunkers (sends in progress see their stop) and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils/settings.h"
#include "metrics/apigw/common.h"
#include "metrics/apigw/datasigner.h"
#include "metrics/apigw/presigner.h"
#include "metrics/chunker/context_chunker.h"
#include "metrics/servicemetrics/definitions.h"

namespace metrics::apigw {

inline const errors::Sentinel ErrOnboardingFailed{"onboarding failed"};
inline const errors::Sentinel ErrRepeatedlyFailedToOnboard{"repeatedly failed to onboard"};
inline const errors::Sentinel ErrAnswerTooLarge{"answer too large"};

struct BrandingResponse {
  std::string OrganizationId;  // "organization_id"
  std::string Branding;        // "endpoint"
  std::vector<std::string> ClientIds;
};

struct FwVersionDevice {
  std::string SerialNumber, FirmwareVersion;
  bool operator==(const FwVersionDevice&) const = default;
};

struct GatewayLimits {
  size_t data_chunk_bytes = 6291456;
  // TARN_SC_METRICS_DATA_FLUSH, TARN_SC_METRICS_LOGS_FLUSH
  std::chrono::milliseconds data_flush_period{std::chrono::seconds(300)};
  size_t logs_chunk_bytes = 102400;
  std::chrono::milliseconds logs_flush_period{std::chrono::seconds(900)};
  chunker::ChunkerLimits
      chunker;  // TARN_SC_METRICS_SENDS_IN_FLIGHT, TARN_SC_METRICS_CHUNKS_WAITING
  size_t max_answer_bytes = 1 << 20;  // TARN_SC_METRICS_MAX_ANSWER_BYTES
  int attempts = 3;
  std::chrono::milliseconds first_retry_wait{500};
  std::chrono::milliseconds chunk_send_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds presign_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds request_timeout{
      std::chrono::seconds(230)};  // TARN_SC_METRICS_REQUEST_TIMEOUT

  // The settings named above replace the defaults (a value that does not parse is logged).
  static GatewayLimits FromSettings(const utils::SettingLookup& lookup);
};

using MessageHandler = std::function<void(const std::string&)>;
using ErrorHandler = std::function<void(const errors::Error&)>;

struct GatewayConfig {
  std::string base_url;  // "https://host[:port]"
  GatewayLimits limits;
  Clock clock = Clock::Real();
  // Called after "failed repeatedly to onboard" reached the error handler, on the thread of
  // the refused request (a chunk sender too): it must not destroy the client.
  std::function<void()> on_repeated_onboard_failure;
};

class Client {
 public:
  Client(std::stop_token stop, std::shared_ptr<SignedRequestCreator> signer, Doer doer,
         GatewayConfig cfg, MessageHandler on_success, ErrorHandler on_error);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The record and one 0x00 byte into the data chunker, as one piece.
  errors::Status SendDelimited(std::string_view record);
  // The reader to its end (no further than a chunk), then as above.
  errors::Status SendDelimited(http::client::Reader& record);
  errors::Status SendLogLine(std::string_view line);
  errors::Status Send(chunker::ContextChunker& c, const std::vector<std::string_view>& pieces);
  // Flushes the data chunker, then the logs chunker, each waiting for its sends.
  errors::Status Close();

  // Within timeout (the consumer's request time-out), the request time-out when 0.
  errors::Status PutMetricsData(std::stop_token stop, const monitor::MetricData& data,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  errors::Result<bool> GetOptInStatus(std::stop_token stop);
  errors::Result<BrandingResponse> GetOrgBranding(std::stop_token stop, const std::string& org_id);
  errors::Result<std::vector<FwVersionDevice>> GetDevicesToListenCoredumpsOn(
      std::stop_token stop, const std::vector<FwVersionDevice>& devices);
  errors::Status ReportDevices(std::stop_token stop, const std::vector<std::string>& serials);
  errors::Result<presigner::Presigner> CoredumpUploadUrl(
      std::stop_token stop, const std::map<std::string, std::string>& metadata);

  chunker::ContextChunker& DataChunker() { return *data_; }
  chunker::ContextChunker& LogsChunker() { return *logs_; }
  std::string Endpoint(std::string_view path) const { return cfg_.base_url + std::string(path); }

 private:
  errors::Result<http::client::Response> SendRequest(std::stop_token stop,
                                                     const std::string& method,
                                                     const std::string& url,
                                                     std::string_view payload,
                                                     std::chrono::milliseconds timeout);
  errors::Result<http::client::Response> Attempts(std::stop_token stop, const std::string& method,
                                                  const std::string& url, std::string_view payload,
                                                  std::chrono::steady_clock::time_point deadline);
  void SendChunk(std::stop_token stop, const char* path, const char* op, const std::string& chunk);
  void Success(const std::string& m) const;
  void Failure(const errors::Error& e) const;

  std::shared_ptr<SignedRequestCreator> signer_;
  Doer doer_;
  GatewayConfig cfg_;
  MessageHandler on_success_;
  ErrorHandler on_error_;
  std::unique_ptr<chunker::ContextChunker> data_, logs_;
};

}  // namespace metrics::apigw
