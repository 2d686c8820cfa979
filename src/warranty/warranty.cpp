/*
 * Registers devices for extended warranty with a cloud service and stores the answers in the event
 * store. Work begins with a given list of devices or with a followed log entry about a user;
 * either way SpawnRegistration queues a task that reads the devices and then repeats signed
 * requests for those still unanswered, waiting in between as the cloud suggests. mu_ guards the
 * small shared state and is not held during a request, while updateWarrantyLock_ lets one exchange
 * run at a time.
 */
#include "warranty/warranty.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "types/logentry.h"

namespace warranty {

using namespace std::chrono_literals;

namespace {

constexpr char kRegisterPath[] = "/warranty-register-device-v1";
constexpr std::size_t kMaxErrorBody = 1048576;
constexpr int kRequestsBeforeLongPause = 10;
constexpr auto kLongPause = 24h;
constexpr auto kMinPause = 20s;
constexpr std::int64_t kUserAttached = 19;

}  // namespace

// The same text is hashed and sent, and ordered_json keeps its keys in the order they are set
// here. A device without a model or firmware version is sent with an empty string, not without the
// key.
std::string MarshalRegisterBody(const std::vector<types::Device>& devices,
                                const std::string& user_id, const std::string& org_id,
                                const std::string& site_version) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json e;
    e["serial"] = d.DeviceID;
    e["model"] = d.ModelName.value_or("");
    e["firmware"] = d.FirmwareVersion.value_or("");
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json body;
  body["devices"] = std::move(list);
  body["hid"] = user_id;
  body["orgId"] = org_id;
  body["scVersion"] = site_version;
  // Texts that are not UTF-8 are replaced rather than failing the request.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing or null estimate or device list leaves that member at its default. A value of the
// wrong type makes the JSON library throw, and the catch turns that into an error for the whole
// answer, so no half-read response is returned.
errors::Result<RegisterResponse> DecodeRegisterResponse(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    RegisterResponse out;
    if (!j.is_object()) return errors::Fail("the answer is not a JSON object");
    if (auto it = j.find("estimatedSecondsUntilRegistrationIsReady");
        it != j.end() && !it->is_null()) {
      out.estimatedSecondsUntilRegistrationIsReady = it->get<std::int64_t>();
    }
    if (auto it = j.find("devices"); it != j.end() && !it->is_null()) {
      for (const auto& d : *it) {
        ResponseDevice rd;
        rd.serial = d.value("serial", std::string());
        if (auto w = d.find("warranty"); w != d.end() && !w->is_null()) {
          rd.warranty.warrantyYears = w->value("warrantyYears", std::int64_t{0});
          rd.warranty.infoMissing = w->value("infoMissing", false);
          rd.warranty.startDate = w->value("startDate", std::string());
          rd.warranty.endDate = w->value("endDate", std::string());
        }
        out.devices.push_back(std::move(rd));
      }
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(e.what());
  }
}

// Base64 of the 64 raw SHA-512 bytes, not of their hex form.
std::string Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr) != 1) {
    logging::Panicf("SHA-512 is not available");
  }
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Being listed in the answer is what makes a device registered, even when the cloud reports that
// its information is missing. State is computed last, when the other fields are in place.
types::Warranty ToDeviceWarranty(const Warranty& w) {
  types::Warranty out;
  out.WarrantyStartDate = w.startDate;
  out.WarrantyDate = w.endDate;
  out.WarrantyYears = w.warrantyYears;
  out.Registered = true;
  out.InfoMissing = w.infoMissing;
  out.State = out.AppropriateState();
  return out;
}

Settings SettingsFromEnvironment() {
  Settings s;
  s.maxRequests = utils::MustEnvVarInt("TARN_SC_WARRANTY_MAX_REQUESTS", s.maxRequests, 1);
  s.maxWait = utils::MustEnvVarTime("TARN_SC_WARRANTY_MAX_WAIT", s.maxWait);
  s.maxPending = utils::MustEnvVarInt("TARN_SC_WARRANTY_MAX_PENDING", s.maxPending, 1);
  s.workers = utils::MustEnvVarInt("TARN_SC_WARRANTY_WORKERS", s.workers, 1);
  return s;
}

