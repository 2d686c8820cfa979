// What the deployer does when devices, device models, policies and the site change.
#include <algorithm>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devicesoftwaredeployer/handler.h"
#include "eventsource/codec.h"

namespace devicesoftwaredeployer {
namespace {

// Turns change events from the store into follow-up work for the deployer. The event methods
// compare the values before and after a change with the store's own equality and spawn a task for
// each difference that matters. The device tasks then read the device afresh, since it may have
// changed meanwhile, and spawn the updates of desired deployments, firmware status and recommended
// upgrades. Tasks get copies of the values they need, because they can outlive the event. Apart
// from this, supported applications are written to the stored sites.
template <class T>
bool Differs(const T& a, const T& b) {
  return !eventsource::Equal(a, b);
}

// A true result also means that Settings is present, which the event code relies on when it
// dereferences Settings.
bool HasFirmware(const types::Policy& p) { return p.Settings && p.Settings->FirmwareDeploy; }
bool HasApplications(const types::Policy& p) { return p.Settings && p.Settings->ApplicationDeploy; }

}  // namespace

// The three comparisons are independent: one update can start several tasks, and nothing orders
// them among each other.
void Handler::onDeviceEvent(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  if (!before || !after) return;
  if (Differs(before->FirmwareVersion, after->FirmwareVersion)) {
    // The device is copied into the task, as the pointer belongs to the event and the task may run
    // after this method returns.
    ctx_.spawn([this, d = *after](std::stop_token) { handleFirmwareVersionChanged(d); });
  }
  if (Differs(before->IsPartOfSite, after->IsPartOfSite)) {
    ctx_.spawn([this, d = *after](std::stop_token) { handleIsPartOfSiteChanged(d); });
  }
  if (Differs(before->InstalledApplications, after->InstalledApplications)) {
    ctx_.spawn([this, b = before->InstalledApplications, a = after->InstalledApplications](
                   std::stop_token) { applications_->notifyAppObservers(b, a); });
  }
}

void Handler::onDeviceModelEvent(const eventsource::Event& e) {
  const auto* before = e.Before<types::DeviceModel>();
  const auto* after = e.After<types::DeviceModel>();
  if (!before || !after) return;
  // A new model counts as changed without a comparison; an update counts only when its firmware
  // differs. Other operations end here.
  const bool changed = e.EventOperation == eventsource::kOperationNew ||
                       (e.EventOperation == eventsource::kOperationUpdate &&
                        Differs(before->Firmware, after->Firmware));
  if (!changed) return;
  auto devices = getDeviceWithModelsByHardwareID(ctx_, after->HardwareID);
  if (devices.empty()) return;
  // Must be built before the second task below, which moves devices away.
  auto list = devicesoftwaredeployer::DevicesWithPolicies(ctx_, devices);
  ctx_.spawn([this, list = std::move(list)](std::stop_token) {
    desired_->updateDesiredDeploymentsForFirmware("DeviceModel firmware is changed", list);
  });
  ctx_.spawn([this, devices = std::move(devices)](std::stop_token) {
    policies_->updateHasAvailableRecommendedUpgradeForDevicesWithModel(devices);
  });
}

// Firmware and application settings are handled separately by the same scheme. Settings that
// disappear start the removal with the old policy; settings present on both sides start an update
// if they or the connections differ. A change of the manual flag is checked on its own, so one
// event can start several of these tasks.
void Handler::onPolicyEvent(const eventsource::Event& e) {
  const auto* before = e.Before<types::Policy>();
  const auto* after = e.After<types::Policy>();
  if (!before || !after) return;
  if (e.EventOperation == eventsource::kOperationUpdate) {
    // Connections count for both kinds of settings: adding a device to a policy calls for an
    // update even if the settings stay the same.
    const bool connections = Differs(before->DeviceConnections, after->DeviceConnections);
    if (HasFirmware(*before) && !HasFirmware(*after)) {
      ctx_.spawn(
          [this, b = *before](std::stop_token) { desired_->handleFirmwareDeployRemoved(b); });
    }
    // The two presence tests must come first, since the comparison after them dereferences
    // Settings on both sides.
    if (HasFirmware(*before) && HasFirmware(*after) &&
        (Differs(before->Settings->FirmwareDeploy, after->Settings->FirmwareDeploy) ||
         connections)) {
      ctx_.spawn([this, b = *before, a = *after](std::stop_token) {
        desired_->handleFirmwareDeployUpdated(b, a);
      });
    }
    if (HasApplications(*before) && !HasApplications(*after)) {
      ctx_.spawn(
          [this, b = *before](std::stop_token) { desired_->handleApplicationDeployRemoved(b); });
    }
    if (HasApplications(*before) && HasApplications(*after) &&
        (Differs(before->Settings->ApplicationDeploy, after->Settings->ApplicationDeploy) ||
         connections)) {
      ctx_.spawn([this, b = *before, a = *after](std::stop_token) {
        desired_->handleApplicationDeployUpdated(b, a);
      });
    }
    if (Differs(before->Manual, after->Manual)) {
      ctx_.spawn([this, a = *after](std::stop_token) {
        policies_->updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(a);
      });
    }
  } else if (e.EventOperation == eventsource::kOperationDelete) {
    // Deleting a policy takes the same path as an update that drops its settings, once for each
    // kind it held.
    if (HasFirmware(*before)) {
      ctx_.spawn(
          [this, b = *before](std::stop_token) { desired_->handleFirmwareDeployRemoved(b); });
    }
    if (HasApplications(*before)) {
      ctx_.spawn(
          [this, b = *before](std::stop_token) { desired_->handleApplicationDeployRemoved(b); });
    }
  }
}

void Handler::onSiteEvent(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  const auto* before = e.Before<types::Site>();
  const auto* after = e.After<types::Site>();
  if (!before || !after) return;
  if (Differs(before->MaxParallelFirmwareDeployments, after->MaxParallelFirmwareDeployments)) {
    // An absent limit counts as one deployment at a time, so going from absent to 1 passes the
    // comparison above but sets the same number.
    firmware_->SetMaxParallelFirmwareDeployments(
        static_cast<int>(after->MaxParallelFirmwareDeployments.value_or(1)));
  }
}

void Handler::handleFirmwareVersionChanged(const types::Device& after) {
  auto dwm = devicesoftwaredeployer::getDeviceWithModel(ctx_, after.DeviceID);
  if (!dwm) return;  // gone since the change; logged by the read
  auto list = devicesoftwaredeployer::DevicesWithPolicies(ctx_, {*dwm});
  ctx_.spawn([this, list = std::move(list)](std::stop_token) {
    desired_->updateDesiredDeploymentsForFirmware("firmware version changed", list);
  });
  desired_->addToDesiredApplicationBatch({after.DeviceID});
  ctx_.spawn([this, d = *dwm](std::stop_token) { firmware_->updateFirmwareManagementStatus(d); });
  // Only a device with a firmware policy needs this step. The device is read again so that the
  // update works on its current state, and is skipped if it has gone.
  if (auto p = getDeviceFirmwareDeployPolicy(ctx_, after.DeviceID)) {
    if (auto again = devicesoftwaredeployer::getDeviceWithModel(ctx_, after.DeviceID)) {
      ctx_.spawn([this, p = *p, d = *again](std::stop_token) {
        policies_->updateHasAvailableRecommendedUpgrade(p, d);
      });
    }
  }
}

// A device that left the site only has its desired versions and applications cleared. One that
// joined is first connected to the three built-in policies, after which its desired state is
// worked out.
void Handler::handleIsPartOfSiteChanged(const types::Device& after) {
  const std::string& id = after.DeviceID;
  if (!after.PartOfSite()) {
    desired_->clearDesiredVersion(id);
    desired_->clearDesiredApplications(id);
    return;
  }
  // The connections are committed before the policies of the device are read further down;
  // otherwise that read could miss them. If the transaction cannot start, this is logged and the
  // remaining steps still run.
  if (auto tx = ctx_.es.Begin(true); !tx) {
    logging::Warnf(
        "[{}] Failed to begin transaction to add device-policy connection to QIVR policy "
        "({}): {}",
        id, policies_->QivrRecommendedPolicyID(), tx.error());
  } else {
    for (const std::string& pid :
         {policies_->QivrRecommendedPolicyID(), std::string(kUserManagedApplicationPolicyID),
          std::string(kSystemManagedApplicationPolicyID)}) {
      // A failed connection is logged and the loop goes on, so one policy does not keep the device
      // from the others.
      if (auto got = ctx_.deps.policyHandler->AddDeviceConnections(*tx, pid, {id}, true); !got) {
        logging::Warnf("[{}] Failed to add device-policy connection ({}): {}", id, pid,
                       got.error());
      } else {
        logging::Debugf("Added device {} to policy {}", id, pid);
      }
    }
    tx->MustCommit();
  }
  auto dwm = devicesoftwaredeployer::getDeviceWithModel(ctx_, id);
  if (!dwm) return;
  auto list = devicesoftwaredeployer::DevicesWithPolicies(ctx_, {*dwm});
  ctx_.spawn([this, list = std::move(list)](std::stop_token) {
    desired_->updateDesiredDeploymentsForFirmware("device added to site", list);
  });
  desired_->addToDesiredApplicationBatch({id});
  ctx_.spawn([this, d = *dwm](std::stop_token) { firmware_->updateFirmwareManagementStatus(d); });
  ctx_.spawn([this, d = static_cast<const types::Device&>(*dwm)](std::stop_token) {
    (void)applications_->updateInstalledApplicationsWithRetries(d);
  });
}

void Handler::updateSupportedApplications() {
  auto list = ctx_.deviceInfo->SupportedApplications();
  // The read transaction ends before the first write begins, and each site then gets a write
  // transaction of its own, so a failed Put affects just that site.
  auto rtx = ctx_.es.MustBegin(false);
  auto sites = rtx.MustValueMap<types::Site>();
  rtx.MustRollback();
  for (const auto& [id, site] : sites) {
    // Sites that already hold the same list are skipped to avoid a needless write.
    if (site.SupportedApplications && eventsource::Equal(*site.SupportedApplications, list))
      continue;
    types::Site patch;
    patch.ID = id;
    patch.SupportedApplications = list;
    auto tx = ctx_.es.MustBegin(true);
    if (auto st = tx.Put(patch); !st) {
      logging::Warnf("Failed to put site: {}", st.error());
      tx.MustRollback();
      continue;
    }
    tx.MustCommit();
  }
}

}  // namespace devicesoftwaredeployer
