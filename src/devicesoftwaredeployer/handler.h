// The device software deployer: keeps the firmware and the applications of the site's
// devices in line with their policies. The Handler builds the Context (context/) that its four
// components (firmwarepolicies/, desired/, firmwaredeployment/, applications/) share, owns
// them, runs the start-up, dispatches the entity changes to them and forwards each caller's
// operation to the component that owns it (forwarders.cpp). Errors of background work are
// logged, not retried: the next trigger mends the state.
//
//   auto dsd = devicesoftwaredeployer::Handler::New(deps, settings);  // nothing runs yet
//   dsd->RegisterHandlers(*deps.policyHandler);  // before the policy engine starts
//   engine.Start();
//   dsd->Start();  // phase one here (policies, observers), phase two in the background
//
// Thread-safe once New returned; the locks and their order are in context/lockorder.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/pool.h"
#include "base/utils/scheduler.h"
#include "base/utils/tasks.h"
#include "devicesoftwaredeployer/applications/applications.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"
#include "devicesoftwaredeployer/policyhandler.h"
#include "eventsource/eventsource.h"

namespace devicesoftwaredeployer {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  static std::shared_ptr<Handler> New(Dependencies deps, Settings settings);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers the firmware and then the application settings kind with the engine.
  void RegisterHandlers(PolicyHandler& engine);
  // Phase one on this thread (firmware policies, observers), phase two in the background.
  void Start();
  // Ends the background work and joins it. Idempotent; the destructor calls it.
  void Stop();
  // Waits until phase two has ended (tests, benchmarks).
  void WaitForStart();

  // ---- operations for the API, onboarding and the task workers ----
  UpgradeOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                 types::UpgradeFirmwareTaskPayloadTrack track);
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule();
  void SetOnboardingRunning(bool running);
  bool IsOnboardingRunning() const;
  int GetMaxParallelFirmwareDeployments();
  void SetMaxParallelFirmwareDeployments(int count);
  std::vector<deviceinfoprovider::DeviceWithPolicies> DevicesWithPolicies(
      const std::vector<types::DeviceWithModel>& devices);
  void RegisterAppStartedObserver(std::int64_t application_id,
                                  std::shared_ptr<AppStartedObserver> observer);
  deviceinfoprovider::Handler& DeviceInfoProvider();

  // ---- firmware policies and update windows ----
  FirmwarePolicies& Policies();
  DesiredVersions& Desired();
  FirmwareDeployment& Firmware();
  const std::string& QivrRecommendedPolicyID() const;
  std::pair<bool, types::Policy> policyExists(const types::FirmwarePolicyType& type);
  std::pair<bool, types::Policy> QivrRecommendedPolicyExists();
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules();
  bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& type);
  errors::Status SetFirmwarePolicyRule(const types::FirmwarePolicyType& type,
                                       const std::vector<std::string>& device_ids);
  errors::Status SetSchedule(unsigned startHour, unsigned stopHour,
                             const std::vector<int>& weekdays, int weekInterval);
  errors::Status ClearSchedule(const types::PolicyTarget& target);
  errors::Status SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                      std::chrono::sys_seconds startDate,
                                      const std::vector<int>& weekdays, int weekInterval);
  errors::Status SetAutomatedFirmwareUpgrades(bool on);
  // Site reads for benchmarks and the API.
  std::vector<types::DeviceWithModel> allSiteDevicesWithModels();
  std::optional<types::DeviceWithModel> getDeviceWithModel(const std::string& id);

  // ---- device applications ----
  Applications& Apps();
  errors::Result<DeployApplicationsResult> DeployApplications(const DeployApplicationsInput& in,
                                                              bool add_all);
  errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& device_ids, std::int64_t app_id);
  std::pair<bool, types::Policy> UserManagedDULOPolicyExists();
  std::pair<bool, types::Policy> SystemManagedDULOPolicyExists();
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>& ids);
  errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id, bool force);
  errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                     const types::ApplicationStatus& state);
  errors::Status RestartApplication(const std::string& device_id, std::int64_t app_id);
  errors::Result<types::TaskEndStatus> UpdateDeviceSoftware(const std::string& device_id);

  // Runs short work on the deployer's bounded pool; refused once stopping. Long-lived loops
  // go to tasks_ instead: they would hold a worker for good.
  bool spawn(std::function<void(std::stop_token)> fn);

 private:
  friend struct DeployerPeer;

  Handler(Dependencies deps, Settings settings);
  void startSynchronous();
  void startAsynchronous(std::stop_token st);
  void observe(eventsource::Stream<eventsource::Event> stream,
               void (Handler::*react)(const eventsource::Event&));
  // Reactions to entity changes (reactions.cpp).
  void onDeviceEvent(const eventsource::Event& e);
  void onDeviceModelEvent(const eventsource::Event& e);
  void onPolicyEvent(const eventsource::Event& e);
  void onSiteEvent(const eventsource::Event& e);
  void handleFirmwareVersionChanged(const types::Device& after);
  void handleIsPartOfSiteChanged(const types::Device& after);
  void updateSupportedApplications();

  std::unique_ptr<Context> context_;
  Context& ctx_;
  std::unique_ptr<deviceinfoprovider::Handler> deviceInfoProvider_;
  std::unique_ptr<FirmwarePolicies> policies_;
  std::unique_ptr<DesiredVersions> desired_;
  std::unique_ptr<FirmwareDeployment> firmware_;
  std::unique_ptr<Applications> applications_;

  std::stop_source stop_;  // ends the observers, the model waits and the background tasks
  std::mutex startLock_;
  std::condition_variable startCv_;
  bool startDone_ = false;
  std::vector<eventsource::Follower>
      observers_;  // the store's changes, on the shared follower pool
  utils::TaskGroup tasks_{
      "dsd-start"};  // the asynchronous start; stopped before the members it uses
  std::mutex periodicMu_;
  std::vector<utils::Periodic> periodic_;  // ctx_.every's timers; under periodicMu_
  // Short per-device tasks (status checks, reactions) on 4 threads (TARN_SC_DSD_WORKERS); stopped
  // after the loops that submit to it.
  utils::WorkerPool workers_;
};

}  // namespace devicesoftwaredeployer
