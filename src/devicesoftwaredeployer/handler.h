// The device software deployer: keeps the firmware and the device applications of the site's
// devices in line with their firmware and application policies. The Handler builds the one
// Context its four components share (context/), owns the components, runs the start-up, and
// dispatches the entity changes to them:
//   firmwarepolicies/    firmware policies and update windows
//   desired/             desired firmware and applications of each device
//   firmwaredeployment/  firmware upgrade of one device, the site's firmware jobs, the task
//   applications/        application policies, installed lists, deployment, jobs
// The callers' operations below answer through the component that owns them.
//
//   auto dsd = devicesoftwaredeployer::Handler::New(deps, settings);  // nothing runs yet
//   dsd->RegisterHandlers(*deps.policyHandler);  // before the policy engine starts
//   engine.Start();
//   dsd->Start();  // phase one here (policies, observers), phase two in the background
//
// Errors of background work (observers, timers, start-up phase two) are logged and not
// retried: the next trigger brings the state right. Failed commits of must-succeed writes end
// the process, as everywhere on the entity store's must-paths.
//
// Thread-safety: every public operation may be called from any thread once New returned. The
// components' locks and their order are in context/lockorder.h. The destructor stops the
// observers and background tasks.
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

#include "devicesoftwaredeployer/applications/applications.h"
#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"
#include "eventsource/eventsource.h"
#include "pkg/utils/pool.h"
#include "pkg/utils/tasks.h"

namespace policy {
class Handler;
}

namespace devicesoftwaredeployer {

struct DeployerPeer;

// The engine behind the interface; the engine must outlive the result.
std::shared_ptr<PolicyHandler> NewPolicyHandler(policy::Handler& engine);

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
  // Ends the observers, the downloads and the background tasks and joins them. Idempotent; the
  // destructor calls it.
  void Stop();
  // Waits until phase two has ended (tests, benchmarks).
  void WaitForStart();
  // Ends observers, tasks and the batch, then closes the database (the process never does).
  void MustStop();

  // ---- operations for the API, onboarding and the task workers ----
  UpgradeOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                 types::UpgradeFirmwareTaskPayloadTrack track) {
    return firmware_->UpgradeFirmware(deviceID, version, track);
  }
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule();
  void SetOnboardingRunning(bool running) { firmware_->SetOnboardingRunning(running); }
  bool IsOnboardingRunning() const { return firmware_->IsOnboardingRunning(); }
  int GetMaxParallelFirmwareDeployments() { return firmware_->GetMaxParallelFirmwareDeployments(); }
  void SetMaxParallelFirmwareDeployments(int count) {
    firmware_->SetMaxParallelFirmwareDeployments(count);
  }
  std::vector<deviceinfoprovider::DeviceWithPolicies> DevicesWithPolicies(
      const std::vector<types::DeviceWithModel>& devices) {
    return devicesoftwaredeployer::DevicesWithPolicies(*context_, devices);
  }
  void RegisterAppStartedObserver(std::int64_t application_id,
                                  std::shared_ptr<AppStartedObserver> observer) {
    applications_->RegisterAppStartedObserver(application_id, std::move(observer));
  }
  deviceinfoprovider::Handler& DeviceInfoProvider() { return *deviceInfoProvider_; }

  // ---- firmware policies and update windows ----
  FirmwarePolicies& Policies() { return *policies_; }
  DesiredVersions& Desired() { return *desired_; }
  FirmwareDeployment& Firmware() { return *firmware_; }
  const std::string& QivrRecommendedPolicyID() const { return policies_->QivrRecommendedPolicyID(); }
  std::pair<bool, types::Policy> policyExists(const types::FirmwarePolicyType& type) {
    return policies_->policyExists(type);
  }
  std::pair<bool, types::Policy> QivrRecommendedPolicyExists() {
    return policies_->QivrRecommendedPolicyExists();
  }
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules() {
    return policies_->FirmwarePolicyRules();
  }
  bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& type) {
    return policies_->IsSupportedFirmwarePolicyRule(type);
  }
  errors::Status SetFirmwarePolicyRule(const types::FirmwarePolicyType& type,
                                       const std::vector<std::string>& device_ids) {
    return policies_->SetFirmwarePolicyRule(type, device_ids);
  }
  errors::Status SetSchedule(unsigned startHour, unsigned stopHour, const std::vector<int>& weekdays,
                             int weekInterval) {
    return policies_->SetSchedule(startHour, stopHour, weekdays, weekInterval);
  }
  errors::Status ClearSchedule(const types::PolicyTarget& target) {
    return policies_->ClearSchedule(target);
  }
  errors::Status SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                      std::chrono::sys_seconds startDate,
                                      const std::vector<int>& weekdays, int weekInterval) {
    return policies_->SetMaintenanceWindow(startHour, duration, startDate, weekdays, weekInterval);
  }
  errors::Status SetAutomatedFirmwareUpgrades(bool on) {
    return policies_->SetAutomatedFirmwareUpgrades(on);
  }
  // Site reads for benchmarks and the API.
  std::vector<types::DeviceWithModel> allSiteDevicesWithModels() {
    return devicesoftwaredeployer::allSiteDevicesWithModels(*context_);
  }
  std::optional<types::DeviceWithModel> getDeviceWithModel(const std::string& id) {
    return devicesoftwaredeployer::getDeviceWithModel(*context_, id);
  }

  // ---- device applications ----
  Applications& Apps() { return *applications_; }
  errors::Result<DeployApplicationsResult> DeployApplications(const DeployApplicationsInput& in,
                                                             bool add_all) {
    return applications_->DeployApplications(in, add_all);
  }
  errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& device_ids, std::int64_t app_id) {
    return applications_->InstallableDULOForDevices(device_ids, app_id);
  }
  std::pair<bool, types::Policy> UserManagedDULOPolicyExists() {
    return applications_->UserManagedDULOPolicyExists();
  }
  std::pair<bool, types::Policy> SystemManagedDULOPolicyExists() {
    return applications_->SystemManagedDULOPolicyExists();
  }
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>& ids) {
    return applications_->AddDULOsToSystemManagedDULOPolicy(ids);
  }
  errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id, bool force) {
    return applications_->RemoveApplication(device_id, app_id, force);
  }
  errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                     const types::ApplicationStatus& state) {
    return applications_->SetApplicationState(device_id, app_id, state);
  }
  errors::Status RestartApplication(const std::string& device_id, std::int64_t app_id) {
    return applications_->RestartApplication(device_id, app_id);
  }
  errors::Result<types::TaskEndStatus> UpdateDeviceSoftware(const std::string& device_id) {
    return applications_->UpdateDeviceSoftware(device_id);
  }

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

  std::vector<std::jthread> observers_;
  utils::TaskGroup tasks_;  // the periodic loops; stopped before the members they use
  // Short per-device tasks (status checks, reactions) on 4 threads (TARN_SC_DSD_WORKERS); stopped
  // after the loops that submit to it.
  utils::WorkerPool workers_;
};

}  // namespace devicesoftwaredeployer
