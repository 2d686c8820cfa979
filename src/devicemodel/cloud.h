// The device model catalogue's three requests to the cloud's device-software-deployment
// functions: serial numbers to sales unit IDs, model information by sales unit, and the
// firmware offered per hardware ID.
//
// Every request is a POST of JSON with the site's identity headers, sent up to `attempts`
// times: a transport failure or a status of 500 and above, 404 or 408 is tried again after
// `retry_pause`; any other answer (a 403 or a 400 say) is final at once. Answers are read
// through the size caps of CloudSettings: a longer answer is cut there and then fails to
// decode unless its JSON value ends within the cap. Stopping the catalogue's stop token ends
// the running attempt and the pauses at once.
//
// Thread-safety: CloudClient is immutable after construction; the three calls may run at the
// same time from any threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "types/devicemodel.h"
#include "types/site.h"

namespace devicemodel {

// The settings of the cloud requests; FromEnvironment reads them once.
struct CloudSettings {
  // TARN_SC_SN_INFO_API_KEY: the key of the serial-number function.
  std::string sn_info_api_key = "Qh7RzKe2LmVd9XpWs4NfTb6YcJu8GaOi";
  // TARN_SC_SW_INFO_API_KEY: the key of the software-info function (shared with the deployer).
  std::string sw_info_api_key = "plum_k8rz2vq";
  // TARN_SC_SN_INFO_MAX_ANSWER_BYTES, TARN_SC_MODEL_INFO_MAX_ANSWER_BYTES,
  // TARN_SC_SW_INFO_MAX_ANSWER_BYTES: the most of each answer that is read.
  std::size_t sn_info_max_answer_bytes = 1 << 20;
  std::size_t model_info_max_answer_bytes = 307'200;
  std::size_t sw_info_max_answer_bytes = 104'857'600;
  int attempts = 5;
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(5);

  // The defaults above, each replaced by its environment variable when set; a value that is
  // not a whole number (of at least 1 for the caps) ends the process.
  static CloudSettings FromEnvironment();
};

// One HTTP exchange whose answer body goes to the sink (httpproxy::ProxiedClient::Do).
using HTTPClient = std::function<errors::Result<http::client::Response>(
    const http::client::Request&, const http::client::Sink&)>;

// One device's model and firmware, as the firmware request takes them.
struct DeviceSoftwareInfoInput {
  std::string hardwareID;
  std::string firmwareVersion;  // may be empty
};

// The three cloud operations of the catalogue; an implementation may stand in for the cloud.
class DSDCloud {
 public:
  virtual ~DSDCloud() = default;
  virtual errors::Result<types::SalesUnitInfo> GetSalesUnitIDs(
      const std::vector<std::string>& serial_numbers) = 0;
  virtual errors::Result<types::ModelInfoBySalesUnitMap> GetModelInfoV2(
      const std::vector<std::string>& sales_unit_ids) = 0;
  // Full hardware ID -> its firmware lists; IDs whose model the cloud does not know are absent.
  virtual errors::Result<std::map<std::string, types::DeviceModelFirmware>> GetFirmware(
      const std::vector<DeviceSoftwareInfoInput>& inputs) = 0;
};

class CloudClient : public DSDCloud {
 public:
  struct Options {
    std::string base_url;  // ".../deviceSoftwareDeploy"; the function paths are appended
    HTTPClient http_client;
    const types::Site* site = nullptr;     // identity headers, copied at construction
    std::string track;                     // release track text sent with the firmware request
    std::function<bool()> use_tracked_os;  // the deployer's tracked-OS setting; absent: false
    std::function<errors::Status(const std::string&)> host_verifier;  // absent: VerifyIsTarnHost
    CloudSettings settings;
    std::stop_token stop;
  };
  explicit CloudClient(Options options);

  // POST base + "/get-sn-info-v1"; the answer may name no member but "salesUnitIds".
  errors::Result<types::SalesUnitInfo> GetSalesUnitIDs(
      const std::vector<std::string>& serial_numbers) override;
  // POST base + "/get-device-model-info-v2".
  errors::Result<types::ModelInfoBySalesUnitMap> GetModelInfoV2(
      const std::vector<std::string>& sales_unit_ids) override;
  // POST base + "/get-device-sw-info-v1"; inputs sharing a major hardware ID send the later
  // one's firmware version and all get entries from that one answer. A firmware URL outside
  // the download domain fails the call.
  errors::Result<std::map<std::string, types::DeviceModelFirmware>> GetFirmware(
      const std::vector<DeviceSoftwareInfoInput>& inputs) override;

  // An answer as read through its cap; `body` holds at most the cap's bytes.
  struct Answer {
    int status = 0;
    std::string status_line;  // "200 OK"
    std::string body;
  };
  // One POST with the retries; the last failed attempt's answer or transport error.
  errors::Result<Answer> PostWithRetry(const std::string& url, const std::string& body,
                                       std::size_t max_answer_bytes) const;

 private:
  Options options_;
  http::client::Header identity_;
};

}  // namespace devicemodel
