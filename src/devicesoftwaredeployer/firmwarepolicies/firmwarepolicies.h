// The deployer's firmware policies and update windows: the recommended policy and the
// pre-release ones created and repaired at start, offered to the API, devices moved between
// them, the windows in which the recommended policy (and the system-managed application
// policy) may act, and each device's flag that a recommended upgrade is available.
//
// Thread-safety: every public operation may be called from any thread once the deployer has
// started. Lock: the offered-policy map (LockRank::kFirmwarePolicies).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "devicesoftwaredeployer/context/context.h"
#include "devicesoftwaredeployer/context/lockorder.h"
#include "types/devicemodel.h"
#include "types/policy.h"

namespace devicesoftwaredeployer {

struct FirmwarePoliciesPeer;

class FirmwarePolicies {
 public:
  explicit FirmwarePolicies(Context& ctx);
  FirmwarePolicies(const FirmwarePolicies&) = delete;
  FirmwarePolicies& operator=(const FirmwarePolicies&) = delete;

  // Start-up, in this order: the recommended policy (made or repaired), then the pre-release
  // policies (all when enabled, else the early ones by the track).
  void StartRecommendedPolicy();
  void StartPreReleasePolicies();

  const std::string& QivrRecommendedPolicyID() const { return qivrRecommendedPolicyID_; }
  std::pair<bool, types::Policy> policyExists(const types::FirmwarePolicyType& type);
  std::pair<bool, types::Policy> QivrRecommendedPolicyExists();
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules();
  bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& type);
  // Moves the devices out of every offered firmware policy into the type's. Every device
  // must be stored and part of the site; otherwise nothing changes.
  errors::Status SetFirmwarePolicyRule(const types::FirmwarePolicyType& type,
                                       const std::vector<std::string>& device_ids);

  // ---- update windows: both written by each call; weekdays 0 Sunday to 6 Saturday ----
  // Both automatic, hours start:00 to stop:00, counted in weeks from now.
  errors::Status SetSchedule(unsigned startHour, unsigned stopHour,
                             const std::vector<int>& weekdays, int weekInterval);
  // The target is not consulted: both windows are emptied; the firmware policy turns manual.
  errors::Status ClearSchedule(const types::PolicyTarget& target);
  // Maintenance windows are not kept: always types::ErrUnsupported.
  errors::Status SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                      std::chrono::sys_seconds startDate,
                                      const std::vector<int>& weekdays, int weekInterval);
  // On: the recommended firmware policy upgrades at any time; off: it becomes manual.
  errors::Status SetAutomatedFirmwareUpgrades(bool on);

  // ---- the available-recommended-upgrade flag, rewritten on the changes that move it ----
  void updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(const types::Policy& p);
  void updateHasAvailableRecommendedUpgradeForDevicesWithModel(
      const std::vector<types::DeviceWithModel>& devices);
  void updateHasAvailableRecommendedUpgrade(const types::Policy& p,
                                            const types::DeviceWithModel& device);

 private:
  friend struct FirmwarePoliciesPeer;

  std::string addQIVRRecommendedPolicyIfMissing();
  std::string ensurePolicyExists(const types::FirmwarePolicyType& type);
  void ensureYUXPoliciesExists();
  errors::Status setEarlyFirmwareOptIn(bool opt_in);
  errors::Result<std::vector<std::string>> getDevicesNotHavingFirmwareDeployPolicy();
  types::Policy addMissingDeviceIDsToQIVRRecommendedPolicy(types::Policy p);
  types::Policy removeDuplicateDeviceConnections(types::Policy p);
  void updateHasAvailableRecommendedUpgradeTx(eventsource::Transaction& tx, const types::Policy& p,
                                              const types::DeviceWithModel& device,
                                              const types::RecommendedFirmwareRule& rule);
  errors::Status updatePolicy(const std::string& policyID, bool manual,
                              const types::IntervalSchedule& window);

  Context& ctx_;
  const bool yuxPoliciesEnabled_;
  std::string qivrRecommendedPolicyID_;  // set once at start
  RankedMutex<LockRank::kFirmwarePolicies> firmwarePoliciesMapLock_;
  std::map<types::FirmwarePolicyType, std::string> firmwarePoliciesMap_;
};

}  // namespace devicesoftwaredeployer