// tasks_ takes the worker count from settings_, since the parameter has been moved from by then;
// settings_ therefore has to stay declared before tasks_ in the class. One thread is made even if
// workers is 0 or less.
Handler::Handler(eventsource::Handler& event_source, std::string dsd_cloud_base_url,
                 std::string site_id, std::string organization_id, std::string site_version,
                 Settings settings)
    : eventSource_(event_source),
      dsdCloudBaseURL_(std::move(dsd_cloud_base_url)),
      siteID_(std::move(site_id)),
      organizationID_(std::move(organization_id)),
      siteVersion_(std::move(site_version)),
      settings_(std::move(settings)),
      tasks_({.threads = static_cast<std::size_t>(std::max<std::int64_t>(1, settings_.workers)),
              .name = "warranty"}) {
  // A sleep supplied by the caller must return false when the stop token ended it;
  // registerDevicesRequest takes that as a stopped registration.
  if (!settings_.sleep) {
    settings_.sleep = [](std::stop_token st, std::chrono::nanoseconds d) {
      return utils::Sleep(st, d);
    };
  }
}

Handler::~Handler() { Stop(); }

// The stop signal comes first: it ends the waits of running registrations, which may last a day,
// and makes late callbacks return early. The follower stops before the pool, so no log entry
// submits work to a pool that is already stopped.
void Handler::Stop() {
  stopSignal_.request_stop();
  eventsource::Follower logEntries;  // stopped outside the lock: its callback takes it
  {
    std::lock_guard l(mu_);
    logEntries = std::move(logEntries_);
  }
  logEntries.Stop();
  tasks_.Stop();
}

void Handler::SetTLSPublisher(std::shared_ptr<TLSPublisher> publisher) {
  std::lock_guard l(mu_);
  tlsPublisher_ = std::move(publisher);
}

std::shared_ptr<TLSPublisher> Handler::Publisher() {
  std::lock_guard l(mu_);
  return tlsPublisher_;
}

// pending_ counts registrations that are queued or running. A place is taken before Submit,
// because the task may finish before Submit returns, and is given back by the task at its end or
// below when the pool refuses it. At the limit the registration is dropped, not delayed.
void Handler::SpawnRegistration(std::size_t devices, std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard l(mu_);
    if (pending_ >= settings_.maxPending) {
      logging::Warnf("Too many warranty registrations waiting ({}), dropped one for {} devices",
                     pending_, devices);
      return;
    }
    ++pending_;
  }
  // Joins the pool's token and stopSignal_ into one for fn. A callback on a token that is already
  // stopped runs at once, so a task that starts late sees the request right away. fn runs without
  // mu_, which it takes itself through Publisher().
  bool started = tasks_.Submit([this, fn = std::move(fn)](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(own, [&] { both.request_stop(); });
    std::stop_callback b(stopSignal_.get_token(), [&] { both.request_stop(); });
    fn(both.get_token());
    std::lock_guard l(mu_);
    --pending_;
  });
  if (!started) {
    std::lock_guard l(mu_);
    --pending_;
  }
}

void Handler::RegisterDevices(const std::vector<std::string>& device_ids,
                              const std::string& user_id) {
  SpawnRegistration(device_ids.size(), [this, device_ids, user_id](std::stop_token st) {
    registerDevices(st, device_ids, user_id);
  });
}

