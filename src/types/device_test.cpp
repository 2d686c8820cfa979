/*
 * Checks the device record and its nested records through tables of cases and short step-by-step
 * changes to one object. Absent fields, the limits of ranges and the order in which rules win get
 * their own rows, since the record's methods must give a defined result for partly filled data.
 * Nested records are also encoded to JSON and msgpack, which fixes the stored names and shows that
 * passwords are masked in text but not in storage. The window tests share the helpers At and
 * Window, which tie their dates to January 2024 and keep the results independent of the clock.
 */
#include "types/device.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventsource/codec.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"

namespace types {
namespace {

using timeutil::Time;

Device WithIP(std::string ip) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = std::move(ip);
  return d;
}

TEST(DeviceStatus, DerivedInOrder) {
  struct Case {
    const char* name;
    // A plain number rather than the enumeration, so a row can hold a value such as 2 that has no
    // enumerator; the expected status is then unknown and not disconnected.
    std::optional<std::int64_t> network;
    std::optional<bool> root_not_set;
    std::optional<bool> credentials;
    DeviceStatus want;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"network absent", std::nullopt, false, true, DeviceStatus::kUnknown, false},
      {"disconnected", 1, false, true, DeviceStatus::kDisconnected, false},
      {"other network value", 2, false, true, DeviceStatus::kUnknown, false},
      {"no root password beats credentials", 0, true, true, DeviceStatus::kNoRootCredentials, true},
      {"ok", 0, false, true, DeviceStatus::kOK, true},
      {"root flag absent, ok", 0, std::nullopt, true, DeviceStatus::kOK, true},
      {"credentials fail", 0, false, false, DeviceStatus::kNoCredentials, true},
      {"credentials absent", 0, std::nullopt, std::nullopt, DeviceStatus::kNoCredentials, true},
  };
  for (const auto& c : cases) {
    Device d;
    if (c.network) d.NetworkStatus = static_cast<NetworkStatus>(*c.network);
    d.IsRootPasswordNotSet = c.root_not_set;
    d.CredentialsStatus = c.credentials;
    EXPECT_EQ(d.Status(), c.want) << c.name;
    EXPECT_EQ(d.IsReachable(), c.reachable) << c.name;
  }
  EXPECT_EQ(String(DeviceStatus::kDisconnected), "DISCONNECTED");
  EXPECT_EQ(String(DeviceStatus::kUnknown), "UNKNOWN");
  EXPECT_EQ(String(DeviceStatus::kNoRootCredentials), "NO_ROOT_CREDENTIALS");
  EXPECT_EQ(String(DeviceStatus::kNoCredentials), "NO_CREDENTIALS");
  EXPECT_EQ(fmt::format("{}", DeviceStatus::kOK), "OK");
}

TEST(Device, AccessPredicates) {
  Device d;
  EXPECT_FALSE(d.IsAccessOk());
  EXPECT_FALSE(d.PartOfSite());
  EXPECT_FALSE(d.CredentialsStatusOK());
  d.IsPartOfSite = true;
  d.NetworkStatus = NetworkStatus::kReachable;
  // On the site and reachable, but absent credentials count as not working, so access is refused
  // until the next assignment.
  EXPECT_FALSE(d.IsAccessOk());
  d.CredentialsStatus = true;
  EXPECT_TRUE(d.IsAccessOk());
  d.NetworkStatus = NetworkStatus::kDisconnected;
  EXPECT_FALSE(d.IsAccessOk());

  EXPECT_TRUE(d.HTTPSUnknown());
  d.HTTPSStatus = HTTPSStatus::kUnknown;
  EXPECT_TRUE(d.HTTPSUnknown());
  d.HTTPSStatus = HTTPSStatus::kNotSupported;
  EXPECT_TRUE(d.HTTPSNotSupported());
  EXPECT_FALSE(d.HTTPSSupported() || d.HTTPSUnknown());
  d.HTTPSStatus = HTTPSStatus::kSupported;
  EXPECT_TRUE(d.HTTPSSupported());
}

