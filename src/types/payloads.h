// One payload record per task kind, with its JSON form (stored in the task table, so the
// keys are a stored format) and its validation. Absent optional values are written as JSON
// null unless their key is declared omitted ("omitempty"). Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/describe.h"
#include "types/policy.h"
#include "types/task.h"
#include "types/texttype.h"

namespace types {

// ---- add devices ----

struct AddDeviceV1TaskPayload {
  // Validate does not look at this, so an empty ID passes.
  std::string UserID;

  // The return type needs its namespace: inside the struct the method's own name hides the type.
  // The same form is used in the other payloads.
  types::TaskType TaskType() const { return types::TaskType::kAddDeviceToSite; }
  errors::Status Validate() const { return {}; }
};
// Boost.Describe sees just the members named here. In the field list that follows, the third text
// of an entry is the JSON key, and a new member needs an entry in both. Renaming a key makes tasks
// already stored under the old one decode without that value.
BOOST_DESCRIBE_STRUCT(AddDeviceV1TaskPayload, (), (UserID))
EVENTSOURCE_FIELDS(AddDeviceV1TaskPayload, (UserID, "", "userID"))

struct AddDeviceV2TaskPayload {
  std::string UserID;
  // Counts only together with Password; either of the two alone fails unless
  // FactoryDefaultPassword is set.
  std::string Username;
  std::string Password;
  std::string FactoryDefaultPassword;

  types::TaskType TaskType() const { return types::TaskType::kAddDeviceToSiteV2; }
  // User name with password, or a factory-default password.
  errors::Status Validate() const;
};
// These members are plain strings, not optionals, so an unused one is written as an empty text and
// its key is still present.
BOOST_DESCRIBE_STRUCT(AddDeviceV2TaskPayload, (),
                      (UserID, Username, Password, FactoryDefaultPassword))
EVENTSOURCE_FIELDS(AddDeviceV2TaskPayload, (UserID, "", "userID"), (Username, "", "username"),
                   (Password, "", "password"),
                   (FactoryDefaultPassword, "", "factoryDefaultPassword"))

struct DiscoverAddDeviceTaskPayload {
  std::string SerialNumber;
  std::string IP;
  std::string UserID;
  std::string Username;
  std::string Password;
  // An absent port is written as null under its key, and a null read back leaves it absent. No
  // port range is checked.
  std::optional<std::int64_t> HTTPPort;
  std::optional<std::int64_t> HTTPSPort;
  // Left out of the JSON when absent, unlike the ports. Its key is "nicename", all in lower case.
  std::optional<std::string> NiceName;

  types::TaskType TaskType() const { return types::TaskType::kDiscoverAndAddDevice; }
  errors::Status Validate() const { return {}; }
};
BOOST_DESCRIBE_STRUCT(DiscoverAddDeviceTaskPayload, (),
                      (SerialNumber, IP, UserID, Username, Password, HTTPPort, HTTPSPort, NiceName))
EVENTSOURCE_FIELDS(DiscoverAddDeviceTaskPayload, (SerialNumber, "", "serialNumber"), (IP, "", "ip"),
                   (UserID, "", "userID"), (Username, "", "username"), (Password, "", "password"),
                   (HTTPPort, "", "httpPort"), (HTTPSPort, "", "httpsPort"),
                   (NiceName, "", "nicename,omitempty"))

// ---- update windows ----

// The week days a window is open on (update and maintenance windows alike).
struct TaskPayloadWeekdays {
  // The defaults make a record with no day chosen. That is not the same as an absent record: a
  // present one writes all seven keys, false ones included, while an absent one leaves out the
  // whole "weekdays" key.
  bool Sunday = false;
  bool Monday = false;
  bool Tuesday = false;
  bool Wednesday = false;
  bool Thursday = false;
  bool Friday = false;
  bool Saturday = false;
};
BOOST_DESCRIBE_STRUCT(TaskPayloadWeekdays, (),
                      (Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday))
EVENTSOURCE_FIELDS(TaskPayloadWeekdays, (Sunday, "", "sunday"), (Monday, "", "monday"),
                   (Tuesday, "", "tuesday"), (Wednesday, "", "wednesday"),
                   (Thursday, "", "thursday"), (Friday, "", "friday"), (Saturday, "", "saturday"))

struct SetUpdateWindowTaskPayload {
  // The namespace is needed here because the member takes the name of its type.
  types::PolicyTarget PolicyTarget;
  // Both hours run from 0 to 23. The default 0 is in range, so a payload that leaves them unset
  // passes as 0 to 0.
  std::int64_t StartHour = 0;
  std::int64_t StopHour = 0;
  // Not looked at by Validate, so neither an absent record nor one with no day set is an error.
  std::optional<TaskPayloadWeekdays> Weekdays;

