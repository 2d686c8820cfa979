/*
 * Pins what users of the payload records can observe: the names of the task enums, the exact error
 * texts of validation, the stored JSON form in both directions, and the holder that carries a
 * payload of any kind. The validation tests mostly run tables of cases through Check, which turns
 * a result into a text to compare. Several rows are wrong in two ways at once, to fix which check
 * runs first. The JSON tests compare parsed documents, so key order and spacing in the expected
 * texts do not matter.
 */
#include "types/payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace types {
namespace {

using Json = nlohmann::json;

TEST(TaskNames, KindsStatusesSources) {
  EXPECT_EQ(String(TaskType::kAddDeviceToSiteV2), "ADD_DEVICE_TO_SITE_V2");
  EXPECT_EQ(String(TaskType::kUnknown), "UNKNOWN");
  // 14 and 0 are numbers without a name of their own and must fall back to the same text as
  // kUnknown.
  EXPECT_EQ(String(static_cast<TaskType>(14)), "UNKNOWN");
  EXPECT_EQ(String(static_cast<TaskType>(0)), "UNKNOWN");
  // Written as numbers, not enumerators, so that renumbering a kind fails here. A test through the
  // enumerator would not notice it.
  const std::vector<std::pair<int, std::string>> kinds = {{2, "TEST_TYPE"},
                                                          {3, "UPGRADE_FIRMWARE"},
                                                          {4, "CLEAR_UPDATE_WINDOW"},
                                                          {5, "SET_UPDATE_WINDOW"},
                                                          {6, "ADD_DEVICE_TO_SITE"},
                                                          {7, "DISCOVER_AND_ADD_DEVICE"},
                                                          {8, "CONFIGURE_DEVICE"},
                                                          {9, "RESTART_APP"},
                                                          {11, "UPDATE_DEVICE_SOFTWARE"},
                                                          {12, "SET_MAINTENANCE_WINDOW"},
                                                          {13, "REMOVE_DEVICE_FROM_SITE"}};
  for (const auto& [v, name] : kinds) EXPECT_EQ(String(static_cast<TaskType>(v)), name);

  EXPECT_EQ(String(TaskStatus::kDispatched), "DISPATCHED");
  EXPECT_EQ(String(TaskStatus::kDone), "DONE");
  EXPECT_EQ(String(TaskStatus::kFailed), "FAILED");
  EXPECT_EQ(String(TaskStatus::kCanceled), "CANCELED");
  EXPECT_EQ(String(TaskStatus::kUnsupported), "UNSUPPORTED");
  // A status number without a name reads as unsupported, while a source without one, below, reads
  // as "N/A".
  EXPECT_EQ(String(static_cast<TaskStatus>(9)), "UNSUPPORTED");
  EXPECT_EQ(String(TaskSource::kCloud), "CLOUD");
  EXPECT_EQ(String(TaskSource::kLocal), "LOCAL");
  EXPECT_EQ(String(static_cast<TaskSource>(0)), "N/A");
  // Formatting through fmt must give the same names as String.
  EXPECT_EQ(fmt::format("{} {} {}", TaskType::kRestartApp, TaskStatus::kDone, TaskSource::kLocal),
            "RESTART_APP DONE LOCAL");
  EXPECT_EQ(Ptr(TaskType::kTestType), std::optional<TaskType>(TaskType::kTestType));
}

// The error text of a validation, "" for success.
template <class P>
std::string Check(const P& p) {
  // The status is true on success; its error is read only on the failing path. Being a template,
  // this accepts any payload type that has Validate.
  auto s = p.Validate();
  return s ? "" : s.error().Message();
}

TEST(PayloadValidation, AddDevice) {
  EXPECT_EQ(Check(AddDeviceV1TaskPayload{}), "");
  const std::string need =
      "at least one of username together with password OR factoryDefaultPassword need to be "
      "specified";
  // The members not named stay empty, so this is a user name with no password, and the next line
  // is the reverse. Both must give the same text as a payload with nothing set.
  EXPECT_EQ(Check(AddDeviceV2TaskPayload{.Username = "root"}), need);
  EXPECT_EQ(Check(AddDeviceV2TaskPayload{.Password = "pw"}), need);
  EXPECT_EQ(Check(AddDeviceV2TaskPayload{}), need);
  EXPECT_EQ(Check(AddDeviceV2TaskPayload{.Username = "root", .Password = "pw"}), "");
  EXPECT_EQ(Check(AddDeviceV2TaskPayload{.FactoryDefaultPassword = "x"}), "");
  // These kinds have no rules, so even their default records pass.
  EXPECT_EQ(Check(DiscoverAddDeviceTaskPayload{}), "");
  EXPECT_EQ(Check(UpdateDeviceSoftwareTaskPayload{}), "");
  EXPECT_EQ(Check(RemoveDeviceFromSiteTaskPayload{}), "");
}

TEST(PayloadValidation, UpdateWindows) {
  struct Case {
    PolicyTarget target;
    std::int64_t start, stop;
    std::string want;
  };
  const PolicyTarget fw{.Firmware = true};
  // The first two rows hold the limits 0 and 23, and 23 to 0 shows that the start may be later
  // than the stop. The row with 99 twice has no target and must report the target, not the hours.
  // The row 24 to 99 has two bad hours and must report the start. The rows for -1 and 24 step just
  // over each end.
  const std::vector<Case> cases = {
      {fw, 23, 0, ""},
      {{.DULO = true}, 0, 23, ""},
      {{}, 99, 99, "no valid policy target(s)"},
      {fw, -1, 0, "start hour must be between 0-23"},
      {fw, 24, 99, "start hour must be between 0-23"},
      {fw, 0, 24, "stop hour must be between 0-23"},
  };
  for (const auto& c : cases) {
    SetUpdateWindowTaskPayload p{
        .PolicyTarget = c.target, .StartHour = c.start, .StopHour = c.stop};
    // The hours are added to the message because a failure in the loop would not otherwise tell
    // which row it came from.
    EXPECT_EQ(Check(p), c.want) << c.start << "-" << c.stop;
  }
  EXPECT_EQ(Check(ClearUpdateWindowTaskPayload{}), "no valid policy target(s)");
  EXPECT_EQ(Check(ClearUpdateWindowTaskPayload{.PolicyTarget = {.DULO = true}}), "");
}

TEST(PayloadValidation, MaintenanceWindow) {
  using Date = SetMaintenanceWindowTaskPayloadStartDate;
  struct Case {
    std::int64_t start, duration, interval;
    std::optional<Date> date;
    std::string want;
  };
  // An ordinary date for the rows that are about something else.
  const Date d{2024, 3, 1};
  // The first two rows take the lowest and highest accepted numbers together, and the next ones
  // step one outside a limit at a time. An all-zero date must fail like an absent one, but one
  // with just the day set passes. The bad durations come with a valid interval and date, since an
  // earlier check would otherwise answer first.
  const std::vector<Case> cases = {
      {0, 0, 1, d, ""},
      {23, 24, 4, d, ""},
      {24, 1, 1, d, "start hour must be between 0-23"},
      {-1, 1, 1, d, "start hour must be between 0-23"},
      {0, 1, 0, d, "week interval must be between 1-4"},
      {0, 1, 5, d, "week interval must be between 1-4"},
      {0, 1, 1, std::nullopt, "start date must be set"},
      {0, 1, 1, Date{0, 0, 0}, "start date must be set"},
      {0, 1, 1, Date{0, 0, 1}, ""},
      {0, 25, 1, d, "duration must be between 0-24"},
      {0, -1, 1, d, "duration must be between 0-24"},
      {24, 25, 0, std::nullopt, "start hour must be between 0-23"},  // the first check decides
  };
  for (const auto& c : cases) {
    // The payload is filled by member name because a case keeps its numbers together and the date
    // after them. Designated initializers must follow the declaration order of the payload.
    SetMaintenanceWindowTaskPayload p{.StartHour = c.start,
                                      .StartDate = c.date,
                                      .Duration = c.duration,
                                      .WeekInterval = c.interval};
    EXPECT_EQ(Check(p), c.want) << c.start << " " << c.duration << " " << c.interval;
  }
}

TEST(PayloadValidation, FirmwareApplicationAndTest) {
  using T = UpgradeFirmwareTaskPayloadTrack;
  // Version alone, then a track alone, then both: exactly one is accepted.
  EXPECT_EQ(Check(UpgradeFirmwareTaskPayload{T::kUnspecified, "10.12.1"}), "");
  EXPECT_EQ(Check(UpgradeFirmwareTaskPayload{T::kLatest, ""}), "");
  EXPECT_EQ(Check(UpgradeFirmwareTaskPayload{T::kLatest, "10.12.1"}),
            "only one of track and version must be specified");
  // 4 is outside the tracks and counts as none. Alone it therefore fails as if nothing was given,
  // and with a version, in the check after this one, it passes.
  EXPECT_EQ(Check(UpgradeFirmwareTaskPayload{static_cast<T>(4), ""}),
            "one of track and version must be specified");
  EXPECT_EQ(Check(UpgradeFirmwareTaskPayload{static_cast<T>(4), "10.12.1"}), "");
  EXPECT_EQ(Check(UpgradeFirmwareTaskPayload{}), "one of track and version must be specified");
  EXPECT_TRUE(IsTrackSpecified(T::kLatestLTS));
  EXPECT_FALSE(IsTrackSpecified(T::kUnspecified));

  // 0 is the nearest value below the limit and 1 the first accepted one.
  EXPECT_EQ(Check(RestartApplicationTaskPayload{0}), "applicationID must be greater than 0");
  EXPECT_EQ(Check(RestartApplicationTaskPayload{-3}), "applicationID must be greater than 0");
  EXPECT_EQ(Check(RestartApplicationTaskPayload{1}), "");

  using S = SetTaskStatusTaskPayloadTaskStatus;
  // The casts give 0 and 5, the neighbours of the accepted range 1 to 4. The enum has a fixed
  // underlying type, so holding such values is well defined. The first and last enumerators follow
  // as the accepted ends.
  EXPECT_EQ(Check(SetTaskStatusTaskPayload{false, static_cast<S>(0)}), "invalid status");
  EXPECT_EQ(Check(SetTaskStatusTaskPayload{false, static_cast<S>(5)}), "invalid status");
  EXPECT_EQ(Check(SetTaskStatusTaskPayload{true, S::kCanceled}), "");
  EXPECT_EQ(Check(SetTaskStatusTaskPayload{false, S::kUnsupported}), "");
}

TEST(PayloadValidation, ConfigureDevice) {
  using NTP = ConfigureDeviceTaskPayloadNTPConfiguration;
  using Static = ConfigureDeviceTaskPayloadNTPConfigurationStatic;
  using Overlay = ConfigureDeviceTaskPayloadTextOverlayConfiguration;
  using Setting = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting;
  using Color = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
  using Position = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition;
  using TZ = ConfigureDeviceTaskPayloadTimeZoneConfiguration;

  struct Case {
    // Printed on failure, as the payload itself has no short text form here.
    const char* name;
    ConfigureDeviceTaskPayload p;
    std::string want;
  };
  // The NTP rows show that false flags count as not chosen: static beside two false flags is one
  // option, while two false flags alone are none. A static record counts even with no servers.
  // Colours must match in case, and a bad outline colour shows that the check goes past the first
  // colour. Rows with two faults fix the order: colour before position, and NTP before overlay.
  // The time-zone row has an empty ID and must still pass.
  const std::vector<Case> cases = {
      {"nothing", {}, "payload has no configuration defined"},
      {"time zone only, not validated", {.TimeZone = TZ{""}}, ""},
      {"ntp static with false flags", {.NTP = NTP{false, false, Static{}}}, ""},
      {"ntp dhcp", {.NTP = NTP{std::nullopt, true, std::nullopt}}, ""},
      {"ntp disable and static",
       {.NTP = NTP{true, std::nullopt, Static{}}},
       "ntp does not contain exactly 1 option"},
      {"ntp all absent", {.NTP = NTP{}}, "ntp does not contain exactly 1 option"},
      {"ntp all false",
       {.NTP = NTP{false, false, std::nullopt}},
       "ntp does not contain exactly 1 option"},
      {"overlay without text",
       {.TextOverlay = Overlay{"", std::nullopt}},
       "overlay text cannot be empty"},
      {"overlay, setting without colours", {.TextOverlay = Overlay{"cam", Setting{}}}, ""},
      {"overlay colours valid",
       {.TextOverlay = Overlay{"cam", Setting{Color("black"), Color("semiTransparent"),
                                              Color("transparent"), Position("bottomRight"), 40}}},
       ""},
      {"colour in other case",
       {.TextOverlay = Overlay{"cam", Setting{.TextColor = Color("Black")}}},
       "invalid text color value"},
      {"outline colour checked",
       {.TextOverlay = Overlay{"cam", Setting{.TextOutlineColor = Color("blue")}}},
       "invalid text color value"},
      {"colour before position",
       {.TextOverlay = Overlay{"cam", Setting{.TextBackgroundColor = Color("x"),
                                              .Position = Position("middle")}}},
       "invalid text color value"},
      {"bad position",
       {.TextOverlay = Overlay{"cam", Setting{.Position = Position("middle")}}},
       "invalid overlay position value"},
      {"ntp checked before overlay",
       {.NTP = NTP{}, .TextOverlay = Overlay{"", std::nullopt}},
       "ntp does not contain exactly 1 option"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.p), c.want) << c.name;
}

TEST(ConfigureDevicePayload, Accessors) {
  // Starts with no part set and adds them one by one, so each accessor is seen both absent and
  // present.
  ConfigureDeviceTaskPayload p;
  EXPECT_FALSE(p.GetNTPConfiguration());
  // The free functions take the optional itself, so no presence test is needed before the call.
  EXPECT_FALSE(IsDisable(p.NTP) || IsDynamic(p.NTP) || IsStatic(p.NTP));
  EXPECT_FALSE(GetTextSetting(p.TextOverlay));
  EXPECT_FALSE(p.GetTimeZoneConfiguration());
  // Dynamic is false and Static absent; both must read as not chosen.
  p.NTP = ConfigureDeviceTaskPayloadNTPConfiguration{true, false, std::nullopt};
  EXPECT_TRUE(IsDisable(p.NTP));
  EXPECT_FALSE(IsDynamic(p.NTP));
  EXPECT_FALSE(IsStatic(p.NTP));
  p.TextOverlay = ConfigureDeviceTaskPayloadTextOverlayConfiguration{"cam", std::nullopt};
  // The overlay is now present but has no setting, so the result is still absent, for a different
  // reason than above.
  EXPECT_FALSE(GetTextSetting(p.TextOverlay));
  // A setting with no values in it is still a present one.
  p.TextOverlay->TextSetting = ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting{};
  EXPECT_TRUE(GetTextSetting(p.GetTextOverlayConfiguration()));
  p.TimeZone = ConfigureDeviceTaskPayloadTimeZoneConfiguration{"Europe/Stockholm"};
  EXPECT_EQ(p.GetTimeZoneConfiguration(), "Europe/Stockholm");
  // The optional is spelled out with its type to select the colour overload. A bare std::nullopt
  // would fit the position overload equally well and not compile.
  EXPECT_TRUE(
      IsValid(std::optional<ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor>()));
}

TEST(PayloadJson, KeysAbsentAndNull) {
  // Absent optional values are null unless their key is omitted.
  DiscoverAddDeviceTaskPayload d{.SerialNumber = "ACCC8E000001",
                                 .IP = "10.0.0.5",
                                 .UserID = "u",
                                 .Username = "root",
                                 .Password = "pw"};
  // The two ports appear as null, but "nicename" must be missing altogether. A null there would
  // make the comparison fail.
  EXPECT_EQ(PayloadToJSON(d), Json::parse(R"({"serialNumber":"ACCC8E000001","ip":"10.0.0.5",
      "userID":"u","username":"root","password":"pw","httpPort":null,"httpsPort":null})"));
  d.HTTPPort = 8080;
  d.NiceName = "Lobby";
  // Once set, both values appear, the number as a JSON number and not as text.
  EXPECT_EQ(PayloadToJSON(d)["httpPort"], 8080);
  EXPECT_EQ(PayloadToJSON(d)["nicename"], "Lobby");

  // Username and Password were not given and still appear, as empty texts, because they are plain
  // strings.
  EXPECT_EQ(PayloadToJSON(AddDeviceV2TaskPayload{.UserID = "u", .FactoryDefaultPassword = "f"}),
            Json::parse(R"({"userID":"u","username":"","password":"",
                            "factoryDefaultPassword":"f"})"));
  EXPECT_EQ(PayloadToJSON(AddDeviceV1TaskPayload{"u"}), Json::parse(R"({"userID":"u"})"));

  // No weekdays are given here, and the expected text has no such key.
  SetUpdateWindowTaskPayload w{.PolicyTarget = {.Firmware = true}, .StartHour = 1, .StopHour = 2};
  EXPECT_EQ(PayloadToJSON(w), Json::parse(R"({"policyTarget":{"dulo":false,"firmware":true},
                                              "startHour":1,"stopHour":2})"));
  // One day is set, yet all seven keys must be written.
  w.Weekdays = TaskPayloadWeekdays{.Monday = true};
  EXPECT_EQ(PayloadToJSON(w)["weekdays"],
            Json::parse(R"({"sunday":false,"monday":true,"tuesday":false,"wednesday":false,
                            "thursday":false,"friday":false,"saturday":false})"));

  // Without a start date this record would not pass Validate, but encoding does not check it and
  // leaves the key out.
  SetMaintenanceWindowTaskPayload m{.StartHour = 3, .Duration = 2, .WeekInterval = 1};
  EXPECT_EQ(PayloadToJSON(m), Json::parse(R"({"start_hour":3,"duration":2,"week_interval":1})"));
  m.StartDate = SetMaintenanceWindowTaskPayloadStartDate{2024, 3, 1};
  EXPECT_EQ(PayloadToJSON(m)["start_date"], Json::parse(R"({"year":2024,"month":3,"day":1})"));

  // The enum is written as its number, and the empty version is kept.
  EXPECT_EQ(PayloadToJSON(UpgradeFirmwareTaskPayload{UpgradeFirmwareTaskPayloadTrack::kLTS, ""}),
            Json::parse(R"({"track":1,"version":""})"));
  EXPECT_EQ(PayloadToJSON(RestartApplicationTaskPayload{5}), Json::parse(R"({"applicationID":5})"));
  EXPECT_EQ(
      PayloadToJSON(SetTaskStatusTaskPayload{true, SetTaskStatusTaskPayloadTaskStatus::kDone}),
      Json::parse(R"({"async":true,"status":2})"));
  // A payload without members must give an empty object, which differs from the null of an empty
  // Payloader.
  EXPECT_EQ(PayloadToJSON(UpdateDeviceSoftwareTaskPayload{}), Json::object());
  EXPECT_EQ(PayloadToJSON(RemoveDeviceFromSiteTaskPayload{}), Json::object());

  ConfigureDeviceTaskPayload c;
  // The three parts are null, not omitted, in contrast to the optional weekdays and start date
  // above.
  EXPECT_EQ(PayloadToJSON(c), Json::parse(R"({"ntp":null,"textOverlay":null,"timeZone":null})"));
  // Left empty at first: the static record is then present while its one key is omitted, which
  // gives the {} expected for c2.
  ConfigureDeviceTaskPayloadNTPConfigurationStatic servers;
  ConfigureDeviceTaskPayload c2{
      .NTP = ConfigureDeviceTaskPayloadNTPConfiguration{std::nullopt, std::nullopt, servers},
      .TextOverlay = ConfigureDeviceTaskPayloadTextOverlayConfiguration{"cam", std::nullopt}};
  EXPECT_EQ(PayloadToJSON(c2), Json::parse(R"({"ntp":{"disable":null,"dhcp":null,"static":{}},
      "textOverlay":{"text":"cam","textSetting":null},"timeZone":null})"));
  // Changing this does not affect c2, which holds its own copy made earlier.
  servers.Servers = {"ntp1"};
  ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting setting;
  setting.FontSize = 12;
  ConfigureDeviceTaskPayload c3{
      .NTP = ConfigureDeviceTaskPayloadNTPConfiguration{std::nullopt, std::nullopt, servers},
      .TextOverlay = ConfigureDeviceTaskPayloadTextOverlayConfiguration{"cam", setting}};
  EXPECT_EQ(PayloadToJSON(c3)["ntp"]["static"], Json::parse(R"({"servers":["ntp1"]})"));
  // Just the font size was set; the other four keys must still be there as null.
  EXPECT_EQ(PayloadToJSON(c3)["textOverlay"]["textSetting"],
            Json::parse(R"({"textColor":null,"textBackgroundColor":null,"textOutlineColor":null,
                            "position":null,"fontSize":12})"));
}

TEST(PayloadJson, Decoding) {
  // Absent keys keep the zero value, null leaves an optional absent, unknown keys are ignored.
  auto d = PayloadFromJSON<DiscoverAddDeviceTaskPayload>(
      R"({"serialNumber":"ACCC8E000001","httpPort":null,"httpsPort":443,"extra":1})");
  // Must be an ASSERT: the lines after it read through d, which holds no value when decoding
  // failed.
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->SerialNumber, "ACCC8E000001");
  // The key "ip" is not in the text, so the member keeps its empty default.
  EXPECT_TRUE(d->IP.empty());
  EXPECT_FALSE(d->HTTPPort);
  EXPECT_EQ(d->HTTPSPort, 443);
  // Absent here because the key is missing, while HTTPPort above is absent because of an explicit
  // null. Both end the same way.
  EXPECT_FALSE(d->NiceName);