TEST(Device, BaseURI) {
  struct Case {
    std::string ip;
    std::optional<HTTPSStatus> https;
    std::optional<std::int64_t> http_port;
    std::optional<std::int64_t> https_port;
    std::string want;
  };
  const auto kNo = HTTPSStatus::kNotSupported;
  const auto kYes = HTTPSStatus::kSupported;
  // A port appears only when it belongs to the chosen scheme and differs from that scheme's
  // default: HTTPPort 8080 leaves no trace under https, and HTTPSPort 8443 none under http. Absent
  // and unknown HTTPS status both stay with https.
  const std::vector<Case> cases = {
      {"10.0.0.5", std::nullopt, std::nullopt, std::nullopt, "https://10.0.0.5/"},
      {"10.0.0.5", std::nullopt, 8080, std::nullopt, "https://10.0.0.5/"},
      {"10.0.0.5", std::nullopt, std::nullopt, 443, "https://10.0.0.5/"},
      {"10.0.0.5", HTTPSStatus::kUnknown, 80, 8443, "https://10.0.0.5:8443/"},
      {"10.0.0.5", kYes, 8080, 8443, "https://10.0.0.5:8443/"},
      {"10.0.0.5", kNo, 80, 8443, "http://10.0.0.5/"},
      {"10.0.0.5", kNo, 8080, 8443, "http://10.0.0.5:8080/"},
      {"10.0.0.5", kNo, std::nullopt, 8443, "http://10.0.0.5/"},
      {"fe80::1", kYes, std::nullopt, 8443, "https://[fe80::1]:8443/"},
      // Always bracketed, also without a port: "https://fe80::1/" would be no URL.
      {"fe80::1", kYes, std::nullopt, 443, "https://[fe80::1]/"},
      {"2001:db8::7", std::nullopt, std::nullopt, std::nullopt, "https://[2001:db8::7]/"},
      {"2001:db8::7", kNo, 8080, std::nullopt, "http://[2001:db8::7]:8080/"},
  };
  for (const auto& c : cases) {
    Device d = WithIP(c.ip);
    d.HTTPSStatus = c.https;
    d.HTTPPort = c.http_port;
    d.HTTPSPort = c.https_port;
    EXPECT_EQ(d.BaseURI(), c.want) << c.ip;
  }
  EXPECT_EQ(WithIP("10.0.0.5").String(), "ACCC8E000001 https://10.0.0.5/");
  EXPECT_EQ(fmt::format("[{}]", WithIP("10.0.0.5")), "[ACCC8E000001 https://10.0.0.5/]");
  // Without IP the text is the ID alone; BaseURI on this record would give a scheme with no host.
  Device partial;
  partial.DeviceID = "ACCC8E000001";
  EXPECT_EQ(partial.String(), "ACCC8E000001");
}

TEST(Device, Localhost) {
  // Covers IPv4 addresses starting with 127, the IPv6 loopback and an IPv4 loopback in mapped
  // form. The name localhost is expected to be false because numeric addresses are parsed and
  // names are not resolved.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},  {"fe80::1", false},
      {"localhost", false},       {"", false},          {std::nullopt, false},
  };
  for (const auto& [ip, want] : cases) {
    Device d;
    d.IP = ip;
    EXPECT_EQ(d.Localhost(), want) << ip.value_or("<absent>");
  }
}

TEST(Device, SnapshotAndHardwareID) {
  Device d;
  EXPECT_FALSE(d.SnapshotString());
  d.Snapshot = std::vector<std::uint8_t>{};
  EXPECT_EQ(d.SnapshotString(), "");
  // The bits of ff d8 ff split into 63, 61, 35 and 63, which are /, 9, j and /. The slash shows
  // the standard alphabet, as the URL variant uses an underscore there.
  d.Snapshot = std::vector<std::uint8_t>{0xff, 0xd8, 0xff};
  EXPECT_EQ(d.SnapshotString(), "/9j/");
  // Four bytes leave one after a full group of three, hence two padding signs; the five bytes
  // below leave two and need one.
  d.Snapshot = std::vector<std::uint8_t>{'a', 'b', 'c', 'd'};
  EXPECT_EQ(d.SnapshotString(), "YWJjZA==");
  d.Snapshot = std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(d.SnapshotString(), "YWJjZGU=");

  EXPECT_EQ(d.MajorHardwareID(), "");
  d.HardwareID = "7A1.2.3";
  EXPECT_EQ(d.MajorHardwareID(), "7A1");
  d.HardwareID = "7A1";
  EXPECT_EQ(d.MajorHardwareID(), "7A1");
}

