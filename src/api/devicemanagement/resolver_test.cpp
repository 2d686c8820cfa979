#include "api/devicemanagement/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "api/devicemanagement/storeroot.h"
#include "api/userauthorization/userauthorization.h"
#include "graphql/parser.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "testing/simdevice/simdevice.h"
#include "types/store_test.h"

namespace devicemanagement {
namespace {

using graphql::Json;
using V = std::vector<std::string>;

constexpr char kPolicyA[] = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";
constexpr char kPolicyB[] = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a02";
constexpr char kHidden[] = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a03";
constexpr char kHiddenFirmware[] = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a04";

class FakeDeployer : public DeployerInfo {
 public:
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() override { return {}; }
};

class FakeAccounts : public DeviceAccounts {
 public:
  errors::Result<std::vector<MaintainedAccount>> ListAccountsInPasswordPolicy(
      std::stop_token) override {
    if (fail) return tl::unexpected(errors::Error("no policy"));
    return std::vector<MaintainedAccount>{{"operator", 3, 1}};
  }
  bool fail = false;
};

constexpr char kSiteID[] = "5d1c8b0e-3a4f-4e6b-9c2d-7f8e9a0b1c2d";

// The query entries over a real store, inventory and policy store, behind the endpoint.
class ResolverTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto root = NewStoreRoot(*store_);
    root->dsdHandler = std::make_shared<FakeDeployer>();
    root->gqlVersion = "3.1";
    root->getSite = [this] {
      auto tx = store_->MustBegin(false);
      types::Site site;
      tx.MustGet(kSiteID, &site);
      return site;
    };
    root->proxyURL = [this] { return proxy_; };
    root->deviceAccountHandler = accounts_;
    root->track = track::Track("experimental", "blue");
    // The system log's repository over the same store (not owned).
    auto logs = std::make_shared<systemlog::Repository>(
        std::shared_ptr<eventsource::Handler>(store_.get(), [](auto*) {}));
    root->getLogs = [logs](std::int64_t skip, std::int64_t take) {
      return logs->SkipAndTakeLogs(static_cast<std::uint64_t>(skip), take);
    };
    logs_ = logs;
    root_ = root;
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    RegisterQueryResolvers(*schema, root);
    service_ = NewGQLServer(schema, {});
  }
  void TearDown() override {
    service_.reset();
    root_.reset();
  }

  Json Run(const std::string& query, V ops = {"qiv_viewer"}) {
    graphql::Request r;
    r.query = query;
    return service_->Execute(r,
                             std::any(userauthorization::WithCaller({}, "user-1", std::move(ops))));
  }
  void PutDevice(const std::string& id, bool site, std::optional<std::string> name = {},
                 bool rootNotSet = false,
                 types::NetworkStatus net = types::NetworkStatus::kReachable) {
    types::Device d;
    d.DeviceID = id;
    d.IP = "10.0.0." + std::to_string(std::stoi(id.substr(id.size() - 2), nullptr, 16));
    d.PresentationURL = "http://" + *d.IP + "/";
    d.IsPartOfSite = site;
    d.NetworkStatus = net;
    if (name) d.Name = name;
    if (rootNotSet) d.IsRootPasswordNotSet = true;
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  void PutPolicy(const std::string& id, const std::string& name, V tags, V connected,
                 bool hidden = false, bool firmware = false) {
    types::Policy p;
    p.ID = id;
    p.Name = name;
    p.Tags = tags;
    p.Settings = types::TarnSettings{};
    if (firmware) p.Settings->FirmwareDeploy = types::FirmwareDeploySetting{};
    if (hidden) p.Hidden = true;
    std::vector<types::DevicePolicyConnection> conns;
    for (const auto& d : connected) {
      types::DevicePolicyConnection c;
      c.DeviceID = d;
      c.Status = types::PolicyStatus::kApplied;
      conns.push_back(c);
    }
    p.DeviceConnections = conns;
    auto tx = store_->MustBegin(true);
    tx.MustPut(p);
    tx.MustCommit();
  }
  static V IDs(const Json& list, const char* key = "id") {
    V out;
    for (const auto& e : list) out.push_back(e[key].get<std::string>());
    return out;
  }

  void PutSite(types::Site site) {
    site.ID = kSiteID;
    auto tx = store_->MustBegin(true);
    tx.MustPut(site);
    tx.MustCommit();
  }

  std::shared_ptr<ResolverRoot> root_;
  std::shared_ptr<graphql::Service> service_;
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::optional<std::string> proxy_;
  std::shared_ptr<systemlog::Repository> logs_;
};

TEST_F(ResolverTest, PoliciesFilteredByIDAndTagsWithoutHiddenOnes) {
  PutPolicy(kPolicyA, "A", {"a", "b"}, {});
  PutPolicy(kPolicyB, "B", {"a"}, {});
  PutPolicy(kHidden, "H", {"a", "b"}, {}, true);
  auto sorted = [](V v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(IDs(Run("{ policies { id } }")["data"]["policies"])), (V{kPolicyA, kPolicyB}));
  EXPECT_EQ(
      IDs(Run(R"({ policies(input: {tags: ["a", "b"]}) { id name tags } })")["data"]["policies"]),
      V{kPolicyA});
  EXPECT_EQ(IDs(Run(fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})",
                                kPolicyB))["data"]["policies"]),
            V{kPolicyB});
  EXPECT_TRUE(Run(fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})",
                              kHidden))["data"]["policies"]
                  .empty());
}