  auto c = PayloadFromJSON<ConfigureDeviceTaskPayload>(
      R"({"ntp":{"dhcp":true},"textOverlay":{"text":"x","textSetting":{"textColor":"red"}}})");
  ASSERT_TRUE(c) << c.error().Message();
  // The key in the text is "dhcp", the stored name of Dynamic.
  EXPECT_TRUE(IsDynamic(c->NTP));
  // Reads through two optionals without testing them, which holds because the text contains both
  // the overlay and its setting.
  EXPECT_EQ(c->TextOverlay->TextSetting->TextColor, "red");
  // One NTP option, a non-empty text and a known colour, so the decoded record also passes
  // validation.
  EXPECT_TRUE(c->Validate());

  // A value of the wrong kind is an error, as is text that is no JSON.
  EXPECT_FALSE(PayloadFromJSON<RestartApplicationTaskPayload>(R"({"applicationID":"5"})"));
  // A single opening brace is cut-off JSON; the error must come back as a result and not as an
  // exception.
  EXPECT_FALSE(PayloadFromJSON<RestartApplicationTaskPayload>("{"));

  // A round trip through the stored form.
  SetMaintenanceWindowTaskPayload m{.StartHour = 3,
                                    .StartDate = {{2024, 3, 1}},
                                    .Duration = 2,
                                    .WeekInterval = 1,
                                    .Weekdays = {{.Sunday = true, .Saturday = true}}};
  // The document is dumped to text first, so the trip passes through the parser as a stored task
  // would. In the record above, the outer braces of StartDate and Weekdays make the optional and
  // the inner ones its value.
  auto back = PayloadFromJSON<SetMaintenanceWindowTaskPayload>(PayloadToJSON(m).dump());
  ASSERT_TRUE(back);
  // The two records are compared by their JSON, so a value lost or altered in decoding would show
  // as a difference.
  EXPECT_EQ(PayloadToJSON(*back), PayloadToJSON(m));
}

