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
#include "devicesoftwaredeployer/firmwaredeployment.h"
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

// The two application policies have fixed IDs.
inline constexpr const char* kUserManagedApplicationPolicyID =
    "6a9a1665-b8e0-491d-b945-839cf6f13926";
inline constexpr const char* kSystemManagedApplicationPolicyID =
    "ac33d472-afa9-4597-a11e-7d575235b6e8";

// What the deployer uses of the policy engine.
using PolicyHandler = policy::Engine;
// The engine behind the interface; the engine must outlive the result.
std::shared_ptr<PolicyHandler> NewPolicyHandler(policy::Handler& engine);

// "revozoro" or "devicehost".
using DeploymentModeProvider = std::function<std::string()>;

// Told when an installed application starts running.
class AppStartedObserver {
 public:
  virtual ~AppStartedObserver() = default;
  virtual void AppStarted(std::int64_t application_id) = 0;
};

// The collaborators, as the start-up hands them over.
struct Dependencies {
  std::shared_ptr<sql::DB> db;
  std::string dsdCloudBaseURL;  // ".../deviceSoftwareDeploy"
  eventsource::Handler* eventSource = nullptr;
  std::shared_ptr<PolicyHandler> policyHandler;
  std::shared_ptr<devices::Handler> devicesHandler;
  std::shared_ptr<const factorydefault::Handler> factoryDefaultHandler;
  std::shared_ptr<const cgi::Handler> deviceHTTP;  // with the authentication observer below
  std::shared_ptr<httpnet::IAuthenticationObserver> authenticationObserver;
  bool useFileCache = true;
  std::shared_ptr<const dulo::Handler> applicationDeployer;
  std::string cacheSuffix;
  bool yuxPoliciesEnabled = false;  // the pre-release firmware policies are offered
  // Firmware deployment: the software file store and the device firmware client; nullptr:
  // New builds them (the store from Settings::firmwareDeployment, the client on deviceHTTP).
  std::shared_ptr<devicesoftwarestorage::Handler> deployStorage;
  std::shared_ptr<const firmwaredeploy::Handler> firmwareDeployer;
};

// Device applications: the fixed waits of installs, starts and list reads. Every pause goes
// through Settings::pause, so tests run them at once.
struct ApplicationTimings {
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(4);  // list reads and starts
  std::chrono::nanoseconds attemptPause = std::chrono::seconds(5);
  std::chrono::nanoseconds betweenApplications = std::chrono::seconds(4);
  std::chrono::nanoseconds installedListInterval = std::chrono::minutes(10);
  // Absent: TARN_SC_START_APPLICATIONS_TIME, else 10 minutes.
  std::optional<std::chrono::nanoseconds> startApplicationsInterval;
  std::chrono::nanoseconds desiredApplicationsInterval = std::chrono::hours(1);
  std::chrono::nanoseconds updateSoftwareTimeout = std::chrono::minutes(15);
  int listAttempts = 10;
  int startAttempts = 20;
  int deployAttempts = 10;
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

struct Settings {
  types::Site site;  // as read at start
  std::shared_ptr<policy::DiduZazidozodeConfig> config;
  std::optional<std::chrono::nanoseconds> batchInterval;  // absent: 10 s
  DeploymentModeProvider deploymentMode;                 // absent: "revozoro"
  track::Track track;
  deviceinfoprovider::HTTPClient cloudClient;
  bool isDuloRunningAsRoot = false;