// A policy connected to a device the inventory no longer holds fails the whole answer.
TEST_F(ResolverTest, PolicyWithVanishedDeviceFailsTheRequest) {
  PutSite(types::Site{});
  PutDevice("ACCC8E000001", true);
  PutPolicy(kPolicyA, "A", {}, {"ACCC8E000001"});
  PutPolicy(kPolicyB, "B", {}, {"ACCC8E0000FF"});
  for (const char* q : {"{ policies { id deviceConnections { status } } }",
                        "{ site { allPolicies { id deviceConnections { status } } } }"}) {
    Json out = Run(q);
    ASSERT_TRUE(out.contains("errors")) << q;
    EXPECT_EQ(out["errors"][0]["message"], "internal system error: Device not found") << q;
  }
}

TEST_F(ResolverTest, PolicyInputAndShapeErrors) {
  PutPolicy(kPolicyA, "A", {}, {});
  struct Case {
    std::string query, error;
  } cases[] = {
      {fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})", std::string(4097, 'a')),
       "invalid policy inputs"},
      {fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})", std::string(36, 'z')),
       "policy id is not in a valid UUID format"},
      {"{ policies { deviceConnections { policy { deviceConnections { status } } } } }",
       "more than one device connections in query"},
  };
  for (const auto& c : cases) {
    Json out = Run(c.query);
    ASSERT_TRUE(out.contains("errors")) << c.query;
    EXPECT_EQ(out["errors"][0]["message"], c.error);
    EXPECT_TRUE(out["data"].is_null());
  }
  // One level of connections is fine, and so is the same field in two separate branches.
  EXPECT_FALSE(Run("{ policies { deviceConnections { status } } }").contains("errors"));
  EXPECT_FALSE(Run("{ a: policies { deviceConnections { status } } }").contains("errors"));
}

TEST(FindFields, CountsAlongOnePathAndLaterSiblings) {
  auto parse = [](const std::string& q) { return *graphql::Parse(q); };
  struct Case {
    const char* query;
    bool want;
  } cases[] = {
      {"{ x { deviceConnections { policy { deviceConnections { id } } } } }", true},
      {"{ x { deviceConnections { id } deviceConnections: other { id } } }", true},
      {"{ x { deviceConnections { id } y { deviceConnections { id } } } }", true},
      {"{ x { a { deviceConnections { id } } b { deviceConnections { id } } } }", false},
      {"{ x { deviceConnections { ... on Policy { deviceConnections { id } } } } }", true},
      {"{ x { deviceConnections { ...F } } }", false},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.query);
    const auto& op = doc->operations.front();
    EXPECT_EQ(
        findFields(op.selectionSet.selections.front().selectionSet, 0, 2, "deviceConnections"),
        c.want)
        << c.query;
  }
}

