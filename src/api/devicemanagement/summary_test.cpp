/*
 * Checks the summary fields against small hand-built sites. Each test fills a Summary with devices
 * and policies, turns it into a payload with a fixed current time, and compares the JSON it
 * answers. The payload works on copies, so a site must be complete before Payload() is called.
 * Expected arrays are compared in order, so the tests also pin down the sorting.
 */
#include "api/devicemanagement/summary.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/logcapture/logcapture.h"

namespace devicemanagement {
namespace {

using graphql::Json;

// Noon, while parsed dates are midnight, so a date N days ahead is N minus 0.5 days away. This
// keeps the cases off exact bucket limits.
const timeutil::Time kNow = timeutil::Time::Date(2025, 6, 1, 12);

// Adds whole days in seconds and keeps the date part of the text: 45 gives "2025-07-16".
std::string DaysFromNow(int days) {
  const auto t = timeutil::Time::FromUnix(kNow.Unix() + std::int64_t{days} * 86400);
  return t.FormatRFC3339().substr(0, 10);  // UTC
}

// A reachable device with valid credentials and its other optional fields left alone, so each test
// sets just what it is about. Changing the network status to disconnected is enough to make its
// applications NOT_APPLICABLE.
types::DeviceWithModel Device(std::string id) {
  types::DeviceWithModel d;
  d.DeviceID = std::move(id);
  d.IsPartOfSite = true;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  return d;
}

types::DeviceModelBySalesUnit Unit(std::optional<std::string> eol,
                                   std::optional<std::string> eos = {},
                                   std::vector<types::ModelReplacementItem> repl = {}) {
  types::DeviceModelBySalesUnit u;
  u.EndOfLife = std::move(eol);
  u.EndOfSupport = std::move(eos);
  // With no items the replacement record stays absent, which exercises the missing-record path
  // rather than an empty list.
  if (!repl.empty()) u.ModelReplacement = types::ModelReplacement{{}, std::move(repl)};
  return u;
}

struct Summary {
  std::vector<types::DeviceWithModel> devices;
  std::vector<types::Policy> policies;
  // Held by shared pointer so that the reader inside the payload and the test see the same
  // counter.
  std::shared_ptr<std::atomic<int>> deviceReads = std::make_shared<std::atomic<int>>(0);
  SummaryPayload Payload() const {
    SummaryDataSources s;
    // Captures a copy of the devices, so the payload does not depend on the Summary it came from
    // and later edits to that Summary do not reach it.
    s.Devices = [d = devices, n = deviceReads] {
      ++*n;
      return d;
    };
    s.Policies = [p = policies] { return p; };
    s.RecommendedFirmwareRule = types::RecommendedFirmwareRule::kLTS;
    s.Now = kNow;
    return SummaryPayload(std::move(s));
  }
};

TEST(Summary, AnEmptySiteCountsNothingButKeepsTheSevenWarrantyEntries) {
  // The Summary is a temporary that is gone after this line. The payload lives on with its own
  // copies.
  const SummaryPayload s = Summary{}.Payload();
  // One sum is enough, as none of these counts can be negative.
  EXPECT_EQ(s.DeviceTotalCount() + s.DevicesOffline() + s.PolicyErrors() + s.UnstableDevices() +
                s.DefaultPassword() + s.LatestFirmware() + s.DevicesWithUnsupportedFirmware(),
            0);
  // Checks for an array as well as for emptiness, because a null Json would also report itself
  // empty.
  for (const Json& list :
       {s.PolicyDistributions(), s.DiscontinuedDevices(), s.DeviceOverview(), s.DeviceInventory(),
        s.FirmwareDistribution(), s.FirmwareManagementDistribution(),
        s.FirmwareManagementDistributionV2(), s.ApplicationDistribution(), s.DeviceUsers()})
    EXPECT_TRUE(list.is_array() && list.empty()) << list.dump();
  // All seven entries appear even with no devices, in fixed order from "Expired" to "FivePlus".
  EXPECT_EQ(s.WarrantyExpiration(),
            Json::parse(R"([{"month":"Expired","totalCount":0},{"month":"One","totalCount":0},
      {"month":"Two","totalCount":0},{"month":"Three","totalCount":0},{"month":"Four","totalCount":0},
      {"month":"Five","totalCount":0},{"month":"FivePlus","totalCount":0}])"));
  EXPECT_EQ(s.WarrantyExpirationDistribution(),
            Json::parse(R"({"distribution":{"items":[],"count":0},"expired":0,"unknown":0})"));
}

TEST(Summary, CountsOverDevicesAndVisiblePolicies) {
  Summary in;
  auto a = Device("A");
  a.NetworkStatus = types::NetworkStatus::kDisconnected;
  // One below the limit of 3 for unstable devices. B sits exactly on it and is the one that
  // counts.
  a.DailyNetworkLoss = 2;
  a.HasDefaultPassword = true;
  auto b = Device("B");
  b.NetworkStatus.reset();  // an absent status is not offline
  b.DailyNetworkLoss = 3;
  b.FirmwareInformation = types::FirmwareInformation{};
  b.FirmwareInformation->IsLatest = true;
  auto c = Device("C");
  // Firmware information that is present but not marked latest must not count, so LatestFirmware
  // stays at 1.
  c.FirmwareInformation = types::FirmwareInformation{};
  in.devices = {a, b, c};
  auto policy = [](const char* name, bool hidden, std::vector<types::PolicyStatus> statuses) {
    types::Policy p;
    p.Name = name;
    if (hidden) p.Hidden = true;
    p.Tags = std::vector<std::string>{"t"};
    std::vector<types::DevicePolicyConnection> conns;
    for (auto st : statuses) conns.push_back({.DeviceID = "A", .Status = st});
    p.DeviceConnections = conns;
    return p;
  };
  using PS = types::PolicyStatus;
  // The visible policies hold one failed connection each, giving 2 errors. The two in the hidden
  // policy must not raise that, and its name must not show up in the distribution.
  in.policies = {policy("one", false, {PS::kAppliedWithError, PS::kApplied}),
                 policy("two", false, {PS::kAppliedWithError}),
                 policy("hidden", true, {PS::kAppliedWithError, PS::kAppliedWithError})};
  in.policies.push_back(types::Policy{});  // no name, tags or connections
  const SummaryPayload s = in.Payload();
  EXPECT_EQ(s.DeviceTotalCount(), 3);
  EXPECT_EQ(s.DevicesOffline(), 1);
  EXPECT_EQ(s.UnstableDevices(), 1);
  EXPECT_EQ(s.DefaultPassword(), 1);
  EXPECT_EQ(s.LatestFirmware(), 1);
  EXPECT_EQ(s.PolicyErrors(), 2);
  EXPECT_EQ(s.PolicyDistributions(),
            Json::parse(R"([{"policyName":"one","deviceCount":2,"policyTags":["t"]},
      {"policyName":"two","deviceCount":1,"policyTags":["t"]},{"policyName":"","deviceCount":0,"policyTags":[]}])"));
  EXPECT_EQ(*in.deviceReads, 1);  // every field shares one read
}

// Runs the same seven devices through both warranty views, which differ in how they treat devices
// without a usable date.
TEST(Summary, WarrantyBucketsByMonthsAndYearsLeft) {
  Summary in;
  auto warranty = [&](const char* id, std::optional<std::string> date) {
    auto d = Device(id);
    if (date) d.Warranty = types::Warranty{.WarrantyDate = *date};
    in.devices.push_back(d);
  };
  warranty("A", DaysFromNow(45));   // 1.5 months: Two; 0 years
  warranty("B", DaysFromNow(-10));  // Expired
  warranty("C", DaysFromNow(200));  // FivePlus; 0 years
  warranty("D", DaysFromNow(400));  // FivePlus; 1 year
  warranty("E", "2025-13-01");      // counts nowhere
  warranty("F", std::nullopt);      // unknown
  warranty("G", "");                // unknown
  const SummaryPayload s = in.Payload();
  Json months = s.WarrantyExpiration();
  // Turned into a map so that the check reads by bucket name. The entry order is covered by the
  // empty-site test.
  std::map<std::string, int> got;
  for (const auto& e : months) got[e["month"]] = e["totalCount"];
  // Adds up to 4, for A to D. This view has no place for E, F and G.
  EXPECT_EQ(got, (std::map<std::string, int>{{"Expired", 1},
                                             {"One", 0},
                                             {"Two", 1},
                                             {"Three", 0},
                                             {"Four", 0},
                                             {"Five", 0},
                                             {"FivePlus", 2}}));
  // A and C share year 0 and D is in year 1, so "count" is 2 items although three devices are in
  // them.
  EXPECT_EQ(s.WarrantyExpirationDistribution(),
            Json::parse(R"({"distribution":{"items":[{"value":0,"count":2},
      {"value":1,"count":1}],"count":2},"expired":1,"unknown":2})"));
}