  // The cloud requests' key, caps and retries; absent: from the environment.
  std::optional<devicemodel::CloudSettings> cloud;
  // The pauses between cloud attempts and between model reads; nullptr: the real clock.
  deviceinfoprovider::Pause pause;
  std::chrono::nanoseconds waitForDeviceModelTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds modelPollInterval = std::chrono::seconds(2);
  std::shared_ptr<batching::Timers> batchTimers;  // nullptr: real timers
  // The firmware upgrade request's progress checks and the wait after each one without news.
  int maxNbrOfCheckProgressRetries = 10;
  std::chrono::nanoseconds checkProgressInterval = std::chrono::seconds(60);
  // Firmware deployment: attempts, waits, pauses and the maker's hardware tables.
  FirmwareDeploymentSettings firmwareDeployment;
  // Device applications.
  ApplicationTimings applications;
};

// The outcome of a firmware upgrade request: canceled, done or failed, and why.
struct UpgradeOutcome {
  types::TaskEndStatus status = types::TaskEndStatus::kFailed;
  std::optional<errors::Error> error;
};

// One device in one firmware policy.
struct DeviceWithModelAndFirmwarePolicy {
  types::DeviceWithModel device;
  types::Policy policy;
};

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
  // Selects the version (or the track's version) on the device, asks the recommended policy
  // to run, and waits through the progress checks for the outcome. Blocks for up to
  // maxNbrOfCheckProgressRetries check intervals.
  UpgradeOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                 types::UpgradeFirmwareTaskPayloadTrack track);
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule();
  void SetOnboardingRunning(bool running) { isOnboardingRunning_.store(running); }
  bool IsOnboardingRunning() const { return isOnboardingRunning_.load(); }
  int GetMaxParallelFirmwareDeployments();
  void SetMaxParallelFirmwareDeployments(int count);
  std::pair<bool, types::Policy> QivrRecommendedPolicyExists();
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules();
  bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& type);
  // Moves the devices out of every offered firmware policy into the type's. Every device
  // must be stored and part of the site; otherwise nothing changes.
  errors::Status SetFirmwarePolicyRule(const types::FirmwarePolicyType& type,
                                       const std::vector<std::string>& device_ids);
  std::vector<deviceinfoprovider::DeviceWithPolicies> DevicesWithPolicies(
      const std::vector<types::DeviceWithModel>& devices);
  void RegisterAppStartedObserver(std::int64_t application_id,
                                  std::shared_ptr<AppStartedObserver> observer);
  deviceinfoprovider::Handler& DeviceInfoProvider() { return *deviceInfoProvider_; }
  const std::string& QivrRecommendedPolicyID() const { return qivrRecommendedPolicyID_; }

  // ---- update windows: when the recommended firmware policy and the system-managed
  // application policy may act (both written by each call; weekdays 0 Sunday to 6 Saturday) ----
  // Both automatic, hours start:00 to stop:00, counted in weeks from now.
  errors::Status SetSchedule(unsigned startHour, unsigned stopHour, const std::vector<int>& weekdays,
                             int weekInterval);
  // The target is not consulted: both windows are emptied; the firmware policy turns manual.
  errors::Status ClearSchedule(const types::PolicyTarget& target);
  // Maintenance windows are not kept: always types::ErrUnsupported.
  errors::Status SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                      std::chrono::sys_seconds startDate,
                                      const std::vector<int>& weekdays, int weekInterval);
  errors::Status updatePolicy(const std::string& policyID, bool manual,
                              const types::IntervalSchedule& window);

  // ---- the steps the deployment parts share (public for them and their tests) ----
  // Firmware policies.
  std::pair<bool, types::Policy> policyExists(const types::FirmwarePolicyType& type);
  std::string addQIVRRecommendedPolicyIfMissing();
  std::string ensurePolicyExists(const types::FirmwarePolicyType& type);
  void ensureYUXPoliciesExists();
  errors::Result<std::vector<std::string>> getDevicesNotHavingFirmwareDeployPolicy();
  types::Policy addMissingDeviceIDsToQIVRRecommendedPolicy(types::Policy p);
  types::Policy removeDuplicateDeviceConnections(types::Policy p);
  void updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(const types::Policy& p);
  void updateHasAvailableRecommendedUpgradeForDevicesWithModel(
      const std::vector<types::DeviceWithModel>& devices);
  void updateHasAvailableRecommendedUpgrade(const types::Policy& p,
                                            const types::DeviceWithModel& device);
  void updateHasAvailableRecommendedUpgradeTx(eventsource::Transaction& tx, const types::Policy& p,
                                              const types::DeviceWithModel& device,
                                              const types::RecommendedFirmwareRule& rule);

  // Queries (read transactions only).
  std::vector<types::Device> allSiteDevices();
  std::vector<types::DeviceWithModel> allSiteDevicesWithModels();
  // Absent when the device is not stored (it may have gone since the event that named it).
  std::optional<types::DeviceWithModel> getDeviceWithModel(const std::string& id);
  errors::Result<types::Policy> getPolicy(const std::string& deviceID);
  errors::Result<std::string> getVersionFromTrack(const std::string& deviceID,
                                                  types::UpgradeFirmwareTaskPayloadTrack track);
  UpgradeOutcome upgradeFirmware(const std::string& deviceID, const std::string& version,
                                 const types::Policy& policy);
  UpgradeOutcome pollProgress(const std::string& deviceID, const std::string& version);
  std::optional<UpgradeOutcome> checkProgress(const std::string& deviceID,
                                              const std::string& version);
  std::optional<types::DeviceWithModel> getDeviceWithModelTx(eventsource::Transaction& tx,
                                                             const std::string& id);
  std::vector<types::DeviceWithModel> getDeviceWithModelsByHardwareID(const std::string& hwid);
  std::vector<types::DeviceWithModel> devicesWithModels(const std::vector<std::string>& ids);
  std::vector<types::DeviceWithModel> devicesWithModelsTx(eventsource::Transaction& tx,
                                                          const std::vector<std::string>& ids);
  errors::Result<std::vector<DeviceWithModelAndFirmwarePolicy>>
  getDeviceWithModelFirmwarePoliciesTx(eventsource::Transaction& tx,
                                       const std::vector<types::DeviceWithModel>& devices);
  std::optional<types::DeviceModel> ensureDeviceModelFirmwareIsSet(
      const std::string& hwid, std::chrono::nanoseconds longest_wait);

  // Desired versions.
  void updateDesiredDeploymentsForFirmware(
      const std::string& reason, const std::vector<deviceinfoprovider::DeviceWithPolicies>& list);
  std::optional<types::DesiredFirmware> getDesiredFirmware(
      const std::string& reason, const deviceinfoprovider::DeviceWithPolicies& d);
  struct FirmwareInfoResult {
    std::optional<types::FirmwareTrack> track;
    bool isLatest = false;
    std::optional<std::string> latestVersion;
    bool isUnknown = false;
  };
  FirmwareInfoResult getFirmwareInfo(const types::RecommendedFirmwareRule& rule,
                                     const types::DeviceWithModel& device);
  types::Device updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(
      const types::Device& device);
  types::Device maybeUpdateDesiredDeploymentsDULO(const std::vector<std::int64_t>& app_ids,
                                                  const types::Device& device);
  void updateDesiredDULOs(const std::vector<batching::KeyWithData>& items);
  // in_application_policy: the devices with an application policy, when the caller knows
  // them (a batch reads the policies once); nullptr: looked up for this device.
  void setDesiredDeploymentsDULO(eventsource::Transaction& tx,
                                 const deviceinfoprovider::DeviceWithPolicies& d,
                                 const std::set<std::string>* in_application_policy = nullptr);
  static bool firmwareVersionAndHardwareIDSet(const types::Device& before,
                                              const types::Device& after);
  std::pair<bool, types::Policy> qivrRecommendedPolicyTx(eventsource::Transaction& tx);
  std::pair<std::vector<types::Policy>, std::vector<types::Policy>>
  allFirmwareAndApplicationPolicies();
  std::optional<types::Policy> getDeviceFirmwareDeployPolicy(const std::string& id);
  std::vector<types::Policy> getDeviceApplicationDeployPolicies(eventsource::Transaction& tx,
                                                                const std::string& id);
  std::vector<types::Device> policyDevicesWithTx(
      eventsource::Transaction& tx, const std::vector<types::DevicePolicyConnection>& conns);
  // Adds device IDs to the desired-application batch.
  void addToDesiredApplicationBatch(const std::vector<std::string>& ids);

  // Reactions to entity changes.
  void onDeviceEvent(const eventsource::Event& e);
  void onDeviceModelEvent(const eventsource::Event& e);
  void onPolicyEvent(const eventsource::Event& e);
  void onSiteEvent(const eventsource::Event& e);
  void handleFirmwareVersionChanged(const types::Device& after);
  void handleIsPartOfSiteChanged(const types::Device& after);
  void handleFirmwareDeployUpdated(const types::Policy& before, const types::Policy& after);
  void handleFirmwareDeployRemoved(const types::Policy& before);
  void clearDesiredVersion(const std::string& id);
  errors::Status setEarlyFirmwareOptIn(bool opt_in);
  void notifyAppObservers(const std::optional<std::vector<types::InstalledApplication>>& before,
                          const std::optional<std::vector<types::InstalledApplication>>& after);
  void clearDesiredApplications(const std::string& id);
  void handleApplicationDeployUpdated(const types::Policy& before, const types::Policy& after);
  void handleApplicationDeployRemoved(const types::Policy& p);
  void updateSupportedApplications();

  // ---- firmware deployment ----
  // No error: the policy's firmware is due on the device now; else why not.
  errors::Status shouldDeployFirmware(const types::Policy& p, const types::Device& device);
  errors::Status deployFirmware(const types::Policy& p, const types::Device& device);
  errors::Status deploySelectedFirmware(const types::Policy& p, const types::Device& device);
  errors::Status deployDesiredFirmwareWithRetries(const types::Policy& p, int attempts,
                                                  const types::Device& device);
  std::vector<types::SelectableFirmware> versionsToDeploy(
      const std::vector<types::SelectableFirmware>& candidates, const types::Device& device,
      const types::SelectableFirmware& target) const;
  std::pair<std::optional<types::FirmwareDeployStatusCategory>, errors::Status>
  deployFirmwareVersion(const types::SelectableFirmware& step,
                        const std::optional<std::string>& category, bool moreSteps,
                        const types::Device& device);
  // The image goes out of the very descriptor that was hashed and verified. The result is
  // whether the device's firmware-management API took it.
  std::pair<bool, errors::Status> installFirmware(const zemra::Device& target,
                                                  const types::SelectableFirmware& step,
                                                  devicesoftwarestorage::File& image,
                                                  bool downgrade, const types::Device& device);
  std::pair<std::optional<types::FirmwareDeployStatusCategory>, errors::Status> downgradeFirmware(
      const zemra::Device& target, const types::SelectableFirmware& step, bool factoryDefault,
      bool moreSteps, const types::Device& device, DeviceChangeWait& wait);
  // The device record after the first stored update of the device that pred accepts.
  errors::Result<types::Device> waitForDeviceChange(DeviceChangeWait& wait,
                                                    const std::string& deviceID,
                                                    const DeviceChangePredicate& pred,
                                                    std::chrono::nanoseconds timeout);
  errors::Status sanityCheckSCAsDULO(const types::SelectableFirmware& step,
                                     const types::Device& device);
  // Finishes or fails a deployment that an earlier run of the process left in progress.
  errors::Status checkFirmwareDeploymentComplete(const types::Device& device);
  devicesoftwarestorage::Handler& DeployStorage() { return *deps_.deployStorage; }
  const firmwaredeploy::Handler& FirmwareDeployer() const { return *deps_.firmwareDeployer; }
  bool isHostingDevice(const types::Device& device);
  // Reads the device's inactive version and last upgrade time and stores them.
  void updateFirmwareManagementStatus(const types::Device& device);
  // The cache folders (the cache is switched off when they cannot be made), then a purge.
  void initializeCache();
  // Deletes the cached files no site device wants any more.
  void purgeCache();
  void checkFirmwareDeploymentCompleteForDevices(const std::vector<types::Device>& devices);
  void executePendingFirmwareDeployments(const std::vector<types::Device>& devices);
  void updateMissingFirmwareManagementStatusFields(const std::vector<types::Device>& devices);
  // On: the recommended firmware policy upgrades at any time; off: it becomes manual.
  errors::Status SetAutomatedFirmwareUpgrades(bool on);
  // Runs job every interval (the first run one interval after the call) until the stop.
  void startPeriodicFunctionCall(std::chrono::nanoseconds interval, std::function<void()> job);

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
  bool sleep(std::chrono::nanoseconds d);

  // Devices whose desired values were computed since start; entries are never removed.
  class DesiredTries {
   public:
    bool neverTriedToSetDesired(const std::string& id);
    void setHasTriedToSetDesired(const std::string& id);

   private:
    std::mutex lock_;
    std::set<std::string> tries_;
  };
  // Per-device number of the latest desired-firmware computation.
  class LatestRequestTracker {
   public:
    std::map<std::string, std::uint32_t> incrementMultipleDevicesLatestRequestID(
        const std::vector<deviceinfoprovider::DeviceWithPolicies>& list);
    std::uint32_t getLatestDeviceRequestID(const std::string& id);

   private:
    std::mutex lock_;
    std::map<std::string, std::uint32_t> requests_;
  };

  Dependencies deps_;
  Settings settings_;
  eventsource::Handler& es_;
  std::unique_ptr<deviceinfoprovider::Handler> deviceInfoProvider_;
  std::mutex applicationDeployLock_;

  std::mutex maxParallelFirmwareDeploymentsLock_;
  int maxParallelFirmwareDeployments_ = 1;

  std::stop_source stop_;  // ends the observers, the model waits and the background tasks
  std::string qivrRecommendedPolicyID_;
  std::mutex firmwarePoliciesMapLock_;
  std::map<types::FirmwarePolicyType, std::string> firmwarePoliciesMap_;
  const bool yuxPoliciesEnabled_;

  DesiredTries devicesTriedDesiredDULO_;
  DesiredTries devicesTriedDesiredFW_;
  LatestRequestTracker latestDeviceRequestIDFW_;
  std::mutex lastDeviceAppsRequestLock_;
  std::map<std::string, std::vector<std::int64_t>> lastDeviceAppsRequest_;

  // Serialises the settings handler's firmware checks; the last check's time is shared by
  // every device, starting ten days back so that the first check is due at once.
  std::mutex firmwareCheckLock_;
  std::chrono::system_clock::time_point lastFirmwareCheck_;

  std::vector<std::pair<std::int64_t, std::shared_ptr<AppStartedObserver>>> appStartedObservers_;
  std::atomic<bool> isOnboardingRunning_{false};

  std::mutex startLock_;
  std::condition_variable startCv_;
  bool startDone_ = false;

  std::unique_ptr<batching::Batch> batch_;
  std::vector<std::jthread> observers_;
  utils::TaskGroup tasks_;  // the periodic loops; stopped before the members they use
  // Short per-device tasks (status checks, reactions) on 8 threads (TARN_SC_DSD_WORKERS); stopped
  // after the loops that submit to it.
  utils::WorkerPool workers_;
};

}  // namespace devicesoftwaredeployer
