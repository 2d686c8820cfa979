// The WebRTC device application (413622) on one device: installed through a hidden application
// policy that the policy engine and the deployer carry out, then configured through the
// application's own JSON API ("local/webrtc/config.cgi"): local credentials, its public key,
// the signaling server and the permissions. The result is stored in the device record.
//
// The store, the installer and the device calls are ports, bound by the start-up to the
// entity store, the policy engine, the device inventory and the device CGI client.
//
// A set-up is a chain of steps on the handler's own small scheduler: each step makes one
// call and, when it must try again, leaves a timer for the next, so that a set-up waiting
// for its device holds no thread and thousands of them run on `workers` threads.
// Every wait is bounded: the application must answer within max_wait (30 min by default);
// at most one set-up per device runs at a time (a second request for it is dropped with a
// line in the log). A device already in the policy but without a stored status (an earlier
// set-up failed or was interrupted) is set up again. A stop (the token, Stop or the
// destructor) ends waiting set-ups at once and running ones after their current call.
//
// Thread-safe; InstallAndProvisionDeviceRemoteAccess blocks for as long as the set-up takes,
// StartInstallAndProvision returns at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "remoteaccess/interfaces.h"
#include "types/device.h"
#include "types/policy.h"

namespace remoteaccess {

inline constexpr char kDevicePolicyID[] = "a2dcea17-ab4d-4b69-8c4f-93ff2bdbfced";
inline constexpr char kDevicePolicyName[] = "Remote Access DULO Policy";
inline constexpr std::int64_t kWebRTCApplicationID = 413622;
inline constexpr char kWebRTCConfigPath[] = "local/webrtc/config.cgi";

// The hidden policy as it is made.
types::Policy NewDevicePolicy();

// What the set-up reads and writes of the entity store and the policy engine.
class DeviceSetupStore {
 public:
  virtual ~DeviceSetupStore() = default;
  virtual bool PolicyExists() = 0;
  // One write transaction; a failed commit ends the process.
  virtual void CreatePolicy(const types::Policy& policy) = 0;
  // Manual = !autoupdate when it differs (one write transaction).
  virtual void ApplyAutoupdate(bool autoupdate) = 0;
  // Whether the policy's connections already hold the device.
  virtual bool DeviceInPolicy(const std::string& device_id) = 0;
  // Adds the connection (supported-device check waived).
  virtual errors::Status AddDevice(const std::string& device_id) = 0;
  virtual errors::Status RemoveDevice(const std::string& device_id) = 0;
  virtual std::optional<types::Device> GetDevice(const std::string& device_id) = 0;
  // Merges RemoteAccessStatus into the device record.
  virtual errors::Status StoreRemoteAccess(
      const std::string& device_id, const types::DeviceRemoteAccessStatusAndConfig& config) = 0;
  // Clears the stored RemoteAccessStatus.
  virtual errors::Status ClearRemoteAccess(const std::string& device_id) = 0;
};

class WebRTCInstaller {
 public:
  virtual ~WebRTCInstaller() = default;
  virtual errors::Status InstallWebRTC(const types::Device& device,
                                       const std::string& policy_id) = 0;
};

// One POST of body to the device's base URL + kWebRTCConfigPath with its stored credentials
// (10 s); the answer body of an HTTP 200, else the device client's error. The call that
// carries the device's credentials in its body is made with a second DeviceCall that sends
// only to a device that has authenticated itself (its Digest challenge names its serial).
using DeviceCall =
    std::function<errors::Result<std::string>(const types::Device&, const std::string& body)>;

struct DeviceSetupTiming {
  std::chrono::milliseconds pause = std::chrono::seconds(10);
  std::chrono::milliseconds max_wait = std::chrono::minutes(30);
  int tries = 11;           // credentials and configuration calls
  int key_failures = 12;    // undelivered key calls that end the wait for the key
  std::size_t workers = 8;  // steps run at a time, over every set-up
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Told of each pause as it begins (tests move an injected clock with it); may be null.
  std::function<void(std::chrono::milliseconds)> paused;
};

class DeviceHandler final : public DeviceRemoteAccess {
 public:
  DeviceHandler(std::shared_ptr<DeviceSetupStore> store, std::shared_ptr<WebRTCInstaller> installer,
                DeviceCall call, DeviceCall secret_call, std::string org_id,
                std::string signaling_url, std::string cloud_env, DeviceSetupTiming timing = {},
                std::stop_token stop = {});
  ~DeviceHandler() override { Stop(); }

  void InitializeDevicePolicy();
  void InstallAndProvisionDeviceRemoteAccess(const types::DeviceRemoteAccessStatusAndConfig& config,
                                             const types::Device& device) override;
  void StartInstallAndProvision(const types::DeviceRemoteAccessStatusAndConfig& config,
                                const types::Device& device) override;
  void RemoveDevicePolicy(const types::Device& device) override;
  // Ends every set-up (waiting ones at once) and joins the workers; later set-ups are dropped.
  void Stop();

  // Views (tests): set-ups not ended, worker threads alive, set-ups waiting for their timer.
  std::size_t SetUps();
  std::size_t Threads() { return scheduler_.Threads(); }
  std::size_t Waiting() { return scheduler_.Waiting(); }

 private:
  struct Setup;
  using Next = utils::Scheduler::Next;
  // done (may be null) runs once, when the set-up has ended or was not started.
  void Begin(const types::DeviceRemoteAccessStatusAndConfig& config, const types::Device& device,
             std::function<void()> done);
  Next Step(Setup& s, std::stop_token st);
  bool Prepare(Setup& s);  // steps 1-4: policy, connection, installation
  Next WaitForApplication(Setup& s);
  Next PassCredentials(Setup& s);
  Next WaitForKey(Setup& s);
  Next Configure(Setup& s);
  Next Pause();
  void End(const std::shared_ptr<Setup>& s);
  errors::Result<std::string> Call(const types::Device& device, const std::string& method,
                                   const nlohmann::json& params, bool secret = false);
  types::Device Fresh(const types::Device& device, const char* missing_line);

  std::shared_ptr<DeviceSetupStore> store_;
  std::shared_ptr<WebRTCInstaller> installer_;
  DeviceCall call_, secret_call_;
  std::string org_id_, signaling_url_, cloud_env_;
  DeviceSetupTiming timing_;
  std::stop_token stop_;
  std::mutex mu_;
  bool stopped_ = false;
  struct Entry {
    std::shared_ptr<Setup> setup;
    utils::Periodic steps;
  };
  std::map<std::string, Entry> running_;  // by device ID
  utils::Scheduler scheduler_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;  // last: goes first
};

}  // namespace remoteaccess
