/*
 * Answers the onboarding API and runs the onboarding on a thread of its own. Onboard handles a
 * request under lock_: it reports the status, starts a run or closes the API. The thread goes
 * through run and runSteps in a fixed order, site, applications, firmware, WebRTC, and ends at the
 * first failure. Both sides meet in the step statuses, keys and flags that lock_ guards; the
 * thread makes its slow calls without the lock. A run is marked as ended before running_ is
 * cleared. Its remote access key is enabled later, by a status request after completion.
 */
#include "api/onboarding/onboarding.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "api/middleware/middleware.h"
#include "api/userauthorization/userauthorization.h"
#include "base/log/log.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"
#include "http/router.h"

namespace onboarding {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

const std::vector<std::string> kFirmwareRules = {"LTS",
                                                 "LATEST",
                                                 "LATEST_LTS",
                                                 "YUX_MASTER",
                                                 "YUX_WEEKLY_ASAP",
                                                 "YUX_WEEKLY_CANDIDATE",
                                                 "BETA_CHANNEL_ASAP",
                                                 "BETA_CHANNEL_NIGHTLY",
                                                 "LTS_2020_WEEKLY_CANDIDATE",
                                                 "LTS_2022_WEEKLY_CANDIDATE",
                                                 "LTS_2024_WEEKLY_CANDIDATE"};
// The rules that runFirmwareSettings saves as the recommended rule; the other accepted ones are
// set on the device host instead.
const std::vector<std::string> kReleaseRules = {"LTS", "LATEST", "LATEST_LTS"};

// The states of a step. A step that was not asked for keeps an empty string and is left out of the
// status answer.
const std::string kPending = "PENDING";
const std::string kStarted = "STARTED";
const std::string kCompleted = "COMPLETED";
const std::string kError = "ERROR";

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Members are matched without regard to case.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // The sizes are compared first because std::equal reads as many characters from key as k has.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

// An absent member and a null one both give the fallback, by default an empty value: false, an
// empty string or an empty list.
template <class T>
T Get(const Json& obj, std::string_view key, T fallback = T{}) {
  const Json* m = Member(obj, key);
  if (!m || m->is_null()) return fallback;
  return m->get<T>();  // a wrong type throws, which the caller reports as a decoding failure
}

http::Response Error400(const std::string& text) {
  logging::Warnf("{}", text);
  return http::Response::Text(400, text + "\n");
}

http::Response JsonOK(const OJson& j) { return http::Response::Json(200, j.dump()); }

OJson Closed() { return OJson{{"closed", true}}; }

// Waits for d unless a stop is requested first; false on a stop.
bool Sleep(std::stop_token st, std::chrono::nanoseconds d) {
  // Nobody notifies this condition variable: the wait ends by time or by the stop token, and the
  // constant predicate keeps a spurious wake-up from cutting it short. A d of zero or less returns
  // at once.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

using Apps = std::optional<std::vector<types::InstalledApplication>>;

bool SameApplications(const Apps& a, const Apps& b) {
  // A missing list counts as an empty one. Order counts too: the same applications listed
  // differently compare as changed, which costs the caller one more update.
  const auto& x = a.value_or(std::vector<types::InstalledApplication>{});
  const auto& y = b.value_or(std::vector<types::InstalledApplication>{});
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& l, const auto& r) {
    return std::tie(l.Name, l.NiceName, l.Version, l.ID, l.Status, l.ConfigurationPage,
                    l.OperationsBlocked) == std::tie(r.Name, r.NiceName, r.Version, r.ID, r.Status,
                                                     r.ConfigurationPage, r.OperationsBlocked);
  });
}

}  // namespace

