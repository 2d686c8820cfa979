// The bounds of one execution: fields resolved and bytes written, checked while the answer is
// being written, for queries (serial and parallel root fields), the text form and every
// subscription event over both WebSocket sub-protocols.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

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
