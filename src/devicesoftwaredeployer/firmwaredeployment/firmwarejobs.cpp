/*
 * Holds the start-up and background jobs of firmware deployment, along with the limit on parallel
 * deployments. Some jobs walk a list of devices and spawn one task per device, so a slow device
 * does not hold up the loop. The cache jobs gather the file hashes that site devices refer to and
 * hand them to the store's purge, once when the cache is set up and then at an interval. The
 * status job asks a device for its firmware details, with retries, and patches the answer into the
 * event store.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"

namespace devicesoftwaredeployer {

// A site without a configured limit gets 1, so deployments then run one at a time.
FirmwareDeployment::FirmwareDeployment(Context& ctx, FirmwarePolicies& policies,
                                       DesiredVersions& desired)
    : ctx_(ctx),
      policies_(policies),
      desired_(desired),
      maxParallelFirmwareDeployments_(
          static_cast<int>(ctx.settings.site.MaxParallelFirmwareDeployments.value_or(1))) {}

int FirmwareDeployment::GetMaxParallelFirmwareDeployments() {
  // The limit can be changed while other threads read it, so both accessors take this lock.
  std::lock_guard l(maxParallelFirmwareDeploymentsLock_);
  return maxParallelFirmwareDeployments_;
}

void FirmwareDeployment::SetMaxParallelFirmwareDeployments(int count) {
  std::lock_guard l(maxParallelFirmwareDeploymentsLock_);
  maxParallelFirmwareDeployments_ = count;
}

void FirmwareDeployment::StartCachePurge() {
  startPeriodicFunctionCall(ctx_.settings.firmwareDeployment.cachePurgeInterval,
                            [this] { purgeCache(); });
}

void FirmwareDeployment::updateFirmwareManagementStatus(const types::Device& device) {
  if (!ctx_.deps.firmwareDeployer) return;  // built without a device client (tests of other parts)
  const auto& fw = ctx_.settings.firmwareDeployment;
  const zemra::Device target = devices::ToZemraDevice(device);
  std::optional<errors::Error> last;
  // Stops at the first answer. With zero attempts the device is not asked, last stays empty and
  // nothing is logged.
  for (int i = 0; i < fw.statusAttempts; ++i) {
    auto got = FirmwareDeployer().FirmwareManagementStatus(target);
    if (got) {
      // Opened only once the device has answered, so no write transaction is held during the
      // network call or the pauses.
      auto tx = ctx_.es.Begin(true);
      if (!tx) return;
      types::Device stored;
      // Read again inside the write transaction, because the device passed in may be old by now or
      // gone from the store. If it can't be read, nothing is written.
      if (!tx->Get(device.DeviceID, &stored)) {
        tx->MustRollback();
        return;
      }
      types::Device patch;
      patch.DeviceID = device.DeviceID;
      patch.InactiveFirmwareVersion = got->InactiveFirmwareVersion;
      // Starting from the stored value keeps its other members, such as Selected, beside the new
      // upgrade time.
      patch.Firmware = stored.Firmware;
      if (got->LastUpgradeAt) {
        if (!patch.Firmware) patch.Firmware.emplace();
        patch.Firmware->LastUpgradeAt = got->LastUpgradeAt;
      }
      tx->MustPut(patch);
      tx->MustCommit();
      return;
    }
    last = got.error();
    // A false result ends the job at once, without the log line below.
    if (!ctx_.sleep(fw.statusPause)) return;
  }
  if (last)
    logging::Debugf("[{}] Failed to get inactive firmware version (after {} attempts): {}",
                    device.String(), fw.statusAttempts, *last);
}

void FirmwareDeployment::initializeCache() {
  auto& store = DeployStorage();
  if (!store.CacheIsEnabled()) return;
  // Without its folders the cache is switched off and the purge skipped; the deployer goes on
  // without it.
  if (auto st = store.CreateCacheFolders(); !st) {
    logging::Warnf("Failed to create cache folders : {}", st.error());
    store.DisableCache();
    return;
  }
  purgeCache();
}

void FirmwareDeployment::purgeCache() {
  // A hash shared by several devices is held once. Desired and selected firmware both count, so a
  // device can contribute two hashes.
  std::set<std::string> firmware, applications;
  for (const auto& d : allSiteDevices(ctx_)) {
    // An entry with an absent or empty version names no firmware, so its hash is left out.
    if (d.DesiredFirmware && !d.DesiredFirmware->Version.value_or("").empty() &&
        d.DesiredFirmware->Hash)
      firmware.insert(*d.DesiredFirmware->Hash);
    if (d.Firmware && d.Firmware->Selected && !d.Firmware->Selected->Version.empty())
      firmware.insert(d.Firmware->Selected->Hash);
    if (d.DesiredApplications)
      for (const auto& a : *d.DesiredApplications) applications.insert(a.Hash);
  }
  auto& store = DeployStorage();
  logging::Infof("Firmware cache purge. {} files removed.", store.PurgeFirmwareCache(firmware));
  logging::Infof("Application cache purge. {} files removed.",
                 store.PurgeApplicationCache(applications));
}

void FirmwareDeployment::checkFirmwareDeploymentCompleteForDevices(
    const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    // The task takes its own copy of the device, since the caller's vector may be gone when it
    // runs. An error here only means that the deployment isn't complete, hence the info level.
    ctx_.spawn([this, d](std::stop_token) {
      if (auto st = checkFirmwareDeploymentComplete(d); !st)
        logging::Infof("[{}] Checking firmware deploy at start up. Not completed: {}", d.DeviceID,
                       st.error());
    });
  }
}

void FirmwareDeployment::executePendingFirmwareDeployments(
    const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    if (!d.FirmwareDeploy || d.FirmwareDeploy->State != types::FirmwareDeployState::kPending)
      continue;
    auto p = getDeviceFirmwareDeployPolicy(ctx_, d.DeviceID);
    // Only manual policies are triggered here. A device with no policy, or one whose Manual is
    // absent, is passed over.
    if (p && p->Manual.value_or(false))
      ctx_.deps.policyHandler->CheckPolicies({p->ID}, {d.DeviceID});
  }
}

void FirmwareDeployment::updateMissingFirmwareManagementStatusFields(
    const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    if (!d.PartOfSite()) continue;
    // Both values must be known to skip the device; if either is missing, both are fetched again.
    if (d.InactiveFirmwareVersion && d.Firmware && d.Firmware->LastUpgradeAt) continue;
    ctx_.spawn([this, d](std::stop_token) { updateFirmwareManagementStatus(d); });
  }
}

void FirmwareDeployment::startPeriodicFunctionCall(std::chrono::nanoseconds interval,
                                                   std::function<void()> job) {
  // A fresh wait after each run: a long job pushes the next runs back.
  ctx_.every(interval, std::move(job));
}

}  // namespace devicesoftwaredeployer
