// Device applications: the user-managed and system-managed application policies, the
// applications installed on each device, their deployment and control.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devicesoftwaredeployer/applications/applicationtypes.h"
#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/context/lockorder.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "policy/settings_handler.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/task.h"

namespace devicesoftwaredeployer {

// Turns application policies into running applications on devices, behind one class that the API,
// the deployer's start-up and the policy engine share. A policy check fails old deployments,
// refreshes the device's installed list and asks whether an application is left to install; the
// adjustment that follows starts installed applications first and deploys second. Facts about a
// device travel as types::Device values, which age as soon as they are read, so steps that write
// take the device ID or a mutable record. The class itself holds just references to its
// collaborators, the deployment lock and the observer list.
class DesiredVersions;
class FirmwareDeployment;
class ApplicationSettingsHandler;
struct ApplicationsPeer;

// Device applications: the two application policies (applicationpolicies.cpp), the installed
// lists and their control (applications.cpp), deployment (applicationdeploy.cpp), the periodic
// jobs and the update-device-software request (applicationjobs.cpp).
//
// Thread-safety: every public operation may be called from any thread; observers are
// registered before the deployer starts. Lock: one deployment run at a time
// (LockRank::kApplicationDeploy).
class Applications {
 public:
  // The three collaborators are kept by reference, not owned, so each must outlive this object and
  // any policy check or adjustment still running on it.
  Applications(Context& ctx, DesiredVersions& desired, FirmwareDeployment& firmware);
  Applications(const Applications&) = delete;
  Applications& operator=(const Applications&) = delete;