// The decoded parameters of a request. siteSettings, webRtc, firmware and dulos tell whether that
// section was present and not null; the last three decide which optional steps run. The fields
// after each flag hold the section's contents, or defaults for absent members.
struct Handler::Params {
  std::string onboardingID;
  bool siteSettings = false;
  // Kept apart from an empty name: when it is absent, the name is left out of the site update.
  std::optional<std::string> siteName;
  bool enableCommunicationAgent = false;
  bool webRtc = false;
  bool webRtcDataTunnelEnabled = false;
  bool webRtcAudioEnabled = false;
  bool firmware = false;
  std::string firmwarePolicyRule;
  bool useTrackedTarnOs = false;
  bool dulos = false;
  std::vector<std::int64_t> duloIDs;

  // Throws on a member of the wrong type; Onboard turns that into a 400.
  static Params FromJson(const Json& j) {
    Params p;
    p.onboardingID = Get<std::string>(j, "onboardingId");
    if (const Json* s = Member(j, "siteSettings"); s && !s->is_null()) {
      p.siteSettings = true;
      if (const Json* n = Member(*s, "siteName"); n && !n->is_null())
        p.siteName = n->get<std::string>();
      p.enableCommunicationAgent = Get<bool>(*s, "enableCommunicationAgent");
    }
    if (const Json* w = Member(j, "webRtc"); w && !w->is_null()) {
      p.webRtc = true;
      p.webRtcDataTunnelEnabled = Get<bool>(*w, "webRtcDataTunnelEnabled");
      p.webRtcAudioEnabled = Get<bool>(*w, "webRtcAudioEnabled");
      (void)Get<bool>(*w, "webRtcExportEnabled");  // checked for its type; no permission of its own
    }
    if (const Json* f = Member(j, "firmware"); f && !f->is_null()) {
      p.firmware = true;
      p.firmwarePolicyRule = Get<std::string>(*f, "firmwarePolicyRule");
      p.useTrackedTarnOs = Get<bool>(*f, "useTrackedTarnOs");
    }
    if (const Json* d = Member(j, "dulos"); d && !d->is_null()) {
      p.dulos = true;
      p.duloIDs = Get<std::vector<std::int64_t>>(*d, "ids");
    }
    return p;
  }

  // Applied to "onboard" alone, so a status request needs no siteSettings. A firmware section
  // without a rule fails, as the empty string is not in the list; without a dulos section duloIDs
  // is empty and passes.
  errors::Status Verify() const {
    if (!siteSettings) return errors::Fail("siteSettings is a required input field");
    if (firmware && !Contains(kFirmwareRules, firmwarePolicyRule))
      return errors::Failf("firmware rule {} is not a valid option", firmwarePolicyRule);
    for (auto id : duloIDs)
      if (id == kEdgeHostAppID || id == kDeviceHostAppID)
        return errors::Failf(
            "selected appID {} is the edge host or device host app id. We do not allow installing "
            "it as an additional DULO",
            id);
    return {};
  }
};

Timing TimingFromEnv() {
  // The defaults of the fields serve as fallbacks, so a variable that is not set leaves its limit
  // unchanged.
  Timing t;
  t.deviceFieldsTimeout =
      utils::MustEnvVarTime("TARN_SC_ONBOARDING_DEVICE_TIMEOUT", t.deviceFieldsTimeout);
  t.deviceFieldsPoll = utils::MustEnvVarTime("TARN_SC_ONBOARDING_DEVICE_POLL", t.deviceFieldsPoll);
  t.appInstallTimeoutPerID =
      utils::MustEnvVarTime("TARN_SC_ONBOARDING_APP_TIMEOUT", t.appInstallTimeoutPerID);
  t.webRtcTimeout = utils::MustEnvVarTime("TARN_SC_ONBOARDING_WEBRTC_TIMEOUT", t.webRtcTimeout);
  t.webRtcPoll = utils::MustEnvVarTime("TARN_SC_ONBOARDING_WEBRTC_POLL", t.webRtcPoll);
  return t;
}

Handler::Handler(Dependencies deps, Timing timing, bool api_active, std::function<void()> done)
    : deps_(std::move(deps)), timing_(timing), done_(std::move(done)), apiActive_(api_active) {}

Handler::~Handler() {
  // The run thread works on this object's members, so it has to end before they are destroyed. Its
  // own waits watch the stop token; a call into a dependency is waited out.
  if (run_.joinable()) {
    run_.request_stop();
    run_.join();
  }
}

