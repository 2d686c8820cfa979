// The built executable, provisioned by the simulated cloud, answers the management API's
// queries over devices and policies stored before it starts, one of them a simulated device,
// with permission tokens minted here for an administrator and a viewer.
#include <gtest/gtest.h>

#include "database/sql/db.h"
#include "eventsource/handler.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simdevice/simdevice.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/register.h"

namespace simcloud {
namespace {

using nlohmann::json;
using testing_support::Process;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "2b7e1c4d-5a6f-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kSite = "6c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kPolicy = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";

// Site devices on addresses nothing answers (their stored names stay as written), the
// simulated device, and a tagged policy connected to two of them.
void Seed(const testing_support::TempDir& dir, const simdevice::SimDevice& sim) {
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db) << db.error().Message();
  eventsource::Handler store(*db);
  types::RegisterEntityTypes(store);
  auto tx = store.MustBegin(true);
  const std::pair<const char*, const char*> named[] = {
      {"front door", "E2E-1"}, {"back door", "E2E-1"}, {"garage", "E2E-2"}};
  for (int i = 0; i < 3; ++i) {
    types::Device d;
    d.DeviceID = fmt::format("ACCC8E00000{}", i + 1);
    d.IP = fmt::format("192.0.2.{}", i + 1);
    d.PresentationURL = "http://" + *d.IP + "/";
    d.Name = named[i].first;
    d.ModelName = named[i].second;
    d.IsPartOfSite = true;
    tx.MustPut(d);
  }
  types::Device s;
  s.DeviceID = sim.Serial();
  s.PresentationURL = sim.URL();
  s.IP = "127.0.0.1";
  s.IsPartOfSite = true;
  s.Username = "root";
  s.Password = "pass";
  tx.MustPut(s);
  types::Policy p;
  p.ID = kPolicy;
  p.Name = "Hardening";
  p.Tags = std::vector<std::string>{"e2e", "security"};
  p.Settings = types::TarnSettings{};
  p.Manual = true;  // the engine leaves the unreachable devices alone
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{{.DeviceID = "ACCC8E000001"},
                                                                   {.DeviceID = "ACCC8E000002"}};
  tx.MustPut(p);
  tx.MustCommit();
}

using Client = APIClient;

std::vector<std::string> Column(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key].get<std::string>());
  return out;
}

