// The device WebRTC set-up bound to the site's components: the hidden policy and the device
// records in the entity store, the installation through the policy engine (which hands the
// pair to the deployer), and the application's JSON API through the device CGI client.
//
//   auto h = remoteaccess::NewDeviceHandler({.store = *entities, .policy = engine, ...});
//   h->InitializeDevicePolicy();
//
// Thread-safe, as DeviceHandler.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "devices/handler_fwd.h"
#include "eventsource/handler.h"
#include "pkg/zemra/cgi/cgi.h"
#include "policy/handler.h"
#include "remoteaccess/devicehandler.h"
#include "types/site.h"

namespace remoteaccess {

// Installs by asking the policy engine to check the policy for the device now.
class WebRTCPolicyExecutor final : public WebRTCInstaller {
 public:
  explicit WebRTCPolicyExecutor(std::shared_ptr<policy::Handler> engine)
      : engine_(std::move(engine)) {}
  errors::Status InstallWebRTC(const types::Device& device, const std::string& policy_id) override;

 private:
  std::shared_ptr<policy::Handler> engine_;
};

// The entity store, the policy engine and the inventory as the set-up uses them.
std::shared_ptr<DeviceSetupStore> NewDeviceSetupStore(eventsource::Handler& store,
                                                      std::shared_ptr<policy::Handler> engine,
                                                      std::shared_ptr<devices::Handler> inventory);

// TARN_SC_DEVICE_WEBRTC_PAUSE (10s: between the application's calls) and
// TARN_SC_DEVICE_WEBRTC_MAX_WAIT (30m: the whole wait for the application) and
// TARN_SC_DEVICE_WEBRTC_WORKERS (8: steps of all set-ups run at a time); a value that is no
// duration (or no number of at least 1) ends the process.
DeviceSetupTiming DeviceSetupTimingFromEnv();

struct DeviceHandlerDeps {
  eventsource::Handler& store;
  std::shared_ptr<policy::Handler> policy;
  std::shared_ptr<devices::Handler> devices;
  std::shared_ptr<const cgi::Handler> cgi;
  types::Site site;          // its OrganizationID goes to the devices
  std::string cloudEnv;      // selects the signaling host
  std::string signalingURL;  // "wss://" + the host of the environment
  DeviceSetupTiming timing = DeviceSetupTimingFromEnv();
  std::stop_token stop;  // ends waits and device calls of running set-ups
};

// POST of body to device.URL + path, sent only after the device has answered an
// unauthenticated probe with a Digest challenge that names device.Serial, and then with a
// Digest answer: a body that carries a secret never goes to whoever happens to answer at the
// device's address (no challenge, Basic, another serial). The body of a 200 reply.
errors::Result<std::string> PostToAuthenticatedDevice(std::stop_token stop,
                                                      std::chrono::milliseconds timeout,
                                                      const zemra::Device& device,
                                                      std::string_view path, std::string body);

// The store must outlive the handler.
std::shared_ptr<DeviceHandler> NewDeviceHandler(DeviceHandlerDeps deps);

}  // namespace remoteaccess