std::pair<std::string, http::Handler> Handler::Routes() {
  http::Router r;
  r.Use(middleware::MaxPostBodySizeAllowed);
  // The route keeps a plain this, so the Handler must outlive the returned http::Handler.
  r.Handle("POST", "/", [this](http::Request& req) { return Onboard(req); });
  return {kPrefix, r};
}

http::Response Handler::Onboard(http::Request& req) {
  // Onboarding changes the site's settings and keys: administrators only.
  if (!userauthorization::CallerIsValidatedAdmin(req.context)) return http::Response::Error(403);

  // Held until the answer is built: requests are handled one after the other, and status() counts
  // on it.
  std::lock_guard l(lock_);
  // A closed API answers before the body is read, so even a malformed body gets the closed answer.
  if (!apiActive_) {
    logging::Infof("Received request to {} but api is closed, ignoring request",
                   req.raw_query.empty() ? req.path : req.path + "?" + req.raw_query);
    return JsonOK(Closed());
  }
  auto body = req.ReadBody();
  if (!body)
    return Error400(fmt::format("unable to parse HTTP request: {}", body.error().Message()));

  std::string action;
  Params params;
  try {
    Json in = Json::parse(*body);
    if (!in.is_object()) throw std::invalid_argument("request is not a JSON object");
    // A missing action becomes an empty string and ends in the last branch as a 400. The
    // parameters are decoded whatever the action, so a wrong type in them fails a status request
    // as well.
    action = Get<std::string>(in, "action");
    if (const Json* p = Member(in, "parameters"); p && !p->is_null()) params = Params::FromJson(*p);
  } catch (const std::exception& e) {
    return Error400(fmt::format("cant unmarshal json request: {}", e.what()));
  }

  http::Response res;
  if (action == "status") {
    res = status();
  } else if (action == "onboard") {
    if (auto ok = params.Verify(); !ok) {
      logging::Warnf("{}", ok.error().Message());
      return Error400(fmt::format("invalid onboarding input: {}", ok.error().Message()));
    }
    // A second run beside the first would interleave their steps and statuses.
    if (running_)
      return Error400("invalid onboarding input: an onboarding run is already in progress");
    if (!params.onboardingID.empty()) deviceProfileID_ = params.onboardingID;
    if (auto user = userauthorization::UserIDFromContext(req.context))
      logging::Infof("onboarding started by {}", *user);
    // The earlier run has ended; after clearing running_ its thread takes the lock no more,
    // so it is reaped under the lock and no other request can reap it at the same time.
    if (run_.joinable()) run_.join();
    // The new thread takes lock_ before its first step, so it waits for this request to finish and
    // then sees the whole reset. enabledEdgeLinkKey_ is left out of the reset: status() needs it
    // to tell that this run's key replaces an earlier one.
    running_ = true;
    complete_ = false;
    errorMessage_.clear();
    status_ = {};
    edgeLinkPublicKey_.clear();
    webRtcPublicKey_.clear();
    run_ = std::jthread(
        [this, p = std::make_shared<const Params>(std::move(params))](std::stop_token st) {
          utils::SetThreadName("onboarding");
          run(st, p);
        });
    res = JsonOK(OJson{{"started", true}, {"details", ""}, {"version", "1"}});
  } else if (action == "close") {
    // A run in progress goes on, but its status can no longer be asked for through this API.
    apiActive_ = false;
    res = JsonOK(Closed());
  } else {
    return Error400(fmt::format(
        "action '{}' is not a valid option. Valid actions are 'onboard' and 'status'", action));
  }
  logging::Infof("Successful {} request to onboarding API", action);
  return res;
}

