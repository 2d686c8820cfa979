// The contract between the policy engine and the settings handlers: one handler serves one or
// more setting kinds (fields of TarnSettings); the engine schedules the work, calls the
// handler's checks and adjustments and turns their answers into the per-device policy status.
//
// Thread safety: ExecuteCheck and ExecuteAdjust are called from the jobs' threads, many at once
// (up to each kind's MaxParallelJobs), with no engine lock held. Options, SettingsHasOverlap,
// String and the ExtraTriggerCondition are also called with the engine's queue lock held, so
// they must be quick and must never call back into the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/timeutil/time.h"
#include "eventsource/eventsource.h"
#include "types/device.h"
#include "types/policy.h"

namespace policy {

enum class DeviceCheckStatus : std::int64_t {
  kDeviceSettingMatch = 0,               // satisfied
  kDeviceSettingMismatchAdjust = 1,      // differs; ExecuteAdjust follows unless check-only
  kDeviceSettingMismatchNoAdjust = 2,    // differs, not to be adjusted now; a failure
  kDeviceSettingCheckFailed = 3,         // a failure
  kDeviceSettingDeviceNotSupported = 4,  // satisfied, but reported
  kDeviceSettingDeviceNotAvailable = 5,  // a failure
};
enum class DeviceAdjustStatus : std::int64_t {
  kDeviceAdjustSuccess = 0,
  kDeviceAdjustFailed = 1,
  kDeviceAdjustDeviceNotAvailable = 2,
};
// The names above without the "k"; "UNKNOWN STATUS" for any other value.
std::string String(DeviceCheckStatus s);
std::string String(DeviceAdjustStatus s);

struct CheckResult {
  DeviceCheckStatus Status = DeviceCheckStatus::kDeviceSettingMatch;
  std::string Error;  // shown to users when Status is not a success
};
struct AdjustResult {
  DeviceAdjustStatus Status = DeviceAdjustStatus::kDeviceAdjustSuccess;
  std::string Error;
};

// Whether a change of a device record (before, after) asks for a re-check at once.
using TriggerCondition =
    std::function<bool(const types::Device& before, const types::Device& after)>;

struct SettingsHandlerOptions {
  // Most jobs at once for policies carrying the kind (counted per kind); 0 counts as 1.
  std::uint32_t MaxParallelJobs = 1;
  // Start a job only while every running job is on a device of the same execution category.
  bool UtilizePolicyExecutionCategories = false;
  TriggerCondition ExtraTriggerCondition;  // empty: no trigger
};

class SettingsHandler {
 public:
  virtual ~SettingsHandler() = default;
  // Called only in a job that may adjust, for a kind whose check in the same job answered
  // kDeviceSettingMismatchAdjust, with that check result. stop is the job's cancellation.
  virtual AdjustResult ExecuteAdjust(std::stop_token stop, const std::string& device_id,
                                     const types::Policy& policy, const CheckResult& last) = 0;
  // The policy is the record as read when the job started; do not keep it beyond the call.
  virtual CheckResult ExecuteCheck(std::stop_token stop, const std::string& device_id,
                                   const types::Policy& policy) = 0;
  // Asked afresh at every use, so a handler may change them at run time.
  virtual SettingsHandlerOptions Options() = 0;
  // Whether two policies conflict for this handler's kinds.
  virtual bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) = 0;
  virtual std::string String() = 0;
};

// Whether the engine may run a job on a device now.
class DeviceAccessChecker {
 public:
  virtual ~DeviceAccessChecker() = default;
  virtual errors::Result<bool> IsAccessOk(eventsource::Transaction& tx,
                                          const std::string& device_id) = 0;
};
// The default: part of the site, reachable and with working credentials (unset counts as
// false); a read error (an unknown device included) is returned with false.
std::shared_ptr<DeviceAccessChecker> NewAccessChecker();

// The engine's clock: UTC wall-clock time (schedules are UTC hours and weekdays).
class TimeKeeper {
 public:
  virtual ~TimeKeeper() = default;
  virtual timeutil::Time UtcNow() = 0;
};
std::shared_ptr<TimeKeeper> NewSystemTime();

// Tells whether a device is one the controller itself runs on (implemented by the
// configuration handler).
class DiduZazidozodeConfig {
 public:
  virtual ~DiduZazidozodeConfig() = default;
  virtual bool IsDiduZazidozodeSerialNumber(const std::string& serial) const = 0;
};

}  // namespace policy