void Handler::observeSystemLogEvents() {
  {
    std::lock_guard l(mu_);
    if (observing_) return;
    observing_ = true;
  }
  auto stream = eventSource_.ObserveRealtime<types::LogEntry>();
  std::lock_guard l(mu_);
  // Stop may have run while the stream was being opened. It requests the stop before it takes mu_,
  // so either this check sees the request or Stop finds the new follower in logEntries_.
  if (stopSignal_.stop_requested()) return;
  logEntries_ = eventsource::Follow(std::move(stream), [this](const eventsource::Event& e) {
    if (stopSignal_.stop_requested()) return;
    if (e.EventOperation == eventsource::kOperationDelete) return;
    const auto* entry = e.After<types::LogEntry>();
    if (!entry || !entry->Why || !entry->Who) return;
    if (static_cast<std::int64_t>(*entry->Why) != kUserAttached) return;
    std::string user = entry->Who->UserID;
    // The devices are read only inside the task, so the count for the warning is 0 here.
    SpawnRegistration(0,
                      [this, user](std::stop_token st) { registerUnregisteredDevices(st, user); });
  });
}

namespace {

// The devices that the where clause selects and keep accepts, in the store's order. None when
// the iteration cannot start, or when it ends with an error and partial_ok is false.
std::optional<std::vector<types::Device>> ReadDevices(
    eventsource::Handler& store, std::string_view where,
    const std::function<bool(const types::Device&)>& keep, bool partial_ok) {
  std::vector<types::Device> found;
  auto tx = store.MustBegin(false);
  auto it = tx.IterateWhere<types::Device>(-1, -1, "", "", where);
  if (!it) {
    logging::Errorf("Failed to iterate over devices: {}", it.error());
    return std::nullopt;
  }
  while (it->Next()) {
    auto v = it->Value();
    // An unreadable device is skipped and the scan goes on; only an error of the iterator itself
    // is subject to partial_ok.
    if (!v) {
      logging::Errorf("Iterator Value error: {}", v.error());
      continue;
    }
    if (keep(*v)) found.push_back(std::move(*v));
  }
  if (auto s = it->Err(); !s) {
    logging::Errorf("Failed to iterate over devices: {}", s.error());
    if (!partial_ok) return std::nullopt;
  }
  (void)it->Close();
  if (auto r = tx.Rollback(); !r) logging::Panicf("{}", r.error());
  return found;
}

}  // namespace

void Handler::registerUnregisteredDevices(std::stop_token stop, const std::string& user_id) {
  if (user_id.empty()) return;
  // A device without a warranty record has no Warranty_Registered value and is not selected.
  auto found = ReadDevices(
      eventSource_, "IsPartOfSite AND NOT Warranty_Registered",
      [](const types::Device&) { return true; }, false);
  if (!found) return;
  if (auto s = registerDevicesRequest(stop, user_id, std::move(*found)); !s) {
    logging::Infof("Failed to register devices for extended warranty: {}", s.error());
  }
}

void Handler::registerDevices(std::stop_token stop, const std::vector<std::string>& device_ids,
                              const std::string& user_id) {
  if (user_id.empty()) return;
  // The scan has no where clause and filters by this set, so repeated IDs count once and IDs that
  // are not in the store are passed over silently.
  const std::set<std::string> wanted(device_ids.begin(), device_ids.end());
  // The devices read before a failed end are still registered.
  auto found = ReadDevices(
      eventSource_, "", [&](const types::Device& d) { return wanted.count(d.DeviceID) > 0; }, true);
  if (!found) return;
  if (auto s = registerDevicesRequest(stop, user_id, std::move(*found)); !s) {
    logging::Infof("Failed to register devices for extended warranty: {}", s.error());
  }
}

