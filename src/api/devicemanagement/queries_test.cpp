// The summary, task, software and organization queries through the endpoint, over a real
// store, inventory and policy store, with the deployer and the task service faked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/string_generator.hpp>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/schema.h"
#include "api/devicemanagement/storeroot.h"
#include "api/userauthorization/userauthorization.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "types/store_test.h"

namespace devicemanagement {
namespace {

using graphql::Json;
using V = std::vector<std::string>;

// The one group ID that the faked task service knows. It is in lower case because the answer is
// compared with it as text.
constexpr char kGroup[] = "9f0e1d2c-3b4a-4596-8877-665544332211";

// Supplies fixed applications and adjustable rules, but hands the per-device decision to
// InstallableForDevices, so the count tests exercise that function against the stored devices.
class FakeSoftware : public DeployerSoftware {
 public:
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules() override { return rules; }
  std::vector<InstallableDULO> InstallableDULOs() override { return {{3, "Audio"}, {9, "Motion"}}; }
  errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& ids, std::int64_t appID) override {
    // Recorded before any filtering, so a test can see exactly which IDs the selection produced.
    asked = ids;
    return InstallableForDevices(
        ids, appID, [this](const std::string& id) { return devices->GetDeviceWithModel(id); });
  }
  // Empty until a test fills it, which is the case where firmwarePolicies answers null.
  std::vector<types::FirmwarePolicyType> rules;
  // Must be set before an appToInstallCount query reaches the fake, as the lookup lambda
  // dereferences it. SetUp does this.
  std::shared_ptr<devices::Handler> devices;
  V asked;
};

// Counts how often the recommended rule is fetched, so a test can prove that a request does not
// fetch it once per device.
class CountingDeployer : public DeployerInfo {
 public:
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() override {
    ++reads;
    return types::RecommendedFirmwareRule::kLTS;
  }
  // Atomic, so the count stays right even if the rule is read from several threads.
  std::atomic<int> reads{0};
};

// Builds a full endpoint for each test on top of the store fixture, with helpers to run queries
// and to store devices in known deployment states.
class QueriesTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would go on to use a store that may not be there.
    if (HasFatalFailure()) return;
    auto root = NewStoreRoot(*store_);
    // The fake looks devices up through the same handler as the resolvers, so both see what a test
    // has put in the store.
    software_->devices = root->devicesHandler;
    root->dsdSoftware = software_;
    root->dsdHandler = deployer_;
    root->getSite = [] { return types::Site{.ID = "site-1"}; };
    root->getLogs = [](std::int64_t, std::int64_t) { return systemlog::Page{}; };
    // Answers for kGroup only; other IDs get the error that TaskQueryErrors expects behind the
    // resolver's prefix.
    root->getGroupSummary =
        [](const types::UUID& id) -> errors::Result<std::shared_ptr<types::TaskGroupSummary>> {
      if (id != boost::uuids::string_generator()(std::string(kGroup)))
        return tl::unexpected(errors::Error("group ID could not be found"));
      auto s = std::make_shared<types::TaskGroupSummary>();
      s->GroupID = id;
      s->NbrOfTasks = 3;
      // Two tasks are done, and one has the status value 9, cast from a number to reach the
      // UNSUPPORTED branch. The sizes 2 and 1 add up to the NbrOfTasks of 3.
      s->GroupStatuses = {std::make_shared<types::TaskGroupStatus>(
                              types::TaskGroupStatus{types::TaskStatus::kDone, 2, {"A", "B"}}),
                          std::make_shared<types::TaskGroupStatus>(
                              types::TaskGroupStatus{static_cast<types::TaskStatus>(9), 1, {"C"}})};
      return s;
    };
    // The permission directive and the resolvers are put on the schema before the server is
    // created from it.
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    RegisterQueryResolvers(*schema, root);
    service_ = NewGQLServer(schema, {});
  }

  // Runs as an administrator unless a test passes other roles. The caller travels as the request's
  // context, where the permission check finds the roles.
  Json Run(const std::string& query, V ops = {"qiv_admin"}) {
    graphql::Request r;
    r.query = query;
    return service_->Execute(r,
                             std::any(userauthorization::WithCaller({}, "user-1", std::move(ops))));
  }
  // Commits in a transaction of its own, so the device is visible to the next query.
  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // Passing false for site makes a device that is stored but must not turn up in results limited
  // to the site.
  static types::Device SiteDevice(const std::string& id, const std::string& ip, bool site = true) {
    types::Device d;
    d.DeviceID = id;
    d.IP = ip;
    d.PresentationURL = "http://" + ip + "/";
    d.IsPartOfSite = site;
    return d;
  }
  // The minute becomes the change time on a fixed day, so the time order of tasks can be read off
  // the calls. The versions are the same whatever the type.
  static types::FirmwareDeploy Firmware(const char* state, const char* type, int minute) {
    types::FirmwareDeploy f;
    f.State = types::FirmwareDeployState(state);
    f.Type = types::FirmwareDeploymentType(type);
    f.FromVersion = "10.1.0";
    f.ToVersion = "11.0.0";
    f.StateChanged = timeutil::Time::Date(2024, 1, 1, 0, minute);
    return f;
  }
  // Leave from unset to get an APPLICATION_INSTALL task; a version in it gives
  // APPLICATION_UPGRADE.
  static types::ApplicationDeployment App(const char* name, const char* state,
                                          std::optional<std::string> from, int minute) {
    types::ApplicationDeployment a;
    a.Name = name;
    a.State = types::ApplicationDeploymentState(state);
    a.FromVersion = std::move(from);
    a.ToVersion = "2.0";
    a.StateChanged = timeutil::Time::Date(2024, 1, 1, 0, minute);
    return a;
  }
  // Four tasks on three site devices, plus deployments that give none.
  void PutDeployments() {
    // Gives two tasks: an ongoing rollback at minute 4 and a pending install at minute 1. The
    // completed audio deployment gives none.
    auto a = SiteDevice("ACCC8E000001", "10.0.0.3");
    a.FirmwareDeploy = Firmware("WAIT_FOR_ONLINE", "ROLLBACK", 4);
    a.ApplicationDeploys = {
        {App("motion", "PENDING", std::nullopt, 1), App("audio", "COMPLETED", "1.0", 9)}};
    // Gives the other two: a pending downgrade at minute 2 and an ongoing upgrade of audio at
    // minute 3.
    auto b = SiteDevice("ACCC8E000002", "10.0.0.1");
    b.FirmwareDeploy = Firmware("PENDING", "DOWNGRADE", 2);
    b.ApplicationDeploys = {{App("audio", "ONGOING", "1.0", 3)}};
    // A completed firmware deployment is no longer under way, so this device adds no row.
    auto c = SiteDevice("ACCC8E000003", "10.0.0.2");
    c.FirmwareDeploy = Firmware("COMPLETED", "UPGRADE", 5);
    // Its deployment is pending and would count, but the device is not part of the site.
    auto outside = SiteDevice("ACCC8E000004", "10.0.0.4", false);
    outside.FirmwareDeploy = Firmware("PENDING", "UPGRADE", 6);
    for (const auto& d : {a, b, c, outside}) Put(d);
  }
  // Picks one value from each task, in order, so a test can compare a whole column and thereby the
  // sort order.
  static V Column(const Json& tasks, const std::function<std::string(const Json&)>& f) {
    V out;
    for (const auto& t : tasks) out.push_back(f(t));
    return out;
  }

  // The fakes are shared with the root, so a test can change their rules or read their counters
  // after SetUp.
  std::shared_ptr<FakeSoftware> software_ = std::make_shared<FakeSoftware>();
  std::shared_ptr<CountingDeployer> deployer_ = std::make_shared<CountingDeployer>();
  std::shared_ptr<graphql::Service> service_;
};

