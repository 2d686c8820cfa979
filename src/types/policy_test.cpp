/*
 * Checks the policy value types and the two firmware decisions on Device against fixed examples.
 * Span and At build schedules and times in January 2024, so expected weekdays and week counts can
 * be read off the day number. The tests share no fixture; several change one object step by step,
 * so the order of their assignments matters to the later expectations. Some cases also run the fmt
 * formatters and the JSON field names that the header sets up.
 */
#include "types/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace types {
namespace {

using timeutil::Time;

// StartDate is a Monday at midnight, so week 0 covers 1-7 January and week 1 starts on the 8th.
IntervalSchedule Span(std::uint64_t sh, std::uint64_t sm, std::uint64_t eh, std::uint64_t em) {
  IntervalSchedule s;
  s.Start = {sh, sm};
  s.End = {eh, em};
  s.StartDate = Time::Date(2024, 1, 1);  // a Monday
  return s;
}

// Shares year and month with Span, so day minus 1 is the number of whole days since its StartDate.
Time At(int day, int h, int m, int s = 0, int ns = 0) {
  return Time::Date(2024, 1, day, h, m, s, ns);
}

TEST(IntervalSchedule, ActiveAtTime) {
  struct Case {
    const char* name;
    IntervalSchedule s;
    Time t;
    bool want;
  };
  auto overnight = Span(22, 0, 2, 0);
  auto day = Span(8, 0, 23, 59);
  auto biweekly = Span(0, 0, 23, 59);
  // The next two schedules copy this one and change only the interval; 10 January, in week 1, is
  // rejected here but accepted by both copies.
  biweekly.WeekInterval = 2;
  auto every_week = biweekly;
  every_week.WeekInterval = 1;
  auto no_interval = biweekly;
  // Zero would be a division by zero in the week test if ActiveAtTime did not skip intervals below
  // 2.
  no_interval.WeekInterval = 0;
  auto weekdays = Span(0, 0, 23, 59);
  weekdays.Weekdays = {Weekday::kSaturday, Weekday::kSunday};
  // Equal ends are not treated as a span over midnight; only the second 12:30:00 matches.
  auto single = Span(12, 30, 12, 30);
  auto future = Span(0, 0, 23, 59);
  // StartDate lies after the tested days to give negative elapsed time: noon on 10 January is -4.5
  // days, week 0; noon on 3 January is -11.5 days, week -1, whose remainder is not 0.
  future.StartDate = Time::Date(2024, 1, 15);
  future.WeekInterval = 2;

  const std::vector<Case> cases = {
      {"overnight before midnight", overnight, At(2, 23, 30), true},
      {"overnight after midnight", overnight, At(3, 1, 59, 59), true},
      {"overnight end inclusive", overnight, At(3, 2, 0, 0), true},
      {"overnight end plus a fraction is still that second", overnight, At(3, 2, 0, 0, 999'999'999),
       true},
      {"overnight after end", overnight, At(3, 2, 0, 1), false},
      {"overnight before start", overnight, At(2, 21, 59, 59), false},
      {"overnight start inclusive", overnight, At(2, 22, 0, 0), true},
      {"day span", day, At(2, 12, 0), true},
      {"23:59 included", day, At(2, 23, 59, 0), true},
      {"23:59:01 excluded", day, At(2, 23, 59, 1), false},
      {"before day span", day, At(2, 7, 59, 59), false},
      {"week 0", biweekly, At(3, 12, 0), true},
      {"week 1", biweekly, At(10, 12, 0), false},
      {"week 2", biweekly, At(17, 12, 0), true},
      {"week 3", biweekly, At(24, 12, 0), false},
      {"week 4", biweekly, At(31, 12, 0), true},
      {"interval 1: no week restriction", every_week, At(10, 12, 0), true},
      {"interval 0: no week restriction", no_interval, At(10, 12, 0), true},
      {"weekday listed", weekdays, At(6, 12, 0), true},  // Saturday
      {"weekday not listed", weekdays, At(8, 12, 0), false},
      {"single second", single, At(2, 12, 30, 0), true},
      {"single second, the next", single, At(2, 12, 30, 1), false},
      // Before StartDate the elapsed weeks truncate toward zero: the week before is week 0.
      {"first week before start date", future, At(10, 12, 0), true},
      {"second week before start date", future, At(3, 12, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.ActiveAtTime(c.t), c.want) << c.name;
  // The free function takes an optional: with no schedule 03:00 is active, while the overnight
  // schedule is still consulted and rejects noon.
  EXPECT_TRUE(ActiveAtTime(std::nullopt, At(2, 3, 0)));
  EXPECT_FALSE(ActiveAtTime(overnight, At(2, 12, 0)));
}

TEST(TarnSettings, ActiveSettingsInDeclarationOrder) {
  TarnSettings s;
  EXPECT_TRUE(s.ActiveSettings().empty());
  s.RootPassword = "pw";
  // Set after RootPassword and to false, yet expected first: order comes from the declaration, and
  // presence decides, not the value.
  s.Ftp = false;
  EXPECT_EQ(s.ActiveSettings(), (std::vector<TarnSettingsEnum>{TarnSettingsEnum::kFtp,
                                                               TarnSettingsEnum::kRootPassword}));

  TarnSettings all;
  all.Bonjour = all.Ftp = all.SSH = all.Upnp = all.UpnpNatTraversal = all.ZeroConf = true;
  all.PrumV2 = PRUMSetting::kAlways;
  all.HTTPAuthentication = HTTPAuthentication::kDigest;
  all.AnonymousLogin = all.SystemLog = all.Audio = true;
  all.RootPassword = "";
  all.FirmwareDeploy = FirmwareDeploySetting{};
  all.ApplicationDeploy = ApplicationDeploySetting{};
  all.DeviceAccounts = DeviceAccountSetting{};
  // Names are spelled out rather than taken from the constants, so a renamed or reordered field
  // shows up here.
  EXPECT_EQ(all.ActiveSettings(),
            (std::vector<TarnSettingsEnum>{
                "Bonjour", "Ftp", "SSH", "PrumV2", "Upnp", "UpnpNatTraversal", "ZeroConf",
                "HTTPAuthentication", "AnonymousLogin", "SystemLog", "Audio", "RootPassword",
                "FirmwareDeploy", "ApplicationDeploy", "DeviceAccounts"}));
}

TEST(PolicyStatus, Names) {
  // 6 is a real enumerator without a name of its own; 7 and -1 are outside the enumerators, which
  // the enum's fixed 64-bit type allows the cast to hold.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "PolicyStatusPending"},          {1, "PolicyStatusUnsatisfied"},
      {2, "PolicyStatusAppliedWithError"}, {3, "PolicyStatusApplied"},
      {4, "PolicyStatusApplying"},         {5, "PolicyStatusCanceled"},
      {6, "PolicyStatusInvalid"},          {7, "PolicyStatusInvalid"},
      {-1, "PolicyStatusInvalid"},
  };
  for (const auto& [v, name] : cases) EXPECT_EQ(String(static_cast<PolicyStatus>(v)), name);
  EXPECT_EQ(fmt::format("{}", PolicyStatus::kApplied), "PolicyStatusApplied");
}

TEST(Policy, Predicates) {
  Policy p;
  p.ID = "p1";
  EXPECT_EQ(p.String(), " (p1)");
  p.Name = "Cameras";
  EXPECT_EQ(fmt::format("{}", p), "Cameras (p1)");
  EXPECT_EQ(p.PolicyName(), "Cameras");

  // Tags is still absent here: an empty request passes without looking at it, while a wanted tag
  // fails.
  EXPECT_TRUE(p.HasAllTags({}));
  EXPECT_FALSE(p.HasAllTags({"a"}));
  p.Tags = std::vector<std::string>{"b", "a", "c"};
  EXPECT_TRUE(p.HasAllTags({"a", "b"}));
  EXPECT_FALSE(p.HasAllTags({"a", "d"}));

  EXPECT_EQ(p.NbrConnectedDevices(), 0);
  p.DeviceConnections = std::vector<DevicePolicyConnection>(3);
  EXPECT_EQ(p.NbrConnectedDevices(), 3);

  EXPECT_FALSE(p.IsAsapScheduled());
  p.IntervalSchedule = Span(0, 0, 23, 59);
  p.IntervalSchedule->WeekInterval = 3;
  p.IntervalSchedule->Weekdays = {Weekday::kMonday};
  EXPECT_TRUE(p.IsAsapScheduled());  // weekdays and interval are not looked at
  p.Manual = true;
  EXPECT_FALSE(p.IsAsapScheduled());
  // With Manual false again, the negative result below can come only from End being one minute
  // short.
  p.Manual = false;
  p.IntervalSchedule->End = {23, 58};
  EXPECT_FALSE(p.IsAsapScheduled());

  EXPECT_TRUE(p.HasKvxCompatibleSettings());
  p.Settings = TarnSettings{};
  EXPECT_TRUE(p.HasKvxCompatibleSettings());
  p.Settings->RootPassword = "x";
  EXPECT_FALSE(p.HasKvxCompatibleSettings());
}

TEST(Policy, FirmwareVersionToBeDeployed) {
  // Three different versions, 9.80.1 running, 10.12.1 desired and 9.80.3 selected, show by the
  // result which source was used.
  Device d;
  d.FirmwareVersion = "9.80.1";
  d.DesiredFirmware = DesiredFirmware{};
  d.DesiredFirmware->Version = "10.12.1";
  d.Firmware = Firmware{};
  d.Firmware->Selected = SelectableFirmware{};
  d.Firmware->Selected->Version = "9.80.3";

  Policy p;
  p.Settings = TarnSettings{};
  EXPECT_EQ(d.FirmwareVersionToBeDeployed(p), "");  // no firmware setting
  EXPECT_FALSE(d.ShouldDeployFirmware(p));

  p.Settings->FirmwareDeploy = FirmwareDeploySetting{FirmwarePolicyType::kQivrRecommended};
  EXPECT_EQ(d.FirmwareVersionToBeDeployed(p), "10.12.1");
  EXPECT_TRUE(d.ShouldDeployFirmware(p));
  p.Manual = true;
  EXPECT_EQ(d.FirmwareVersionToBeDeployed(p), "9.80.3");
  EXPECT_TRUE(d.ShouldDeployFirmware(p));

  // A manual policy never falls back to the desired version.
  d.Firmware->Selected.reset();
  EXPECT_EQ(d.FirmwareVersionToBeDeployed(p), "");
  EXPECT_FALSE(d.ShouldDeployFirmware(p));

  p.Manual = false;
  d.FirmwareVersion = "10.12.1";
  EXPECT_FALSE(d.ShouldDeployFirmware(p));  // already runs it
  // With no known running version, the desired 10.12.1 counts as different and is deployed again.
  d.FirmwareVersion.reset();
  EXPECT_TRUE(d.ShouldDeployFirmware(p));
  d.DesiredFirmware.reset();
  EXPECT_EQ(d.FirmwareVersionToBeDeployed(p), "");
}

TEST(DevicePolicyConnection, NewCancelAndSending) {
  // Read before the call; the comparison below allows equality because the clock may not advance
  // in between.
  const Time before = Time::Now();
  DevicePolicyConnection c = NewDevicePolicyConnection("0123456789AB");
  EXPECT_EQ(c.Status, PolicyStatus::kPending);
  EXPECT_TRUE(c.DetailedStatus.empty());
  EXPECT_TRUE(c.StatusText.empty());
  ASSERT_TRUE(c.StatusChanged);
  EXPECT_GE(*c.StatusChanged, before);
  EXPECT_EQ(c.StatusChanged->OffsetSeconds(), 0);

  c.StatusText = "failed";
  // Both texts are filled first so the checks below can show that canceling clears StatusText but
  // keeps the detailed entry.
  c.DetailedStatus = {{"Ftp", DetailedSettingStatus::kDeviceNotAvailable, "gone"}};
  c.SetStatusCanceled();
  EXPECT_EQ(c.Status, PolicyStatus::kCanceled);
  EXPECT_TRUE(c.StatusText.empty());
  EXPECT_EQ(c.DetailedStatus.size(), 1u);

  auto s = c.ToSendingEntity("p1", true);
  EXPECT_EQ(s.ID, "p1_0123456789AB");
  EXPECT_EQ(s.Version, 0u);
  EXPECT_EQ(s.DeviceID, "0123456789AB");
  EXPECT_EQ(s.Status, PolicyStatus::kCanceled);
  ASSERT_TRUE(s.DetailedStatus);
  EXPECT_EQ(s.DetailedStatus->at(0).StatusText, "gone");
  EXPECT_EQ(s.StatusText, "");
  EXPECT_EQ(s.StatusChanged, c.StatusChanged);
  EXPECT_EQ(s.RemovedFromPolicy, true);

  // Built directly, not by NewDevicePolicyConnection, so StatusChanged has no value to pass on.
  DevicePolicyConnection bare;
  bare.DeviceID = "D";
  auto sb = bare.ToSendingEntity("p2", false);
  EXPECT_FALSE(sb.StatusChanged);  // as the connection has it
  ASSERT_TRUE(sb.DetailedStatus);  // present, empty
  EXPECT_TRUE(sb.DetailedStatus->empty());
  EXPECT_EQ(sb.RemovedFromPolicy, false);
}

TEST(PolicyTarget, Validate) {
  EXPECT_EQ(PolicyTarget{}.Validate().error().Message(), "no valid policy target(s)");
  EXPECT_TRUE((PolicyTarget{.DULO = true}.Validate()));
  EXPECT_TRUE((PolicyTarget{.Firmware = true}.Validate()));
  // The lower-case keys come from EVENTSOURCE_FIELDS, and a false member is written too.
  EXPECT_EQ(eventsource::ToJson(PolicyTarget{.DULO = true}),
            nlohmann::json::parse(R"({"dulo":true,"firmware":false})"));
}

}  // namespace
}  // namespace types
