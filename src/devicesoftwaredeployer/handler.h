// The device software deployer: keeps the firmware and the device applications of the site's
// devices in line with their firmware and application policies. One Handler per process
// carries the collaborators and the shared state of every deployment step: the firmware
// policies, the device and model queries, the reactions to entity changes, the desired
// versions and the cloud software-info client.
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
// Thread-safety: every public operation may be called from any thread once New returned.
// Locks: the firmware-policy map lock is always taken before a write transaction begins;
// each tracker has its own lock. The destructor stops the observers and background tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "database/sql/db.h"
#include "devicemodel/cloud.h"
#include "devices/handler.h"
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"
#include "eventsource/eventsource.h"
#include "pkg/batching/batch.h"
#include "pkg/httpnet/observer.h"
#include "pkg/utils/pool.h"
#include "pkg/utils/tasks.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/dulo/dulo.h"
#include "pkg/zemra/factorydefault/factorydefault.h"
#include "policy/engine.h"
#include "policy/settings_handler.h"
#include "provisioning/track/track.h"
#include "types/devicemodel.h"
#include "types/payloads.h"
#include "types/policy.h"
#include "types/site.h"
#include "types/task.h"

namespace policy {
class Handler;
}

namespace devicesoftwaredeployer {

// The engine behind the interface; the engine must outlive the result.
std::shared_ptr<PolicyHandler> NewPolicyHandler(policy::Handler& engine);

// Told when an installed application starts running.
class AppStartedObserver {
 public:
  virtual ~AppStartedObserver() = default;
  virtual void AppStarted(std::int64_t application_id) = 0;
};

// Device applications: what the management API and onboarding send and get back.
struct DeviceApplications {
  std::string DeviceID;
  std::vector<std::int64_t> AppIDs;
};
struct DeployApplicationsInput {
  std::vector<DeviceApplications> DeviceApps;
};
struct DeployApplicationsError {
  std::string DeviceID;
};
struct DeployApplicationsResult {
  std::int64_t pending = 0;
  std::vector<DeployApplicationsError> errors;
};
struct InstallableDULO {
  std::int64_t AppID = 0;
  std::string NiceName;
};

// The user-managed and the system-managed default application tables, IDs ascending.
std::vector<std::int64_t> defaultUserManagedDULOsToSlice();
std::vector<std::int64_t> defaultSystemManagedDULOsToSlice();
bool isDefaultUserManagedDULO(std::int64_t id);
// The user-managed table as installable applications, by display name.
std::vector<InstallableDULO> InstallableDULOs();
bool IsPrebundledApplication(std::int64_t id);
// The file name an upload gives the device: the URL's last path segment without query or
// fragment, kept to letters, digits, ".", "_" and "-"; the hash when nothing is left.
std::string applicationUploadFileName(const std::string& url, const std::string& hash);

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
                                  std::shared_ptr<AppStartedObserver> observer);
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

  // Reactions to entity changes.
  void onDeviceEvent(const eventsource::Event& e);
  void onDeviceModelEvent(const eventsource::Event& e);
  void onPolicyEvent(const eventsource::Event& e);
  void onSiteEvent(const eventsource::Event& e);
  void handleFirmwareVersionChanged(const types::Device& after);
  void handleIsPartOfSiteChanged(const types::Device& after);
  void notifyAppObservers(const std::optional<std::vector<types::InstalledApplication>>& before,
                          const std::optional<std::vector<types::InstalledApplication>>& after);
  void updateSupportedApplications();

  // ---- device applications ----
  // Policies.
  void verifyDefaultDULOPolicies();
  bool isUpdateNeededForUserManagedDULOPolicy(const std::vector<std::string>& site_ids);
  bool isUpdateNeededForSystemManagedDULOPolicy(const std::vector<std::string>& site_ids);
  std::vector<std::int64_t> updateOrCreateUserManagedDULOPolicy(
      eventsource::Transaction& tx, const std::vector<std::string>& site_ids);
  void updateOrCreateSystemManagedDULOPolicy(eventsource::Transaction& tx,
                                             const std::vector<std::string>& site_ids,
                                             const std::vector<std::int64_t>& moved);
  errors::Result<types::Policy> createUserManagedDULOPolicy(eventsource::Transaction& tx,
                                                           const std::vector<std::string>& site_ids);
  errors::Result<types::Policy> createSystemManagedDULOPolicy(
      eventsource::Transaction& tx, const std::vector<std::string>& site_ids,
      const std::vector<std::int64_t>& apps);
  errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& device_ids, std::int64_t app_id);
  std::pair<bool, types::Policy> UserManagedDULOPolicyExists();
  std::pair<bool, types::Policy> SystemManagedDULOPolicyExists();
  void removeQIVSIfPresent(const std::vector<types::Device>& devices);
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>& ids);

  // Installed applications and control.
  errors::Result<std::vector<types::InstalledApplication>> updateInstalledApplications(
      const types::Device& d);
  errors::Result<std::vector<types::InstalledApplication>> updateInstalledApplicationsWithRetries(
      const types::Device& d);
  void updateDevicesInstalledApplications(const std::vector<types::Device>& devices);
  void updateAllDevicesInstalledApplications();
  bool shouldApplicationBeBlockedFromBeingOperatedOn(std::int64_t id, const std::string& name,
                                                     const std::string& nice_name);
  errors::Result<std::pair<types::Device, types::InstalledApplication>> getInstalledApplication(
      const std::string& device_id, std::int64_t app_id);
  errors::Status startApplication(const types::Device* d, const types::InstalledApplication* e);
  errors::Status startApplicationWithRetries(const types::Device* d,
                                             const types::InstalledApplication* e);
  errors::Status startInstalledApplicationsInPolicy(const types::Policy& p, const types::Device& d);
  void startPolicyApplications(const types::Device& d);
  void startDevicesPolicyApplications(const std::vector<types::Device>& devices);
  void startAllDevicesPolicyApplications();
  errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id, bool force);
  errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                     const types::ApplicationStatus& state);
  errors::Status RestartApplication(const std::string& device_id, std::int64_t app_id);
  void updateAllDevicesDesiredApplications();
  void finishOngoingApplicationDeployments(const std::vector<types::Device>& devices);
  errors::Status failOldOngoingAndPendingApplicationDeployments(types::Device& d);

  // Deployment.
  errors::Result<DeployApplicationsResult> DeployApplications(const DeployApplicationsInput& in,
                                                             bool add_all);
  std::optional<types::DesiredApplication> applicationToInstall(const types::Policy& p,
                                                                const types::Device& d);
  std::vector<types::DesiredApplication> allApplicationsToInstall(const types::Policy& p,
                                                                  const types::Device& d);
  bool shouldDeployApplication(const types::Policy& p, const types::Device& d,
                               const types::DesiredApplication& a);
  errors::Status deployAllApplications(const std::string& device_id, const types::Policy& p);
  errors::Status deployApplication(const types::Policy& p, types::Device d,
                                   const types::DesiredApplication& a);
  errors::Status installApplication(types::Device& d, types::ApplicationDeployment& record,
                                    const std::string& url, const std::string& hash,
                                    devicesoftwarestorage::File& file, bool auto_start);
  errors::Result<std::vector<types::InstalledApplication>> ensureAppIsDeployed(
      const types::ApplicationDeployment& record, const types::Device& d,
      const errors::Status& upload);
  // Stores this record's new state: the device's list is re-read in the write and only the
  // record with this ID is replaced (or appended).
  void setApplicationDeployState(types::ApplicationDeployment& record,
                                 const types::ApplicationDeploymentState& state,
                                 const std::string& device_id);
  void setApplicationDeployFailed(types::ApplicationDeployment& record,
                                  const std::string& device_id, const std::string& text);
  std::pair<std::vector<types::ApplicationDeployment>, std::int64_t>
  setApplicationDeployStatesToPending(const std::string& device_id,
                                      const std::vector<std::int64_t>& ids, const types::Device& d);

  // Requests and jobs.
  errors::Result<types::TaskEndStatus> UpdateDeviceSoftware(const std::string& device_id);
  void startApplicationPeriodicJobs();

  // Runs short work on the deployer's bounded pool; refused once stopping. Long-lived loops
  // go to tasks_ instead: they would hold a worker for good.
  bool spawn(std::function<void(std::stop_token)> fn);

 private:
  Handler(Dependencies deps, Settings settings);
  void startSynchronous();
  void startAsynchronous(std::stop_token st);
  void observe(eventsource::Stream<eventsource::Event> stream,
               void (Handler::*react)(const eventsource::Event&));


  std::unique_ptr<Context> context_;
  Context& ctx_;
  std::unique_ptr<deviceinfoprovider::Handler> deviceInfoProvider_;
  std::unique_ptr<FirmwarePolicies> policies_;
  std::unique_ptr<DesiredVersions> desired_;
  std::unique_ptr<FirmwareDeployment> firmware_;
  std::mutex applicationDeployLock_;


  std::stop_source stop_;  // ends the observers, the model waits and the background tasks


  std::vector<std::pair<std::int64_t, std::shared_ptr<AppStartedObserver>>> appStartedObservers_;

  std::mutex startLock_;
  std::condition_variable startCv_;
  bool startDone_ = false;

  std::vector<std::jthread> observers_;
  utils::TaskGroup tasks_;  // the periodic loops; stopped before the members they use
  // Short per-device tasks (status checks, reactions) on 8 threads (TARN_SC_DSD_WORKERS); stopped
  // after the loops that submit to it.
  utils::WorkerPool workers_;
};

}  // namespace devicesoftwaredeployer
