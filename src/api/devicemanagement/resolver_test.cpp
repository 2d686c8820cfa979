#include "api/devicemanagement/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "api/userauthorization/userauthorization.h"
#include "graphql/parser.h"
#include "types/test_store.h"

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

// The query entries over a real store, inventory and policy store, behind the endpoint.
class ResolverTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    auto root = std::make_shared<ResolverRoot>();
    root->devicesHandler = std::make_shared<devices::Handler>(deps, devices::Settings{});
    root->policyHandler = std::make_shared<policy::Handler>(*store_, policy::Options{});
    root->dsdHandler = std::make_shared<FakeDeployer>();
    root->gqlVersion = "3.1";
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
    return service_->Execute(r, std::any(userauthorization::WithCaller({}, "user-1", std::move(ops))));
  }
  void PutDevice(const std::string& id, bool site, std::optional<std::string> name = {},
                 bool rootNotSet = false, types::NetworkStatus net = types::NetworkStatus::kReachable) {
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
  void PutPolicy(const std::string& id, const std::string& name, V tags, V connected, bool hidden = false,
                 bool firmware = false) {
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

  std::shared_ptr<ResolverRoot> root_;
  std::shared_ptr<graphql::Service> service_;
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
  EXPECT_EQ(IDs(Run(R"({ policies(input: {tags: ["a", "b"]}) { id name tags } })")["data"]["policies"]), V{kPolicyA});
  EXPECT_EQ(IDs(Run(fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})", kPolicyB))["data"]["policies"]),
            V{kPolicyB});
  EXPECT_TRUE(Run(fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})", kHidden))["data"]["policies"].empty());
}

TEST_F(ResolverTest, PolicyInputAndShapeErrors) {
  PutPolicy(kPolicyA, "A", {}, {});
  struct Case {
    std::string query, error;
  } cases[] = {
      {fmt::format(R"({{ policies(input: {{id: "{}"}}) {{ id }} }})", std::string(4097, 'a')), "invalid policy inputs"},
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
    EXPECT_EQ(findFields(op.selectionSet.selections.front().selectionSet, 0, 2, "deviceConnections"), c.want)
        << c.query;
  }
}

TEST_F(ResolverTest, DevicesOfTheSiteSortedPagedAndCounted) {
  PutDevice("ACCC8E000001", true, "delta", true);
  PutDevice("ACCC8E000002", true, "alpha");
  PutDevice("ACCC8E000003", true, "charlie", true);
  PutDevice("ACCC8E000004", true, "bravo");
  PutDevice("ACCC8E000005", false, "echo");
  Json out = Run(R"({ devices(input: {skip: 1, take: 2, sortBy: moniker_ASC, selectionPartOfSite: {}}) {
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
  out = Run("{ devices(input: {selectionDiscovered: {}, selectionPartOfSite: {}}) { totalCount } }");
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
      {"{ devices(input: {}) { totalCount } }", "selection need to be set for either discovered or part of site devices"},
      {"{ devices(input: {selectionPartOfSite: {}}) { devices { ... on TarnDevice { policyConnections { policy { "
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
  auto f = buildFilter(Json::parse(R"({"filterOn": ["name", "moniker", "ip"], "logicalOperator": "AND",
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
  auto map = policiesForDevice(root_->policyHandler->AllPolicies(), root_->devicesHandler->AllDevicesPartOfSite());
  ASSERT_EQ(map.size(), 1u);
  V names;
  for (const auto& a : map["ACCC8E000001"]) names.push_back(*a.policy.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (V{"A", "F"}));
  Json out = Run("{ devices(input: {selectionPartOfSite: {}}) { devices { id ... on TarnDevice { policyConnections { status policy { name } } } } } }");
  ASSERT_FALSE(out.contains("errors")) << out.dump();
  // The hidden firmware policy serves the device's firmware, not its shown connections.
  EXPECT_EQ(out["data"]["devices"]["devices"][0]["policyConnections"].size(), 1u) << out.dump();
}

TEST_F(ResolverTest, AboutAnswersTheSchemaVersion) {
  EXPECT_EQ(Run("{ about { schemaVersion } }")["data"]["about"]["schemaVersion"], "3.1");
}

}  // namespace
}  // namespace devicemanagement