TEST(Device, Applications) {
  Device d;
  EXPECT_EQ(d.InstalledApplication(5), nullptr);
  EXPECT_FALSE(d.IsDULOInstalled(5));
  EXPECT_FALSE(d.IsDULOInstallable(5));
  EXPECT_FALSE(d.AppIsSelected(5));
  EXPECT_EQ(d.GetApplicationDeployIndex(5), -1);
  EXPECT_FALSE(d.ApplicationDeployment(5));

  types::InstalledApplication a;
  a.ID = 5;
  a.Name = "webrtc";
  // Two entries share ID 5 and only the second is renamed, so the name found below tells which of
  // them the search returned.
  d.InstalledApplications = std::vector<types::InstalledApplication>{a, a};
  d.InstalledApplications->at(1).Name = "second";
  d.DesiredApplications = std::vector<DesiredApplication>{{.ID = 5}};
  d.SelectedApplications = std::vector<SelectedApplication>{{7}};
  types::ApplicationDeployment dep;
  dep.ID = 9;
  dep.Name = "other";
  // The list will hold ID 9 at index 0 and ID 5 at index 1, so a lookup that took the first entry
  // without comparing IDs would fail below.
  types::ApplicationDeployment dep5 = dep;
  dep5.ID = 5;
  d.ApplicationDeploys = std::vector<types::ApplicationDeployment>{dep, dep5};

  types::InstalledApplication* found = d.InstalledApplication(5);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name, "webrtc");  // the first match
  found->Status = ApplicationStatus::kRunning;
  EXPECT_EQ(d.InstalledApplications->at(0).Status, "Running");  // changed in place
  EXPECT_TRUE(d.IsDULOInstalled(5));
  EXPECT_TRUE(d.IsDULOInstallable(5));
  EXPECT_FALSE(d.AppIsSelected(5));
  EXPECT_TRUE(d.AppIsSelected(7));
  EXPECT_EQ(d.GetApplicationDeployIndex(5), 1);
  // The lookup returns a copy, in contrast to the pointer from InstalledApplication: renaming it
  // must leave the list entry as "other".
  auto copy = d.ApplicationDeployment(5);
  ASSERT_TRUE(copy);
  copy->Name = "changed";
  EXPECT_EQ(d.ApplicationDeploys->at(1).Name, "other");
}

TEST(Device, FirmwarePredicates) {
  Device d;
  EXPECT_FALSE(d.HasDesiredFirmware());
  // The steps go from an absent record to one without a version, then an empty version, then a
  // real one; only the last counts as desired firmware.
  d.DesiredFirmware = DesiredFirmware{};
  EXPECT_FALSE(d.HasDesiredFirmware());
  d.DesiredFirmware->Version = "";
  EXPECT_FALSE(d.HasDesiredFirmware());
  d.DesiredFirmware->Version = "10.12.1";
  EXPECT_TRUE(d.HasDesiredFirmware());

  EXPECT_FALSE(d.HasSelectedFirmware());
  d.Firmware = Firmware{};
  d.Firmware->Selected = SelectableFirmware{};
  EXPECT_FALSE(d.HasSelectedFirmware());
  d.Firmware->Selected->Version = "9.80.3";
  EXPECT_TRUE(d.HasSelectedFirmware());

  for (const auto& [state, ongoing] :
       std::vector<std::pair<std::string, bool>>{{"SENDING", true},
                                                 {"STARTED", true},
                                                 {"WAIT_FOR_ONLINE", true},
                                                 {"PENDING", false},
                                                 {"RETRY", false},
                                                 {"COMPLETED", false},
                                                 {"FAILED", false},
                                                 {"CANCELED", false}}) {
    d.FirmwareDeploy = types::FirmwareDeploy{};
    d.FirmwareDeploy->State = FirmwareDeployState(state);
    EXPECT_EQ(d.HasOngoingFirmwareDeploy(), ongoing) << state;
  }
  // The record is still there and only its state is absent, which must read as not ongoing.
  d.FirmwareDeploy->State.reset();
  EXPECT_FALSE(d.HasOngoingFirmwareDeploy());

  EXPECT_EQ(Device::AppropriateFirmwareDeploymentType(true, true), "ROLLBACK");
  EXPECT_EQ(Device::AppropriateFirmwareDeploymentType(false, true), "DOWNGRADE");
  EXPECT_EQ(Device::AppropriateFirmwareDeploymentType(false, false), "UPGRADE");
}