TEST(Payloader, HoldsAnyPayload) {
  // A holder with nothing in it can still be asked everything: it gives the unknown kind, a failed
  // validation and a JSON null.
  Payloader empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.TaskType(), TaskType::kUnknown);
  EXPECT_EQ(empty.Validate().error().Message(), "task has no payload");
  EXPECT_TRUE(empty.ToJSON().is_null());

  // A payload converts to the holder by plain assignment syntax.
  Payloader p = AddDeviceV2TaskPayload{.UserID = "u", .Username = "root"};
  EXPECT_TRUE(p);
  EXPECT_EQ(p.TaskType(), TaskType::kAddDeviceToSiteV2);
  // The user name has no password, so this is invalid. It can still be held and encoded, as the
  // holder does not validate what it is given.
  EXPECT_FALSE(p.Validate());
  EXPECT_EQ(p.ToJSON()["username"], "root");
  // As gives a pointer when the asked type is the held one. The ASSERT protects the access on the
  // next line.
  ASSERT_NE(p.As<AddDeviceV2TaskPayload>(), nullptr);
  EXPECT_EQ(p.As<AddDeviceV2TaskPayload>()->UserID, "u");
  // Asking for another type gives null, even though the two add-device records both have a UserID.
  EXPECT_EQ(p.As<AddDeviceV1TaskPayload>(), nullptr);

  // Default records are enough, although several of them, such as the firmware one, would fail
  // Validate: the kind depends on the type alone. A new payload type needs a row here to have its
  // kind checked.
  const std::vector<std::pair<Payloader, TaskType>> kinds = {
      {SetTaskStatusTaskPayload{}, TaskType::kTestType},
      {UpgradeFirmwareTaskPayload{}, TaskType::kUpgradeFirmware},
      {ClearUpdateWindowTaskPayload{}, TaskType::kClearUpdateWindow},
      {SetUpdateWindowTaskPayload{}, TaskType::kSetUpdateWindow},
      {AddDeviceV1TaskPayload{}, TaskType::kAddDeviceToSite},
      {DiscoverAddDeviceTaskPayload{}, TaskType::kDiscoverAndAddDevice},
      {ConfigureDeviceTaskPayload{}, TaskType::kConfigureDevice},
      {RestartApplicationTaskPayload{}, TaskType::kRestartApp},
      {AddDeviceV2TaskPayload{}, TaskType::kAddDeviceToSiteV2},
      {UpdateDeviceSoftwareTaskPayload{}, TaskType::kUpdateDeviceSoftware},
      {SetMaintenanceWindowTaskPayload{}, TaskType::kSetMaintenanceWindow},
      {RemoveDeviceFromSiteTaskPayload{}, TaskType::kRemoveDeviceFromSite},
  };
  // The kind is compared through the holder, so this also shows that the call reaches the record
  // inside.
  for (const auto& [payload, kind] : kinds) EXPECT_EQ(payload.TaskType(), kind) << String(kind);
}

}  // namespace
}  // namespace types