// Sends the devices, stores the answered ones and repeats with the rest until all are answered,
// the estimate is 0 or less, or maxRequests is reached; these ends return Ok. A failed request or
// a stop returns an error, and warranties committed before it stay.
errors::Status Handler::registerDevicesRequest(std::stop_token stop, const std::string& user_id,
                                               std::vector<types::Device> devices) {
  const std::size_t given = devices.size();
  std::vector<types::Device> remaining = std::move(devices);
  int counter = 0;
  std::int64_t sent = 0;
  std::int64_t estimate = 1;  // the first request is always sent
  while (estimate > 0 && !remaining.empty()) {
    if (sent >= settings_.maxRequests) {
      logging::Infof("Gave up registering {} devices for extended warranty after {} requests",
                     remaining.size(), sent);
      break;
    }
    {
      // One exchange's request and its answers at a time; never held across the waits.
      std::lock_guard l(updateWarrantyLock_);
      auto resp = registerDevicesSingleRequest(user_id, remaining);
      if (!resp) return tl::unexpected(resp.error());
      ++sent;
      std::map<std::string, Warranty> answered;
      for (const auto& d : resp->devices) answered[d.serial] = d.warranty;
      std::vector<types::Device> next;
      for (auto& d : remaining) {
        // Answers are looked up by upper-case serial: a device stored as accc8e000001 is found
        // under ACCC8E000001.
        auto it = answered.find(text::ToUpper(d.DeviceID));
        if (it == answered.end()) {
          next.push_back(std::move(d));
          continue;
        }
        // Carries only the ID and the warranty, since the other fields were read before the waits
        // and may be out of date.
        types::Device change;
        change.DeviceID = d.DeviceID;
        change.Warranty = ToDeviceWarranty(it->second);
        logging::Debugf("Registered device {} for extended warranty, InfoMissing {}", d.DeviceID,
                        it->second.infoMissing);
        auto tx = eventSource_.MustBegin(true);
        tx.MustPut(change);
        tx.MustCommit();
      }
      remaining = std::move(next);
      estimate = resp->estimatedSecondsUntilRegistrationIsReady;
    }
    // The cloud's estimate, within the longest wait allowed.
    const auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(settings_.maxWait).count();
    // With maxWait at 60 s, an estimate of 90 waits 60 s and a negative one 0.
    std::chrono::nanoseconds wait =
        std::chrono::seconds(std::clamp<std::int64_t>(estimate, 0, max_seconds));
    // After the first answer counter is 0 and the estimate alone decides; the next nine waits last
    // at least 20 s. After the eleventh answer counter is 10: the wait becomes 24 h, whatever
    // maxWait says, and counting starts again.
    if (counter >= kRequestsBeforeLongPause) {
      logging::Infof("Asked for Warranty info {} times. Waiting {} before asking again", counter,
                     text::FormatDuration(kLongPause));
      wait = kLongPause;
      counter = 0;
    } else {
      if (counter > 0 && wait < kMinPause) wait = kMinPause;
      ++counter;
    }
    if (wait > std::chrono::nanoseconds::zero() && !settings_.sleep(stop, wait)) {
      return errors::Fail("warranty registration was stopped");
    }
  }
  logging::Debugf("Registered {} devices for extended warranty", given);
  return errors::Ok();
}

errors::Result<RegisterResponse> Handler::registerDevicesSingleRequest(
    const std::string& user_id, const std::vector<types::Device>& devices) {
  // Fetched anew for each request, so a publisher set during a wait is used from the next request
  // on.
  auto publisher = Publisher();
  if (!publisher) return errors::Fail("unable to register warranty. tlsPublisher is nil");
  if (devices.empty()) return RegisterResponse{};
  PublishData data;
  data.Data = MarshalRegisterBody(devices, user_id, organizationID_, siteVersion_);
  data.Digest = Digest(data.Data);
  data.URL = dsdCloudBaseURL_ + kRegisterPath;
  data.HTTPRequestMethod = "POST";
  auto resp = publisher->PublishSignedRequestAndReturnBody(data);
  if (!resp) return errors::Wrap(resp.error(), "failed to do request");
  if (resp->StatusCode >= 200 && resp->StatusCode < 300) {
    auto decoded = DecodeRegisterResponse(resp->Body);
    if (!decoded) return errors::Failf("failed to decode response body: {}", decoded.error());
    return decoded;
  }
  // At most the first 1048576 bytes of a refusal go into the error text, which the callers log.
  std::string_view head(resp->Body);
  head = head.substr(0, std::min(head.size(), kMaxErrorBody));
  return errors::Failf("got non-200 status: {}, error: {}", resp->StatusCode, head);
}

}  // namespace warranty
