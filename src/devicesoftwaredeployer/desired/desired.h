// Desired versions: the firmware and the applications each site device should run, stored in
// its record. Firmware is computed from the device's model and its firmware policy (a newer
// computation for a device supersedes an older one still running); applications come from the
// cloud in batches of the devices asked about.
//
// Thread-safety: every public operation may be called from any thread. Locks: the hourly
// firmware check (LockRank::kFirmwareCheck) and the per-device trackers (LockRank::kTracker).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/context/lockorder.h"
#include "pkg/batching/batch.h"
#include "types/device.h"
#include "types/policy.h"

namespace devicesoftwaredeployer {

struct DesiredVersionsPeer;

class DesiredVersions {
 public:
  // The owner calls Stop before anything of ctx goes. A delivery holds no reference to the
  // owner: the release of the last one would run the owner's end inside the batch's lock.
  explicit DesiredVersions(Context& ctx);
  DesiredVersions(const DesiredVersions&) = delete;
  DesiredVersions& operator=(const DesiredVersions&) = delete;
  // Ends the application batch: waits for a delivery in progress; none starts after it.
  void Stop();

  // ---- firmware ----
  void updateDesiredDeploymentsForFirmware(
      const std::string& reason, const std::vector<deviceinfoprovider::DeviceWithPolicies>& list);
  // Recomputes once per device, then at most hourly (one time shared by every device); the
  // device as stored afterwards.
  types::Device updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(
      const types::Device& device);
  void clearDesiredVersion(const std::string& id);
  void handleFirmwareDeployUpdated(const types::Policy& before, const types::Policy& after);
  void handleFirmwareDeployRemoved(const types::Policy& before);

  // ---- applications ----
  // Asks the cloud for the device's desired applications when they were never asked for, or
  // the policy asks for applications not asked for before; the device as stored afterwards.
  types::Device maybeUpdateDesiredDeploymentsDULO(const std::vector<std::int64_t>& app_ids,
                                                  const types::Device& device);
  // Adds device IDs to the desired-application batch.
  void addToDesiredApplicationBatch(const std::vector<std::string>& ids);
  void clearDesiredApplications(const std::string& id);
  void handleApplicationDeployUpdated(const types::Policy& before, const types::Policy& after);
  void handleApplicationDeployRemoved(const types::Policy& p);

 private:
  friend struct DesiredVersionsPeer;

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
  void updateDesiredDULOs(const std::vector<batching::KeyWithData>& items);
  // in_application_policy: the devices with an application policy, when the caller knows
  // them (a batch reads the policies once); nullptr: looked up for this device.
  void setDesiredDeploymentsDULO(eventsource::Transaction& tx,
                                 const deviceinfoprovider::DeviceWithPolicies& d,
                                 const std::set<std::string>* in_application_policy = nullptr);

  // Devices whose desired values were computed since start; entries are never removed.
  class DesiredTries {
   public:
    bool neverTriedToSetDesired(const std::string& id);
    void setHasTriedToSetDesired(const std::string& id);

   private:
    RankedMutex<LockRank::kTracker> lock_;
    std::set<std::string> tries_;
  };
  // Per-device number of the latest desired-firmware computation.
  class LatestRequestTracker {
   public:
    std::map<std::string, std::uint32_t> incrementMultipleDevicesLatestRequestID(
        const std::vector<deviceinfoprovider::DeviceWithPolicies>& list);
    std::uint32_t getLatestDeviceRequestID(const std::string& id);

   private:
    RankedMutex<LockRank::kTracker> lock_;
    std::map<std::string, std::uint32_t> requests_;
  };

  // Models whose firmware a wait did not see come: devices of such a model are not waited for
  // again (the store is still read), since the catalogue's store of the firmware starts a pass
  // of its own. Each device's check would otherwise wait the whole time-out, holding the one
  // firmware job of the site.
  class ModelsWithoutFirmware {
   public:
    bool Has(const std::string& hwid);
    void Set(const std::string& hwid, bool without);

   private:
    RankedMutex<LockRank::kTracker> lock_;
    std::set<std::string> hwids_;
  };

  Context& ctx_;
  ModelsWithoutFirmware modelsWithoutFirmware_;
  DesiredTries devicesTriedDesiredDULO_;
  DesiredTries devicesTriedDesiredFW_;
  LatestRequestTracker latestDeviceRequestIDFW_;
  RankedMutex<LockRank::kTracker> lastDeviceAppsRequestLock_;
  std::map<std::string, std::vector<std::int64_t>> lastDeviceAppsRequest_;
  // Serialises the settings handler's firmware checks; the last check's time is shared by
  // every device, starting ten days back so that the first check is due at once.
  RankedMutex<LockRank::kFirmwareCheck> firmwareCheckLock_;
  std::chrono::system_clock::time_point lastFirmwareCheck_;
  std::unique_ptr<batching::Batch> batch_;
};

}  // namespace devicesoftwaredeployer