TEST(NestedRecords, TextsMaskSecrets) {
  types::InstalledApplication a{.Name = "webrtc", .NiceName = "", .ID = 12};
  EXPECT_EQ(a.String(), "webrtc (12)");
  a.NiceName = "Remote access";
  EXPECT_EQ(fmt::format("{}", a), "Remote access (12)");
  EXPECT_TRUE(a.CanBePubliclyExposed());
  // Only the package name changes; the display name stays "Remote access", which shows that
  // exposure is decided by Name.
  a.Name = "tarn-video-scene-provider";
  EXPECT_FALSE(a.CanBePubliclyExposed());
  EXPECT_FALSE(InstalledAppCanBePubliclyExposed("tarn-video-scene-provider"));

  types::ApplicationDeployment dep;
  dep.ID = 3;
  dep.Name = "metrics";
  EXPECT_EQ(dep.String(), "metrics (3)");

  DesiredApplication da{.ID = 4,
                        .Name = "n",
                        .Version = "1.2",
                        .URLToBin = "u",
                        .APIKeyToBin = "secret-key",
                        .Hash = "h"};
  EXPECT_EQ(da.String(), "{ID:4 Name:n Version:1.2 URLToBin:u APIKeyToBin:*** Hash:h}");
  // An empty key prints as nothing rather than as the mask, so the text tells whether a key is
  // set.
  da.APIKeyToBin.clear();
  EXPECT_EQ(da.String(), "{ID:4 Name:n Version:1.2 URLToBin:u APIKeyToBin: Hash:h}");

  PasswordString pw("hunter2");
  EXPECT_EQ(pw.String(), "***");
  EXPECT_EQ(pw.QuotedString(), "\"***\"");
  EXPECT_EQ(fmt::format("{}", pw), "***");
  EXPECT_EQ(pw.Value(), "hunter2");

  // Stored and serialised as the real password.
  LeaseAccount lease;
  lease.Username = "guest";
  lease.Password = "hunter2";
  EXPECT_EQ(eventsource::ToJson(lease)["Password"], "hunter2");
  // The round trip through msgpack must return the real password; if the mask were written
  // instead, the password could not be recovered from storage.
  std::string bytes;
  msgpack::Writer w(bytes);
  eventsource::Encode(w, lease);
  LeaseAccount back;
  msgpack::Reader r(bytes);
  ASSERT_TRUE(eventsource::Decode(r, back));
  EXPECT_EQ(back.Password.Value(), "hunter2");

  EXPECT_EQ(UserRole::kOperator.String(), "Operator");
}

TEST(NestedRecords, JsonNames) {
  DeviceRemoteAccessPermissions p{.Video = true, .Audio = false, .HTTPTunneling = true};
  EXPECT_EQ(
      eventsource::ToJson(p),
      nlohmann::json::parse(R"({"allowVideo":true,"allowAudio":false,"allowHttpTunneling":true})"));

  types::Warranty wa;
  wa.WarrantyDate = "2030-01-01";
  auto wj = eventsource::ToJson(wa);
  EXPECT_EQ(wj["warrantyDate"], "2030-01-01");
  EXPECT_FALSE(wj.contains("WarrantyDate"));

  // start_date and weekdays are omitted from the stored form when empty; JSON never omits a
  // time.
  types::MaintenanceWindow mw;
  mw.StartHour = 22;
  mw.Duration = 4;
  mw.WeekInterval = 1;
  auto mj = eventsource::ToJson(mw);
  EXPECT_EQ(mj, nlohmann::json::parse(R"({"start_date":"0001-01-01T00:00:00Z","start_hour":22,
                                          "duration":4,"week_interval":1,"asap":false})"));
  std::string bytes;
  msgpack::Writer w(bytes);
  eventsource::Encode(w, mw);
  // Decoding into a map exposes the raw stored names. The map sorts them, so the expected list is
  // alphabetical and independent of the order of writing.
  std::map<std::string, nlohmann::json> stored;
  msgpack::Reader r(bytes);
  ASSERT_TRUE(eventsource::Decode(r, stored));
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"asap", "duration", "start_hour", "week_interval"}));

  mw.Weekdays = {Weekday::kMonday, Weekday::kFriday};
  mw.StartDate = Time::Date(2024, 1, 1);
  EXPECT_EQ(eventsource::ToJson(mw)["weekdays"], nlohmann::json::parse("[1,5]"));
  EXPECT_EQ(eventsource::ToJson(mw)["start_date"], "2024-01-01T00:00:00Z");
}

