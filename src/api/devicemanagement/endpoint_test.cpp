/*
 * Runs queries through a service built on the loaded schema, with the permission hook and three
 * resolvers set by the fixture, and checks both the answers and the log. Run() executes directly
 * on the service with a context made by Caller, so no HTTP route or WebSocket takes part. The
 * policies resolver reads a flag of the fixture on each call, which lets one test switch from a
 * returned error to a thrown one. The text helpers and the debug switch are tested without the
 * fixture.
 */
#include "api/devicemanagement/endpoint.h"

#include <gtest/gtest.h>

#include "api/devicemanagement/schema.h"
#include "api/userauthorization/userauthorization.h"
#include "testing/logcapture/logcapture.h"

namespace devicemanagement {
namespace {

using graphql::Json;
constexpr auto W = logger::LogLevel::kWarn;

userauthorization::Context Caller(std::vector<std::string> ops) {
  userauthorization::Context c;
  // The key must equal the slot name in endpoint.cpp; without this entry the presenter would log
  // errors without the query text.
  c["devicemanagement.operation"] = std::make_shared<std::string>();
  return userauthorization::WithCaller(std::move(c), "user-1", std::move(ops));
}

// The real schema with the directive and a few stand-in resolvers.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hook and resolvers are set before NewGQLServer takes the schema, which it holds as const.
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    schema->SetResolver(
        "Query", "about",
        Recovering([](const graphql::ResolveParams&) -> errors::Result<graphql::Value> {
          return graphql::Value(Json{{"schemaVersion", "1.2"}});
        }));
    schema->SetResolver(
        "Query", "fetchSnapshot",
        Recovering([](const graphql::ResolveParams&) -> errors::Result<graphql::Value> {
          return graphql::Value(Json{{"data", "AAAA"}});
        }));
    schema->SetResolver(
        "Query", "policies",
        Recovering([this](const graphql::ResolveParams&) -> errors::Result<graphql::Value> {
          // Read at call time through this, so a test can change it after the service is built.
          if (throwing_) throw std::out_of_range("map::at");
          return tl::unexpected(errors::Error("failed to read policies"));
        }));
    service_ = NewGQLServer(schema, {.metrics = metrics_});
  }
  Json Run(const std::string& query, std::vector<std::string> ops) {
    graphql::Request r;
    r.query = query;
    return service_->Execute(r, std::any(Caller(std::move(ops))));
  }

  std::shared_ptr<MetricLogger> metrics_ = std::make_shared<MetricLogger>();
  std::shared_ptr<graphql::Service> service_;
  bool throwing_ = false;
};

TEST_F(EndpointTest, ViewerIsRefusedAdminFieldsWithForbidden) {
  Json out = Run(
      "{ about { schemaVersion } fetchSnapshot(input: {deviceId: \"A\", format: CIF4}) { data } }",
      {"qiv_viewer"});
  EXPECT_EQ(out["data"]["about"]["schemaVersion"], "1.2");
  // Only the refused field is null; its sibling about keeps its value in the same answer.
  EXPECT_TRUE(out["data"]["fetchSnapshot"].is_null());
  ASSERT_EQ(out["errors"].size(), 1u) << out.dump();
  const Json& e = out["errors"][0];
  EXPECT_EQ(e["message"], "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]");
  EXPECT_EQ(e["extensions"], (Json{{"status", 403}, {"code", "FORBIDDEN"}}));
  EXPECT_EQ(e["path"], Json::array({"fetchSnapshot"}));
}

TEST_F(EndpointTest, EitherListedOperationAdmits) {
  for (auto ops :
       {std::vector<std::string>{"qiv_admin"}, {"qiv_viewer"}, {"other", "qiv_viewer"}}) {
    Json out = Run("{ about { schemaVersion } }", ops);
    EXPECT_FALSE(out.contains("errors")) << out.dump();
  }
  // With nothing granted, the message shows both lists: the empty one and the operations in the
  // order the directive names them.
  Json none = Run("{ about { schemaVersion } }", {});
  EXPECT_EQ(none["errors"][0]["message"],
            "Insufficient privileges. User is [], required [qiv_admin qiv_viewer]");
}