  types::TaskType TaskType() const { return types::TaskType::kSetUpdateWindow; }
  errors::Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(SetUpdateWindowTaskPayload, (), (PolicyTarget, StartHour, StopHour, Weekdays))
EVENTSOURCE_FIELDS(SetUpdateWindowTaskPayload, (PolicyTarget, "", "policyTarget"),
                   (StartHour, "", "startHour"), (StopHour, "", "stopHour"),
                   (Weekdays, "", "weekdays,omitempty"))

struct ClearUpdateWindowTaskPayload {
  types::PolicyTarget PolicyTarget;

  types::TaskType TaskType() const { return types::TaskType::kClearUpdateWindow; }
  // The target is the whole payload, so its own check decides. A default target has nothing
  // selected and fails with "no valid policy target(s)".
  errors::Status Validate() const { return PolicyTarget.Validate(); }
};
BOOST_DESCRIBE_STRUCT(ClearUpdateWindowTaskPayload, (), (PolicyTarget))
EVENTSOURCE_FIELDS(ClearUpdateWindowTaskPayload, (PolicyTarget, "", "policyTarget"))

// ---- maintenance window ----

struct SetMaintenanceWindowTaskPayloadStartDate {
  // Zero in all three parts stands for no date, and Validate then fails as it does for an absent
  // StartDate.
  std::int32_t Year = 0;
  std::int32_t Month = 0;
  std::int32_t Day = 0;
};
BOOST_DESCRIBE_STRUCT(SetMaintenanceWindowTaskPayloadStartDate, (), (Year, Month, Day))
EVENTSOURCE_FIELDS(SetMaintenanceWindowTaskPayloadStartDate, (Year, "", "year"),
                   (Month, "", "month"), (Day, "", "day"))

struct SetMaintenanceWindowTaskPayload {
  std::int64_t StartHour = 0;
  // Optional in the type and left out of the JSON when absent, yet required by Validate. A record
  // without it can be encoded and decoded, and fails when validated.
  std::optional<SetMaintenanceWindowTaskPayloadStartDate> StartDate;
  // From 0 to 24, both included, so the default 0 is accepted.
  std::int64_t Duration = 0;
  // From 1 to 4. The default 0 is out of range, so a caller must set it for the payload to pass.
  std::int64_t WeekInterval = 0;
  std::optional<TaskPayloadWeekdays> Weekdays;

  types::TaskType TaskType() const { return types::TaskType::kSetMaintenanceWindow; }
  errors::Status Validate() const;
};
// The keys of this record are in snake case, "start_hour" here against "startHour" in the update
// window. They are part of the stored form and must not be aligned.
BOOST_DESCRIBE_STRUCT(SetMaintenanceWindowTaskPayload, (),
                      (StartHour, StartDate, Duration, WeekInterval, Weekdays))
EVENTSOURCE_FIELDS(SetMaintenanceWindowTaskPayload, (StartHour, "", "start_hour"),
                   (StartDate, "", "start_date,omitempty"), (Duration, "", "duration"),
                   (WeekInterval, "", "week_interval"), (Weekdays, "", "weekdays,omitempty"))

// ---- firmware, applications, test ----

enum class UpgradeFirmwareTaskPayloadTrack : std::int32_t {
  // The JSON holds the number, not the name: kLTS is written as 1. Renumbering would change the
  // meaning of stored tasks, and IsTrackSpecified relies on the specified tracks being 1 to 3
  // without a gap.
  kUnspecified = 0,
  kLTS = 1,
  kLatest = 2,
  kLatestLTS = 3,
};
// 1, 2 or 3.
bool IsTrackSpecified(UpgradeFirmwareTaskPayloadTrack t);

// A default record fails, since it has neither a track nor a version. A number outside the enum is
// treated as no track, so 4 with a version passes and 4 alone does not.
struct UpgradeFirmwareTaskPayload {
  UpgradeFirmwareTaskPayloadTrack Track = UpgradeFirmwareTaskPayloadTrack::kUnspecified;
  // Any non-empty text counts as a version; its format is not checked.
  std::string Version;