TEST_F(QueriesTest, TasksFromTheDeploymentsUnderWay) {
  PutDeployments();
  Json out =
      Run("{ tasks(input: {}) { totalCount tasks { device { deviceId address } type status name "
          "from to statusChangedTime } } }",
          {"qiv_viewer"});
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  const Json& p = out["data"]["tasks"];
  EXPECT_EQ(p["totalCount"], 4);
  // WAIT_FOR_ONLINE shows up as ONGOING, and a firmware task has a null name.
  EXPECT_EQ(p["tasks"][0],
            Json::parse(R"({"device":{"deviceId":"ACCC8E000001","address":"10.0.0.3"},
      "type":"FIRMWARE_ROLLBACK","status":"ONGOING","name":null,"from":"10.1.0","to":"11.0.0",
      "statusChangedTime":"2024-01-01T00:04:00Z"})"));
  // Firmware tasks by device, then application tasks by device.
  EXPECT_EQ(
      Column(p["tasks"], [](const Json& t) { return t["type"].get<std::string>(); }),
      (V{"FIRMWARE_ROLLBACK", "FIRMWARE_DOWNGRADE", "APPLICATION_INSTALL", "APPLICATION_UPGRADE"}));
  // Application rows follow the two firmware rows, so index 2 is the first device's motion install
  // and index 3 the second device's audio upgrade.
  EXPECT_EQ(p["tasks"][2]["name"], "motion");
  EXPECT_EQ(p["tasks"][3]["from"], "1.0");
}

