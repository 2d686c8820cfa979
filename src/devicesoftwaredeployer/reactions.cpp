// What the deployer does when devices, device models, policies and the site change.
#include <algorithm>
#include <set>

#include "devicesoftwaredeployer/handler.h"
#include "eventsource/codec.h"
#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace devicesoftwaredeployer {
namespace {

using Connections = std::vector<types::DevicePolicyConnection>;
using FPT = types::FirmwarePolicyType;

template <class T>
bool Differs(const T& a, const T& b) {
  return !eventsource::Equal(a, b);
}

bool HasFirmware(const types::Policy& p) { return p.Settings && p.Settings->FirmwareDeploy; }
bool HasApplications(const types::Policy& p) {
  return p.Settings && p.Settings->ApplicationDeploy;
}

std::set<std::string> DeviceIDs(const types::Policy& p) {
  std::set<std::string> out;
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) out.insert(c.DeviceID);
  return out;
}

bool IsOptimisticLockError(const errors::Error& e) {
  return e.Message().find("optimistic lock error") != std::string::npos;
}

}  // namespace

void Handler::onDeviceEvent(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  if (!before || !after) return;
  if (Differs(before->FirmwareVersion, after->FirmwareVersion)) {
    spawn([this, d = *after](std::stop_token) { handleFirmwareVersionChanged(d); });
  }
  if (Differs(before->IsPartOfSite, after->IsPartOfSite)) {
    spawn([this, d = *after](std::stop_token) { handleIsPartOfSiteChanged(d); });
  }
  if (Differs(before->InstalledApplications, after->InstalledApplications)) {
    spawn([this, b = before->InstalledApplications, a = after->InstalledApplications](
              std::stop_token) { notifyAppObservers(b, a); });
  }
}

void Handler::onDeviceModelEvent(const eventsource::Event& e) {
  const auto* before = e.Before<types::DeviceModel>();
  const auto* after = e.After<types::DeviceModel>();
  if (!before || !after) return;
  const bool changed = e.EventOperation == eventsource::kOperationNew ||
                       (e.EventOperation == eventsource::kOperationUpdate &&
                        Differs(before->Firmware, after->Firmware));
  if (!changed) return;
  auto devices = getDeviceWithModelsByHardwareID(after->HardwareID);
  if (devices.empty()) return;
  auto list = DevicesWithPolicies(devices);
  spawn([this, list = std::move(list)](std::stop_token) {
    updateDesiredDeploymentsForFirmware("DeviceModel firmware is changed", list);
  });
  spawn([this, devices = std::move(devices)](std::stop_token) {
    updateHasAvailableRecommendedUpgradeForDevicesWithModel(devices);
  });
}

void Handler::onPolicyEvent(const eventsource::Event& e) {
  const auto* before = e.Before<types::Policy>();
  const auto* after = e.After<types::Policy>();
  if (!before || !after) return;
  if (e.EventOperation == eventsource::kOperationUpdate) {
    const bool connections = Differs(before->DeviceConnections, after->DeviceConnections);
    if (HasFirmware(*before) && !HasFirmware(*after)) {
      spawn([this, b = *before](std::stop_token) { handleFirmwareDeployRemoved(b); });
    }
    if (HasFirmware(*before) && HasFirmware(*after) &&
        (Differs(before->Settings->FirmwareDeploy, after->Settings->FirmwareDeploy) ||
         connections)) {
      spawn([this, b = *before, a = *after](std::stop_token) { handleFirmwareDeployUpdated(b, a); });
    }
    if (HasApplications(*before) && !HasApplications(*after)) {
      spawn([this, b = *before](std::stop_token) { handleApplicationDeployRemoved(b); });
    }
    if (HasApplications(*before) && HasApplications(*after) &&
        (Differs(before->Settings->ApplicationDeploy, after->Settings->ApplicationDeploy) ||
         connections)) {
      spawn([this, b = *before, a = *after](std::stop_token) {
        handleApplicationDeployUpdated(b, a);
      });
    }
    if (Differs(before->Manual, after->Manual)) {
      spawn([this, a = *after](std::stop_token) {
        updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(a);
      });
    }
  } else if (e.EventOperation == eventsource::kOperationDelete) {
    if (HasFirmware(*before)) {
      spawn([this, b = *before](std::stop_token) { handleFirmwareDeployRemoved(b); });
    }
    if (HasApplications(*before)) {
      spawn([this, b = *before](std::stop_token) { handleApplicationDeployRemoved(b); });
    }
  }
}

void Handler::onSiteEvent(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  const auto* before = e.Before<types::Site>();
  const auto* after = e.After<types::Site>();
  if (!before || !after) return;
  if (Differs(before->MaxParallelFirmwareDeployments, after->MaxParallelFirmwareDeployments)) {
    SetMaxParallelFirmwareDeployments(
        static_cast<int>(after->MaxParallelFirmwareDeployments.value_or(1)));
  }
}