  types::TaskType TaskType() const { return types::TaskType::kUpgradeFirmware; }
  // Exactly one of a specified track and a version.
  errors::Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(UpgradeFirmwareTaskPayload, (), (Track, Version))
EVENTSOURCE_FIELDS(UpgradeFirmwareTaskPayload, (Track, "", "track"), (Version, "", "version"))

struct RestartApplicationTaskPayload {
  // Must be at least 1, so the default 0 means not set and fails.
  std::int32_t ApplicationID = 0;

  types::TaskType TaskType() const { return types::TaskType::kRestartApp; }
  errors::Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(RestartApplicationTaskPayload, (), (ApplicationID))
EVENTSOURCE_FIELDS(RestartApplicationTaskPayload, (ApplicationID, "", "applicationID"))

enum class SetTaskStatusTaskPayloadTaskStatus : std::int32_t {
  // There is no enumerator for 0, the value that a default payload carries. Validate accepts
  // exactly the range from the first to the last of these, so its upper bound of 4 must move with
  // a new enumerator. They are stored as numbers, kDone as 2.
  kCanceled = 1,
  kDone = 2,
  kFailed = 3,
  kUnsupported = 4,
};

struct SetTaskStatusTaskPayload {
  bool Async = false;
  // The braces give 0, which is no valid status, so a payload whose status was never set fails
  // instead of passing as one of the results.
  SetTaskStatusTaskPayloadTaskStatus Status{};

  types::TaskType TaskType() const { return types::TaskType::kTestType; }
  errors::Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(SetTaskStatusTaskPayload, (), (Async, Status))
EVENTSOURCE_FIELDS(SetTaskStatusTaskPayload, (Async, "", "async"), (Status, "", "status"))

struct UpdateDeviceSoftwareTaskPayload {
  // The kind alone is the request, so there is nothing to validate.
  types::TaskType TaskType() const { return types::TaskType::kUpdateDeviceSoftware; }
  errors::Status Validate() const { return {}; }
};
// The empty list still marks the struct as described. Having no members, it is written as an empty
// JSON object, not as null.
BOOST_DESCRIBE_STRUCT(UpdateDeviceSoftwareTaskPayload, (), ())

struct RemoveDeviceFromSiteTaskPayload {
  types::TaskType TaskType() const { return types::TaskType::kRemoveDeviceFromSite; }
  errors::Status Validate() const { return {}; }
};
BOOST_DESCRIBE_STRUCT(RemoveDeviceFromSiteTaskPayload, (), ())

// ---- configure device ----

struct ConfigureDeviceTaskPayloadNTPConfigurationStatic {
  // Left out of the JSON when empty, so a static record without servers is written as {}. Decoding
  // that gives a present record again, and the choice of static servers survives.
  std::vector<std::string> Servers;
};
BOOST_DESCRIBE_STRUCT(ConfigureDeviceTaskPayloadNTPConfigurationStatic, (), (Servers))
EVENTSOURCE_FIELDS(ConfigureDeviceTaskPayloadNTPConfigurationStatic,
                   (Servers, "", "servers,omitempty"))

struct ConfigureDeviceTaskPayloadNTPConfiguration {
  // Optional, so that absent (null in the JSON) and false stay distinct in the stored form.
  // IsDisable and IsDynamic treat the two alike.
  std::optional<bool> Disable;
  std::optional<bool> Dynamic;  // the NTP servers from DHCP
  std::optional<ConfigureDeviceTaskPayloadNTPConfigurationStatic> Static;