TEST_F(QueriesTest, TasksSortedFilteredAndPaged) {
  PutDeployments();
  // The argument is placed inside the input object: "take: 0" becomes tasks(input: {take: 0}). The
  // doubled braces are fmt's escape for literal ones.
  auto run = [&](const std::string& input) {
    Json out =
        Run(fmt::format("{{ tasks(input: {{{}}}) {{ totalCount tasks {{ device {{ address }} type "
                        "status statusChangedTime }} }} }}",
                        input));
    // EXPECT is needed here, because ASSERT returns without a value and can't be used in a lambda
    // that returns Json.
    EXPECT_FALSE(out.contains("errors")) << input << out.dump();
    return out["data"]["tasks"];
  };
  auto addresses = [](const Json& p) {
    return Column(p["tasks"],
                  [](const Json& t) { return t["device"]["address"].get<std::string>(); });
  };
  // Covers the paging limits as well: skip 4 equals the number of tasks and take 0 is a real
  // limit, so both give an empty page.
  struct Case {
    const char* input;
    V want;
  } cases[] = {
      {"sortBy: TIME_ASC", {"10.0.0.3", "10.0.0.1", "10.0.0.1", "10.0.0.3"}},  // minutes 1, 2, 3, 4
      {"sortBy: TIME_DESC", {"10.0.0.3", "10.0.0.1", "10.0.0.1", "10.0.0.3"}},
      {"sortBy: ADDRESS_DESC, take: 2", {"10.0.0.3", "10.0.0.3"}},
      {"sortBy: TIME_ASC, skip: 2, take: 3", {"10.0.0.1", "10.0.0.3"}},
      {"skip: 4", {}},
      {"take: 0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(addresses(run(c.input)), c.want) << c.input;
  // The addresses read 3, 1, 1, 3 in both time directions, so they can't tell TIME_ASC from
  // TIME_DESC. The first timestamp does: minute 4 has to come first.
  Json byTime = run("sortBy: TIME_DESC");
  EXPECT_EQ(byTime["tasks"][0]["statusChangedTime"], "2024-01-01T00:04:00Z");
  // The page holds two tasks, but the total still counts all four.
  EXPECT_EQ(run("sortBy: TIME_ASC, skip: 2, take: 3")["totalCount"], 4);
  // Only the status column is compared, since std::sort promises no order among rows with equal
  // keys.
  Json statuses = run("sortBy: STATUS_DESC");
  EXPECT_EQ(Column(statuses["tasks"], [](const Json& t) { return t["status"].get<std::string>(); }),
            (V{"PENDING", "PENDING", "ONGOING", "ONGOING"}));
  Json types = run("sortBy: TYPE_ASC");
  EXPECT_EQ(
      Column(types["tasks"], [](const Json& t) { return t["type"].get<std::string>(); }),
      (V{"APPLICATION_INSTALL", "APPLICATION_UPGRADE", "FIRMWARE_DOWNGRADE", "FIRMWARE_ROLLBACK"}));
  // The filter also lowers totalCount, from 4 to 2, and matches firmware and application tasks
  // alike.
  Json pending = run("status: PENDING");
  EXPECT_EQ(pending["totalCount"], 2);
  EXPECT_EQ(Column(pending["tasks"], [](const Json& t) { return t["type"].get<std::string>(); }),
            (V{"FIRMWARE_DOWNGRADE", "APPLICATION_INSTALL"}));
}

// The first case has both values negative and shows that skip is checked first. The two group
// cases fail at different stages: one in parsing the ID, the other in the lookup of a well-formed
// but unknown one.
TEST_F(QueriesTest, TaskQueryErrors) {
  struct Case {
    std::string query, error;
  } cases[] = {
      {"{ tasks(input: {skip: -1, take: -1}) { totalCount } }", "skip cannot be a negative number"},
      {"{ tasks(input: {take: -1}) { totalCount } }", "take cannot be a negative number"},
      {R"({ taskGroup(input: {groupID: "not-a-uuid"}) { id } })",
       "failed to transform groupID to an UUID, invalid uuid string"},
      {R"({ taskGroup(input: {groupID: "00000000-0000-4000-8000-000000000000"}) { id } })",
       "error getting group summary from db, group ID could not be found"},
  };
  for (const auto& c : cases) {
    Json out = Run(c.query);
    ASSERT_TRUE(out.contains("errors")) << c.query;
    EXPECT_EQ(out["errors"][0]["message"], c.error) << c.query;
  }
  // The failed field takes the whole data object with it, not just its own entry.
  EXPECT_TRUE(Run("{ tasks(input: {skip: -1}) { totalCount } }")["data"].is_null());
  // With no devices stored, the answer is an empty list and a zero total rather than an error.
  EXPECT_EQ(Run("{ tasks(input: {}) { totalCount tasks { type } } }")["data"]["tasks"],
            Json::parse(R"({"totalCount":0,"tasks":[]})"));
}

// The ID is sent in upper case and expected back as kGroup, which shows that it is parsed and
// formatted again instead of echoed.
TEST_F(QueriesTest, TaskGroupByStatus) {
  Json out = Run(
      fmt::format(
          R"({{ taskGroup(input: {{groupID: "{}"}}) {{ id size status {{ status size entityIds }} }} }})",
          "9F0E1D2C-3B4A-4596-8877-665544332211"),
      {"qiv_viewer"});
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  EXPECT_EQ(out["data"]["taskGroup"], Json::parse(fmt::format(R"({{"id":"{}","size":3,"status":[
      {{"status":"DONE","size":2,"entityIds":["A","B"]}},{{"status":"UNSUPPORTED","size":1,"entityIds":["C"]}}]}})",
                                                              kGroup)));
}

