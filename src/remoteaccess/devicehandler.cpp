/*
 * Sets up the WebRTC application on devices, each set-up as a chain of short steps on a shared
 * scheduler. Begin enters it in running_, which holds at most one per device ID under mu_, and
 * schedules Step; Step runs the current phase and returns the delay until the next run, or nothing
 * to end. The phases go from Prepare through WaitForApplication, PassCredentials and WaitForKey to
 * Configure, and pass their data along in Setup. End removes the entry and calls done; Stop does
 * this for whatever is left.
 */
#include "remoteaccess/devicehandler.h"

#include <algorithm>
#include <future>
#include <utility>

#include "base/log/log.h"
#include "base/text/text.h"

namespace remoteaccess {

types::Policy NewDevicePolicy() {
  types::Policy p;
  p.ID = kDevicePolicyID;
  p.Name = kDevicePolicyName;
  p.Hidden = true;
  p.Manual = false;
  types::TarnSettings s;
  s.ApplicationDeploy = types::ApplicationDeploySetting{{kWebRTCApplicationID}, false};
  p.Settings = s;
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  return p;
}

// A worker count of 0 is raised to 1, or no step could run. The stop callback is installed in the
// body, after the members exist, because a stop requested earlier runs it at once on this thread.
DeviceHandler::DeviceHandler(std::shared_ptr<DeviceSetupStore> store,
                             std::shared_ptr<WebRTCInstaller> installer, DeviceCall call,
                             DeviceCall secret_call, std::string org_id, std::string signaling_url,
                             std::string cloud_env, DeviceSetupTiming timing, std::stop_token stop)
    : store_(std::move(store)),
      installer_(std::move(installer)),
      call_(std::move(call)),
      secret_call_(std::move(secret_call)),
      org_id_(std::move(org_id)),
      signaling_url_(std::move(signaling_url)),
      cloud_env_(std::move(cloud_env)),
      timing_(std::move(timing)),
      stop_(std::move(stop)),
      scheduler_({.threads = std::max<std::size_t>(timing_.workers, 1), .name = "webrtc-setup"}) {
  // A stop wakes the waiting set-ups, whose next step sees it and ends.
  on_stop_.emplace(stop_, [this] {
    std::lock_guard l(mu_);
    for (auto& [id, e] : running_) e.steps.Wake();
  });
}

void DeviceHandler::InitializeDevicePolicy() {
  if (!store_->PolicyExists()) store_->CreatePolicy(NewDevicePolicy());
}

// Fails when the call is not delivered; an error object inside a delivered reply is left for the
// caller to find.
errors::Result<std::string> DeviceHandler::Call(const types::Device& device,
                                                const std::string& method,
                                                const nlohmann::json& params, bool secret) {
  nlohmann::ordered_json req = {
      {"apiVersion", "1.0"}, {"method", method}, {"context", "optional"}, {"params", params}};
  // Fails instead of falling back to call_, since the parameters of a secret call hold a password.
  if (secret && !secret_call_) return errors::Fail("no authenticated device call");
  auto r = (secret ? secret_call_ : call_)(device, req.dump());
  if (!r) return errors::Wrapf(r.error(), "could not make call to cgi");
  return r;
}

// The stored device can change while a set-up waits, so the later phases start from a new read. If
// the device is gone, the old copy is used and the set-up goes on.
types::Device DeviceHandler::Fresh(const types::Device& device, const char* missing_line) {
  if (auto d = store_->GetDevice(device.DeviceID)) return *d;
  logging::Errorf("{}", missing_line);
  return device;
}

// State that outlives a single step. The running_ entry and the scheduled function share
// ownership, so it stays valid during the last step even after End has erased the entry.
struct DeviceHandler::Setup {
  enum class Phase { kPrepare, kApplication, kCredentials, kKey, kConfigure };
  std::string id;
  types::DeviceRemoteAccessStatusAndConfig config;
  types::Device device;
  std::function<void()> done;
  Phase phase = Phase::kPrepare;
  // Set once, after Prepare, and shared by the waits for the application and for the key: time the
  // first uses up is lost to the second.
  std::chrono::steady_clock::time_point deadline{};
  int tries = 0;     // calls of the current step so far
  int failures = 0;  // undelivered key calls
  std::optional<errors::Error> last;
  std::optional<std::string> key;
};

// Waits until done is called: by End, by Stop, or by Begin itself when the set-up is refused. A
// return therefore does not mean success. The promise is in a shared_ptr because std::function
// needs a copyable target.
void DeviceHandler::InstallAndProvisionDeviceRemoteAccess(
    const types::DeviceRemoteAccessStatusAndConfig& config, const types::Device& device) {
  auto ended = std::make_shared<std::promise<void>>();
  auto f = ended->get_future();
  Begin(config, device, [ended] { ended->set_value(); });
  f.wait();
}

void DeviceHandler::StartInstallAndProvision(const types::DeviceRemoteAccessStatusAndConfig& config,
                                             const types::Device& device) {
  Begin(config, device, nullptr);
}

void DeviceHandler::Begin(const types::DeviceRemoteAccessStatusAndConfig& config,
                          const types::Device& device, std::function<void()> done) {
  auto s = std::make_shared<Setup>();
  s->id = device.DeviceID;
  s->config = config;
  s->device = device;
  s->done = std::move(done);
  {
    std::lock_guard l(mu_);
    if (!stopped_ && !running_.contains(s->id)) {
      // Armed under the lock: a set-up that ends at once finds its own entry to remove.
      Entry& e = running_[s->id];
      e.setup = s;
      e.steps =
          scheduler_.Start(std::chrono::nanoseconds::zero(), [this, s](std::stop_token st) -> Next {
            Next next = Step(*s, st);
            if (!next) End(s);
            return next;
          });
      return;
    }
    if (!stopped_) logging::Infof("WebRTC DULO set-up of {} is already running", s->id);
  }
  // Refused, because stopped or already running: done is called at once and outside the lock, so a
  // blocking caller returns without waiting for the other set-up.
  if (s->done) s->done();
}

void DeviceHandler::End(const std::shared_ptr<Setup>& s) {
  Entry entry;
  {
    std::lock_guard l(mu_);
    auto it = running_.find(s->id);
    // The entry can be gone once Stop has taken the map; comparing the pointer also ensures that a
    // set-up removes no entry but its own.
    if (it != running_.end() && it->second.setup == s) {
      entry = std::move(it->second);
      running_.erase(it);
    }
  }
  entry.steps = {};  // from its own run: does not wait for itself
  // Called with mu_ released, so done may call back into this handler; the exchange empties the
  // member first.
  if (auto done = std::exchange(s->done, nullptr)) done();
}

void DeviceHandler::Stop() {
  {
    std::lock_guard l(mu_);
    // Set first, so Begin accepts no new set-up while the rest is taken down.
    stopped_ = true;
  }
  // Done outside mu_: destroying the callback waits for one that is running, and that one needs
  // mu_.
  on_stop_.reset();
  scheduler_.Stop();  // waiting set-ups are dropped, running ones end after their step
  std::map<std::string, Entry> left;
  {
    std::lock_guard l(mu_);
    // Swapped out so that the loop below runs without the lock. Calling done there matters for
    // dropped set-ups, whose callers may still be blocked in
    // InstallAndProvisionDeviceRemoteAccess.
    left.swap(running_);
  }
  for (auto& [id, e] : left) {
    e.steps.Stop();
    if (auto done = std::exchange(e.setup->done, nullptr)) done();
  }
}

std::size_t DeviceHandler::SetUps() {
  std::lock_guard l(mu_);
  return running_.size();
}

// Asks for a delay instead of sleeping, so the worker is free for other set-ups meanwhile; paused
// is an optional hook that is told the delay.
DeviceHandler::Next DeviceHandler::Pause() {
  if (timing_.paused) timing_.paused(timing_.pause);
  return timing_.pause;
}

DeviceHandler::Next DeviceHandler::Step(Setup& s, std::stop_token st) {
  if (st.stop_requested() || stop_.stop_requested()) return std::nullopt;
  switch (s.phase) {
    case Setup::Phase::kPrepare:
      if (!Prepare(s)) return std::nullopt;
      // The clock starts after the installation request, so a slow one does not use up max_wait.
      s.deadline = timing_.now() + timing_.max_wait;
      logging::Infof("WebRTC waitForWebRTC to run");
      s.phase = Setup::Phase::kApplication;
      // Zero delay instead of falling through: the next phase is a run of its own, with a new stop
      // check.
      return std::chrono::nanoseconds::zero();
    case Setup::Phase::kApplication:
      return WaitForApplication(s);
    case Setup::Phase::kCredentials:
      return PassCredentials(s);
    case Setup::Phase::kKey:
      return WaitForKey(s);
    case Setup::Phase::kConfigure:
      return Configure(s);
  }
  return std::nullopt;
}

bool DeviceHandler::Prepare(Setup& s) {
  logging::Infof("Begin installing and provisioning WebRTC DULO");
  s.config.SignalingServer = types::RemoteAccessSignalingServer{signaling_url_, std::nullopt};
  if (s.config.AutoupdateDulo)
    store_->ApplyAutoupdate(*s.config.AutoupdateDulo);
  else
    logging::Infof("autoupdate not specified for WebRTC DULO, using default");

  logging::Infof("Installing WebRTC DULO on {}", s.id);
  // A device in the policy with a stored status ends here. In the policy but without one, it skips
  // AddDevice and is installed again; a device not yet in the policy is added first.
  if (store_->DeviceInPolicy(s.id)) {
    // Set up already, unless an earlier set-up ended without a stored status.
    auto stored = store_->GetDevice(s.id);
    if (stored && stored->RemoteAccessStatus) return false;
  } else if (auto ok = store_->AddDevice(s.id); !ok) {
    logging::Warnf(
        "Error while adding device to WebRTC policy: {}",
        errors::Error::Wrap(ok.error(), "failed to add WebRTC DULO to device").Message());
    return false;
  }
  if (auto ok = installer_->InstallWebRTC(s.device, kDevicePolicyID); !ok) {
    // The device stays in the policy, so a later set-up that finds no stored status tries the
    // installation again.
    logging::Errorf("Failed to install WebRTC on {}: {}", s.id, ok.error().Message());
    return false;
  }
  return true;
}

// Any delivered reply counts as running; its content is logged, not judged. The deadline is tested
// after a failed call, so at least one call is made. With max_wait 10 s, a pause of 4 s and
// instant failures, calls go out at 0, 4, 8 and 12 s, and the last one ends the set-up.
DeviceHandler::Next DeviceHandler::WaitForApplication(Setup& s) {
  auto r = Call(s.device, "getConfiguration", nlohmann::json::object());
  logging::Infof("WebRTC get config response, err: {}, resp: {}", r ? "<nil>" : r.error().Message(),
                 r ? r->substr(0, 1024) : "");  // the device's text: a bounded prefix
  if (!r) {
    logging::Infof("WebRTC error from getConfiguration, {}", r.error().Message());
    if (timing_.now() >= s.deadline) {
      logging::Warnf("the WebRTC DULO on {} did not answer within {}", s.id,
                     text::FormatDuration(timing_.max_wait));
      return std::nullopt;
    }
    return Pause();
  }
  logging::Infof("WebRTC waitForWebRTC to run done");
  s.device = Fresh(s.device,
                   "could not find the device in the database, using old device credentials "
                   "before passing creds to "
                   "WebRTC DULO.");
  logging::Infof("WebRTC DULO cgi has started on device {}, passing credentials to DULO.", s.id);
  s.phase = Setup::Phase::kCredentials;
  s.tries = 0;
  return std::chrono::nanoseconds::zero();
}

// Missing credentials, an undelivered call, a reply that is no JSON object and an error in the
// reply each count as a try. With tries = 3 the first two pause and the third ends the set-up.
DeviceHandler::Next DeviceHandler::PassCredentials(Setup& s) {
  const types::Device& device = s.device;
  errors::Status creds;
  // Tested first, which makes the dereferences in the next branch valid.
  if (device.Username.value_or("").empty() || device.Password.value_or("").empty()) {
    creds = errors::Fail("device credentials needed in order to setup remote access dulo");
  } else if (auto r = Call(device, "createLocalCredentials",
                           {{"username", *device.Username}, {"password", *device.Password}},
                           /*secret=*/true);
             !r) {
    creds = errors::Fail(r.error());
  } else if (auto j = nlohmann::json::parse(*r, nullptr, false);
             j.is_discarded() || !j.is_object()) {
    creds = errors::Failf(
        "error unmarshalling JSON response when passing credentials to WebRTC DULO: {}",
        "invalid JSON");
  } else if (j.contains("error")) {
    creds = errors::Failf("problems passing credentials to webrtc dulo: {}",
                          j["error"].is_object() ? j["error"].value("message", "") : "");
  }
  if (!creds) {
    if (++s.tries < timing_.tries) return Pause();
    logging::Warnf("Error passing credentials to the WebRTC dulo: {}", creds.error().Message());
    return std::nullopt;
  }
  s.device = Fresh(
      s.device,
      "could not find the device in the database, using old device credentials before waiting for "
      "public key in WebRTC DULO.");
  s.phase = Setup::Phase::kKey;
  return std::chrono::nanoseconds::zero();
}

// Ends with a key, after key_failures undelivered calls or at the deadline. A delivered reply
// without a key adds no failure and clears none: with key_failures = 3, two failures, one such
// reply and another failure end the wait. Without a key the set-up still goes on to Configure,
// with an offline status.
DeviceHandler::Next DeviceHandler::WaitForKey(Setup& s) {
  bool over = false;
  auto r = Call(s.device, "getPublicKey", nlohmann::json::object());
  if (r) {
    auto j = nlohmann::json::parse(*r, nullptr, false);
    // Each level is tested before it is indexed, because operator[] on a missing key would insert
    // a null.
    if (!j.is_discarded() && j.is_object() && !j.contains("error") && j.contains("data") &&
        j["data"].is_object() && j["data"].contains("publicKey") &&
        j["data"]["publicKey"].is_string()) {
      s.key = j["data"]["publicKey"].get<std::string>();
      over = true;
    }
  } else {
    ++s.failures;
    s.last = r.error();
    if (s.failures >= timing_.key_failures) {
      over = true;
    } else {
      logging::Infof("DULO not available, retry number {} out of {}: {}", s.failures,
                     timing_.key_failures, r.error().Message());
    }
  }
  // The test of over keeps the time limit from replacing a key or a final call error from this
  // same round.
  if (!over && timing_.now() >= s.deadline) {
    s.last = errors::Error("no public key before the set-up's time limit");
    over = true;
  }
  if (!over) return Pause();

  s.config.PubKey = s.key;
  if (s.key) {
    s.config.Status = types::RemoteAccessStatus::kEnabledOnline;
  } else {
    logging::Warnf(
        "Error while waiting for the public key from the WebRTC dulo: {}",
        errors::Error::Wrap(s.last.value_or(errors::Error("none")), "error waiting for public key")
            .Message());
    s.config.Status = types::RemoteAccessStatus::kEnabledOffline;
  }
  s.device = Fresh(
      s.device,
      "could not find the device in the database, using old device credentials  before setting "
      "parameters in WebRTC DULO.");
  logging::Infof(
      "Setting parameters in WebRTC dulo on device {}. cloudEnv was set to {}, so we are using "
      "signalling "
      "server {}",
      s.id, cloud_env_, signaling_url_);
  s.phase = Setup::Phase::kConfigure;
  s.tries = 0;
  return std::chrono::nanoseconds::zero();
}

DeviceHandler::Next DeviceHandler::Configure(Setup& s) {
  const auto perms = s.config.AccessPermissions.value_or(types::DeviceRemoteAccessPermissions{});
  nlohmann::ordered_json params = {{"targetId", s.config.RemoteAccessID.value_or("")},
                                   {"orgId", org_id_},
                                   {"debugLoggingEnabled", false},
                                   {"permissions",
                                    {{"allowVideo", perms.Video},
                                     {"allowAudio", perms.Audio},
                                     {"allowHttpTunneling", perms.HTTPTunneling}}},
                                   {"restart", true},
                                   {"signalingServer", signaling_url_}};
  auto r = Call(s.device, "setConfiguration", nlohmann::json::parse(params.dump()));
  if (!r) {
    if (++s.tries < timing_.tries) return Pause();
    errors::Status set = errors::Fail(r.error());
    logging::Warnf("Error while updating params for WebRTC dulo: {}", set.error().Message());
    // The store is not touched on this path, so the status chosen by WaitForKey is dropped with
    // the set-up.
    return std::nullopt;
  }
  // Stored last, after the configuration call was delivered, since Prepare reads a stored status
  // as the sign of a finished set-up.
  if (auto ok = store_->StoreRemoteAccess(s.id, s.config); !ok)
    logging::Warnf("error during final device update while installing WebRTC DULO: {}",
                   ok.error().Message());
  logging::Infof("Installation and provisioning of WebRTC DULO completed");
  return std::nullopt;
}

// The second step runs even if the first fails: a status left on a device still in the policy
// would make Prepare skip it.
void DeviceHandler::RemoveDevicePolicy(const types::Device& device) {
  if (auto ok = store_->RemoveDevice(device.DeviceID); !ok)
    logging::Errorf("[{}] Failed to remove {} from device: {}", device.DeviceID, kDevicePolicyName,
                    ok.error().Message());
  if (auto ok = store_->ClearRemoteAccess(device.DeviceID); !ok)
    logging::Errorf("error when updating device {}", device.DeviceID);
}

}  // namespace remoteaccess