  bool IsDisable() const { return Disable.value_or(false); }
  bool IsDynamic() const { return Dynamic.value_or(false); }
  // Presence decides, not content: a record with no servers still counts as static.
  bool IsStatic() const { return Static.has_value(); }
};
// Dynamic is stored under the key "dhcp", not under its member name.
BOOST_DESCRIBE_STRUCT(ConfigureDeviceTaskPayloadNTPConfiguration, (), (Disable, Dynamic, Static))
EVENTSOURCE_FIELDS(ConfigureDeviceTaskPayloadNTPConfiguration, (Disable, "", "disable"),
                   (Dynamic, "", "dhcp"), (Static, "", "static"))

// False without an NTP record.
bool IsDisable(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp);
bool IsDynamic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp);
bool IsStatic(const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& ntp);

// "black", "white", "red", "transparent", "semiTransparent".
struct ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor : std::string {
  // A type separate from the position's is what lets IsValid be overloaded for the two texts.
  // Creating a value checks nothing: "Black" can be held and fails at validation.
  TYPES_TEXT_TYPE_BODY(ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor)
};
// "top", "bottom", "topLeft", "topRight", "bottomLeft", "bottomRight".
struct ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition : std::string {
  TYPES_TEXT_TYPE_BODY(ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition)
};
// "invalid text color value" unless one of the colours (exact case); absent is valid.
errors::Status IsValid(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>& c);
// "invalid overlay position value" unless one of the positions; absent is valid.
errors::Status IsValid(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition>& p);

// An overlay with none of these set is valid. Each absent member is written as null, so all five
// keys are in the JSON.
struct ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting {
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor> TextColor;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>
      TextBackgroundColor;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>
      TextOutlineColor;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition> Position;
  // Not checked by Validate; any number passes.
  std::optional<std::int64_t> FontSize;
};
BOOST_DESCRIBE_STRUCT(ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting, (),
                      (TextColor, TextBackgroundColor, TextOutlineColor, Position, FontSize))
EVENTSOURCE_FIELDS(ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting,
                   (TextColor, "", "textColor"), (TextBackgroundColor, "", "textBackgroundColor"),
                   (TextOutlineColor, "", "textOutlineColor"), (Position, "", "position"),
                   (FontSize, "", "fontSize"))

struct ConfigureDeviceTaskPayloadTextOverlayConfiguration {
  // Must not be empty once an overlay is present.
  std::string Text;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting> TextSetting;

  // Returns a reference into this object, so it must not outlive it. The free function of the same
  // name returns a copy and also takes an absent overlay.
  const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting>&
  GetTextSetting() const {
    return TextSetting;
  }
};
BOOST_DESCRIBE_STRUCT(ConfigureDeviceTaskPayloadTextOverlayConfiguration, (), (Text, TextSetting))
EVENTSOURCE_FIELDS(ConfigureDeviceTaskPayloadTextOverlayConfiguration, (Text, "", "text"),
                   (TextSetting, "", "textSetting"))

// Absent also when the overlay is absent.
std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting> GetTextSetting(
    const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration>& overlay);

struct ConfigureDeviceTaskPayloadTimeZoneConfiguration {
  // Not checked, so a time-zone part with an empty ID is still a valid payload.
  std::string ID;  // the cloud's time-zone name
};
BOOST_DESCRIBE_STRUCT(ConfigureDeviceTaskPayloadTimeZoneConfiguration, (), (ID))
EVENTSOURCE_FIELDS(ConfigureDeviceTaskPayloadTimeZoneConfiguration, (ID, "", "id"))

struct ConfigureDeviceTaskPayload {
  // At least one of the three parts must be present, and they may be combined. An absent part is
  // written as null instead of being left out, so an empty payload still has three keys.
  std::optional<ConfigureDeviceTaskPayloadNTPConfiguration> NTP;
  std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration> TextOverlay;
  std::optional<ConfigureDeviceTaskPayloadTimeZoneConfiguration> TimeZone;

  types::TaskType TaskType() const { return types::TaskType::kConfigureDevice; }
  errors::Status Validate() const;

  // The reference follows later changes to NTP and ends with the payload.
  // GetTimeZoneConfiguration, in contrast, builds a new optional holding a copy of the ID.
  const std::optional<ConfigureDeviceTaskPayloadNTPConfiguration>& GetNTPConfiguration() const {
    return NTP;
  }
  const std::optional<ConfigureDeviceTaskPayloadTextOverlayConfiguration>&
  GetTextOverlayConfiguration() const {
    return TextOverlay;
  }
  // The time-zone ID, absent without a time-zone part.
  std::optional<std::string> GetTimeZoneConfiguration() const;
};
BOOST_DESCRIBE_STRUCT(ConfigureDeviceTaskPayload, (), (NTP, TextOverlay, TimeZone))
EVENTSOURCE_FIELDS(ConfigureDeviceTaskPayload, (NTP, "", "ntp"), (TextOverlay, "", "textOverlay"),
                   (TimeZone, "", "timeZone"))

}  // namespace types