TEST(Summary, ModelGroupingsEndOfLifeAndReplacements) {
  Summary in;
  auto model = [&](const char* id, std::optional<std::string> name,
                   std::optional<types::DeviceModelBySalesUnit> unit) {
    auto d = Device(id);
    d.ModelName = std::move(name);
    d.ModelInfoBySalesUnit = std::move(unit);
    in.devices.push_back(d);
  };
  model("A", "P1", Unit("2020-01-01", "2021-01-01"));
  model("B", "P1", Unit("2099-01-01", "2100-01-01"));  // still ahead: P1 is not discontinued
  // C comes before D and has no model record. The discontinued list takes replacements from the
  // first device and so answers null, while the overview goes on to D and finds Q2.
  model("C", "Q1", std::nullopt);
  model("D", "Q1", Unit("2020-01-01", "2022-02-02", {{"Q2", 42}}));
  // The unreadable date counts as no date, so this model stays out of the discontinued list.
  model("E", "", Unit("bad"));
  model("F", std::nullopt, std::nullopt);
  const SummaryPayload s = in.Payload();
  // Only Q1 remains: P1 has a later date still ahead, and the unnamed devices have no usable date.
  EXPECT_EQ(s.DiscontinuedDevices(),
            Json::parse(R"([{"modelName":"Q1","totalCount":2,"endOfSupport":"2022-02-02",
      "endOfLife":"2020-01-01","replacements":null}])"));
  // The empty and the absent model name are counted together here, giving 2 for "Unknown model".
  EXPECT_EQ(s.DeviceInventory(),
            Json::parse(R"([{"modelName":"P1","totalCount":2},{"modelName":"Q1","totalCount":2},
      {"modelName":"Unknown model","totalCount":2}])"));
  // The overview keeps an empty name apart and fills dates and replacements from later devices.
  EXPECT_EQ(s.DeviceOverview(),
            Json::parse(R"([{"modelName":"","totalCount":1,"endOfSupport":null,"replacements":[]},
      {"modelName":"P1","totalCount":2,"endOfSupport":"2021-01-01","replacements":[]},
      {"modelName":"Q1","totalCount":2,"endOfSupport":"2022-02-02","replacements":[{"modelName":"Q2","productID":42}]},
      {"modelName":"Unknown model","totalCount":1,"endOfSupport":null,"replacements":[]}])"));
}

