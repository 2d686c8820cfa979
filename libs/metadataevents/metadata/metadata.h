// The metadata-event library's shared types: one device event in JSON form (EventJSON), the
// library's logger interface (CustomLogger), the cloud service's configuration, and the two
// seams to the outside, the HTTP client (Doer) and the site JWT signer (Signer).
//
// Thread-safety: EventJSON is a plain value. Implementations of CustomLogger, Doer and Signer
// must be safe for concurrent use: every device stream and the sender's workers call them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/settings.h"
#include "httpclient/client.h"

namespace metadataevents::metadata {

struct SimpleItemJSON {
  std::string Name;
  std::string Value;
};

struct EventJSON {
  std::string LocalAddress;
  std::string PropertyOperation;  // left out when empty
  std::string UtcTimeStamp;
  std::string Topic;  // bracketed namespaces: "[<uri>]:Device/Trigger/Relay"
  std::vector<SimpleItemJSON> Source;
  std::vector<SimpleItemJSON> Key;  // left out when empty
  std::vector<SimpleItemJSON> Data;
};

// The JSON form, members in the order of the format.
nlohmann::ordered_json ToJSON(const EventJSON& e);

class CustomLogger {
 public:
  virtual ~CustomLogger() = default;
  virtual void Debug(const std::string& msg) = 0;
  virtual void Info(const std::string& msg) = 0;
  virtual void Warn(const std::string& msg) = 0;
  virtual void Error(const std::string& msg) = 0;
};

struct Config {
  std::string BackendURL;  // "https://host[:port]" of the metadata-event service
  std::string OrgID;
  std::string SiteID;
  // The service's answers (schedules, error bodies) are read up to this many bytes.
  std::size_t MaxAnswerBytes = std::size_t{1} << 20;
};

class Doer {
 public:
  virtual ~Doer() = default;
  virtual errors::Result<http::client::Response> Do(const http::client::Request& req) = 0;
  // Closes the kept-alive connections no request uses now (the sender, once it has been idle).
  virtual void CloseIdle() {}
};

// The bound of the service's answers: TARN_SC_METADATA_MAX_ANSWER_BYTES, 1 MiB by default.
std::size_t AnswerLimitFromSettings(const utils::SettingLookup& lookup);
// o with that bound, unless it has a tighter one (every request sets it as well).
http::client::Options WithAnswerLimit(http::client::Options o);

// Keeps connections to the service between requests (a TLS handshake per event bounded the
// events a site could send): at most TARN_SC_METADATA_MAX_CONNECTIONS (32: the sender's
// workers and the schedule fetches at once) open; one idle for TARN_SC_METADATA_IDLE_TIMEOUT
// (30 s, below the usual 60 s of servers and load balancers) is closed.
struct ConnectionReuse {
  std::size_t max_connections = 32;
  std::chrono::milliseconds idle = std::chrono::seconds(30);
};
ConnectionReuse ConnectionReuseFromSettings(const utils::SettingLookup& lookup);
http::client::Options WithConnectionReuse(http::client::Options o, const ConnectionReuse& r);

// A Doer over one libcurl client.
class ClientDoer final : public Doer {
 public:
  explicit ClientDoer(std::shared_ptr<const http::client::Client> client)
      : client_(std::move(client)) {}
  errors::Result<http::client::Response> Do(const http::client::Request& req) override {
    return client_->Do(req);
  }
  void CloseIdle() override { client_->CloseIdleConnections(); }

 private:
  std::shared_ptr<const http::client::Client> client_;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual errors::Result<std::string> GenerateSignedToken(const std::string& siteID,
                                                          const std::string& orgID) = 0;
};

inline constexpr char kSiteJWTHeader[] = "x-tarn-qlx-site-jwt";
inline constexpr char kCorrelationIDHeader[] = "x-tarn-correlation-id";

// A new random UUID (version 4) in its 36-character form.
std::string NewUUID();

}  // namespace metadataevents::metadata