TEST_F(ResolverTest, DevicesOfTheSiteSortedPagedAndCounted) {
  PutDevice("ACCC8E000001", true, "delta", true);
  PutDevice("ACCC8E000002", true, "alpha");
  PutDevice("ACCC8E000003", true, "charlie", true);
  PutDevice("ACCC8E000004", true, "bravo");
  PutDevice("ACCC8E000005", false, "echo");
  Json out =
      Run(R"({ devices(input: {skip: 1, take: 2, sortBy: moniker_ASC, selectionPartOfSite: {}}) {
      totalCount factoryDefaultCount devices { id moniker isPartOfSite } } })");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  const Json& p = out["data"]["devices"];
  EXPECT_EQ(p["totalCount"], 4);
  EXPECT_EQ(IDs(p["devices"]), (V{"ACCC8E000004", "ACCC8E000003"}));
  EXPECT_EQ(p["factoryDefaultCount"], 1);  // the page's, not the total's

  // Discovered devices: only those outside the site, and reachable.
  PutDevice("ACCC8E000006", false, "gone", false, types::NetworkStatus::kDisconnected);
  out = Run("{ devices(input: {selectionDiscovered: {}}) { totalCount devices { id } } }");
  EXPECT_EQ(IDs(out["data"]["devices"]["devices"]), V{"ACCC8E000005"});
  // With both selections the site's is used.
  out =
      Run("{ devices(input: {selectionDiscovered: {}, selectionPartOfSite: {}}) { totalCount } }");
  EXPECT_EQ(out["data"]["devices"]["totalCount"], 4);
}

TEST_F(ResolverTest, DevicesByRestrictAndFilter) {
  PutDevice("ACCC8E000001", true, "front door");
  PutDevice("ACCC8E000002", true, "back door");
  PutDevice("ACCC8E000003", true, "garage");
  // restrict wins over paging, sorting and the filter.
  Json out = Run(R"({ devices(input: {skip: 5, take: 1, sortBy: serial_DESC, selectionPartOfSite: {
      restrict: ["ACCC8E000001", "ACCC8E000003"], filter: {freeTextSearch: "back"}}}) { totalCount devices { id } } })");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  V got = IDs(out["data"]["devices"]["devices"]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (V{"ACCC8E000001", "ACCC8E000003"}));
  // An empty restrict list counts as absent: the filter applies.
  out = Run(R"({ devices(input: {sortBy: serial_ASC, selectionPartOfSite: {restrict: [],
      filter: {propertyFilters: [{property: moniker, comparand: "door"}]}}}) { totalCount devices { id } } })");
  EXPECT_EQ(IDs(out["data"]["devices"]["devices"]), (V{"ACCC8E000001", "ACCC8E000002"}));
  EXPECT_EQ(out["data"]["devices"]["totalCount"], 2);
  out = Run(R"({ devices(input: {selectionPartOfSite: {filter: {excludeIds: ["ACCC8E000002"],
      propertyFilters: [{property: moniker, comparand: "door"}, {property: serial, operator: Equal, comparand: "ACCC8E000003"}]}}})
      { totalCount } })");
  EXPECT_EQ(out["data"]["devices"]["totalCount"], 2);  // OR by default, the excluded left out
}