TEST(Warranty, States) {
  struct Case {
    std::string start, date;
    WarrantyState fallback, appropriate;
    bool no_data;
  };
  // FallbackState and AppropriateState part only in the first row, where no date is known. One
  // date alone, whichever it is, is incomplete information for both.
  const std::vector<Case> cases = {
      {"", "", WarrantyState::kPending, WarrantyState::kErrorNoInformation, true},
      {"2024-01-01", "2027-01-01", WarrantyState::kSuccess, WarrantyState::kSuccess, false},
      {"2024-01-01", "", WarrantyState::kErrorIncompleteInformation,
       WarrantyState::kErrorIncompleteInformation, false},
      {"", "2027-01-01", WarrantyState::kErrorIncompleteInformation,
       WarrantyState::kErrorIncompleteInformation, false},
  };
  for (const auto& c : cases) {
    types::Warranty w;
    w.WarrantyStartDate = c.start;
    w.WarrantyDate = c.date;
    EXPECT_EQ(w.FallbackState(), c.fallback) << c.start << "/" << c.date;
    EXPECT_EQ(w.AppropriateState(), c.appropriate) << c.start << "/" << c.date;
    EXPECT_EQ(w.NoData(), c.no_data);
  }
}

// ---- maintenance window ----

// Monday 2024-01-01.
const Time kMonday = Time::Date(2024, 1, 1);

// A time in January 2024. Since day 1 is a Monday, day 2 is a Tuesday, day 5 a Friday, and days 8,
// 15, 22 and 29 are Mondays.
Time At(int day, int hour, int minute = 0) { return Time::Date(2024, 1, day, hour, minute); }

// Builds without validating, so tests can pass out-of-range values. Counted from kMonday, days 1
// to 7 are week 0, days 8 to 14 week 1 and days 15 to 21 week 2.
types::MaintenanceWindow Window(std::int64_t start, std::int64_t duration,
                                std::int64_t interval = 1, std::vector<Weekday> days = {}) {
  types::MaintenanceWindow w;
  w.StartDate = kMonday;
  w.StartHour = start;
  w.Duration = duration;
  w.WeekInterval = interval;
  w.Weekdays = std::move(days);
  return w;
}