TEST(Summary, FirmwareDistributionsAndUnsupportedFirmware) {
  Summary in;
  types::DeviceModel m;
  m.Firmware = types::DeviceModelFirmware{};
  // Two releases: A and B run the older one and are offered the newer, while C already runs the
  // recommended one.
  m.Firmware->Final = {{.FirmwareID = 1, .Version = "9.80.1", .Track = "old", .IsLatest = false},
                       {.FirmwareID = 7,
                        .Version = "10.12.1",
                        .Track = "lts",
                        .IsLatest = true,
                        .ReleaseNotesPath = "/n"}};
  auto fw = [&](const char* id, const char* version, bool withModel) {
    auto d = Device(id);
    d.ModelName = "P1";
    d.FirmwareVersion = version;
    if (withModel) d.Model = m;
    in.devices.push_back(d);
  };
  fw("A", "9.80.1", true);
  fw("B", "9.80.1", true);
  fw("C", "10.12.1", true);
  fw("D", "11.0.0", true);  // newer than any recommendation
  // Without a model record there is nothing to recommend from. E still counts in the plain version
  // distribution but not in the firmware management lists.
  fw("E", "9.80.1", false);
  const SummaryPayload s = in.Payload();
  // These are A and B. D runs a version that the model does not list and E has no model, so
  // neither counts.
  EXPECT_EQ(s.DevicesWithUnsupportedFirmware(), 2);
  EXPECT_EQ(
      s.FirmwareDistribution(),
      Json::parse(R"([{"version":"10.12.1","totalCount":1},{"version":"11.0.0","totalCount":1},
      {"version":"9.80.1","totalCount":3}])"));
  // D has no recommendation and is missing from this form. Within P1 the groups keep first-seen
  // order, so 9.80.1 precedes 10.12.1, the reverse of the text order above.
  EXPECT_EQ(s.FirmwareManagementDistribution(), Json::parse(R"([
      {"modelName":"P1","version":"9.80.1","currentTrack":null,"recommendedVersion":"10.12.1","recommendedTrack":"lts",
       "recommendedFirmwareId":7,"totalCount":2,"deviceIds":["A","B"]},
      {"modelName":"P1","version":"10.12.1","currentTrack":null,"recommendedVersion":"10.12.1","recommendedTrack":"lts",
       "recommendedFirmwareId":7,"totalCount":1,"deviceIds":["C"]}])"));
  Json v2 = s.FirmwareManagementDistributionV2();
  // The groups are A with B, then C, then D, which only this form keeps.
  ASSERT_EQ(v2.size(), 3u) << v2.dump();
  EXPECT_EQ(v2[0]["recommendedFirmwareReleaseNotesUrl"], "/n");
  EXPECT_EQ(v2[2]["deviceIds"], Json::array({"D"}));
  EXPECT_TRUE(v2[2]["recommendedVersion"].is_null() && v2[2]["recommendedFirmwareId"].is_null())
      << v2.dump();
}

