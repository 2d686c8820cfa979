/*
 * Decides whether a task payload's values are acceptable. Each Validate runs its checks in a fixed
 * order and returns at the first failure with that check's message; an empty Status means success.
 * The range and list helpers at the top hold the shared rules, and the payload of a device
 * configuration combines them with the NTP predicates and the IsValid overloads for overlay
 * values. Nothing here changes a payload or keeps state, so calls may come in any order.
 */
#include "types/payloads.h"

#include <array>
#include <string_view>

namespace types {
namespace {

// The count must match the names. With 6 and these five names the last element would be an empty
// view, and OneOf would then accept an empty colour.
constexpr std::array<std::string_view, 5> kColors = {"black", "white", "red", "transparent",
                                                     "semiTransparent"};
constexpr std::array<std::string_view, 6> kPositions = {"top",      "bottom",     "topLeft",
                                                        "topRight", "bottomLeft", "bottomRight"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto s : list) {
    if (s == v) return true;
  }
  return false;
}

// Both ends are included: 0 and 23 pass, -1 and 24 fail.
bool InHours(std::int64_t h) { return h >= 0 && h <= 23; }

}  // namespace

errors::Status AddDeviceV2TaskPayload::Validate() const {
  // A factory-default password is enough by itself, even beside a user name that has no password.
  if ((!Username.empty() && !Password.empty()) || !FactoryDefaultPassword.empty()) return {};
  return errors::Fail(
      "at least one of username together with password OR factoryDefaultPassword need to be "
      "specified");
}

errors::Status SetUpdateWindowTaskPayload::Validate() const {
  // The target comes first, so a payload with no target and hours of 99 reports the target. The
  // hours are not compared with each other: 23 to 0 passes.
  if (auto s = PolicyTarget.Validate(); !s) return s;
  if (!InHours(StartHour)) return errors::Fail("start hour must be between 0-23");
  if (!InHours(StopHour)) return errors::Fail("stop hour must be between 0-23");
  return {};
}

errors::Status SetMaintenanceWindowTaskPayload::Validate() const {
  if (!InHours(StartHour)) return errors::Fail("start hour must be between 0-23");
  if (WeekInterval < 1 || WeekInterval > 4) {
    return errors::Fail("week interval must be between 1-4");
  }
  // An all-zero date, the default of the record, counts as unset like an absent one. One non-zero
  // part is enough to count as set: 0, 0, 1 passes.
  if (!StartDate || (StartDate->Year == 0 && StartDate->Month == 0 && StartDate->Day == 0)) {
    return errors::Fail("start date must be set");
  }
  if (Duration < 0 || Duration > 24) return errors::Fail("duration must be between 0-24");
  return {};
}

// The number is tested because a cast can put a value such as 4 into the enum; that counts as no
// track.
bool IsTrackSpecified(UpgradeFirmwareTaskPayloadTrack t) {
  const auto v = static_cast<std::int32_t>(t);
  return v >= 1 && v <= 3;
}

errors::Status UpgradeFirmwareTaskPayload::Validate() const {
  const bool track = IsTrackSpecified(Track);
  const bool version = !Version.empty();
  if (!track && !version) return errors::Fail("one of track and version must be specified");
  if (track && version) return errors::Fail("only one of track and version must be specified");
  return {};
}

errors::Status RestartApplicationTaskPayload::Validate() const {
  if (ApplicationID < 1) return errors::Fail("applicationID must be greater than 0");
  return {};
}

errors::Status SetTaskStatusTaskPayload::Validate() const {
  const auto v = static_cast<std::int32_t>(Status);
  if (v < 1 || v > 4) return errors::Fail("invalid status");
  return {};
}

bool IsDisable(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp) {
  return ntp && ntp->IsDisable();
}
bool IsDynamic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp) {
  return ntp && ntp->IsDynamic();
}
bool IsStatic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp) {
  return ntp && ntp->IsStatic();
}

errors::Status IsValid(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>& c) {
  if (c && !OneOf(kColors, *c)) return errors::Fail("invalid text color value");
  return {};
}

errors::Status IsValid(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition>& p) {
  if (p && !OneOf(kPositions, *p)) return errors::Fail("invalid overlay position value");
  return {};
}

std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting> GetTextSetting(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration>& overlay) {
  if (!overlay) return std::nullopt;
  return overlay->TextSetting;
}

std::optional<std::string> ConfigureDeviceTaskPayload::GetTimeZoneConfiguration() const {
  if (!TimeZone) return std::nullopt;
  return TimeZone->ID;
}

errors::Status ConfigureDeviceTaskPayload::Validate() const {
  if (!NTP && !TextOverlay && !TimeZone) {
    return errors::Fail("payload has no configuration defined");
  }
  if (NTP) {
    // Disable or Dynamic set to false counts as 0, like an absent one. Disable true with a Static
    // record gives 2 and fails; all absent gives 0 and fails too.
    const int options =
        (NTP->IsDisable() ? 1 : 0) + (NTP->IsDynamic() ? 1 : 0) + (NTP->IsStatic() ? 1 : 0);
    if (options != 1) return errors::Fail("ntp does not contain exactly 1 option");
  }
  if (TextOverlay) {
    if (TextOverlay->Text.empty()) return errors::Fail("overlay text cannot be empty");
    if (const auto& ts = TextOverlay->TextSetting) {
      // Pointers avoid copying the optionals. The colours are checked before the position, so a
      // payload with both wrong reports the colour.
      for (const auto* c : {&ts->TextColor, &ts->TextBackgroundColor, &ts->TextOutlineColor}) {
        if (auto s = IsValid(*c); !s) return s;
      }
      if (auto s = IsValid(ts->Position); !s) return s;
    }
  }
  return {};
}

}  // namespace types