TEST_F(QueriesTest, FirmwarePoliciesOnlyWhereTheDeployerOffersRules) {
  // No rules are set yet, so the field is null and not an empty array.
  EXPECT_TRUE(Run("{ firmwarePolicies { rule } }")["data"]["firmwarePolicies"].is_null());
  // The last rule is not a known one: its text is passed through, while its display name falls
  // back to Unknown.
  software_->rules = {types::FirmwarePolicyType::kQivrRecommended,
                      types::FirmwarePolicyType::kBetaChannelNightly,
                      types::FirmwarePolicyType("SOMETHING")};
  Json out = Run("{ firmwarePolicies { rule displayName hasSelectableFirmware } }", {"qiv_viewer"});
  EXPECT_EQ(out["data"]["firmwarePolicies"], Json::parse(R"j([
      {"rule":"QIVR_RECOMMENDED","displayName":"QIVR_RECOMMENDED","hasSelectableFirmware":true},
      {"rule":"Beta Channel Nightly","displayName":"TARN OS beta (Nightly upgrade)","hasSelectableFirmware":false},
      {"rule":"SOMETHING","displayName":"Unknown","hasSelectableFirmware":false}])j"));
}

TEST_F(QueriesTest, InstallableApplicationsAndTheirCountForAdministratorsOnly) {
  EXPECT_EQ(
      Run("{ installableApplications { appId niceName } }")["data"]["installableApplications"],
      Json::parse(R"([{"appId":3,"niceName":"Audio"},{"appId":9,"niceName":"Motion"}])"));
  // A viewer can read the firmware policies but is refused here by the permission check.
  Json viewer = Run("{ installableApplications { appId } }", {"qiv_viewer"});
  EXPECT_EQ(viewer["errors"][0]["message"],
            "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]");

  // Makes a device that should have application 9, either with it already installed or still
  // without it.
  auto wants = [](types::Device d, bool installed) {
    d.DesiredApplications = {{types::DesiredApplication{.ID = 9}}};
    if (installed)
      d.InstalledApplications = {{types::InstalledApplication{.Name = "motion", .ID = 9}}};
    return d;
  };
  // Only the first device counts: the second already has the application, the third doesn't want
  // it, and the fourth is outside the site.
  Put(wants(SiteDevice("ACCC8E000001", "10.0.0.1"), false));
  Put(wants(SiteDevice("ACCC8E000002", "10.0.0.2"), true));
  Put(SiteDevice("ACCC8E000003", "10.0.0.3"));
  Put(wants(SiteDevice("ACCC8E000004", "10.0.0.4", false), false));
  // Takes the whole argument list with its parentheses, so that a case can leave the input out
  // altogether.
  auto count = [&](const std::string& input) {
    return Run(fmt::format("{{ appToInstallCount{} {{ deviceCount }} }}", input));
  };
  // Without a restriction or filter every site device is considered.
  EXPECT_EQ(count("(input: {selection: {}, appId: 9})")["data"]["appToInstallCount"]["deviceCount"],
            1);
  // All three site devices reached the deployer, so the count of 1 comes from the application
  // check and not from the selection.
  EXPECT_EQ(software_->asked, (V{"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}));
  EXPECT_EQ(
      count(R"((input: {selection: {restrict: ["ACCC8E000002"]}, appId: 9}))")["data"]
                                                                              ["appToInstallCount"]
                                                                              ["deviceCount"],
      0);
  EXPECT_EQ(count(R"((input: {selection: {filter: {freeTextSearch: "10.0.0.1"}}, appId: 9}))")
                ["data"]["appToInstallCount"]["deviceCount"],
            1);
  // The cases fail at successive stages: missing input, the selection, and finally the deployer.
  // Only selection errors carry the DeviceSelection prefix.
  struct Case {
    std::string input, error;
  } cases[] = {
      {"", "input is empty"},
      {R"((input: {selection: {restrict: []}, appId: 9}))",
       "failed to get DeviceIDs from DeviceSelection err = restrict list empty, missing device "
       "IDs"},
      {R"((input: {selection: {restrict: ["A"], filter: {}}, appId: 9}))",
       "failed to get DeviceIDs from DeviceSelection err = you cannot combine restrict and filter"},
      {fmt::format(R"((input: {{selection: {{restrict: ["{}"]}}, appId: 9}}))",
                   std::string(4097, 'A')),
       "failed to get DeviceIDs from DeviceSelection err = one or more device IDs exceed input "
       "length"},
      // Each restricted ID must be a serial number as the inventory stores it.
      {R"((input: {selection: {restrict: ["ACCC8E000001", "accc8e000002"]}, appId: 9}))",
       "failed to get DeviceIDs from DeviceSelection err = the serial number 'accc8e000002' is "
       "invalid"},
      {R"((input: {selection: {filter: {filterOn: [status], propertyFilters: [{property: status, comparand: "bad"}]}}, appId: 9}))",
       "failed to get DeviceIDs from DeviceSelection err = failed to build filter: unexpected "
       "device status \"bad\""},
      {R"((input: {selection: {restrict: ["ACCC8E000001"]}, appId: 0}))", "DULO ID is invalid"},
      {R"((input: {selection: {restrict: ["ACCC8E00FFFF"]}, appId: 9}))",
       "failed to get device \"ACCC8E00FFFF\": not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.input)["errors"][0]["message"], c.error) << c.input;
}

// Several summary fields are selected at once, including one with an argument and some with nested
// objects, to check that they resolve from the same payload.
TEST_F(QueriesTest, SummaryFieldsThroughTheEndpoint) {
  auto d = SiteDevice("ACCC8E000001", "10.0.0.1");
  d.ModelName = "P1";
  d.NetworkStatus = types::NetworkStatus::kDisconnected;
  Put(d);
  // This device is outside the site, so the totals stay at 1.
  Put(SiteDevice("ACCC8E000002", "10.0.0.2", false));
  Json out = Run(
      R"({ systemSummary { deviceTotalCount devicesOffline unstableDevices deviceOverview { modelName totalCount }
      warrantyExpirationDistribution(input: {timeunit: YEAR}) { unknown distribution { count } } } })",
      {"qiv_viewer"});
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  // The stored device is disconnected and therefore offline, and with no warranty data set it is
  // counted as unknown instead of in the distribution.
  EXPECT_EQ(out["data"]["systemSummary"],
            Json::parse(R"({"deviceTotalCount":1,"devicesOffline":1,"unstableDevices":0,
      "deviceOverview":[{"modelName":"P1","totalCount":1}],
      "warrantyExpirationDistribution":{"unknown":1,"distribution":{"count":0}}})"));
}

// Runs the same kinds of query nested under an organization and expects the data that the
// top-level fields would give.
TEST_F(QueriesTest, OrganizationsRunTheTopLevelQueries) {
  Put(SiteDevice("ACCC8E000001", "10.0.0.1"));
  Json out = Run(R"({ organizations { count items { id name comment ca_certificate { pem } } }
      organization(input: {id: "org-7"}) { id name
        devices(input: {siteId: "x", selectionPartOfSite: {}}) { totalCount devices { id } }
        policies { id } site(id: "whatever") { id } systemLogs(input: {siteId: "x"}) { totalCount }
        systemSummary(input: {siteId: "x"}) { deviceTotalCount } } })",
                 {"qiv_viewer"});
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  EXPECT_EQ(
      out["data"]["organizations"],
      Json::parse(
          R"({"count":1,"items":[{"id":"","name":"","comment":"","ca_certificate":{"pem":""}}]})"));
  // The requested organization ID is returned as given, but it does not narrow the data: the one
  // stored device is listed. The site is the one from SetUp, whatever ID was asked for.
  const Json& org = out["data"]["organization"];
  EXPECT_EQ(org["id"], "org-7");
  EXPECT_EQ(org["name"], "");
  EXPECT_EQ(org["devices"], Json::parse(R"({"totalCount":1,"devices":[{"id":"ACCC8E000001"}]})"));
  EXPECT_EQ(org["site"]["id"], "site-1");
  EXPECT_EQ(org["systemSummary"]["deviceTotalCount"], 1);
  // The organization's fields keep the top-level queries' shape guards.
  out = Run(
      R"({ organization(input: {id: "o"}) { devices(input: {selectionPartOfSite: {}}) { devices {
      ... on TarnDevice { policyConnections { policy { deviceConnections { status } } } } } } } })");
  // Going from devices through their policies back to device connections is refused, also below an
  // organization.
  EXPECT_EQ(out["errors"][0]["message"], "device connections in query");
}