TEST_F(ResolverTest, DevicesQueryErrors) {
  struct Case {
    std::string query, error;
  } cases[] = {
      {"{ devices(input: {}) { totalCount } }",
       "selection need to be set for either discovered or part of site devices"},
      {"{ devices(input: {selectionPartOfSite: {}}) { devices { ... on TarnDevice { "
       "policyConnections { policy { "
       "deviceConnections { status } } } } } } }",
       "device connections in query"},
      {R"({ devices(input: {selectionPartOfSite: {filter: {propertyFilters: [{property: status, comparand: "ok"}]}}}) { totalCount } })",
       "coult not build filter unexpected device status \"ok\""},
      {R"({ devices(input: {selectionPartOfSite: {filter: {propertyFilters: [{property: policyStatus, comparand: "Cancelled"}]}}}) { totalCount } })",
       "coult not build filter unexpected device status \"Cancelled\""},
  };
  for (const auto& c : cases) {
    Json out = Run(c.query);
    ASSERT_TRUE(out.contains("errors")) << c.query;
    EXPECT_EQ(out["errors"][0]["message"], c.error) << c.query;
  }
}

TEST(BuildFilter, TranslatesToTheInventoryForm) {
  auto f =
      buildFilter(Json::parse(R"({"filterOn": ["name", "moniker", "ip"], "logicalOperator": "AND",
      "propertyFilters": [{"property": "status", "comparand": "OK"},
                          {"property": "policyStatus", "operator": "Between", "comparand": "Applied"},
                          {"property": "policyTags", "operator": "NotContains", "comparand": "x"}]})"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Properties, (V{"SSDPFriendlyName", "name", "address"}));
  EXPECT_EQ(f->LogicalOperator, "AND");
  ASSERT_EQ(f->PropertyFilters.size(), 3u);
  EXPECT_EQ(f->PropertyFilters[0].String(), devices::PropertyFilter({"status", "", "4"}).String());
  EXPECT_EQ(f->PropertyFilters[1].Comparand, "3");
  EXPECT_EQ(f->PropertyFilters[1].Operator, "[,]");
  EXPECT_EQ(f->PropertyFilters[2].Property, "devicePropertyPolicyTags");
  EXPECT_EQ(f->PropertyFilters[2].Operator, "!c");
  EXPECT_EQ(buildFilter(Json::object())->LogicalOperator, "OR");
}

TEST_F(ResolverTest, DevicesCarryTheirPoliciesHiddenOnlyWithFirmware) {
  PutDevice("ACCC8E000001", true, "one");
  PutPolicy(kPolicyA, "A", {}, {"ACCC8E000001", "ACCC8E000009"});
  PutPolicy(kHidden, "H", {}, {"ACCC8E000001"}, true);
  PutPolicy(kHiddenFirmware, "F", {}, {"ACCC8E000001"}, true, true);
  auto map = policiesForDevice(root_->policyHandler->AllPolicies(),
                               root_->devicesHandler->AllDevicesPartOfSite());
  ASSERT_EQ(map.size(), 1u);
  V names;
  for (const auto& a : map["ACCC8E000001"]) names.push_back(*a.policy->Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (V{"A", "F"}));
  Json out =
      Run("{ devices(input: {selectionPartOfSite: {}}) { devices { id ... on TarnDevice { "
          "policyConnections { status policy { name } } } } } }");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  // The hidden firmware policy serves the device's firmware, not its shown connections.
  EXPECT_EQ(out["data"]["devices"]["devices"][0]["policyConnections"].size(), 1u) << out.dump();
}

