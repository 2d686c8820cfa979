// The onboarding API on "/onboard": a client sends one "onboard" request with the wanted site,
// device application, firmware and WebRTC settings; the handler carries them out in a
// background run (SITE, DULO, FIRMWARE, WEBRTC steps, each only when asked for) and the client
// polls "status" for the outcome and the two public keys made on the way. The first "status"
// after a successful run also activates the site's remote access with the edge link key: when
// remote access is disabled, or when it runs on the key of an earlier onboarding run.
// "close" closes the API until the process restarts.
//
// Only callers granted "qiv_admin" are served (403 otherwise). One run at a time: "onboard"
// while a run is active is refused with 400. The done callback is called once per handler,
// when the first run ends.
//
// Thread-safe: requests are serialised by one mutex; the run takes the same mutex only to
// change the handler's fields, never while it waits or calls other components.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "http/message.h"
#include "remoteaccess/interfaces.h"
#include "types/device.h"
#include "types/site.h"

namespace onboarding {

inline constexpr char kPrefix[] = "/onboard";

// Application IDs with fixed roles.
inline constexpr std::int64_t kEdgeHostAppID = 413926;
inline constexpr std::int64_t kDeviceHostAppID = 413923;
inline constexpr std::int64_t kWebRTCAppID = 413622;
inline constexpr std::int64_t kPrebundledAppID = 412806;

// ---- what the handler uses of other components ----

// The deployer's part in onboarding.
class Deployer {
 public:
  virtual ~Deployer() = default;
  virtual void SetOnboardingRunning(bool running) = 0;
  virtual errors::Status DeployApplications(const std::string& device_id,
                                            const std::vector<std::int64_t>& ids, bool add_all) = 0;
  virtual errors::Status SetUseTrackedTarnOs(bool tracked) = 0;
  virtual errors::Status SaveRecommendedFirmwareRule(const std::string& rule) = 0;
  virtual errors::Status SetFirmwarePolicyForDeviceHost(const std::string& rule) = 0;
  virtual errors::Status SetAutomatedFirmwareUpgrades(bool automated) = 0;
};

// Updates of device records, in commit order, from the moment of subscribing.
class DeviceChanges {
 public:
  virtual ~DeviceChanges() = default;
  struct Change {
    types::Device before;
    types::Device after;
  };
  // The next update, or none when the deadline passed first.
  virtual std::optional<Change> Next(std::chrono::steady_clock::time_point deadline) = 0;
};

class Devices {
 public:
  virtual ~Devices() = default;
  virtual std::vector<std::string> SiteDeviceIDs() = 0;
  virtual std::optional<types::Device> GetDevice(const std::string& id) = 0;
  virtual std::unique_ptr<DeviceChanges> Subscribe() = 0;
};

class Site {
 public:
  virtual ~Site() = default;
  virtual std::string SiteID() = 0;
  virtual bool CloudConnected() = 0;
  // A partial record: only its set fields change.
  virtual errors::Status UpdateSite(const types::Site& partial) = 0;
};

// ---- the handler ----

struct Timing {
  std::chrono::nanoseconds deviceFieldsTimeout = std::chrono::seconds(300);
  std::chrono::nanoseconds deviceFieldsPoll = std::chrono::seconds(2);
  std::chrono::nanoseconds appInstallTimeoutPerID = std::chrono::seconds(300);
  std::chrono::nanoseconds webRtcTimeout = std::chrono::seconds(300);
  std::chrono::nanoseconds webRtcPoll = std::chrono::seconds(5);
};

// The defaults with TARN_SC_ONBOARDING_DEVICE_TIMEOUT, TARN_SC_ONBOARDING_DEVICE_POLL,
// TARN_SC_ONBOARDING_APP_TIMEOUT, TARN_SC_ONBOARDING_WEBRTC_TIMEOUT and
// TARN_SC_ONBOARDING_WEBRTC_POLL applied.
Timing TimingFromEnv();

struct Dependencies {
  std::shared_ptr<Site> site;
  std::shared_ptr<Devices> devices;
  std::shared_ptr<Deployer> deployer;
  std::shared_ptr<remoteaccess::SiteRemoteAccess> remoteAccess;
  // None: the WEBRTC step fails, the component is not there.
  std::shared_ptr<remoteaccess::DeviceRemoteAccess> remoteAccessDevice;
};

// Step statuses, one text per step; empty when the step was not asked for.
struct StepStatus {
  std::string SiteSettingsStep;
  std::string WebRTCStep;
  std::string DuloStep;
  std::string FirmwareStep;
};

class Handler {
 public:
  Handler(Dependencies deps, Timing timing, bool api_active, std::function<void()> done);
  ~Handler();  // stops a run in progress and waits for it
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // "/onboard" and its router (POST "/", request bodies up to 1 MiB).
  std::pair<std::string, http::Handler> Routes();
  http::Response Onboard(http::Request& req);

 private:
  struct Params;
  http::Response status();
  void run(std::stop_token st, std::shared_ptr<const Params> p);
  errors::Status runSteps(std::stop_token st, const Params& p);
  errors::Status runDuloSettings(std::stop_token st, const std::string& device_id,
                                 const std::vector<std::int64_t>& ids);
  errors::Status verifyApplicationInstall(std::stop_token st, DeviceChanges& changes,
                                          const std::string& device_id,
                                          const std::vector<std::int64_t>& ids);
  errors::Status runFirmwareSettings(const std::string& rule, bool tracked);
  errors::Result<std::string> runWebRtcSettings(std::stop_token st, const std::string& device_id,
                                                bool tunnel, bool audio);
  void setStep(std::string StepStatus::*step, const std::string& status);
  void markComplete();
  void markEnded(const types::OnboardingStatus& state);
  void markFailure(std::string StepStatus::*step, const std::string& text);
  void updateSiteOnboardingState(const types::OnboardingStatus& state, const std::string& id);

  Dependencies deps_;
  Timing timing_;
  std::function<void()> done_;
  std::once_flag doneOnce_;

  std::mutex lock_;
  StepStatus status_;
  std::string edgeLinkPublicKey_;
  std::string webRtcPublicKey_;
  std::string enabledEdgeLinkKey_;  // the edge link key a status request last enabled
  std::string errorMessage_;
  bool complete_ = false;
  bool running_ = false;
  bool apiActive_;
  std::string deviceProfileID_;
  std::jthread run_;  // last, so it is joined before the fields go
};

}  // namespace onboarding