TEST(APIQueriesEndToEnd, AProvisionedSiteAnswersItsQueries) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.orgName = "Org Queries", .api = false});
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& cloud = site.cloud;
  auto sim = simdevice::SimDevice::Start();
  ASSERT_TRUE(sim);
  (*sim)->SetImage("4CIF", "jpeg-bytes");
  Seed(dir, **sim);
  if (HasFatalFailure()) return;
  auto cfg = json::parse(testing_support::ReadWholeFile(dir / "rivizezozud.json"));
  cfg["ProxyURL"] = "http://proxyuser:s3cret@127.0.0.1:9";
  std::ofstream(dir / "rivizezozud.json") << cfg.dump();
  const int port = cfg["Ports"]["API"];

  const auto log = dir / "sitectrl.log";
  auto p = StartExecutable(dir, site.out, "http://127.0.0.1:1");
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port),
                                           std::chrono::seconds(90)))
      << LogNote(log);
  Client api(*cloud, port);

  // Devices: a filter, sorting and paging; restrict wins over paging.
  json r =
      api.Viewer(R"({ devices(input: {skip: 1, take: 1, sortBy: moniker_ASC, selectionPartOfSite: {
      filter: {propertyFilters: [{property: moniker, comparand: "door"}]}}}) { totalCount devices { id moniker } } })");
  EXPECT_EQ(
      r["data"]["devices"],
      json::parse(R"({"totalCount":2,"devices":[{"id":"ACCC8E000001","moniker":"front door"}]})"))
      << r.dump();
  r = api.Viewer(
      R"({ devices(input: {take: 1, selectionPartOfSite: {restrict: ["ACCC8E000003", "ACCC8E000002"]}})
      { totalCount devices { id modelName } } })");
  EXPECT_EQ(r["data"]["devices"]["devices"].size(), 2u) << r.dump();
  r = api.Viewer("{ devices(input: {selectionPartOfSite: {}}) { totalCount } }");
  EXPECT_EQ(r["data"]["devices"]["totalCount"], 4) << r.dump();

  // Policies by tag, with their connections; the Parts' input errors.
  r = api.Viewer(
      R"({ policies(input: {tags: ["e2e", "security"]}) { id name deviceConnections { device { id } } } })");
  ASSERT_EQ(r["data"]["policies"].size(), 1u) << r.dump();
  EXPECT_EQ(r["data"]["policies"][0]["name"], "Hardening");
  EXPECT_EQ(r["data"]["policies"][0]["deviceConnections"].size(), 2u);

  // The site: no password in the proxy URL; allPolicies takes variables and aliases.
  r = api.Admin(
      R"(query S($t: [String!]) { site { id proxyUrl tagged: allPolicies(input: {tags: $t}) { id }
      none: allPolicies(input: {tags: ["no-such-tag"]}) { id } } })",
      json{{"t", {"e2e"}}});
  EXPECT_EQ(r["data"]["site"]["id"], kSite) << r.dump();
  EXPECT_EQ(r["data"]["site"]["proxyUrl"], "http://proxyuser:xxxxx@127.0.0.1:9") << r.dump();
  EXPECT_EQ(Column(r["data"]["site"]["tagged"], "id"), std::vector<std::string>{kPolicy});
  EXPECT_TRUE(r["data"]["site"]["none"].empty());

  // The system log, newest first in pages.
  r = api.Viewer("{ systemLogs(input: {take: 2}) { totalCount systemLogs { when } } }");
  EXPECT_GT(r["data"]["systemLogs"]["totalCount"], 1) << r.dump();
  EXPECT_EQ(r["data"]["systemLogs"]["systemLogs"].size(), 2u);

  // A snapshot from the simulated device, for administrators only.
  const std::string snapshot =
      fmt::format(R"({{ fetchSnapshot(input: {{deviceId: "{}", format: CIF4}}) {{ data }} }})",
                  (*sim)->Serial());
  r = api.Admin(snapshot);
  EXPECT_EQ(r["data"]["fetchSnapshot"]["data"], "anBlZy1ieXRlcw==") << r.dump();
  r = api.Viewer(snapshot);
  EXPECT_EQ(r["errors"][0]["message"],
            "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]");
  EXPECT_EQ(r["errors"][0]["extensions"]["code"], "FORBIDDEN");

  // The summary over the stored devices and policies.
  r = api.Viewer(
      "{ systemSummary { deviceTotalCount deviceInventory { modelName totalCount } "
      "policyDistributions { policyName deviceCount } } }");
  const json& summary = r["data"]["systemSummary"];
  EXPECT_EQ(summary["deviceTotalCount"], 4) << r.dump();
  EXPECT_NE(std::find(summary["deviceInventory"].begin(), summary["deviceInventory"].end(),
                      json{{"modelName", "E2E-1"}, {"totalCount", 2}}),
            summary["deviceInventory"].end())
      << r.dump();
  EXPECT_NE(std::find(summary["policyDistributions"].begin(), summary["policyDistributions"].end(),
                      json{{"policyName", "Hardening"}, {"deviceCount", 2}}),
            summary["policyDistributions"].end())
      << r.dump();

  // Task queries and the software queries' permissions.
  r = api.Viewer(
      "{ tasks(input: {}) { totalCount } organizations { count } installableApplications { appId } "
      "}");
  EXPECT_TRUE(r["data"].is_null()) << r.dump();  // installableApplications is for administrators
  EXPECT_EQ(r["errors"][0]["path"], json::array({"installableApplications"}));
  r = api.Admin(
      "{ tasks(input: {}) { totalCount } organizations { count } installableApplications { appId } "
      "}");
  EXPECT_TRUE(r["data"]["tasks"]["totalCount"].is_number()) << r.dump();
  EXPECT_EQ(r["data"]["organizations"]["count"], 1);

  const struct {
    std::string query, error;
  } errors[] = {
      {"{ devices(input: {}) { totalCount } }",
       "selection need to be set for either discovered or part of site devices"},
      {"{ devices(input: {selectionPartOfSite: {}}) { devices { ... on TarnDevice { "
       "policyConnections { policy { "
       "deviceConnections { status } } } } } } }",
       "device connections in query"},
      {R"({ devices(input: {selectionPartOfSite: {filter: {propertyFilters: [{property: status, comparand: "ok"}]}}}) { totalCount } })",
       "coult not build filter unexpected device status \"ok\""},
      {R"({ policies(input: {id: "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"}) { id } })",
       "policy id is not in a valid UUID format"},
      {"{ site { allPolicies { deviceConnections { policy { deviceConnections { status } } } } } }",
       "more than one device connections in query"},
      {"{ tasks(input: {skip: -1, take: -1}) { totalCount } }", "skip cannot be a negative number"},
      {R"({ taskGroup(input: {groupID: "00000000-0000-4000-8000-000000000000"}) { id } })",
       "error getting group summary from db, group ID could not be found"},
      {"{ appToInstallCount { deviceCount } }", "input is empty"},
  };
  for (const auto& e : errors) {
    r = api.Admin(e.query);
    EXPECT_EQ(r["errors"][0]["message"], e.error) << e.query << "\n" << r.dump();
  }
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
}

}  // namespace
}  // namespace simcloud