TEST_F(ResolverTest, SiteFromItsRecordWithDefaults) {
  PutSite(types::Site{});
  proxy_ = "http://proxyuser:s3cret@proxy.example:3128";
  Json out = Run(R"({ site { id name ipRanges { id } maxParallelFirmwareDeployments
      maxConfigurableParallelFirmwareDeployments remoteAccess { status } updateTrack proxyUrl
      deviceUsersMaintainedByTheSystem { username appliedSuccessCount appliedFailedCount }
      isConnectedToCloud hasInternet connectToCloud localIPs { count } supportedApplications { id } } })");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  const Json& site = out["data"]["site"];
  EXPECT_EQ(site["id"], kSiteID);
  EXPECT_EQ(site["name"], "");
  EXPECT_TRUE(site["ipRanges"].is_null());
  EXPECT_EQ(site["maxParallelFirmwareDeployments"], 1);
  EXPECT_EQ(site["maxConfigurableParallelFirmwareDeployments"], 100);
  EXPECT_EQ(site["remoteAccess"]["status"], "DISABLED");
  EXPECT_EQ(site["updateTrack"], "experimental-blue");
  EXPECT_EQ(site["proxyUrl"], "http://proxyuser:xxxxx@proxy.example:3128");
  EXPECT_EQ(
      site["deviceUsersMaintainedByTheSystem"],
      Json::parse(R"([{"username":"operator","appliedSuccessCount":3,"appliedFailedCount":1}])"));
  EXPECT_EQ(site["localIPs"]["count"], 0);

  types::Site rec;
  rec.Name = "HQ";
  rec.IPRanges = std::vector<types::IPRanges>{{"r1", "lab", {"10.0.0.0/30"}}};
  rec.RemoteAccessStatus = types::RemoteAccessStatus::kEnabledOnline;
  rec.HasInternetConnection = true;
  rec.MaxParallelFirmwareDeployments = 7;
  rec.SupportedApplications = std::vector<types::SupportedApplication>{{1, "shown", false, false},
                                                                       {2, "hidden", true, false}};
  PutSite(rec);
  out =
      Run("{ site { name ipRanges { id name ipCount } remoteAccess { status } isConnectedToCloud "
          "hasInternet "
          "connectToCloud maxParallelFirmwareDeployments supportedApplications { id name } } }");
  const Json& s2 = out["data"]["site"];
  EXPECT_EQ(s2["name"], "HQ");
  EXPECT_EQ(s2["ipRanges"], Json::parse(R"([{"id":"r1","name":"lab","ipCount":4}])"));
  EXPECT_EQ(s2["remoteAccess"]["status"], "ENABLED_ONLINE");
  EXPECT_EQ(s2["isConnectedToCloud"], true);
  EXPECT_EQ(s2["hasInternet"], true);
  EXPECT_EQ(s2["connectToCloud"], false);
  EXPECT_EQ(s2["maxParallelFirmwareDeployments"], 7);
  EXPECT_EQ(s2["supportedApplications"], Json::parse(R"([{"id":1,"name":"shown"}])"));
}

TEST_F(ResolverTest, SitePoliciesAndAllPoliciesWithTheirOwnArguments) {
  PutSite(types::Site{});
  PutPolicy(kPolicyA, "A", {"a", "b"}, {});
  PutPolicy(kPolicyB, "B", {"a"}, {});
  PutPolicy(kHidden, "H", {"a", "b"}, {}, true);
  ASSERT_TRUE(root_->policyHandler->MarkAsSiteApplied(kPolicyB));
  // Aliases each get their own argument, and variables work.
  graphql::Request r;
  r.query = R"(query Q($tags: [String!]) { site {
      both: allPolicies(input: {tags: ["a", "b"]}) { id }
      byVar: allPolicies(input: {tags: $tags}) { id }
      hidden: allPolicies(input: {id: "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a03"}) { id }
      sitePolicies { policy { name } } } })";
  r.variables = Json{{"tags", {"a"}}};
  Json out = service_->Execute(r, std::any(userauthorization::WithCaller({}, "u", {"qiv_viewer"})));
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  const Json& site = out["data"]["site"];
  EXPECT_EQ(IDs(site["both"]), V{kPolicyA});
  EXPECT_EQ(site["byVar"].size(), 2u);
  EXPECT_TRUE(site["hidden"].empty());
  EXPECT_EQ(site["sitePolicies"], Json::parse(R"([{"policy":{"name":"B"}}])"));

  out = Run(
      "{ site { allPolicies { deviceConnections { policy { deviceConnections { status } } } } } }");
  EXPECT_EQ(out["errors"][0]["message"], "more than one device connections in query");
  EXPECT_TRUE(out["data"].is_null());
  accounts_->fail = true;
  out = Run("{ site { id } }");
  EXPECT_EQ(out["errors"][0]["message"],
            "failed to run ListAccountsInPasswordPolicy err: no policy");
}

