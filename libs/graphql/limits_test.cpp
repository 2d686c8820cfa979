// The bounds of one execution: fields resolved and bytes written, checked while the answer is
// being written, for queries (serial and parallel root fields), the text form and every
// subscription event over both WebSocket sub-protocols.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "graphql/service.h"
#include "graphql/ws_protocol.h"

namespace graphql {
namespace {

// A binary tree as deep as asked: each level of a document that selects both children
// doubles the answer.
std::shared_ptr<Schema> TreeSchema(std::atomic<int>* resolved) {
  auto s = Schema::FromSDL(R"(
    type Query { node: Node a: Int text(n: Int!): String }
    type Node { id: Int left: Node right: Node }
    type Subscription { tree: Node }
  )");
  if (!s) throw std::runtime_error(s.error().front().message);
  auto schema = *s;
  auto node = [resolved](const ResolveParams&) {
    ++*resolved;
    return Value(Json{{"id", 1}});
  };
  schema->SetResolver("Query", "node", node);
  schema->SetResolver("Node", "left", node);
  schema->SetResolver("Node", "right", node);
  schema->SetResolver("Query", "a", [](const ResolveParams&) { return Value(1); });
  schema->SetResolver("Query", "text", [](const ResolveParams& p) {
    return Value(std::string(p.args["n"].get<size_t>(), 'x'));
  });
  return schema;
}

// Fragments each spreading the previous one under both children: 2^levels nodes from a few
// hundred characters.
std::string TreeBomb(int levels) {
  std::string q = "fragment F0 on Node { id }\n";
  for (int i = 1; i <= levels; ++i)
    q += fmt::format("fragment F{} on Node {{ id left {{ ...F{} }} right {{ ...F{} }} }}\n", i,
                     i - 1, i - 1);
  return q + fmt::format("{{ node {{ ...F{} }} }}", levels);
}

Json Errors(const std::string& message) { return Json::array({Json{{"message", message}}}); }

TEST(ExecutionLimits, FieldBoundStopsTheExecutionWhileItRuns) {
  std::atomic<int> resolved{0};
  ServiceOptions o;
  o.maxFields = 5000;
  Service svc(TreeSchema(&resolved), o);
  Request r;
  r.query = TreeBomb(40);  // 2^41 fields unbounded
  Json got = svc.Execute(r, std::any());
  EXPECT_EQ(got, (Json{{"errors", Errors("the answer exceeds the limit of 5000 fields")},
                       {"data", nullptr}}));
  // Stopped at the bound, not after the answer was built.
  EXPECT_LE(resolved.load(), 5000);
  EXPECT_GT(resolved.load(), 1000);
}

TEST(ExecutionLimits, AnswersUnderTheBoundsAreUnchangedAndTheBoundsAreExact) {
  std::atomic<int> resolved{0};
  auto schema = TreeSchema(&resolved);
  const std::string query = "{ a node { id left { id } right { id } } }";  // 7 fields
  const Json full =
      Json::parse(R"({"data":{"a":1,"node":{"id":1,"left":{"id":1},"right":{"id":1}}}})");
  const size_t dataBytes = full["data"].dump().size();
  struct Case {
    size_t maxFields, maxBytes;
    Json want;
  } cases[] = {
      {7, 1 << 20, full},
      {6, 1 << 20,
       Json{{"errors", Errors("the answer exceeds the limit of 6 fields")}, {"data", nullptr}}},
      {100, dataBytes, full},
      {100, dataBytes - 1,
       Json{{"errors",
             Errors(fmt::format("the answer exceeds the limit of {} bytes", dataBytes - 1))},
            {"data", nullptr}}},
  };
  for (bool parallel : {false, true}) {
    for (const auto& c : cases) {
      ServiceOptions o;
      o.maxFields = c.maxFields;
      o.maxAnswerBytes = c.maxBytes;
      o.parallelRootFields = parallel;
      Service svc(schema, o);
      Request r;
      r.query = query;
      EXPECT_EQ(svc.Execute(r, std::any()), c.want)
          << c.maxFields << " " << c.maxBytes << " " << parallel;
      // The text form the HTTP transport sends says the same.
      EXPECT_EQ(Json::parse(svc.ServeText(r, std::any()).body), c.want);
    }
  }
}

TEST(ExecutionLimits, ManyRootAliasesShareOneBound) {
  std::atomic<int> resolved{0};
  ServiceOptions o;
  o.maxFields = 2000;
  o.maxAnswerBytes = 1 << 20;
  Service svc(TreeSchema(&resolved), o);
  // Within the document limits: 1,400 aliases of a spread.
  std::string aliases;
  for (int i = 0; i < 1400; ++i) aliases += fmt::format(" s{}: __schema {{ ...S }}", i);
  Request r;
  r.query =
      "fragment S on __Schema { types { name fields { name type { name } } } } {" + aliases + " }";
  Json got = svc.Execute(r, std::any());
  EXPECT_EQ(got, (Json{{"errors", Errors("the answer exceeds the limit of 2000 fields")},
                       {"data", nullptr}}));

  // Long leaves: the byte bound.
  std::string texts;
  for (int i = 0; i < 1000; ++i) texts += fmt::format(" t{}: text(n: 10000)", i);
  r.query = "{" + texts + " }";
  got = svc.Execute(r, std::any());
  EXPECT_EQ(got, (Json{{"errors", Errors("the answer exceeds the limit of 1048576 bytes")},
                       {"data", nullptr}}));
}

// A site's full list: many records of many fields each, far more fields than a field
// bound of a few hundred thousand allowed, well within the size and time bounds.
TEST(ExecutionLimits, TheDefaultBoundsAdmitALargeSitesFullAnswer) {
  constexpr int kRecords = 2500, kFields = 120;
  std::string sdl = "type Query { devices: [Device!]! } type Device {";
  std::string selection;
  for (int f = 0; f < kFields; ++f) {
    sdl += fmt::format(" f{}: String", f);
    selection += fmt::format(" f{}", f);
  }
  sdl += " }";
  auto s = Schema::FromSDL(sdl);
  ASSERT_TRUE(s);
  auto data = std::make_shared<Json>(Json::array());
  for (int i = 0; i < kRecords; ++i) {
    Json d = Json::object();
    for (int f = 0; f < kFields; ++f)
      d[fmt::format("f{}", f)] = fmt::format("value {} of {}", f, i);
    data->push_back(std::move(d));
  }
  std::shared_ptr<const Json> owner = data;
  (*s)->SetResolver("Query", "devices",
                    [owner](const ResolveParams&) { return Value::Borrow(owner, owner.get()); });
  Service svc(*s);
  Request r;
  r.query = "{ devices {" + selection + " } }";
  Json got = Json::parse(svc.ServeText(r, std::any()).body);
  ASSERT_FALSE(got.contains("errors")) << got["errors"].dump();
  ASSERT_EQ(got["data"]["devices"].size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(got["data"]["devices"][kRecords - 1]["f7"], "value 7 of 2499");
}

// Pathological answers end at the size bound (the answer written so far, what was written
// and then nulled, and the errors' texts) or at the time bound, whatever their field count.
TEST(ExecutionLimits, PathologicalAnswersEndBySizeOrTime) {
  std::atomic<int> resolved{0};
  auto schema = TreeSchema(&resolved);
  auto failing = TreeSchema(&resolved);
  failing->SetResolver("Node", "id", [](const ResolveParams&) -> Value {
    throw std::runtime_error(std::string(200, 'e'));
  });
  struct Case {
    const char* name;
    std::string query;
    size_t maxBytes;
    std::chrono::nanoseconds maxTime;
    std::string want;
  } cases[] = {
      // 100 MB asked for in a few thousand characters: the real bounds stop it by its size.
      {"the real bounds",
       "{" +
           [] {
             std::string a;
             for (int i = 0; i < 1000; ++i) a += fmt::format(" t{}: text(n: 100000)", i);
             return a;
           }() +
           " }",
       kDefaultMaxAnswerBytes, kDefaultMaxAnswerTime,
       fmt::format("the answer exceeds the limit of {} bytes", kDefaultMaxAnswerBytes)},
      // Each id fails: the errors hold the answer's bulk.
      {"errors",
       "{ node { id } " +
           [] {
             std::string a;
             for (int i = 0; i < 1500; ++i) a += fmt::format(" n{}: node {{ id }}", i);
             return a;
           }() +
           " }",
       200000, kDefaultMaxAnswerTime, "the answer exceeds the limit of 200000 bytes"},
      // A clock that runs a second per reading: ten readings past the start.
      {"time", TreeBomb(40), kDefaultMaxAnswerBytes, std::chrono::seconds(10),
       "the answer took more than 10s of processor time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o;
    o.maxAnswerBytes = c.maxBytes;
    o.maxAnswerTime = c.maxTime;
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    if (std::string(c.name) == "time")
      o.answerClock = [ticks] { return std::chrono::seconds(++*ticks); };
    Service svc(std::string(c.name) == "errors" ? failing : schema, o);
    Request r;
    r.query = c.query;
    Json got = Json::parse(svc.ServeText(r, std::any()).body);
    EXPECT_EQ(got, (Json{{"errors", Errors(c.want)}, {"data", nullptr}}));
    if (std::string(c.name) == "time") {
      EXPECT_GE(ticks->load(), 11);
      EXPECT_LE(ticks->load(), 14);
    }
  }
}

TEST(ExecutionLimits, EverySubscriptionEventIsBoundOverBothProtocols) {
  std::atomic<int> resolved{0};
  auto schema = TreeSchema(&resolved);
  std::shared_ptr<ChannelStream> stream;
  schema->SetResolver("Subscription", "tree", [&](const ResolveParams&) {
    stream = std::make_shared<ChannelStream>();
    return Value::Stream(stream);
  });
  ServiceOptions o;
  o.maxFields = 1000;
  Service svc(schema, o);
  std::string q = TreeBomb(30);
  q.replace(q.rfind("{ node"), std::string::npos, "subscription { tree { ...F30 } }");
  for (const char* protocol : {kTransportWsProtocol, kLegacyWsProtocol}) {
    SCOPED_TRACE(protocol);
    const bool legacy = std::string(protocol) == kLegacyWsProtocol;
    std::vector<Json> sent;
    WsSink sink{[&](std::string text) { sent.push_back(Json::parse(text)); },
                [](int, std::string) {}};
    WsConnection c(svc, protocol, {}, {}, sink);
    c.OnMessage(R"({"type":"connection_init"})");
    c.OnMessage(
        Json{{"id", "1"}, {"type", legacy ? "start" : "subscribe"}, {"payload", {{"query", q}}}}
            .dump());
    sent.clear();
    stream->Push(Value(Json{{"id", 1}}));
    stream->Push(Value());  // a null event: a small answer, still delivered
    ASSERT_EQ(sent.size(), 2u);
    const std::string next = legacy ? "data" : "next";
    EXPECT_EQ(sent[0], (Json{{"type", next},
                             {"id", "1"},
                             {"payload",
                              {{"errors", Errors("the answer exceeds the limit of 1000 fields")},
                               {"data", nullptr}}}}));
    EXPECT_EQ(sent[1],
              (Json{{"type", next}, {"id", "1"}, {"payload", {{"data", {{"tree", nullptr}}}}}}));
    c.OnClose();
  }
}

}  // namespace
}  // namespace graphql
