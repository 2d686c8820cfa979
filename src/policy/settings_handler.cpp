/*
 * Turns the check and adjust statuses into text and supplies the two default helpers behind the
 * factory functions. The access checker reads the device through the caller's transaction and
 * keeps no state; the clock converts the current time to UTC on each call. Both classes stay local
 * to this unit and are reached through their interfaces.
 */
#include "policy/settings_handler.h"

namespace policy {

std::string String(DeviceCheckStatus s) {
  switch (s) {
    case DeviceCheckStatus::kDeviceSettingMatch:
      return "DeviceSettingMatch";
    case DeviceCheckStatus::kDeviceSettingMismatchAdjust:
      return "DeviceSettingMismatchAdjust";
    case DeviceCheckStatus::kDeviceSettingMismatchNoAdjust:
      return "DeviceSettingMismatchNoAdjust";
    case DeviceCheckStatus::kDeviceSettingCheckFailed:
      return "DeviceSettingCheckFailed";
    case DeviceCheckStatus::kDeviceSettingDeviceNotSupported:
      return "DeviceSettingDeviceNotSupported";
    case DeviceCheckStatus::kDeviceSettingDeviceNotAvailable:
      return "DeviceSettingDeviceNotAvailable";
  }
  // Reached by a value outside the enumerators, such as 6 cast to the type; with no default case,
  // compilers can warn when a new enumerator is left out.
  return "UNKNOWN STATUS";
}

std::string String(DeviceAdjustStatus s) {
  switch (s) {
    case DeviceAdjustStatus::kDeviceAdjustSuccess:
      return "DeviceAdjustSuccess";
    case DeviceAdjustStatus::kDeviceAdjustFailed:
      return "DeviceAdjustFailed";
    case DeviceAdjustStatus::kDeviceAdjustDeviceNotAvailable:
      return "DeviceAdjustDeviceNotAvailable";
  }
  return "UNKNOWN STATUS";
}

namespace {

class AccessChecker : public DeviceAccessChecker {
 public:
  errors::Result<bool> IsAccessOk(eventsource::Transaction& tx,
                                  const std::string& device_id) override {
    types::Device d;
    if (auto s = tx.Get(device_id, &d); !s) return errors::Fail(s.error());
    // NetworkStatus is optional too: an unset one never equals kReachable, so it refuses access.
    return d.IsPartOfSite.value_or(false) && d.NetworkStatus == types::NetworkStatus::kReachable &&
           d.CredentialsStatus.value_or(false);
  }
};

class SystemTime : public TimeKeeper {
 public:
  timeutil::Time UtcNow() override { return timeutil::Time::Now().UTC(); }
};

}  // namespace

std::shared_ptr<DeviceAccessChecker> NewAccessChecker() {
  return std::make_shared<AccessChecker>();
}
std::shared_ptr<TimeKeeper> NewSystemTime() { return std::make_shared<SystemTime>(); }

}  // namespace policy
