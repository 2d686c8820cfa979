#include "systemlog/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "systemlog/why.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/site.h"

namespace systemlog {
namespace {

template <class T>
eventsource::Event Change(const char* type, int op, const T& b, const T& a) {
  eventsource::Event e;
  e.EntityTypeName = type;
  e.EventOperation = op;
  e.Timestamp = timeutil::Time::FromUnix(1700000000);
  e.type = typeid(T);
  e.before = std::make_shared<const T>(b);
  e.after = std::make_shared<const T>(a);
  return e;
}

struct Want {
  int why;
  types::LogLevel level;
  types::LogEntryWhat what;  // the keys given must have these values
};

void Check(const eventsource::Event& e, const std::vector<Want>& want) {
  auto got = EntriesForChange(e);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& g = (*got)[i];
    EXPECT_EQ(static_cast<int>(*g.Why), want[i].why);
    EXPECT_EQ(*g.Level, want[i].level);
    EXPECT_EQ(*g.EntityTypeName, e.EntityTypeName);
    EXPECT_EQ(*g.When, e.Timestamp);
    for (const auto& [k, v] : want[i].what) {
      ASSERT_TRUE(g.What->count(k)) << k;
      EXPECT_EQ(g.What->at(k), v) << k;
    }
  }
}

constexpr int kUpd = eventsource::kOperationUpdate;
using L = types::LogLevel;

types::Device SiteDevice() {
  types::Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.HardwareID = "7A1.3";
  d.IsPartOfSite = true;
  return d;
}

types::Device WithFirmware(std::optional<std::string> state, std::int64_t tries = 0) {
  auto d = SiteDevice();
  types::FirmwareDeploy f;
  f.FromVersion = "10.1";
  f.ToVersion = "11.2";
  f.Status = "ok";
  f.TryCount = tries;
  if (state) f.State = types::FirmwareDeployState(*state);
  d.FirmwareDeploy = f;
  return d;
}

types::Device WithApp(const char* state) {
  auto d = SiteDevice();
  types::ApplicationDeployment a;
  a.ID = 42;
  a.Name = "Counter";
  a.ToVersion = "2.0";
  a.State = types::ApplicationDeploymentState(state);
  d.ApplicationDeploys = std::vector<types::ApplicationDeployment>{a};
  return d;
}

TEST(DeviceRules, Table) {
  struct Row {
    std::string name;
    types::Device before, after;
    std::vector<Want> want;
  };
  auto moved = SiteDevice();
  moved.IP = "10.0.0.9";
  auto noApps = SiteDevice();
  noApps.ApplicationDeploys = std::vector<types::ApplicationDeployment>{};
  std::vector<Row> rows = {
      {"firmware started",
       SiteDevice(),
       WithFirmware("STARTED"),
       {{22,
         L::kInfo,
         {{"state", "STARTED"},
          {"attempt", "1"},
          {"fromVersion", "10.1"},
          {"toVersion", "11.2"},
          {"hardwareId", "7A1.3"},
          {"buildStage", ""}}}}},
      {"firmware retry",
       WithFirmware("STARTED"),
       WithFirmware("RETRY", 1),
       {{22, L::kInfo, {{"attempt", "2"}}}}},
      {"firmware failed",
       WithFirmware("RETRY", 1),
       WithFirmware("FAILED", 2),
       {{22, L::kWarning, {{"state", "FAILED"}, {"attempt", "3"}}}}},
      {"firmware same state again", WithFirmware("RETRY", 1), WithFirmware("RETRY", 2), {}},
      {"firmware state outside the four", WithFirmware("STARTED"), WithFirmware("SENDING"), {}},
      {"firmware without a state", SiteDevice(), WithFirmware(std::nullopt), {}},
      {"address changed",
       SiteDevice(),
       moved,
       {{6, L::kInfo, {{"ipBefore", "10.0.0.5"}, {"ipAfter", "10.0.0.9"}}}}},
      {"application completed",
       WithApp("ONGOING"),
       WithApp("COMPLETED"),
       {{23,
         L::kInfo,
         {{"appId", "42"},
          {"appName", "Counter"},
          {"fromVersion", ""},
          {"toVersion", "2.0"},
          {"hardwareId", "7A1.3"}}}}},
      {"application failed", WithApp("ONGOING"), WithApp("FAILED"), {{24, L::kWarning, {}}}},
      {"application new and already completed", noApps, WithApp("COMPLETED"), {}},
      {"application list absent before", SiteDevice(), WithApp("COMPLETED"), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Check(Change("Device", kUpd, r.before, r.after), r.want);
  }
  Check(Change("Device", eventsource::kOperationDelete, SiteDevice(), types::Device{}), {});
}

types::Policy APolicy() {
  types::Policy p;
  p.ID = "p1";
  p.Name = "Night";
  p.Settings = types::TarnSettings{};
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{{.DeviceID = "A"}};
  return p;
}

TEST(PolicyRules, Table) {
  auto settings = APolicy();
  settings.Settings->SSH = true;
  auto replaced = APolicy();
  (*replaced.DeviceConnections)[0].DeviceID = "B";
  auto hidden = APolicy();
  hidden.Hidden = true;
  auto hiddenRenamed = hidden;
  hiddenRenamed.Name = "Other";
  struct Row {
    std::string name;
    int op;
    types::Policy before, after;
    std::vector<Want> want;
  };
  std::vector<Row> rows = {
      {"settings only", kUpd, APolicy(), settings, {{10, L::kInfo, {{"policyName", "Night"}}}}},
      {"connection replaced", kUpd, APolicy(), replaced, {}},
      {"hidden", kUpd, hidden, hiddenRenamed, {}},
      {"hidden created", eventsource::kOperationNew, types::Policy{}, hidden, {}},
      {"deleted",
       eventsource::kOperationDelete,
       APolicy(),
       types::Policy{},
       {{9, L::kInfo, {{"policyId", "p1"}, {"policyName", "Night"}}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Check(Change("Policy", r.op, r.before, r.after), r.want);
    if (r.name == "settings only") {
      auto got = EntriesForChange(Change("Policy", r.op, r.before, r.after));
      EXPECT_FALSE((*got)[0].What->count("oldPolicyName"));
    }
  }
}

TEST(SiteRules, Table) {
  using RA = types::RemoteAccessStatus;
  auto site = [](std::function<void(types::Site&)> f) {
    types::Site s;
    s.ID = "site-1";
    f(s);
    return s;
  };
  auto ra = [&](std::optional<RA> v) {
    return site([v](types::Site& s) { s.RemoteAccessStatus = v; });
  };
  struct Row {
    std::string name;
    types::Site before, after;
    std::vector<Want> want;
  };
  std::vector<Row> rows = {
      {"provisioned",
       site([](auto&) {}),
       site([](auto& s) { s.OrganizationID = "org"; }),
       {{5, L::kInfo, {{"siteId", "site-1"}, {"organizationId", "org"}}}}},
      {"connected",
       site([](auto& s) { s.Connected = false; }),
       site([](auto& s) { s.Connected = true; }),
       {{15, L::kInfo, {{"siteId", "site-1"}}}}},
      {"disconnected",
       site([](auto& s) { s.Connected = true; }),
       site([](auto& s) { s.Connected = false; }),
       {{16, L::kInfo, {}}}},
      {"auto add",
       site([](auto&) {}),
       site([](auto& s) { s.AutoAddFoundDevices = true; }),
       {{17, L::kInfo, {{"oldAutoAddFoundDevices", "false"}, {"newAutoAddFoundDevices", "true"}}}}},
      {"updated",
       site([](auto& s) { s.SiteVersion = "1.0"; }),
       site([](auto& s) { s.SiteVersion = "1.1"; }),
       {{20, L::kInfo, {{"oldVersion", "1.0"}, {"newVersion", "1.1"}}}}},
      {"first version", site([](auto&) {}), site([](auto& s) { s.SiteVersion = "1.1"; }), {}},
      {"max devices",
       site([](auto&) {}),
       site([](auto& s) { s.MaxTotalDevicesReached = true; }),
       {{25, L::kError, {}}}},
      {"scan ranges",
       site([](auto&) {}),
       site([](auto& s) {
         s.IPRanges =
             std::vector<types::IPRanges>{{.ID = "1", .Name = "A"}, {.ID = "2", .Name = "B"}};
       }),
       {{28, L::kInfo, {{"oldScanRanges", ""}, {"newScanRanges", "A;B"}}}}},
      {"remote access 0 to 1", ra(RA::kDisabled), ra(RA::kEnabledOffline), {{30, L::kInfo, {}}}},
      {"remote access 2 to 0", ra(RA::kEnabledOnline), ra(RA::kDisabled), {{29, L::kInfo, {}}}},
      {"remote access 1 to 2", ra(RA::kEnabledOffline), ra(RA::kEnabledOnline), {}},
      {"remote access from none", ra(std::nullopt), ra(RA::kDisabled), {}},
      {"connected clients only",
       site([](auto&) {}),
       site([](auto& s) { s.NbrOfConnectedClients = 4; }),
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Check(Change("Site", kUpd, r.before, r.after), r.want);
  }
  Check(Change("Site", eventsource::kOperationNew, types::Site{},
               site([](auto& s) { s.Name = "x"; })),
        {});
}

TEST(ProxyRule, MasksThePasswordAndWritesAbsentAsEmpty) {
  auto e = EntryForProxyChange(httpproxy::ProxyEvent{.NewProxyURL = "http://bob:hunter2@proxy:3128",
                                                     .Timestamp = timeutil::Time::FromUnix(5)});
  EXPECT_EQ(e.What->at("oldProxy"), "");
  EXPECT_EQ(e.What->at("newProxy").find("hunter2"), std::string::npos);
  EXPECT_NE(e.What->at("newProxy").find("proxy:3128"), std::string::npos);
  EXPECT_EQ(e.Why, kSiteProxyChanged);
  EXPECT_FALSE(e.Who->System);
  EXPECT_TRUE(e.Who->UserID.empty());
}

TEST(OtherTypes, GiveNoEntries) {
  auto got = EntriesForChange(Change("DeviceModel", kUpd, 1, 2));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace systemlog