void Handler::handleFirmwareVersionChanged(const types::Device& after) {
  auto dwm = getDeviceWithModel(after.DeviceID);
  if (!dwm) return;  // gone since the change; logged by the read
  auto list = DevicesWithPolicies({*dwm});
  spawn([this, list = std::move(list)](std::stop_token) {
    updateDesiredDeploymentsForFirmware("firmware version changed", list);
  });
  addToDesiredApplicationBatch({after.DeviceID});
  spawn([this, d = *dwm](std::stop_token) { updateFirmwareManagementStatus(d); });
  if (auto p = getDeviceFirmwareDeployPolicy(after.DeviceID)) {
    if (auto again = getDeviceWithModel(after.DeviceID)) {
      spawn([this, p = *p, d = *again](std::stop_token) { updateHasAvailableRecommendedUpgrade(p, d); });
    }
  }
}

void Handler::handleIsPartOfSiteChanged(const types::Device& after) {
  const std::string& id = after.DeviceID;
  if (!after.PartOfSite()) {
    clearDesiredVersion(id);
    clearDesiredApplications(id);
    return;
  }
  if (auto tx = es_.Begin(true); !tx) {
    logging::Warnf("[{}] Failed to begin transaction to add device-policy connection to QIVR policy "
                   "({}): {}",
                   id, qivrRecommendedPolicyID_, tx.error());
  } else {
    for (const std::string& pid : {qivrRecommendedPolicyID_,
                                   std::string(kUserManagedApplicationPolicyID),
                                   std::string(kSystemManagedApplicationPolicyID)}) {
      if (auto got = deps_.policyHandler->AddDeviceConnections(*tx, pid, {id}, true); !got) {
        logging::Warnf("[{}] Failed to add device-policy connection ({}): {}", id, pid, got.error());
      } else {
        logging::Debugf("Added device {} to policy {}", id, pid);
      }
    }
    tx->MustCommit();
  }
  auto dwm = getDeviceWithModel(id);
  if (!dwm) return;
  auto list = DevicesWithPolicies({*dwm});
  spawn([this, list = std::move(list)](std::stop_token) {
    updateDesiredDeploymentsForFirmware("device added to site", list);
  });
  addToDesiredApplicationBatch({id});
  spawn([this, d = *dwm](std::stop_token) { updateFirmwareManagementStatus(d); });
  spawn([this, d = static_cast<const types::Device&>(*dwm)](std::stop_token) {
    (void)updateInstalledApplicationsWithRetries(d);
  });
}

void Handler::handleFirmwareDeployUpdated(const types::Policy& before, const types::Policy& after) {
  const auto was = DeviceIDs(before);
  const auto now = DeviceIDs(after);
  const bool added = std::any_of(now.begin(), now.end(),
                                 [&](const std::string& id) { return !was.contains(id); });
  if (added) {
    updateDesiredDeploymentsForFirmware("device(s) being added to firmware policy",
                                        DevicesWithPolicies(allSiteDevicesWithModels()));
  }
  for (const auto& c : before.DeviceConnections.value_or(Connections{})) {
    if (!now.contains(c.DeviceID)) clearDesiredVersion(c.DeviceID);
  }
}

void Handler::handleFirmwareDeployRemoved(const types::Policy& before) {
  auto tx = es_.MustBegin(true);
  for (auto d : policyDevicesWithTx(tx, before.DeviceConnections.value_or(Connections{}))) {
    for (;;) {
      d.DesiredFirmware.reset();
      d.FirmwareDeploy.reset();
      auto st = tx.ReplaceOptimistic(d);
      if (st) break;
      if (!IsOptimisticLockError(st.error())) {
        logging::Panicf("[{}] Failed to replace device in database: {}", d.DeviceID, st.error());
      }
      if (auto got = tx.Get(d.DeviceID, &d); !got) {
        logging::Warnf("[{}] Failed to get device from database: {}", d.DeviceID, got.error());
        break;
      }
    }
  }
  tx.MustCommit();
}

void Handler::clearDesiredVersion(const std::string& id) {
  auto tx = es_.MustBegin(true);
  for (;;) {
    types::Device d;
    if (auto got = tx.Get(id, &d); !got) {
      logging::Warnf("[{}] Failed to get device from database: {}", id, got.error());
      tx.MustRollback();
      return;
    }
    d.DesiredFirmware.reset();
    d.FirmwareDeploy.reset();
    auto st = tx.ReplaceOptimistic(d);
    if (st) break;
    if (!IsOptimisticLockError(st.error())) {
      logging::Errorf("[{}] Failed to replace device in database: {}", id, st.error());
      tx.MustRollback();
      return;
    }
  }
  tx.MustCommit();
}