// Called with lock_ held.
http::Response Handler::status() {
  auto steps = [this] {
    OJson s = OJson::object();
    if (!status_.SiteSettingsStep.empty()) s["siteSettings"] = status_.SiteSettingsStep;
    if (!status_.WebRTCStep.empty()) s["webRtcSettings"] = status_.WebRTCStep;
    if (!status_.DuloStep.empty()) s["duloSettings"] = status_.DuloStep;
    if (!status_.FirmwareStep.empty()) s["firmwareSettings"] = status_.FirmwareStep;
    return s;
  };
  auto failed = [&] {
    return JsonOK(OJson{{"complete", complete_},
                        {"connectedToCloud", false},
                        {"onboardingStatus", steps()},
                        {"details", errorMessage_},
                        {"onboardingId", deviceProfileID_},
                        {"edgeLinkPublicKey", ""},
                        {"webRtcPublicKey", ""}});
  };
  if (!errorMessage_.empty()) return failed();

  // Each run's key is enabled once. A later run replaces the key an earlier run enabled, so
  // that the key answered here is the one the site uses; a key enabled once is not enabled
  // again after remote access was disabled (its candidate is gone, the run would turn failed).
  if (complete_ && !edgeLinkPublicKey_.empty() && edgeLinkPublicKey_ != enabledEdgeLinkKey_ &&
      (!enabledEdgeLinkKey_.empty() ||
       deps_.remoteAccess->Status() == types::RemoteAccessStatus::kDisabled)) {
    deps_.remoteAccess->Stop();
    // A failure here turns a completed run into a failed one. errorMessage_ makes later status
    // requests return above, so the key is not tried again until a new run clears the error.
    if (auto ok = deps_.remoteAccess->EnableKey(edgeLinkPublicKey_); !ok) {
      logging::Warnf("{}", ok.error().Message());
      status_.SiteSettingsStep = kError;
      errorMessage_ = ok.error().Message();
      updateSiteOnboardingState(types::OnboardingStatus::kFailed, deviceProfileID_);
      return failed();
    }
    // Recorded after the success, so a key that could not be enabled does not count as in use.
    enabledEdgeLinkKey_ = edgeLinkPublicKey_;
    deps_.remoteAccess->Start();
  }
  // The keys stay blank until the run is complete: edgeLinkPublicKey_ is stored in the first step
  // already, and the steps after it may still fail.
  OJson out{{"complete", complete_},
            {"connectedToCloud", deps_.site->CloudConnected()},
            {"onboardingStatus", steps()},
            {"details", ""},
            {"onboardingId", deviceProfileID_},
            {"edgeLinkPublicKey", complete_ ? edgeLinkPublicKey_ : ""},
            {"webRtcPublicKey", complete_ ? webRtcPublicKey_ : ""}};
  return JsonOK(out);
}

// The pointer to member picks the field of StepStatus to set. Takes lock_ itself, so call it
// without holding the lock.
void Handler::setStep(std::string StepStatus::*step, const std::string& s) {
  std::lock_guard l(lock_);
  status_.*step = s;
}

void Handler::updateSiteOnboardingState(const types::OnboardingStatus& state,
                                        const std::string& id) {
  // Takes no lock and gets the ID as an argument, because status() calls it with lock_ held and
  // the run thread without. A failed write is logged and does not change the outcome of the run.
  types::Site partial;
  partial.ID = deps_.site->SiteID();
  partial.Onboarding = types::Onboarding{id, state};
  if (auto ok = deps_.site->UpdateSite(partial); !ok)
    logging::Warnf("could not store the onboarding state {}: {}", std::string(state),
                   ok.error().Message());
}

void Handler::markComplete() { markEnded(types::OnboardingStatus::kCompleted); }

void Handler::markFailure(std::string StepStatus::*step, const std::string& text) {
  logging::Warnf("{}", text);
  {
    std::lock_guard l(lock_);
    status_.*step = kError;
    errorMessage_ = text;
  }
  markEnded(types::OnboardingStatus::kFailed);
}