TEST_F(EndpointTest, ResolverErrorIsItsTextAndAPanicIsRecovered) {
  testing_support::LogCapture logs;
  Json out = Run("query Q { policies { id } }", {"qiv_admin"});
  // Here the failure takes the whole data with it, unlike the refused fetchSnapshot above, which
  // is null on its own.
  EXPECT_TRUE(out["data"].is_null());
  EXPECT_EQ(out["errors"][0]["message"], "failed to read policies");
  // Extensions belong to permission errors alone; a resolver's plain error has none.
  EXPECT_FALSE(out["errors"][0].contains("extensions"));
  throwing_ = true;
  out = Run("{ policies(input: {tags: [\"secret\"]}) { id } }", {"qiv_admin"});
  EXPECT_EQ(out["errors"][0]["message"], "internal system error: map::at");
  EXPECT_TRUE(logs.Contains(W, "API panic error:map::at")) << logs.All();
  // The query is logged without its string values.
  EXPECT_TRUE(logs.Contains(
      W, "API call error '{policies(input:{tags:[\"\"]}){id}}' error: internal system error"))
      << logs.All();
  // Searches the whole capture, so the value may not appear in the panic's lines either.
  EXPECT_EQ(logs.All().find("secret"), std::string::npos);
  throwing_ = false;
  // The same service still answers after the panic.
  EXPECT_EQ(Run("{ about { schemaVersion } }", {"qiv_admin"})["data"]["about"]["schemaVersion"],
            "1.2");
}

TEST_F(EndpointTest, OnlyNamedOperationsAreCounted) {
  Run("query One { about { schemaVersion } }", {"qiv_admin"});
  Run("query One { about { schemaVersion } }", {"qiv_admin"});
  Run("query Two { about { schemaVersion } }", {"qiv_admin"});
  Run("{ about { schemaVersion } }", {"qiv_admin"});
  auto counts = metrics_->getAllGQLMetricLogs();
  // Four runs give three counts: One twice, Two once, and the anonymous query none.
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"One", 2}, {"Two", 1}}));
  // The first call emptied the logger.
  EXPECT_TRUE(metrics_->getAllGQLMetricLogs().empty());

  testing_support::LogCapture logs;
  metrics_->sendMetric({});
  EXPECT_EQ(logs.All().find("GQL_Metric"), std::string::npos);
  metrics_->sendMetric(counts);
  // The quotes carry backslashes because the counts are a JSON text inside the entry's string
  // value. The keys come in map order, One before Two.
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kMetric, R"(\"One\":2,\"Two\":1)")) << logs.All();
}

TEST(MaskStringValues, StringsAndBlockStringsBecomeEmpty) {
  // The inputs cover an escaped quote, a block string with a line break and an escaped triple
  // quote, a quote inside a comment, and a string that is already empty.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({ a(x: "pw\"d", y: 1) })", R"({ a(x: "", y: 1) })"},
      {"{ a(x: \"\"\"multi\nline \\\"\"\" still\"\"\") }", "{ a(x: \"\") }"},
      {"# \"not a string\n{ a }", "# \"not a string\n{ a }"},
      {R"({ a(x: "") b(y: "z") })", R"({ a(x: "") b(y: "") })"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskStringValues(c.in), c.out) << c.in;
  // The literal is split because \xA0 followed by c would be read as one longer hex escape. The
  // input holds U+00A0 (two bytes) and U+2003 (three bytes) beside ASCII space, tab and line
  // break.
  EXPECT_EQ(removeWhitespace("{ a\t b\n\xC2\xA0"
                             "c\xE2\x80\x83 }"),
            "{abc}");
}

TEST(DebugGQL, OnlyTrueInAnyCase) {
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"TRUE", true}, {"true", true}, {"1", false}, {"yes", false}}) {
    setenv("SC_DEBUG_GQL", value, 1);
    EXPECT_EQ(DebugGQLFromEnv(), on) << value;
  }
  // Tests the unset case and leaves no value behind for later tests in the process.
  unsetenv("SC_DEBUG_GQL");
  EXPECT_FALSE(DebugGQLFromEnv());
}

}  // namespace
}  // namespace devicemanagement