TEST(Summary, ApplicationsByStateAndUsersByRole) {
  Summary in;
  auto app = [](std::int64_t id, const char* name, types::ApplicationStatus st) {
    types::InstalledApplication a;
    a.ID = id;
    a.Name = name;
    a.NiceName = std::string("Nice ") + name;
    a.Status = st;
    return a;
  };
  using AS = types::ApplicationStatus;
  auto on = Device("A");
  // The idle application must be reported as running. The provider has the lowest ID, so it would
  // come first in the result if it were not left out.
  on.InstalledApplications = {{app(5, "motion", AS::kIdle),
                               app(1, "tarn-video-scene-provider", AS::kRunning),
                               app(2, "audio", AS::kStopped)}};
  on.Users = {{{"root", types::UserRole::kAdministrator}, {"guest", types::UserRole("Guest")}}};
  // Same applications on a disconnected device: both get the state NOT_APPLICABLE, yet keep the
  // status "Running".
  auto off = Device("B");
  off.NetworkStatus = types::NetworkStatus::kDisconnected;
  off.InstalledApplications = {{app(5, "motion", AS::kIdle), app(2, "audio", AS::kRunning)}};
  off.Users = {{{"root", types::UserRole::kAdministrator}}};
  auto third = Device("C");
  third.Users = {{{"root", types::UserRole::kOperator}}};
  in.devices = {on, off, third};
  const SummaryPayload s = in.Payload();
  // Groups come out by application ID, so audio (2) precedes motion (5) although motion was
  // installed first in the list. Each total of 2 splits into one count per state.
  EXPECT_EQ(s.ApplicationDistribution(), Json::parse(R"([
      {"appId":2,"name":"audio","niceName":"Nice audio","totalCount":2,"statusCounts":[
        {"status":"Running","state":"NOT_APPLICABLE","count":1},{"status":"Stopped","state":"STOPPED","count":1}]},
      {"appId":5,"name":"motion","niceName":"Nice motion","totalCount":2,"statusCounts":[
        {"status":"Running","state":"NOT_APPLICABLE","count":1},{"status":"Running","state":"RUNNING","count":1}]}])"));
  // Set up before DeviceUsers runs, as the warning is written during that call.
  testing_support::LogCapture logs;
  Json users = s.DeviceUsers();
  std::map<std::string, int> counts;
  for (const auto& u : users)
    counts[u["roleV2"].get<std::string>() + "/" + u["role"].get<std::string>()] = u["count"];
  // root is counted by role: twice as administrator, on A and B, and once as operator, on C. guest
  // has no entry because its role does not convert.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"ADMINISTRATOR/Administrator", 2},
                                                {"OPERATOR/Operator", 1}}));
  EXPECT_TRUE(logs.Contains(
      logger::LogLevel::kWarn,
      "Unable to convert role in DeviceUsers summary request: invalid user role: Guest"));
}

TEST(Summary, DatesAreStrictlyYearMonthDay) {
  EXPECT_EQ(getDate("2024-02-29"), timeutil::Time::Date(2024, 2, 29));
  // Covers a leap day in a common year, short month and year fields, month 0, day 32, trailing
  // text and empty input. The wrong lengths fail before any digit is read.
  for (const char* bad :
       {"2023-02-29", "2024-2-29", "24-02-29", "2024-00-10", "2024-01-32", "2024-01-01T00", ""})
    EXPECT_FALSE(getDate(bad)) << bad;
}

}  // namespace
}  // namespace devicemanagement