  // ---- the API, onboarding and the task workers ----
  errors::Result<DeployApplicationsResult> DeployApplications(const DeployApplicationsInput& in,
                                                              bool add_all);
  errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& device_ids, std::int64_t app_id);
  // The bool tells whether the policy exists. A Policy object comes back either way, so test the
  // bool before reading it. The system-managed lookup below works the same way.
  std::pair<bool, types::Policy> UserManagedDULOPolicyExists();
  std::pair<bool, types::Policy> SystemManagedDULOPolicyExists();
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>& ids);
  errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id, bool force);
  errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                     const types::ApplicationStatus& state);
  errors::Status RestartApplication(const std::string& device_id, std::int64_t app_id);
  errors::Result<types::TaskEndStatus> UpdateDeviceSoftware(const std::string& device_id);
  void RegisterAppStartedObserver(std::int64_t application_id,
                                  std::shared_ptr<AppStartedObserver> observer);

  // ---- start-up, in the deployer's order ----
  void verifyDefaultDULOPolicies();
  void finishOngoingApplicationDeployments(const std::vector<types::Device>& devices);
  void updateDevicesInstalledApplications(const std::vector<types::Device>& devices);
  void removeQIVSIfPresent(const std::vector<types::Device>& devices);
  void startDevicesPolicyApplications(const std::vector<types::Device>& devices);
  void startApplicationPeriodicJobs();

  // ---- reactions ----
  errors::Result<std::vector<types::InstalledApplication>> updateInstalledApplicationsWithRetries(
      const types::Device& d);
  // Both lists are optional, so a list that is absent and a list that is present but empty are
  // different inputs; keep them apart when calling this.
  void notifyAppObservers(const std::optional<std::vector<types::InstalledApplication>>& before,
                          const std::optional<std::vector<types::InstalledApplication>>& after);

 private:
  // The handler calls private steps and reaches into desired_. Friendship names the class in this
  // namespace, so its definition has to stay outside the unnamed namespace of its source file, or
  // the private calls stop compiling.
  friend class ApplicationSettingsHandler;
  friend struct ApplicationsPeer;

  // Policies.
  bool isUpdateNeededForUserManagedDULOPolicy(const std::vector<std::string>& site_ids);
  bool isUpdateNeededForSystemManagedDULOPolicy(const std::vector<std::string>& site_ids);
  // Works inside the caller's transaction, as do the other policy writers that take tx. The caller
  // decides on commit or rollback, so changes to both policies can land together or not at all.
  std::vector<std::int64_t> updateOrCreateUserManagedDULOPolicy(
      eventsource::Transaction& tx, const std::vector<std::string>& site_ids);
  void updateOrCreateSystemManagedDULOPolicy(eventsource::Transaction& tx,
                                             const std::vector<std::string>& site_ids,
                                             const std::vector<std::int64_t>& moved);
  errors::Result<types::Policy> createUserManagedDULOPolicy(
      eventsource::Transaction& tx, const std::vector<std::string>& site_ids);
  errors::Result<types::Policy> createSystemManagedDULOPolicy(
      eventsource::Transaction& tx, const std::vector<std::string>& site_ids,
      const std::vector<std::int64_t>& apps);

  // Installed applications and control.
  errors::Result<std::vector<types::InstalledApplication>> updateInstalledApplications(
      const types::Device& d);
  void updateAllDevicesInstalledApplications();
  bool shouldApplicationBeBlockedFromBeingOperatedOn(std::int64_t id, const std::string& name,
                                                     const std::string& nice_name);
  errors::Result<std::pair<types::Device, types::InstalledApplication>> getInstalledApplication(
      const std::string& device_id, std::int64_t app_id);
  errors::Status startApplication(const types::Device* d, const types::InstalledApplication* e);
  errors::Status startApplicationWithRetries(const types::Device* d,
                                             const types::InstalledApplication* e);
  // First half of a policy adjustment: when it fails, the handler skips deployment and reports
  // this error. The handler recognises an unreachable device only if the connection error is the
  // returned error itself or its direct cause, so wrap it at most once here.
  errors::Status startInstalledApplicationsInPolicy(const types::Policy& p, const types::Device& d);
  void startPolicyApplications(const types::Device& d);
  void startAllDevicesPolicyApplications();
  void updateAllDevicesDesiredApplications();
  // Takes the device by mutable reference because the policy check goes on using the same record
  // afterwards. The check treats a failure here as a warning and continues.
  errors::Status failOldOngoingAndPendingApplicationDeployments(types::Device& d);

  // Deployment.
  std::optional<types::DesiredApplication> applicationToInstall(const types::Policy& p,
                                                                const types::Device& d);
  // Returns a list where applicationToInstall returns at most one application; the policy check
  // needs just that single answer, since one application to install is enough for a mismatch.
  std::vector<types::DesiredApplication> allApplicationsToInstall(const types::Policy& p,
                                                                  const types::Device& d);
  bool shouldDeployApplication(const types::Policy& p, const types::Device& d,
                               const types::DesiredApplication& a);
  // Second half of a policy adjustment. It receives the device ID instead of the record the
  // handler read, because starting applications beforehand can leave that record out of date. The
  // limit on wrapping connection errors applies here too: one context above the connection error
  // still reads as device not available, two read as a plain failure.
  errors::Status deployAllApplications(const std::string& device_id, const types::Policy& p);
  // The device is taken by value, so whatever this run changes in it stays out of the caller's
  // copy. installApplication takes it by reference and therefore shares the copy it is given.
  errors::Status deployApplication(const types::Policy& p, types::Device d,
                                   const types::DesiredApplication& a);
  errors::Status installApplication(types::Device& d, types::ApplicationDeployment& record,
                                    const std::string& url, const std::string& hash,
                                    devicesoftwarestorage::File& file, bool auto_start);
  // The upload's outcome comes in as a Status, which can hold an error, so a failed upload does
  // not by itself rule out this call.
  errors::Result<std::vector<types::InstalledApplication>> ensureAppIsDeployed(
      const types::ApplicationDeployment& record, const types::Device& d,
      const errors::Status& upload);
  // Stores this record's new state: the device's list is re-read in the write and only the
  // record with this ID is replaced (or appended).
  void setApplicationDeployState(types::ApplicationDeployment& record,
                                 const types::ApplicationDeploymentState& state,
                                 const std::string& device_id);
  // Like setApplicationDeployState, it takes the record by mutable reference, so pass the record
  // the attempt is working on and not a temporary.
  void setApplicationDeployFailed(types::ApplicationDeployment& record,
                                  const std::string& device_id, const std::string& text);
  // The record of this application as stored now (none when the device has none).
  std::optional<types::ApplicationDeployment> storedApplicationDeploy(const std::string& device_id,
                                                                      std::int64_t id);
  // Puts back the record an attempt began from (none: the attempt's record goes).
  void restoreApplicationDeploy(const std::string& device_id, std::int64_t id,
                                const std::optional<types::ApplicationDeployment>& before);
  std::pair<std::vector<types::ApplicationDeployment>, std::int64_t>
  setApplicationDeployStatesToPending(const std::string& device_id,
                                      const std::vector<std::int64_t>& ids, const types::Device& d);

  // These references make the class impossible to reassign and leave lifetime to the owner. A
  // shared_ptr to Applications keeps this object alive, but not what the references point to.
  Context& ctx_;
  DesiredVersions& desired_;
  FirmwareDeployment& firmware_;
  // The rank is part of the type, so changing where this lock is taken relative to others means
  // checking the order in lockorder.h.
  RankedMutex<LockRank::kApplicationDeploy> applicationDeployLock_;
  // A plain list of pairs, so one application ID can appear with several observers. Shared
  // ownership keeps an observer alive while it is listed. The list has no lock of its own, which
  // is why registration has to finish before the deployer starts.
  std::vector<std::pair<std::int64_t, std::shared_ptr<AppStartedObserver>>> appStartedObservers_;
};

// The application settings kind of the policy engine; see settingshandlers.h.
std::shared_ptr<policy::SettingsHandler> NewApplicationSettingsHandler(
    eventsource::Handler& events, std::weak_ptr<Applications> applications);

}  // namespace devicesoftwaredeployer