TEST(MaintenanceWindow, IsActive) {
  struct Case {
    const char* name;
    types::MaintenanceWindow w;
    Time at;
    bool want;
  };
  // Ends at (22 + 4) % 24 = 2, so it is open in hours 22, 23, 0 and 1.
  const auto overnight = Window(22, 4);
  // A duration of 24 skips the hour test and leaves the week count to decide: day 8 at 12:00 is
  // 7.5 days on, so week 1, and 1 % 2 = 1 means closed; day 15 is 14 days on, so week 2, open.
  const auto allday_biweekly = Window(0, 24, 2);
  const auto mondays = Window(8, 2, 1, {Weekday::kMonday});
  // The zero-duration row has start and end both at 8, so no hour lies between them. In the last
  // row 21:30 moved one hour ahead reads 22:30, and the window goes by that local hour.
  const std::vector<Case> cases = {
      {"overnight start", overnight, At(2, 22), true},
      {"overnight before midnight", overnight, At(2, 23, 59), true},
      {"overnight after midnight", overnight, At(3, 0, 30), true},
      {"overnight last hour", overnight, At(3, 1, 59), true},
      {"overnight end is exclusive", overnight, At(3, 2), false},
      {"overnight before start", overnight, At(2, 21, 59), false},
      {"midday", overnight, At(2, 12), false},
      {"same-day window", Window(8, 2), At(2, 9, 59), true},
      {"same-day window end", Window(8, 2), At(2, 10), false},
      {"zero duration never opens", Window(8, 0), At(2, 8), false},
      {"all day week 0", allday_biweekly, At(3, 3), true},
      {"all day week 1", allday_biweekly, At(8, 12), false},
      {"all day week 2", allday_biweekly, At(15, 0), true},
      {"all day week 3", allday_biweekly, At(22, 23), false},
      {"all day week 4", allday_biweekly, At(29, 12), true},
      {"weekday listed", mondays, At(8, 9), true},
      {"weekday not listed", mondays, At(9, 9), false},
      {"hour of the time's own zone", Window(22, 1), At(2, 21, 30).In(std::chrono::hours(1)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.IsActive(c.at), c.want) << c.name;

  types::MaintenanceWindow asap;
  asap.ASAP = true;
  EXPECT_TRUE(asap.IsActive(At(2, 12)));
  // Without a time the clock is used, so this is asserted for an ASAP window, whose result does
  // not depend on it.
  EXPECT_TRUE(asap.IsActive());
}

TEST(MaintenanceWindow, NextOccurrence) {
  struct Case {
    const char* name;
    types::MaintenanceWindow w;
    Time at;
    std::optional<Time> want;
  };
  // Each search first leaves the current opening and then looks for the next. The every-other-week
  // row walks from day 3 through the rest of week 0, passes the closed week 1 and stops at day 15,
  // the start of week 2. The always-open row uses up its steps in the first stage, the never-open
  // row in the second.
  const std::vector<Case> cases = {
      {"inside: the next day's opening", Window(22, 4), At(2, 23), At(3, 22)},
      {"inside after midnight: same day", Window(22, 4), At(3, 1), At(3, 22)},
      {"outside: today", Window(22, 4), At(2, 10), At(2, 22)},
      {"next listed weekday", Window(8, 2, 1, {Weekday::kFriday}), At(2, 9), At(5, 8)},
      {"every other week", Window(0, 24, 2), At(3, 12), At(15, 0)},
      // Open at every hour: it never closes, the search ends.
      {"always open", Window(0, 24, 1), At(2, 12), std::nullopt},
      // No valid weekday: it never opens, the search ends.
      {"never open", Window(8, 2, 1, {static_cast<Weekday>(7)}), At(2, 12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.w.GetNextOccurrence(c.at);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(got->String(), c.want->String()) << c.name;
    }
  }
  types::MaintenanceWindow asap;
  asap.ASAP = true;
  EXPECT_FALSE(asap.GetNextOccurrence(At(2, 12)));
}

TEST(MaintenanceWindow, Validate) {
  struct Case {
    std::int64_t start, duration, interval;
    std::string want;  // empty: valid
  };
  // Valid rows sit on the lower and upper limits, the others one step outside. The last row breaks
  // all three rules and expects the interval message, as the interval is checked first.
  const std::vector<Case> cases = {
      {0, 1, 1, ""},
      {24, 24, 4, ""},
      {0, 1, 0, "invalid weekly interval (0) must be 1-4"},
      {0, 1, 5, "invalid weekly interval (5) must be 1-4"},
      {-1, 1, 1, "start hour must be between 0 and 24"},
      {25, 1, 1, "start hour must be between 0 and 24"},
      {0, 0, 1, "duration must be between 1 and 24"},
      {0, 25, 1, "duration must be between 1 and 24"},
      {25, 0, 0, "invalid weekly interval (0) must be 1-4"},  // first failed check decides
  };
  for (const auto& c : cases) {
    auto s = Window(c.start, c.duration, c.interval).Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.start << " " << c.duration << " " << c.interval;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
  // All three values are out of range, yet ASAP makes the window valid because they are not used
  // then.
  auto asap = Window(99, 99, 99);
  asap.ASAP = true;
  EXPECT_TRUE(asap.Validate());
}

}  // namespace
}  // namespace types