// The same nested query runs with two roles, to show that the permission check applies to this
// field and not only to the top-level snapshot.
TEST_F(QueriesTest, TheOrganizationsSnapshotIsForAdministratorsAsTheTopLevelOne) {
  const std::string q =
      R"({ organization(input: {id: "o"}) { fetchSnapshot(input: {siteId: "s", deviceId: "ACCC8E00FFFF", format: CIF4}) { data } } })";
  Json out = Run(q, {"qiv_viewer"});
  EXPECT_EQ(out["errors"][0]["message"],
            "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]")
      << out.dump();
  EXPECT_EQ(out["errors"][0]["extensions"]["code"], "FORBIDDEN");
  // As an administrator the query gets past the check. The device isn't in the store, and the
  // result is null data without an error.
  out = Run(q);
  EXPECT_FALSE(out.contains("errors")) << out.dump();
  EXPECT_TRUE(out["data"]["organization"]["fetchSnapshot"]["data"].is_null());
}

// Puts three devices on one policy, so that reading the rule per device would give a count of 3
// instead of 1.
TEST_F(QueriesTest, ADevicesQueryReadsTheRecommendedRuleOnce) {
  types::Policy p;
  p.ID = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";
  p.Name = "P";
  p.Settings = types::TarnSettings{};
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  // Devices are stored first and the policy afterwards, once its list of connections is complete.
  for (const char* id : {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}) {
    Put(SiteDevice(id, "10.0.0.1"));
    p.DeviceConnections->push_back({.DeviceID = id});
  }
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(p);
    tx.MustCommit();
  }
  Json out =
      Run("{ devices(input: {selectionPartOfSite: {}}) { devices { id ... on TarnDevice { firmware "
          "{ isUnsupported } } } } }");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  EXPECT_EQ(out["data"]["devices"]["devices"].size(), 3u);
  // The firmware field was resolved for three devices, yet the rule was fetched once for the
  // request.
  EXPECT_EQ(deployer_->reads, 1);
  // The summary reads it once too, when it is made.
  deployer_->reads = 0;
  Run("{ systemSummary { devicesWithUnsupportedFirmware deviceTotalCount } }");
  // SystemSummary fetches the rule while building the payload, so selecting fields adds no further
  // reads.
  EXPECT_EQ(deployer_->reads, 1);
}

}  // namespace
}  // namespace devicemanagement
