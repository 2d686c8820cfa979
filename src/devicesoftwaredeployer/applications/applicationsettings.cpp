/*
 * Connects the application part of a policy to the policy engine. ExecuteCheck brings the stored
 * view of a device up to date and reports a mismatch when something is left to install or a policy
 * application is stopped; ExecuteAdjust then starts, deploys and finally trims the device's own
 * selection. Both lock a weak pointer to Applications for the length of the call and read the
 * device afresh from the store, so no state is carried from check to adjust.
 */
#include "base/log/log.h"
#include "devicesoftwaredeployer/applications/applications.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/context/readdevice.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "pkg/zemra/zemra.h"

namespace devicesoftwaredeployer {
namespace {

using policy::AdjustResult;
using policy::CheckResult;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;
using settingsdetail::ReadDevice;

bool HasStoppedPolicyApplication(const types::Policy& p, const types::Device& d) {
  // Without an installed list nothing can be called stopped, and with auto-start disabled a
  // stopped application is acceptable, so neither case may cause a mismatch.
  if (!d.InstalledApplications || !p.Settings || !p.Settings->ApplicationDeploy ||
      p.Settings->ApplicationDeploy->DisableAutoStart) {
    return false;
  }
  for (auto id : p.Settings->ApplicationDeploy->Applications) {
    // A policy application that is not installed gives null and is passed over, since
    // applicationToInstall covers it. With policy IDs 5 and 8, where 5 runs, the result is true if
    // 8 is stopped and false if 8 is absent.
    const auto* e = d.InstalledApplication(id);
    if (e != nullptr && e->Status == types::ApplicationStatus::kStopped) return true;
  }
  return false;
}

// An unreachable device shows as a device error of status 0 right under the step's own
// context; deeper or reformatted errors count as plain failures.
bool DeviceUnreachable(const errors::Error& e) {
  // Looks exactly one level down. A connection error under one context counts as unreachable;
  // under two contexts it does not.
  const errors::Error* cause = e.Cause();
  if (zemra::IsHTTPConnectionError(e)) return true;
  return cause != nullptr && zemra::IsHTTPConnectionError(*cause);
}

}  // namespace

class ApplicationSettingsHandler : public policy::SettingsHandler {
 public:
  ApplicationSettingsHandler(eventsource::Handler& events, std::weak_ptr<Applications> dsd)
      : events_(events), dsd_(std::move(dsd)) {}

  AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id, const types::Policy& p,
                             const CheckResult&) override {
    auto dsd = dsd_.lock();
    auto device = ReadDevice(events_, device_id);
    // The lock fails once Applications is gone, which is reported the same way as a missing
    // device.
    if (!dsd || !device)
      return {DeviceAdjustStatus::kDeviceAdjustFailed, "Device not found in database"};
    std::vector<std::int64_t> apps;
    if (p.Settings && p.Settings->ApplicationDeploy)
      apps = p.Settings->ApplicationDeploy->Applications;
    logging::Infof("Running ExecuteAdjust for apps: {}", fmt::join(apps, " "));
    errors::Status st = dsd->startInstalledApplicationsInPolicy(p, *device);
    // Deployment runs only if starting succeeded, so st holds the first failure. Either failure
    // returns before the selection is trimmed, which keeps the selection intact for the next
    // attempt.
    if (st) st = dsd->deployAllApplications(device_id, p);
    if (!st) {
      return {DeviceUnreachable(st.error()) ? DeviceAdjustStatus::kDeviceAdjustDeviceNotAvailable
                                            : DeviceAdjustStatus::kDeviceAdjustFailed,
              st.error().Message()};
    }
    if (device->SelectedApplications && !device->SelectedApplications->empty()) {
      if (!trimSelection(device_id, apps)) {
        return {DeviceAdjustStatus::kDeviceAdjustFailed, "Device not found in database"};
      }
    }
    return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
  }

  CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                           const types::Policy& p) override {
    auto dsd = dsd_.lock();
    auto device = ReadDevice(events_, device_id);
    if (!dsd || !device) return {DeviceCheckStatus::kDeviceSettingCheckFailed, "Device not found"};
    // Done ahead of the access check, so it also runs for a device that is then reported as not
    // available.
    if (auto st = dsd->failOldOngoingAndPendingApplicationDeployments(*device); !st) {
      logging::Warnf(
          "[{}] Unable to fail ongoing and pending application deployments during policy "
          "check: {}",
          device_id, st.error());
    }
    // A device whose root password state is unknown passes; only an explicit true blocks it.
    if (!device->IsAccessOk() || device->IsRootPasswordNotSet.value_or(false)) {
      return {DeviceCheckStatus::kDeviceSettingDeviceNotAvailable, "Device not accessible"};
    }
    (void)dsd->updateInstalledApplicationsWithRetries(*device);
    std::vector<std::int64_t> apps;
    if (p.Settings && p.Settings->ApplicationDeploy)
      apps = p.Settings->ApplicationDeploy->Applications;
    // With no deployment settings apps is empty and the call is still made. Its returned record
    // matters only if the second read below fails.
    auto refreshed = dsd->desired_.maybeUpdateDesiredDeploymentsDULO(apps, *device);
    // The list just read is in the store; the record in hand may predate it.
    if (auto again = ReadDevice(events_, device_id)) refreshed = *again;
    // The two conditions mirror the two steps of ExecuteAdjust, deploying and starting. Add a
    // reason here only if the adjustment can resolve it, or the check will keep reporting a
    // mismatch.
    if (dsd->applicationToInstall(p, refreshed) || HasStoppedPolicyApplication(p, refreshed)) {
      return {DeviceCheckStatus::kDeviceSettingMismatchAdjust, ""};
    }
    return {DeviceCheckStatus::kDeviceSettingMatch, ""};
  }

  policy::SettingsHandlerOptions Options() override {
    policy::SettingsHandlerOptions o;
    // Matches the lock in Applications, which admits one deployment run at a time.
    o.MaxParallelJobs = 1;
    o.UtilizePolicyExecutionCategories = false;
    o.ExtraTriggerCondition = &firmwareVersionAndHardwareIDSet;
    return o;
  }
  bool SettingsHasOverlap(const types::TarnSettings&, const types::TarnSettings&) override {
    return false;
  }
  std::string String() override { return "Application Setting"; }

 private:
  // The policy's applications leave the device's selection; other selections stay.
  bool trimSelection(const std::string& device_id, const std::vector<std::int64_t>& apps) {
    auto tx = events_.MustBegin(true);
    types::Device d;
    // The selection is read again inside the transaction because it may have changed while the
    // deployment ran; filtering the older copy could drop a newer choice.
    if (auto st = tx.Get(device_id, &d); !st) {
      tx.MustRollback();
      return false;
    }
    if (!d.SelectedApplications || d.SelectedApplications->empty()) {
      tx.MustRollback();
      return true;
    }
    types::Device patch;
    patch.DeviceID = device_id;
    // Set to an empty list and not left unset, so a fully trimmed selection is still written.
    // Selection 3, 7, 9 with policy application 7 leaves 3, 9; with all three in the policy it
    // leaves an empty list.
    patch.SelectedApplications = std::vector<types::SelectedApplication>{};
    for (const auto& s : *d.SelectedApplications) {
      if (std::find(apps.begin(), apps.end(), s.ID) == apps.end()) {
        patch.SelectedApplications->push_back(s);
      }
    }
    if (auto st = tx.Put(patch); !st) {
      logging::Warnf("Failed to Put device to reset its SelectectApplications: {}", st.error());
      tx.MustRollback();
      return true;
    }
    tx.MustCommit();
    return true;
  }

  eventsource::Handler& events_;
  // Weak, so the handler does not keep Applications alive; each call has to lock it and handle
  // null.
  std::weak_ptr<Applications> dsd_;
};

// The events handler is kept by reference and must outlive the returned object.
std::shared_ptr<policy::SettingsHandler> NewApplicationSettingsHandler(
    eventsource::Handler& events, std::weak_ptr<Applications> dsd) {
  return std::make_shared<ApplicationSettingsHandler>(events, std::move(dsd));
}

}  // namespace devicesoftwaredeployer