errors::Status Handler::setEarlyFirmwareOptIn(bool opt_in) {
  std::lock_guard l(firmwarePoliciesMapLock_);
  if (yuxPoliciesEnabled_) return {};
  if (opt_in) {
    logging::Infof("Early firmware is opted in");
  } else {
    logging::Infof("Early firmware is opted out");
  }
  if (opt_in) {
    for (const FPT* t : {&FPT::kBetaChannel, &FPT::kBetaChannelNightly}) {
      if (auto id = ensurePolicyExists(*t); !id.empty()) firmwarePoliciesMap_[*t] = id;
    }
    return {};
  }
  // The stored early-firmware policies go too, not only those of this run's map: the map
  // starts empty at every start, so a site leaving the beta track would keep them for good.
  std::set<std::string> remove;
  for (const FPT* t : {&FPT::kBetaChannel, &FPT::kBetaChannelNightly}) {
    if (auto it = firmwarePoliciesMap_.find(*t); it != firmwarePoliciesMap_.end()) {
      remove.insert(it->second);
    }
    if (auto [found, p] = policyExists(*t); found) remove.insert(p.ID);
  }
  auto tx = es_.Begin(true);
  if (!tx) return errors::Fail(tx.error());
  for (const auto& id : remove) {
    types::Policy p;
    p.ID = id;
    if (auto st = tx->Remove(p); !st) {
      tx->MustRollback();
      return st;
    }
  }
  if (auto st = tx->Commit(); !st) return st;
  firmwarePoliciesMap_.erase(FPT::kBetaChannel);
  firmwarePoliciesMap_.erase(FPT::kBetaChannelNightly);
  // Their devices return to the recommended policy at once rather than at the next start.
  if (!remove.empty() && !qivrRecommendedPolicyID_.empty()) {
    if (auto [found, qivr] = policyExists(FPT::kQivrRecommended); found) {
      (void)addMissingDeviceIDsToQIVRRecommendedPolicy(qivr);
    }
  }
  return {};
}

void Handler::notifyAppObservers(
    const std::optional<std::vector<types::InstalledApplication>>& before,
    const std::optional<std::vector<types::InstalledApplication>>& after) {
  if (!after) return;
  for (const auto& app : *after) {
    auto item = std::find_if(appStartedObservers_.begin(), appStartedObservers_.end(),
                             [&](const auto& o) { return o.first == app.ID; });
    if (item == appStartedObservers_.end() || app.Status != "Running") continue;
    bool was_running = false;
    for (const auto& b : before.value_or(std::vector<types::InstalledApplication>{})) {
      if (b.ID == app.ID && b.Status == "Running") was_running = true;
    }
    if (!was_running) item->second->AppStarted(app.ID);
  }
}

void Handler::clearDesiredApplications(const std::string& id) {
  auto tx = es_.Begin(true);
  if (!tx) {
    logging::Warnf("Failed to start database transaction: {}", tx.error());
    return;
  }
  for (;;) {
    types::Device d;
    if (auto got = tx->Get(id, &d); !got) {
      logging::Warnf("[{}] Failed to get device from database: {}", id, got.error());
      if (auto rb = tx->Rollback(); !rb) {
        logging::Warnf("Failed to rollback database transaction: {}", rb.error());
      }
      return;
    }
    d.DesiredApplications.reset();
    auto st = tx->ReplaceOptimistic(d);
    if (st) break;
    if (!IsOptimisticLockError(st.error())) {
      logging::Warnf("[{}] Failed to replace device in database: {}", id, st.error());
      if (auto rb = tx->Rollback(); !rb) {
        logging::Warnf("Failed to rollback database transaction: {}", rb.error());
      }
      return;
    }
  }
  if (auto st = tx->Commit(); !st) logging::Warnf("Failed to commit database transaction: {}", st.error());
}

void Handler::handleApplicationDeployUpdated(const types::Policy& before,
                                             const types::Policy& after) {
  const auto was = DeviceIDs(before);
  const auto now = DeviceIDs(after);
  for (const auto& id : was) {
    if (!now.contains(id)) clearDesiredApplications(id);
  }
  std::vector<std::string> added;
  for (const auto& id : now) {
    if (!was.contains(id)) added.push_back(id);
  }
  addToDesiredApplicationBatch(added);
}

void Handler::handleApplicationDeployRemoved(const types::Policy& p) {
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) clearDesiredApplications(c.DeviceID);
}

void Handler::updateSupportedApplications() {
  auto list = deviceInfoProvider_->SupportedApplications();
  auto rtx = es_.MustBegin(false);
  auto sites = rtx.MustValueMap<types::Site>();
  rtx.MustRollback();
  for (const auto& [id, site] : sites) {
    if (site.SupportedApplications && eventsource::Equal(*site.SupportedApplications, list)) continue;
    types::Site patch;
    patch.ID = id;
    patch.SupportedApplications = list;
    auto tx = es_.MustBegin(true);
    if (auto st = tx.Put(patch); !st) {
      logging::Warnf("Failed to put site: {}", st.error());
      tx.MustRollback();
      continue;
    }
    tx.MustCommit();
  }
}

}  // namespace devicesoftwaredeployer
