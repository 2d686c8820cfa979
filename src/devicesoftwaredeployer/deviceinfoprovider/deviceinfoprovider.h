// The deployer's client of the cloud's device software deployment functions:
//   GET  <base>/get-supported-dulos     the applications sites may deploy (cached for 1 h)
//   POST <base>/get-pub-firmware-key    the RSA key that verifies a camera group's images
//   POST <base>/get-device-sw-info-v1   desired application versions per model and firmware
//
// Every request carries the site's identity headers and is tried up to `attempts` times: a
// transport error or a status of 404, 408 or 500 and above is tried again after the retry
// pause (also after the last attempt); any other status ends the tries. Answers are read up
// to their caps; a longer answer fails. The software-info key is a secret: it is sent, never
// logged.
//
// Thread-safety: every operation may run from any thread at once. SupportedApplications
// fetches one at a time; while a fetch runs, callers with a non-empty cache get the cache at
// once instead of waiting on the cloud. GetDeviceSwInfo writes only into the values handed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "types/devicemodel.h"
#include "types/policy.h"
#include "types/site.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace deviceinfoprovider {

// One HTTP exchange whose answer body goes to the sink (httpproxy::ProxiedClient::Do).
using HTTPClient = std::function<errors::Result<http::client::Response>(
    const http::client::Request&, const http::client::Sink&)>;
// Waits for the duration or until stop; false when stopped.
using Pause = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

// A site device with its model and the settings of its policies: the unit of work of the
// desired-version computations.
struct DeviceWithPolicies {
  types::DeviceWithModel Info;  // Info.DesiredApplications is what GetDeviceSwInfo fills
  std::optional<types::FirmwareDeploySetting> FirmwarePolicySettings;        // none: no policy
  std::optional<types::ApplicationDeploySetting> ApplicationPolicySettings;  // the union
};

using PublicKey = std::shared_ptr<EVP_PKEY>;

// An answer as read through its cap.
struct Answer {
  int status = 0;
  std::string status_line;  // "200 OK"
  std::string body;
  bool over_cap = false;  // the body went beyond the cap and was cut there
};

// How the cloud functions' requests are tried: `attempts` tries, a transport error or a
// status of 404, 408 or 500 and above tried again after `pause_length` (also after the last).
struct RetryOptions {
  int attempts = 5;
  std::chrono::nanoseconds pause_length = std::chrono::seconds(5);
  Pause pause;  // nullptr: the real clock
  HTTPClient http_client;
  std::stop_token stop;  // ends the attempts and the pauses
};
// One request with its retries (a POST carries the payload as JSON): the last answer, or the
// last transport error.
errors::Result<Answer> RequestWithRetry(const RetryOptions& retry, const std::string& method,
                                        const std::string& url, const http::client::Header& header,
                                        const std::string& payload, std::size_t max_answer_bytes);

class Handler {
 public:
  struct Options {
    std::string dsd_cloud_base_url;  // ".../deviceSoftwareDeploy"
    std::string site_id;
    std::string org_id;
    std::string site_version;
    std::string track;  // "<name>", or "experimental-<experimental name>"
    bool use_tracked_tarn_os = false;
    std::string sw_info_api_key;  // secret
    std::size_t sw_info_max_answer_bytes = 104'857'600;
    std::size_t small_answer_max_bytes = 1 << 20;  // supported list and key answers
    int attempts = 5;
    std::chrono::nanoseconds retry_pause = std::chrono::seconds(5);
    std::chrono::nanoseconds cache_ttl = std::chrono::hours(1);
    HTTPClient http_client;
    Pause pause;                                                 // nullptr: the real clock
    std::function<std::chrono::steady_clock::time_point()> now;  // nullptr: steady_clock
    std::stop_token stop;                                        // ends attempts and pauses
  };
  explicit Handler(Options options);

  // The cached list while it is non-empty and at most cache_ttl old, else a fresh fetch. A
  // failed fetch keeps a non-empty cache; an empty cache then takes the built-in list (and
  // the next call asks the cloud again). Never fails.
  std::vector<types::SupportedApplication> SupportedApplications();
  errors::Result<PublicKey> FirmwarePublicKey(const std::string& camera_group);
  // Asks for the devices' desired applications and sets Info.DesiredApplications of those
  // the answer covers. On an error of the request or of its answer nothing changes; an
  // application key missing from the answer's map still sets the lists up to and including
  // that device, and is returned as "inconsistent app info response".
  errors::Status GetDeviceSwInfo(std::vector<DeviceWithPolicies>& devices);

  // The request's "models": major hardware ID -> firmware version -> application IDs.
  static nlohmann::ordered_json BuildDeviceSwInfoRequest(
      const std::vector<DeviceWithPolicies>& devices);
  // Whether a desired version goes into the list given what the device has installed.
  static bool ShouldIncludeAsDesired(
      const types::DesiredApplication& desired,
      const std::optional<std::vector<types::InstalledApplication>>& installed,
      const std::vector<types::SupportedApplication>& supported);
  // The 28 applications used while the cloud's list cannot be had.
  static const std::vector<types::SupportedApplication>& FallbackSupportedApplications();

  // One request with its retries and the site's identity headers.
  errors::Result<Answer> CloudRequestWithRetry(const std::string& method, const std::string& url,
                                               const std::string& payload,
                                               std::size_t max_answer_bytes) const;

 private:
  errors::Result<std::vector<types::SupportedApplication>> SupportedApplicationsFromCloud();

  Options options_;
  http::client::Header identity_;

  std::mutex fetchLock_;  // one fetch of the supported list at a time
  std::mutex cacheLock_;  // the three fields below
  std::vector<types::SupportedApplication> cachedSupportedApplications_;
  std::optional<std::chrono::steady_clock::time_point> cacheUpdateTime_;
};

}  // namespace deviceinfoprovider
