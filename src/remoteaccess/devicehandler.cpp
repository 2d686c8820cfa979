#include "remoteaccess/devicehandler.h"

#include <condition_variable>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace remoteaccess {

namespace {

bool WaitOnStop(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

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

DeviceHandler::DeviceHandler(std::shared_ptr<DeviceSetupStore> store,
                             std::shared_ptr<WebRTCInstaller> installer, DeviceCall call,
                             std::string org_id, std::string signaling_url, std::string cloud_env,
                             DeviceSetupTiming timing, std::stop_token stop)
    : store_(std::move(store)),
      installer_(std::move(installer)),
      call_(std::move(call)),
      org_id_(std::move(org_id)),
      signaling_url_(std::move(signaling_url)),
      cloud_env_(std::move(cloud_env)),
      timing_(std::move(timing)),
      stop_(std::move(stop)) {
  if (!timing_.sleep) timing_.sleep = WaitOnStop;
}

void DeviceHandler::InitializeDevicePolicy() {
  if (!store_->PolicyExists()) store_->CreatePolicy(NewDevicePolicy());
}

errors::Result<std::string> DeviceHandler::Call(const types::Device& device,
                                                const std::string& method,
                                                const nlohmann::json& params) {
  nlohmann::ordered_json req = {
      {"apiVersion", "1.0"}, {"method", method}, {"context", "optional"}, {"params", params}};
  auto r = call_(device, req.dump());
  if (!r) return errors::Wrapf(r.error(), "could not make call to cgi");
  return r;
}

types::Device DeviceHandler::Fresh(const types::Device& device, const char* missing_line) {
  if (auto d = store_->GetDevice(device.DeviceID)) return *d;
  logging::Errorf("{}", missing_line);
  return device;
}

void DeviceHandler::InstallAndProvisionDeviceRemoteAccess(
    const types::DeviceRemoteAccessStatusAndConfig& config, const types::Device& device) {
  {
    std::lock_guard l(mu_);
    if (!running_.insert(device.DeviceID).second) {
      logging::Infof("WebRTC DULO set-up of {} is already running", device.DeviceID);
      return;
    }
  }
  Provision(config, device);
  std::lock_guard l(mu_);
  running_.erase(device.DeviceID);
}

void DeviceHandler::Provision(types::DeviceRemoteAccessStatusAndConfig config,
                              types::Device device) {
  logging::Infof("Begin installing and provisioning WebRTC DULO");
  config.SignalingServer = types::RemoteAccessSignalingServer{signaling_url_, std::nullopt};
  if (config.AutoupdateDulo)
    store_->ApplyAutoupdate(*config.AutoupdateDulo);
  else
    logging::Infof("autoupdate not specified for WebRTC DULO, using default");

  logging::Infof("Installing WebRTC DULO on {}", device.DeviceID);
  if (store_->DeviceInPolicy(device.DeviceID)) {
    // Set up already, unless an earlier set-up ended without a stored status.
    auto stored = store_->GetDevice(device.DeviceID);
    if (stored && stored->RemoteAccessStatus) return;
  } else if (auto ok = store_->AddDevice(device.DeviceID); !ok) {
    logging::Warnf(
        "Error while adding device to WebRTC policy: {}",
        errors::Error::Wrap(ok.error(), "failed to add WebRTC DULO to device").Message());
    return;
  }
  if (auto ok = installer_->InstallWebRTC(device, kDevicePolicyID); !ok) {
    logging::Errorf("Failed to install WebRTC on {}: {}", device.DeviceID, ok.error().Message());
    return;
  }

  const auto deadline = timing_.now() + timing_.max_wait;
  logging::Infof("WebRTC waitForWebRTC to run");
  for (;;) {
    auto r = Call(device, "getConfiguration", nlohmann::json::object());
    logging::Infof("WebRTC get config response, err: {}, resp: {}",
                   r ? "<nil>" : r.error().Message(), r ? *r : "");
    if (r) break;
    logging::Infof("WebRTC error from getConfiguration, {}", r.error().Message());
    if (timing_.now() >= deadline) {
      logging::Warnf("the WebRTC DULO on {} did not answer within {}", device.DeviceID,
                     text::FormatDuration(timing_.max_wait));
      return;
    }
    if (!timing_.sleep(timing_.pause, stop_)) return;
  }
  logging::Infof("WebRTC waitForWebRTC to run done");

  device = Fresh(device,
                 "could not find the device in the database, using old device credentials before "
                 "passing creds to "
                 "WebRTC DULO.");
  logging::Infof("WebRTC DULO cgi has started on device {}, passing credentials to DULO.",
                 device.DeviceID);
  errors::Status creds = errors::Fail("no attempt");
  for (int i = 0; i < timing_.tries; ++i) {
    if (i > 0 && !timing_.sleep(timing_.pause, stop_)) return;
    if (device.Username.value_or("").empty() || device.Password.value_or("").empty()) {
      creds = errors::Fail("device credentials needed in order to setup remote access dulo");
      continue;
    }
    auto r = Call(device, "createLocalCredentials",
                  {{"username", *device.Username}, {"password", *device.Password}});
    if (!r) {
      creds = errors::Fail(r.error());
      continue;
    }
    auto j = nlohmann::json::parse(*r, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      creds = errors::Failf(
          "error unmarshalling JSON response when passing credentials to WebRTC DULO: {}",
          "invalid JSON");
      continue;
    }
    if (j.contains("error")) {
      creds = errors::Failf("problems passing credentials to webrtc dulo: {}",
                            j["error"].is_object() ? j["error"].value("message", "") : "");
      continue;
    }
    creds = {};
    break;
  }
  if (!creds) {
    logging::Warnf("Error passing credentials to the WebRTC dulo: {}", creds.error().Message());
    return;
  }

  device = Fresh(
      device,
      "could not find the device in the database, using old device credentials before waiting for "
      "public key in WebRTC DULO.");
  std::optional<std::string> key;
  int failures = 0;
  std::optional<errors::Error> last;
  while (!key) {
    auto r = Call(device, "getPublicKey", nlohmann::json::object());
    if (r) {
      auto j = nlohmann::json::parse(*r, nullptr, false);
      if (!j.is_discarded() && j.is_object() && !j.contains("error") && j.contains("data") &&
          j["data"].is_object() && j["data"].contains("publicKey") &&
          j["data"]["publicKey"].is_string()) {
        key = j["data"]["publicKey"].get<std::string>();
        break;
      }
    } else {
      ++failures;
      last = r.error();
      if (failures >= timing_.key_failures) break;
      logging::Infof("DULO not available, retry number {} out of {}: {}", failures,
                     timing_.key_failures, r.error().Message());
    }
    if (timing_.now() >= deadline) {
      last = errors::Error("no public key before the set-up's time limit");
      break;
    }
    if (!timing_.sleep(timing_.pause, stop_)) return;
  }
  config.PubKey = key;
  if (key) {
    config.Status = types::RemoteAccessStatus::kEnabledOnline;
  } else {
    logging::Warnf(
        "Error while waiting for the public key from the WebRTC dulo: {}",
        errors::Error::Wrap(last.value_or(errors::Error("none")), "error waiting for public key")
            .Message());
    config.Status = types::RemoteAccessStatus::kEnabledOffline;
  }

  device = Fresh(
      device,
      "could not find the device in the database, using old device credentials  before setting "
      "parameters in WebRTC DULO.");
  logging::Infof(
      "Setting parameters in WebRTC dulo on device {}. cloudEnv was set to {}, so we are using "
      "signalling "
      "server {}",
      device.DeviceID, cloud_env_, signaling_url_);
  const auto perms = config.AccessPermissions.value_or(types::DeviceRemoteAccessPermissions{});
  nlohmann::ordered_json params = {{"targetId", config.RemoteAccessID.value_or("")},
                                   {"orgId", org_id_},
                                   {"debugLoggingEnabled", false},
                                   {"permissions",
                                    {{"allowVideo", perms.Video},
                                     {"allowAudio", perms.Audio},
                                     {"allowHttpTunneling", perms.HTTPTunneling}}},
                                   {"restart", true},
                                   {"signalingServer", signaling_url_}};
  errors::Status set = errors::Fail("no attempt");
  for (int i = 0; i < timing_.tries; ++i) {
    if (i > 0 && !timing_.sleep(timing_.pause, stop_)) return;
    auto r = Call(device, "setConfiguration", nlohmann::json::parse(params.dump()));
    if (r) {
      set = {};
      break;
    }
    set = errors::Fail(r.error());
  }
  if (!set) {
    logging::Warnf("Error while updating params for WebRTC dulo: {}", set.error().Message());
    return;
  }
  if (auto ok = store_->StoreRemoteAccess(device.DeviceID, config); !ok)
    logging::Warnf("error during final device update while installing WebRTC DULO: {}",
                   ok.error().Message());
  logging::Infof("Installation and provisioning of WebRTC DULO completed");
}

void DeviceHandler::RemoveDevicePolicy(const types::Device& device) {
  if (auto ok = store_->RemoveDevice(device.DeviceID); !ok)
    logging::Errorf("[{}] Failed to remove {} from device: {}", device.DeviceID, kDevicePolicyName,
                    ok.error().Message());
  if (auto ok = store_->ClearRemoteAccess(device.DeviceID); !ok)
    logging::Errorf("error when updating device {}", device.DeviceID);
}

}  // namespace remoteaccess
