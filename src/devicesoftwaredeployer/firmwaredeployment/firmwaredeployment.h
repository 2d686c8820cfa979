// Firmware deployment: one device's upgrade, the site's firmware jobs, the firmware task's
// request. The device-change wait and the upgrade outcome are in devicechangewait.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/context/lockorder.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "devicesoftwaredeployer/firmwaredeployment/devicechangewait.h"
#include "eventsource/eventsource.h"
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"
#include "policy/settings_handler.h"
#include "types/device.h"
#include "types/payloads.h"
#include "types/task.h"

namespace devicesoftwaredeployer {

class FirmwarePolicies;
class DesiredVersions;
class FirmwareSettingsHandler;
struct FirmwareDeploymentPeer;

// Firmware deployment: the upgrade of one device through its selected or desired versions
// (firmwaredeployment.cpp), the jobs over all site devices (firmwarejobs.cpp) and the upgrade
// request of the firmware task (upgrade.cpp).
//
// Thread-safety: every public operation may be called from any thread. Lock: the parallel-
// deployment cap (LockRank::kFirmwareParallel).
class FirmwareDeployment {
 public:
  FirmwareDeployment(Context& ctx, FirmwarePolicies& policies, DesiredVersions& desired);
  FirmwareDeployment(const FirmwareDeployment&) = delete;
  FirmwareDeployment& operator=(const FirmwareDeployment&) = delete;

  // Selects the version (or the track's version) on the device, asks the recommended policy
  // to run, and waits through the progress checks for the outcome. Blocks for up to
  // maxNbrOfCheckProgressRetries check intervals.
  UpgradeOutcome UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                 types::UpgradeFirmwareTaskPayloadTrack track);
  void SetOnboardingRunning(bool running) { isOnboardingRunning_.store(running); }
  bool IsOnboardingRunning() const { return isOnboardingRunning_.load(); }
  int GetMaxParallelFirmwareDeployments();
  void SetMaxParallelFirmwareDeployments(int count);

  // ---- start-up, in the deployer's order ----
  // The cache folders (the cache is switched off when they cannot be made), then a purge.
  void initializeCache();
  void checkFirmwareDeploymentCompleteForDevices(const std::vector<types::Device>& devices);
  void executePendingFirmwareDeployments(const std::vector<types::Device>& devices);
  void updateMissingFirmwareManagementStatusFields(const std::vector<types::Device>& devices);
  // The weekly purge of cached files no site device wants any more.
  void StartCachePurge();

  // Reads the device's inactive version and last upgrade time and stores them.
  void updateFirmwareManagementStatus(const types::Device& device);

 private:
  friend class FirmwareSettingsHandler;
  friend struct FirmwareDeploymentPeer;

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
  // Puts back the record as it was before an attempt the stop broke off before anything was
  // sent; started is the device with the attempt's STARTED record.
  void restoreFirmwareDeploy(const types::Device& before, const types::Device& started);
  errors::Status sanityCheckSCAsDULO(const types::SelectableFirmware& step,
                                     const types::Device& device);
  // Finishes or fails a deployment that an earlier run of the process left in progress.
  errors::Status checkFirmwareDeploymentComplete(const types::Device& device);
  bool isHostingDevice(const types::Device& device);
  // Deletes the cached files no site device wants any more.
  void purgeCache();
  // Runs job every interval (the first run one interval after the call) until the stop.
  void startPeriodicFunctionCall(std::chrono::nanoseconds interval, std::function<void()> job);
  devicesoftwarestorage::Handler& DeployStorage() { return *ctx_.deps.deployStorage; }
  const firmwaredeploy::Handler& FirmwareDeployer() const { return *ctx_.deps.firmwareDeployer; }

  // The firmware task's request.
  errors::Result<types::Policy> getPolicy(const std::string& deviceID);
  errors::Result<std::string> getVersionFromTrack(const std::string& deviceID,
                                                  types::UpgradeFirmwareTaskPayloadTrack track);
  UpgradeOutcome upgradeFirmware(const std::string& deviceID, const std::string& version,
                                 const types::Policy& policy);
  UpgradeOutcome pollProgress(const std::string& deviceID, const std::string& version);
  std::optional<UpgradeOutcome> checkProgress(const std::string& deviceID,
                                              const std::string& version);

  Context& ctx_;
  FirmwarePolicies& policies_;
  DesiredVersions& desired_;
  std::atomic<bool> isOnboardingRunning_{false};
  RankedMutex<LockRank::kFirmwareParallel> maxParallelFirmwareDeploymentsLock_;
  int maxParallelFirmwareDeployments_ = 1;
};

// The firmware settings kind of the policy engine; see settingshandlers.h.
std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(
    eventsource::Handler& events, std::weak_ptr<FirmwareDeployment> firmware);

}  // namespace devicesoftwaredeployer