TEST(RedactedProxyURL, HidesOnlyThePassword) {
  EXPECT_EQ(RedactedProxyURL("http://u:p@h:1/x"), "http://u:xxxxx@h:1/x");
  EXPECT_EQ(RedactedProxyURL("http://u@h:1"), "http://u@h:1");
  EXPECT_EQ(RedactedProxyURL("http://h:1/a@b"), "http://h:1/a@b");
  EXPECT_EQ(RedactedProxyURL("u:p@h"), "u:xxxxx@h");
}

TEST_F(ResolverTest, SystemLogsNewestFirstInPages) {
  for (int i = 0; i < 55; ++i) {
    types::LogEntry e;
    e.Who = types::LogEntryWho{.UserID = "u1"};
    e.Why = static_cast<types::LogEntryWhy>(4);
    e.Level = static_cast<types::LogLevel>(0);
    e.When = timeutil::Time::Date(2024, 5, 1, 0, i);
    logs_->Append(e);
  }
  Json out = Run("{ systemLogs(input: {}) { totalCount systemLogs { id when why level } } }");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  const Json& page = out["data"]["systemLogs"];
  EXPECT_EQ(page["totalCount"], 55);
  ASSERT_EQ(page["systemLogs"].size(), 50u);
  EXPECT_GT(page["systemLogs"][0]["when"].get<std::string>(),
            page["systemLogs"][1]["when"].get<std::string>());
  EXPECT_EQ(page["systemLogs"][0]["why"], "DEVICE_REMOVED_FROM_SITE");
  EXPECT_EQ(Run("{ systemLogs(input: {take: 0}) { systemLogs { id } } }")["data"]["systemLogs"]
                                                                         ["systemLogs"]
                                                                             .size(),
            50u);
  EXPECT_EQ(
      Run("{ systemLogs(input: {skip: 50, take: 10}) { systemLogs { id } } }")["data"]["systemLogs"]
                                                                              ["systemLogs"]
                                                                                  .size(),
      5u);
  out = Run("{ systemLogs(input: {skip: 55}) { totalCount systemLogs { id } } }");
  EXPECT_TRUE(out["data"]["systemLogs"]["systemLogs"].empty());
  EXPECT_EQ(out["data"]["systemLogs"]["totalCount"], 55);
}

TEST_F(ResolverTest, FetchSnapshotInBase64OrNullForAnUnknownDevice) {
  auto sim = simdevice::SimDevice::Start();
  ASSERT_TRUE(sim);
  (*sim)->SetImage("4CIF", "jpeg-bytes");
  types::Device d;
  d.DeviceID = (*sim)->Serial();
  d.PresentationURL = (*sim)->URL();
  d.IP = "127.0.0.1";
  d.IsPartOfSite = true;
  d.Username = "root";
  d.Password = "pass";
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  auto query = [](const std::string& id) {
    return fmt::format(R"({{ fetchSnapshot(input: {{deviceId: "{}", format: CIF4}}) {{ data }} }})",
                       id);
  };
  Json out = Run(query(d.DeviceID), {"qiv_admin"});
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  EXPECT_EQ(out["data"]["fetchSnapshot"]["data"], "anBlZy1ieXRlcw==");
  out = Run(query("ACCC8E00FFFF"), {"qiv_admin"});
  EXPECT_FALSE(out.contains("errors")) << out.dump();
  EXPECT_TRUE(out["data"]["fetchSnapshot"]["data"].is_null());
  (*sim)->RemoveImage("4CIF");
  (*sim)->RemoveImage("");
  out = Run(query(d.DeviceID), {"qiv_admin"});
  EXPECT_TRUE(out.contains("errors")) << out.dump();
}

TEST_F(ResolverTest, AboutAnswersTheSchemaVersion) {
  EXPECT_EQ(Run("{ about { schemaVersion } }")["data"]["about"]["schemaVersion"], "3.1");
}

}  // namespace
}  // namespace devicemanagement
