/*
 * Fetches from a cloud service the applications a batch of devices should run, the list of
 * supported applications and the RSA public key of a camera group. Requests go through one retry
 * loop that caps the body size and returns the last answer even when its status is a failure, so
 * the status is left to the callers. For applications, devices are folded into one request by
 * model and firmware version, and the decoded answer is spread back over the same devices,
 * filtered by policy and installed version. The supported list is cached under two locks, one for
 * the data and one for fetching.
 */
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "base/utils/version.h"

namespace deviceinfoprovider {
namespace {

using nlohmann::json;

// The sink's way to end a transfer at the cap.
const errors::Sentinel ErrAnswerCapped{"answer cut at its size cap"};

// A 404 counts as passing here, so a caller that gives it a meaning, as FirmwarePublicKey does,
// sees it only once the attempts have run out or a pause was cut short.
bool WorthRetrying(int status) { return status >= 500 || status == 404 || status == 408; }

// Sizes are compared first because std::equal is given only the end of a. The casts matter too:
// std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A record field of a cloud answer: the exact name first, then without regard to case.
const json* Field(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // The returned pointer refers into obj and is valid only while obj lives and is unchanged. With
  // both "hash" and "Hash" present, asking for "hash" gets the exact one; with only "Hash", the
  // loop below finds it.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A missing or null field gives T's empty value (0, false, an empty string), while a value of the
// wrong type throws from get. Callers therefore have to run inside a try block.
template <class T>
T Get(const json& obj, std::string_view name) {
  const json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return T{};
  return v->get<T>();
}

struct AppInfo {
  std::int64_t appId = 0;
  std::string name, version, urlToBin, apiKeyToBin, hash;
};

// The parts of the answer the deployer reads; a value of the wrong type fails the decode.
struct SwInfoAnswer {
  // major hardware ID -> firmware version -> application keys (answer order)
  std::map<std::string, std::map<std::string, std::vector<std::string>>> models;
  // The key lists in models point into this map: a device's model and firmware version give keys,
  // and each key is looked up here to reach the application's ID and version.
  std::map<std::string, AppInfo> applicationMap;
};

// Throws on malformed input; GetDeviceSwInfo turns that into an error. Only field names are
// matched without regard to case: hardware IDs, firmware versions and application keys are kept
// exactly as sent.
SwInfoAnswer DecodeSwInfo(const std::string& body) {
  json j = json::parse(body);
  if (!j.is_object()) throw std::runtime_error("the answer is not a JSON object");
  SwInfoAnswer out;
  if (const json* models = Field(j, "models"); models && !models->is_null()) {
    if (!models->is_object()) throw std::runtime_error("\"models\" is not an object");
    for (const auto& [major, entry] : models->items()) {
      // The entry is created before the null check, so a null model is present with no versions.
      // Its devices then keep their desired list, just as when the model is absent.
      auto& versions = out.models[major];
      if (entry.is_null()) continue;
      if (!entry.is_object()) throw std::runtime_error("a model entry is not an object");
      versions = Get<std::map<std::string, std::vector<std::string>>>(entry, "applications");
    }
  }
  if (const json* map = Field(j, "applicationMap"); map && !map->is_null()) {
    if (!map->is_object()) throw std::runtime_error("\"applicationMap\" is not an object");
    for (const auto& [key, a] : map->items()) {
      if (!a.is_object()) throw std::runtime_error("an applicationMap entry is not an object");
      out.applicationMap[key] =
          AppInfo{Get<std::int64_t>(a, "appId"),      Get<std::string>(a, "name"),
                  Get<std::string>(a, "version"),     Get<std::string>(a, "urlToBin"),
                  Get<std::string>(a, "apiKeyToBin"), Get<std::string>(a, "hash")};
    }
  }
  return out;
}

// A separate sentinel lets a caller tell this case from a failed request: the device's list has
// been set by then, from the keys that were found.
const errors::Sentinel ErrInconsistentAppInfo{"inconsistent app info response"};

// Fills one device's desired list from its model's entry; the error marks a missing key.
errors::Status SetDeviceAppInfoFromDeviceSwInfo(
    DeviceWithPolicies& d, const std::map<std::string, std::vector<std::string>>& versions,
    const std::map<std::string, AppInfo>& apps,
    const std::vector<types::SupportedApplication>& supported) {
  // Without an application policy, or without an entry for the device's firmware version, the
  // device's list is left untouched. Past these checks it is replaced, possibly by an empty list.
  if (!d.ApplicationPolicySettings) return {};
  auto keys = versions.find(d.Info.FirmwareVersion.value_or(""));
  if (keys == versions.end()) return {};
  std::vector<types::DesiredApplication> desired;
  bool inconsistent = false;
  for (std::int64_t want : d.ApplicationPolicySettings->Applications) {
    for (const auto& key : keys->second) {
      auto a = apps.find(key);
      if (a == apps.end()) {
        logging::Infof(
            "get-device-sw-info inconsistent app response. {} not found in applicationMap", key);
        // A missing key does not end the loop, so the remaining applications still reach the list;
        // the flag turns into the error after the list is stored.
        inconsistent = true;
        continue;
      }
      if (a->second.appId != want) continue;
      types::DesiredApplication da{a->second.appId,    a->second.name,        a->second.version,
                                   a->second.urlToBin, a->second.apiKeyToBin, a->second.hash};
      if (Handler::ShouldIncludeAsDesired(da, d.Info.InstalledApplications, supported)) {
        desired.push_back(std::move(da));
      }
    }
  }
  // Ordering by ID makes the result independent of the order of the policy's IDs. Being stable,
  // the sort keeps entries with the same ID in the order of the answer's keys.
  std::stable_sort(desired.begin(), desired.end(),
                   [](const auto& a, const auto& b) { return a.ID < b.ID; });
  d.Info.DesiredApplications = std::move(desired);
  if (inconsistent) return errors::Fail(ErrInconsistentAppInfo);
  return {};
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// ERR_get_error takes the oldest entry off the thread's queue. The rest is cleared so that a later
// failure on this thread does not report a leftover error.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// The headers are filled from options_, since the parameter has been moved from. Pause and clock
// get real defaults only when unset, so a caller can supply its own timing.
Handler::Handler(Options options) : options_(std::move(options)) {
  identity_.Set("X-Tarn-Qlx-Site-Id", options_.site_id);
  identity_.Set("X-Tarn-Qlx-Org-Id", options_.org_id);
  identity_.Set("X-Tarn-Qlx-Site-Version", options_.site_version);
  if (options_.attempts < 1) options_.attempts = 1;
  if (!options_.pause) {
    options_.pause = [](std::stop_token st, std::chrono::nanoseconds d) {
      return utils::Sleep(st, d);
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

// An error result means the last attempt got no answer at all. A retryable status such as 503 on
// the last attempt comes back as an Answer, so success here does not mean status 200.
errors::Result<Answer> RequestWithRetry(const RetryOptions& retry, const std::string& method,
                                        const std::string& url, const http::client::Header& header,
                                        const std::string& payload, std::size_t max_answer_bytes) {
  // At least one attempt is made even for zero or negative input, so the placeholder error in last
  // is always replaced.
  const int attempts = std::max(1, retry.attempts);
  errors::Result<Answer> last = errors::Fail("no attempt made");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    http::client::Request req;
    req.method = method;
    req.url = url;
    req.header = header;
    if (method == "POST") {
      req.header.Set("Content-Type", "application/json");
      req.body = payload;
    }
    req.stop = retry.stop;

    // A new Answer per attempt keeps bytes of a broken transfer out of the next attempt's body.
    Answer answer;
    http::client::Sink sink{
        .headers = [&answer](const http::client::Response& r) -> errors::Status {
          answer.status = r.status_code;
          answer.status_line = r.status;
          return {};
        },
        .data = [&answer, max_answer_bytes](std::string_view piece) -> errors::Status {
          // The body never grows beyond the cap, so this subtraction cannot wrap. With a cap of 10
          // and two pieces of 6 bytes, the second has room for 4: those are kept, over_cap is set
          // and the transfer ends. A body of exactly 10 bytes is not over the cap.
          std::size_t room = max_answer_bytes - answer.body.size();
          answer.body.append(piece.substr(0, room));
          if (piece.size() > room) {
            answer.over_cap = true;
            return errors::Fail(ErrAnswerCapped);
          }
          return {};
        }};
    auto got = retry.http_client
                   ? retry.http_client(req, sink)
                   : errors::Result<http::client::Response>(errors::Fail("no HTTP client"));
    // Ending the transfer at the cap makes the client report a failure, though the status and the
    // first part of the body are already in answer. The empty response stands for success, so the
    // capped answer is judged by its status instead of being treated as a network error.
    if (!got && got.error().Is(ErrAnswerCapped)) got = http::client::Response{};
    if (got) {
      // A status still at 0 means the sink's headers callback stored none, so status and body are
      // taken from the returned response, under the same cap.
      if (answer.status == 0) {  // a client that kept the answer itself
        answer.status = got->status_code;
        answer.status_line = got->status;
        answer.over_cap = got->body.size() > max_answer_bytes;
        answer.body = got->body.substr(0, max_answer_bytes);
      }
      if (!WorthRetrying(answer.status)) {
        logging::Debugf(
            "Call {} {} attempt {}/{}: not doing more attempts due to getting a {} status", method,
            text::Quote(url), attempt, attempts, text::Quote(answer.status_line));
        return answer;
      }
      logging::Debugf("Call {} {} attempt {}/{}: failed due to getting status {}", method,
                      text::Quote(url), attempt, attempts, text::Quote(answer.status_line));
      last = std::move(answer);
    } else {
      logging::Debugf("Call {} {} attempt {}/{}: failed due to err: {}", method, text::Quote(url),
                      attempt, attempts, got.error());
      last = errors::Fail(got.error());
    }
    // A false result ends the loop early, and the outcome of the latest attempt is returned.
    const bool go_on = retry.pause ? retry.pause(retry.stop, retry.pause_length)
                                   : utils::Sleep(retry.stop, retry.pause_length);
    if (!go_on) break;
  }
  return last;
}

errors::Result<Answer> Handler::CloudRequestWithRetry(const std::string& method,
                                                      const std::string& url,
                                                      const std::string& payload,
                                                      std::size_t max_answer_bytes) const {
  return RequestWithRetry({.attempts = options_.attempts,
                           .pause_length = options_.retry_pause,
                           .pause = options_.pause,
                           .http_client = options_.http_client,
                           .stop = options_.stop},
                          method, url, identity_, payload, max_answer_bytes);
}

errors::Result<std::vector<types::SupportedApplication>> Handler::SupportedApplicationsFromCloud() {
  auto answer = CloudRequestWithRetry("GET", options_.dsd_cloud_base_url + "/get-supported-dulos",
                                      "", options_.small_answer_max_bytes);
  if (!answer) return errors::Failf("failed to do request: {}", answer.error().Message());
  // Whatever status came back, the body is read as the list.
  try {
    // A cut body is rejected by name here; parsing it would only give a confusing JSON error.
    if (answer->over_cap) {
      throw std::runtime_error(
          fmt::format("answer larger than {} bytes", options_.small_answer_max_bytes));
    }
    json j = json::parse(answer->body);
    if (!j.is_array()) throw std::runtime_error("the answer is not a JSON array");
    std::vector<types::SupportedApplication> out;
    for (const auto& a : j) {
      if (!a.is_object()) throw std::runtime_error("an entry is not an object");
      out.push_back({Get<std::int64_t>(a, "id"), Get<std::string>(a, "name"),
                     Get<bool>(a, "hidden"), Get<bool>(a, "allowDowngrade")});
    }
    return out;
  } catch (const std::exception& e) {
    return errors::Failf("unable to decode response: {}", e.what());
  }
}

// Returns a fresh cached list at once. Otherwise one thread fetches while others take the stale
// list, or wait if there is none. When both locks are needed, fetchLock_ is taken before
// cacheLock_, and cacheLock_ is not held during the cloud call, so readers are not blocked by the
// network.
std::vector<types::SupportedApplication> Handler::SupportedApplications() {
  // Reads the cache fields, so it must be called with cacheLock_ held. An empty list is never
  // fresh, whatever its age.
  auto fresh = [this] {
    return !cachedSupportedApplications_.empty() && cacheUpdateTime_ &&
           options_.now() - *cacheUpdateTime_ <= options_.cache_ttl;
  };
  {
    std::lock_guard lock(cacheLock_);
    if (fresh()) return cachedSupportedApplications_;
  }
  std::unique_lock fetch(fetchLock_, std::try_to_lock);
  if (!fetch.owns_lock()) {
    {
      // A stale list now rather than a wait of up to several minutes on a slow cloud.
      std::lock_guard lock(cacheLock_);
      if (!cachedSupportedApplications_.empty()) return cachedSupportedApplications_;
    }
    // With nothing cached, this waits for the fetching thread and uses what it stored. If the list
    // is still empty, this thread goes on to fetch, now owning fetchLock_.
    fetch.lock();
    std::lock_guard lock(cacheLock_);
    if (!cachedSupportedApplications_.empty()) return cachedSupportedApplications_;
  }
  auto got = SupportedApplicationsFromCloud();
  std::lock_guard lock(cacheLock_);
  if (!got) {
    // cacheUpdateTime_ is not moved on failure, so a stale or fallback list does not become fresh
    // and a later call tries the cloud again. The fallback is used only when there is no earlier
    // list to keep.
    logging::Warnf("Failed to retrieve supported applications from cloud: {}", got.error());
    if (cachedSupportedApplications_.empty()) {
      cachedSupportedApplications_ = FallbackSupportedApplications();
    }
  } else {
    cachedSupportedApplications_ = std::move(*got);
    cacheUpdateTime_ = options_.now();
  }
  return cachedSupportedApplications_;
}

errors::Result<PublicKey> Handler::FirmwarePublicKey(const std::string& camera_group) {
  std::string body;
  try {
    // dump throws when the string is not valid UTF-8, hence the try block.
    body = nlohmann::ordered_json{{"cameraGroup", camera_group}}.dump();
  } catch (const json::exception& e) {
    return errors::Failf("failed to marshal request body: {}", e.what());
  }
  auto answer = CloudRequestWithRetry("POST", options_.dsd_cloud_base_url + "/get-pub-firmware-key",
                                      body, options_.small_answer_max_bytes);
  if (!answer) return errors::Failf("failed to do request: {}", answer.error().Message());
  if (answer->status == 404) return errors::Fail("no public key exists for this camera group");
  if (answer->status != 200) return errors::Failf("unexpected status {}", answer->status_line);
  if (answer->over_cap) {
    return errors::Failf("failed to read response body: answer larger than {} bytes",
                         options_.small_answer_max_bytes);
  }
  // The BIO reads the answer's bytes in place without copying them, so answer must outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(answer->body.data(), static_cast<int>(answer->body.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    logging::Errorf("Failed to decode pem block for camera group {}: {}", text::Quote(camera_group),
                    answer->body);
    return errors::Fail("failed to decode pem block");
  }
  // d2i_PUBKEY moves the pointer it is given past the parsed bytes. A copy is passed so that der
  // still holds the start of the allocation for OPENSSL_free.
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, der_len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (key == nullptr) return errors::Failf("failed to parse key: {}", OpenSSLError());
  // Ownership passes to out before the type check, so a key that is not RSA is freed on that
  // return as well.
  PublicKey out(key, EVP_PKEY_free);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return errors::Fail("key is of wrong type");
  return out;
}

// Builds model -> firmware version -> application IDs, merging devices that share both. Two such
// devices with policies {1, 2} and {2, 3} give [1, 2, 3]: duplicates are dropped and first-seen
// order is kept.
nlohmann::ordered_json Handler::BuildDeviceSwInfoRequest(
    const std::vector<DeviceWithPolicies>& devices) {
  nlohmann::ordered_json models = nlohmann::ordered_json::object();
  for (const auto& d : devices) {
    auto& entry = models[d.Info.MajorHardwareID()][d.Info.FirmwareVersion.value_or("")];
    // A new entry starts as null. Making it an array at once means a device without a policy, or
    // with an empty one, still sends [] for its version.
    if (entry.is_null()) entry = nlohmann::ordered_json::array();
    if (!d.ApplicationPolicySettings) continue;
    for (std::int64_t id : d.ApplicationPolicySettings->Applications) {
      if (std::find(entry.begin(), entry.end(), id) == entry.end()) entry.push_back(id);
    }
  }
  return models;
}

// Decides whether a desired version may replace the installed one. An unknown installed list, an
// application not installed, or one that allows downgrades is included without comparing versions.
bool Handler::ShouldIncludeAsDesired(
    const types::DesiredApplication& desired,
    const std::optional<std::vector<types::InstalledApplication>>& installed,
    const std::vector<types::SupportedApplication>& supported) {
  if (!installed) return true;
  auto inst = std::find_if(installed->begin(), installed->end(),
                           [&](const auto& a) { return a.ID == desired.ID; });
  if (inst == installed->end()) return true;
  auto sup = std::find_if(supported.begin(), supported.end(),
                          [&](const auto& s) { return s.ID == desired.ID; });
  if (sup != supported.end() && sup->AllowDowngrade) return true;
  // Only a result of 1 drops the application; an equal version stays in the desired list.
  return utils::CompareVersion(inst->Version, desired.Version) != 1;
}

// Updates the devices in place. A failure before the final loop leaves them all unchanged, while
// an inconsistent answer stops at the first device affected: earlier devices and that one may
// already have new lists, later ones do not.
errors::Status Handler::GetDeviceSwInfo(std::vector<DeviceWithPolicies>& devices) {
  if (devices.empty()) return {};
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["key"] = options_.sw_info_api_key;
  req["scTrack"] = options_.track;
  req["models"] = BuildDeviceSwInfoRequest(devices);
  req["trackedTarnOS"] = options_.use_tracked_tarn_os;
  std::string body;
  try {
    body = req.dump();
  } catch (const json::exception& e) {
    return errors::Fail(errors::Error::Wrap(errors::Error(e.what()), "json.Marshal error"));
  }
  const std::string url = options_.dsd_cloud_base_url + "/get-device-sw-info-v1";
  logging::Infof("Calling DULO {}", url);
  auto answer = CloudRequestWithRetry("POST", url, body, options_.sw_info_max_answer_bytes);
  if (!answer) return errors::Wrap(answer.error(), "httpClient.Do error");
  if (answer->status != 200) {
    return errors::Failf("GetDeviceSwInfo status {}: {}", answer->status_line, answer->body);
  }
  SwInfoAnswer decoded;
  try {
    if (answer->over_cap) {
      throw std::runtime_error(
          fmt::format("answer larger than {} bytes", options_.sw_info_max_answer_bytes));
    }
    decoded = DecodeSwInfo(answer->body);
  } catch (const std::exception& e) {
    return errors::Wrap(errors::Error(e.what()), "unable to decode body");
  }
  // Fetched once for the whole batch, and only after the answer has decoded, so a failed request
  // does not cost a second cloud call.
  const auto supported = SupportedApplications();
  for (auto& d : devices) {
    auto model = decoded.models.find(d.Info.MajorHardwareID());
    // A model the answer does not mention is no error; its devices keep the list they came with.
    if (model == decoded.models.end()) continue;
    if (auto st =
            SetDeviceAppInfoFromDeviceSwInfo(d, model->second, decoded.applicationMap, supported);
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace deviceinfoprovider