// The step statuses and the error are set before the run shows as complete, so that no "status"
// answer and no stored state tells of a failed run as a success.
void Handler::markEnded(const types::OnboardingStatus& state) {
  std::string id;
  {
    std::lock_guard l(lock_);
    complete_ = true;
    id = deviceProfileID_;
  }
  // Called without lock_, so that status requests are not held up. running_ is still true at this
  // point, so no new run can set the flag before this one clears it.
  deps_.deployer->SetOnboardingRunning(false);
  updateSiteOnboardingState(state, id);
}

void Handler::run(std::stop_token st, std::shared_ptr<const Params> p) {
  const auto began = std::chrono::steady_clock::now();
  if (runSteps(st, *p)) {
    markComplete();
    logging::Infof("all configured onboarding steps completed successfully in {:f} seconds",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  {
    std::lock_guard l(lock_);
    running_ = false;
  }
  // Happens after the first run, failed or not, and not after later ones. done_ must not wait for
  // lock_: a new request may hold it while joining this thread, and the two would wait for each
  // other.
  std::call_once(doneOnce_, [this] {
    if (done_) done_();
  });
}

// Each failure is marked here; the error returned only tells run that the steps ended early.
errors::Status Handler::runSteps(std::stop_token st, const Params& p) {
  auto fail = [&](std::string StepStatus::*step, const std::string& text) {
    markFailure(step, text);
    return errors::Fail(text);
  };
  std::string id;
  {
    std::lock_guard l(lock_);
    id = deviceProfileID_;
    status_.SiteSettingsStep = kPending;
    if (p.webRtc) status_.WebRTCStep = kPending;
    if (p.firmware) status_.FirmwareStep = kPending;
    if (p.dulos) status_.DuloStep = kPending;
  }
  updateSiteOnboardingState(types::OnboardingStatus::kInProgress, id);
  // Each return below leads through markComplete or markFailure to markEnded, which sets this back
  // to false.
  deps_.deployer->SetOnboardingRunning(true);

  auto ids = deps_.devices->SiteDeviceIDs();
  if (ids.size() != 1)
    return fail(
        &StepStatus::SiteSettingsStep,
        fmt::format(
            "It is required that exactly one device (the host) device is added to the site in "
            "order to run onboarding (count: {})",
            ids.size()));
  const std::string host = ids.front();

  // The device's facts come with its first inspection.
  {
    const auto deadline = std::chrono::steady_clock::now() + timing_.deviceFieldsTimeout;
    std::string err;
    while (true) {
      auto d = deps_.devices->GetDevice(host);
      if (!d) {
        err = "device not obtainable from database";
        break;
      }
      if (!d->HardwareID.value_or("").empty() && !d->FirmwareVersion.value_or("").empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        err = "timed out after 5 minutes";
        break;
      }
      // Sleeps no longer than the time left: with a poll of 10 s and 3 s to go it waits 3 s, looks
      // once more and then gives up.
      if (!Sleep(st, std::min<std::chrono::nanoseconds>(
                         timing_.deviceFieldsPoll, deadline - std::chrono::steady_clock::now()))) {
        err = "onboarding stopped";
        break;
      }
    }
    if (!err.empty()) {
      logging::Errorf("Failed while waiting for necessary device fields to be set: {}", err);
      return fail(&StepStatus::SiteSettingsStep, err);
    }
  }

  logging::Infof("begin onboarding site setup");
  setStep(&StepStatus::SiteSettingsStep, kStarted);
  // The key is made but not enabled here; status() does that once the run is complete.
  auto key = deps_.remoteAccess->ProvisionNewKeys();
  if (!key)
    return fail(&StepStatus::SiteSettingsStep,
                fmt::format("error when generating public key for EdgeLink (remote access): {}",
                            key.error().Message()));
  {
    std::lock_guard l(lock_);
    edgeLinkPublicKey_ = *key;
  }
  types::Site partial;
  partial.ID = deps_.site->SiteID();
  if (p.siteName) partial.Name = *p.siteName;
  // A false enableCommunicationAgent leaves the field unset instead of writing false.
  if (p.enableCommunicationAgent) partial.CommunicationAgentEnabled = true;
  if (auto ok = deps_.site->UpdateSite(partial); !ok)
    return fail(&StepStatus::SiteSettingsStep,
                fmt::format("issue starting eventsource tx when updating siteName {}",
                            ok.error().Message()));
  setStep(&StepStatus::SiteSettingsStep, kCompleted);

  if (p.dulos) {
    setStep(&StepStatus::DuloStep, kStarted);
    if (auto ok = runDuloSettings(st, host, p.duloIDs); !ok)
      return fail(&StepStatus::DuloStep, ok.error().Message());
    setStep(&StepStatus::DuloStep, kCompleted);
  }
  if (p.firmware) {
    logging::Infof("begin onboarding FW setup");
    setStep(&StepStatus::FirmwareStep, kStarted);
    if (auto ok = runFirmwareSettings(p.firmwarePolicyRule, p.useTrackedTarnOs); !ok)
      return fail(&StepStatus::FirmwareStep, ok.error().Message());
    setStep(&StepStatus::FirmwareStep, kCompleted);
  }
  if (p.webRtc) {
    logging::Infof("begin onboarding WebRTC setup");
    setStep(&StepStatus::WebRTCStep, kStarted);
    auto webrtc = runWebRtcSettings(st, host, p.webRtcDataTunnelEnabled, p.webRtcAudioEnabled);
    if (!webrtc) return fail(&StepStatus::WebRTCStep, webrtc.error().Message());
    {
      std::lock_guard l(lock_);
      webRtcPublicKey_ = *webrtc;
    }
    setStep(&StepStatus::WebRTCStep, kCompleted);
  }
  return {};
}

errors::Status Handler::runDuloSettings(std::stop_token st, const std::string& device_id,
                                        const std::vector<std::int64_t>& ids) {
  auto changes = deps_.devices->Subscribe();  // before deploying, so no change is missed
  if (auto ok = deps_.deployer->DeployApplications(device_id, ids, true); !ok)
    return errors::Failf("failed to deploy additional applications: {}", ok.error().Message());
  std::vector<std::int64_t> wait;
  // The prebundled application is deployed with the others but not waited for. If it is the sole
  // ID, the list is empty and the check succeeds at once.
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(wait),
               [](auto id) { return id != kPrebundledAppID; });
  return verifyApplicationInstall(st, *changes, device_id, wait);
}

errors::Status Handler::verifyApplicationInstall(std::stop_token st, DeviceChanges& changes,
                                                 const std::string& device_id,
                                                 const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  // The limit grows with the list: the IDs 7, 7 and 9 get three times the time per ID, though
  // stats holds two entries.
  const auto deadline = std::chrono::steady_clock::now() +
                        timing_.appInstallTimeoutPerID * static_cast<long>(ids.size());
  std::map<std::int64_t, std::string> stats;
  for (auto id : ids) stats[id] = "";
  auto update = [&](const std::optional<std::vector<types::InstalledApplication>>& apps) {
    for (auto& [id, s] : stats) {
      // Cleared first, so an application that is gone from the list does not keep its old status.
      s = "";
      for (const auto& a : apps.value_or(std::vector<types::InstalledApplication>{}))
        if (a.ID == id) s = std::string(a.Status);
    }
  };
  auto allRunning = [&] {
    return std::all_of(stats.begin(), stats.end(),
                       [](const auto& e) { return e.second == "Running"; });
  };
  // Covers applications that already run and may cause no further change. The subscription is
  // older than this read, so the queue can hold earlier states; stats may step back for a moment
  // and catch up as the queue is worked off.
  if (auto d = deps_.devices->GetDevice(device_id)) update(d->InstalledApplications);
  while (!allRunning()) {
    if (std::chrono::steady_clock::now() >= deadline || st.stop_requested()) {
      // A last read decides, as the queue may not have delivered the latest state yet. A stop
      // request takes the same path and, unless everything runs, gets the timeout text too.
      auto d = deps_.devices->GetDevice(device_id);
      if (d) update(d->InstalledApplications);
      if (allRunning()) return {};
      std::string s, installed;
      for (const auto& [id, v] : stats) s += fmt::format("{}{}:{}", s.empty() ? "" : " ", id, v);
      if (d)
        for (const auto& a :
             d->InstalledApplications.value_or(std::vector<types::InstalledApplication>{}))
          installed +=
              fmt::format("{}{}:{}", installed.empty() ? "" : " ", a.ID, std::string(a.Status));
      logging::Infof("stats on timed out dulo install map[{}]", s);
      return errors::Failf(
          "verification of application install timed out: installed applications: [{}]", installed);
    }
    // Short slices, so that a stop request is seen soon.
    auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    auto c = changes.Next(slice);
    if (!c || c->after.DeviceID != device_id) continue;
    if (SameApplications(c->before.InstalledApplications, c->after.InstalledApplications)) continue;
    update(c->after.InstalledApplications);
  }
  return {};
}

errors::Status Handler::runFirmwareSettings(const std::string& rule, bool tracked) {
  if (auto ok = deps_.deployer->SetUseTrackedTarnOs(tracked); !ok) return ok;
  // "LATEST" is saved as the recommended rule, while "BETA_CHANNEL_ASAP" is set on the device
  // host.
  if (Contains(kReleaseRules, rule)) {
    if (auto ok = deps_.deployer->SaveRecommendedFirmwareRule(rule); !ok) return ok;
  } else if (auto ok = deps_.deployer->SetFirmwarePolicyForDeviceHost(rule); !ok) {
    return errors::Failf("unable to set firmware policy {} on device host: {}", rule,
                         ok.error().Message());
  }
  // Switched on last, so that a rule that could not be stored leaves this switch untouched.
  if (auto ok = deps_.deployer->SetAutomatedFirmwareUpgrades(true); !ok)
    return errors::Failf("unable to set automated fiw upgrades on device host: {}",
                         ok.error().Message());
  return {};
}

errors::Result<std::string> Handler::runWebRtcSettings(std::stop_token st,
                                                       const std::string& device_id, bool tunnel,
                                                       bool audio) {
  // This dependency may be null; the step then fails, while the completed ones before it keep
  // their status.
  if (!deps_.remoteAccessDevice)
    return errors::Fail("device remote access is not available in this build");
  auto d = deps_.devices->GetDevice(device_id);
  if (!d)
    return errors::Fail(
        "unable to find device in repository despite being successfully added to the site");
  (void)runDuloSettings(st, device_id, {kWebRTCAppID});  // its outcome is not consulted
  types::DeviceRemoteAccessStatusAndConfig cfg;
  cfg.RemoteAccessID = d->DeviceID;
  cfg.Status = types::RemoteAccessStatus::kEnabledOffline;
  cfg.AccessPermissions = types::DeviceRemoteAccessPermissions{};
  cfg.AccessPermissions->Video = true;
  cfg.AccessPermissions->Audio = audio;
  cfg.AccessPermissions->HTTPTunneling = tunnel;
  // Success shows as a public key on the stored device, which the loop below waits for.
  deps_.remoteAccessDevice->InstallAndProvisionDeviceRemoteAccess(cfg, *d);

  // Starts after the application wait above, so the two limits add up.
  const auto deadline = std::chrono::steady_clock::now() + timing_.webRtcTimeout;
  while (true) {
    auto now = deps_.devices->GetDevice(device_id);
    if (!now)
      return errors::Fail(
          "unable to find device in repository despite being successfully added to the site "
          "(post-WebRTC DULO kickoff)");
    // Looked at before the deadline, so even a limit of zero gets one look.
    if (now->RemoteAccessStatus && !now->RemoteAccessStatus->PubKey.value_or("").empty())
      return *now->RemoteAccessStatus->PubKey;
    if (std::chrono::steady_clock::now() >= deadline ||
        !Sleep(st, std::min<std::chrono::nanoseconds>(timing_.webRtcPoll,
                                                      deadline - std::chrono::steady_clock::now())))
      return errors::Fail("timeout reached when installing WebRTC DULO for device remote access");
  }
}

}  // namespace onboarding
