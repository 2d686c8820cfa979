/*
 * Tests the HTTP and WebSocket front ends against one small schema, without a network: requests
 * and messages go in as plain values and the replies are compared. The resolver for events stores
 * its stream in a global, so a test subscribes first and then pushes values or ends the stream
 * through that global. WebSocket tests hand a connection the callbacks of a recorder and
 * afterwards compare what was sent and how it closed. Message lists are compared whole, so their
 * order counts too.
 */
#include <gtest/gtest.h>

#include "graphql/http_transport.h"
#include "graphql/ws_protocol.h"

namespace graphql {
namespace {

// The stream of the latest events subscription. The resolver replaces it on every subscribe, so a
// test has to subscribe before it pushes, and with two subscriptions open this reaches only the
// second one.
std::shared_ptr<ChannelStream> gStream;

std::shared_ptr<Schema> MakeSchema() {
  auto s = Schema::FromSDL(R"(
    type Query { hello(name: String): String who: String }
    type Mutation { bump: Int }
    type Subscription { events: Int! }
  )");
  // A mistake in the SDL is thrown with its first message, so it surfaces here and not as a
  // failure in some test.
  if (!s) throw std::runtime_error(s.error().front().message);
  auto schema = *s;
  schema->SetResolver("Query", "hello", [](const ResolveParams& p) {
    return Value("hello " + p.args.value("name", std::string("world")));
  });
  schema->SetResolver("Query", "who", [](const ResolveParams& p) {
    // The pointer form of any_cast answers null on a type mismatch instead of throwing, so a
    // context that holds no std::string makes who resolve to null. On WebSocket connections the
    // string comes from the init callback in AuthOptions.
    const auto* user = std::any_cast<std::string>(&p.context);
    return user ? Value(*user) : Value();
  });
  schema->SetResolver("Mutation", "bump", [](const ResolveParams&) { return Value(1); });
  schema->SetResolver("Subscription", "events", [](const ResolveParams&) {
    gStream = std::make_shared<ChannelStream>();
    return Value::Stream(gStream);
  });
  return schema;
}

std::shared_ptr<Service> MakeService() { return std::make_shared<Service>(MakeSchema()); }

// The status tells where a request fails: 400 when its JSON, variables or multipart form cannot be
// read, 405 for an unsupported method, 406 for a mutation over GET, 422 when the query does not
// validate.
TEST(HttpTransport, MethodsAndStatuses) {
  auto svc = MakeService();
  HttpTransport t(*svc);
  std::any ctx;
  struct Case {
    HttpRequest req;
    int status;
    std::string body;
  } cases[] = {
      {{"GET",
        "",
        {{"query", "query($n: String) { hello(name: $n) }"}, {"variables", R"({"n":"x"})"}},
        ""},
       200,
       R"({"data":{"hello":"hello x"}})"},
      {{"GET", "", {{"query", "mutation { bump }"}}, ""},
       406,
       R"({"errors":[{"message":"GET requests only allow query operations"}]})"},
      {{"GET", "", {{"query", "{ hello }"}, {"variables", "{bad"}}, ""},
       400,
       R"({"errors":[{"message":"variables could not be decoded"}]})"},
      {{"POST", "application/json; charset=utf-8", {}, R"({"query":"mutation { bump }"})"},
       200,
       R"({"data":{"bump":1}})"},
      {{"POST", "application/json", {}, R"({"query":"{ nope }"})"},
       422,
       R"({"errors":[{"message":"Cannot query field \"nope\" on type \"Query\".","locations":[{"line":1,"column":3}]}]})"},
      {{"POST", "application/json", {}, "{not json"},
       400,
       R"({"errors":[{"message":"json request body could not be decoded"}]})"},
      {{"POST",
        "multipart/form-data; boundary=XyZ",
        {},
        "--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n{\"query\":\"{ hello "
        "}\"}\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n{}\r\n--XyZ--\r\n"},
       200,
       R"({"data":{"hello":"hello world"}})"},
      {{"POST",
        "multipart/form-data; boundary=XyZ",
        {},
        "--XyZ\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n{}\r\n--XyZ--\r\n"},
       400,
       R"({"errors":[{"message":"first part must be operations"}]})"},
      {{"PUT", "", {}, ""}, 405, R"({"errors":[{"message":"method not allowed"}]})"},
  };
  for (const auto& c : cases) {
    HttpResponse r = t.Serve(c.req, ctx);
    EXPECT_EQ(r.status, c.status) << c.req.method << " " << c.req.body;
    EXPECT_EQ(r.body, c.body) << c.req.method << " " << c.req.body;
  }
  HttpResponse opt = t.Serve({"OPTIONS", "", {}, ""}, ctx);
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.headers[0], (std::pair<std::string, std::string>{"Allow", "OPTIONS, GET, POST"}));
  EXPECT_TRUE(opt.body.empty());
}

// NestedArrays(3) gives [[[]]], 3 levels in 6 characters, so the 200000 used below makes 400000
// characters.
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// JSON from peers nested deeper than the limit is refused before it is parsed: a deep value
// would recurse when copied, printed or destroyed.
TEST(HttpTransport, DeepJsonIsRefusedBeforeItIsParsed) {
  auto svc = MakeService();
  HttpTransport t(*svc);
  std::any ctx;
  const std::string query = R"("query":"query($v: String) { hello(name: $v) }")";
  // Two objects surround the arrays, the request and its variables, so body(126) nests 126 + 2 =
  // 128 levels and is still parsed, while body(127) reaches 129 and is refused.
  auto body = [&](size_t arrays) {
    return "{" + query + R"(,"variables":{"v":)" + NestedArrays(arrays) + "}}";
  };
  const std::string deepBody =
      R"({"errors":[{"message":"json request body could not be decoded: nested deeper than 128 levels"}]})";
  struct Case {
    HttpRequest req;
    int status;
    std::string body;  // "" when not compared
  } cases[] = {
      {{"POST", "application/json", {}, body(126)},
       422,
       ""},  // 128 levels in all: coerced, and refused as no String
      {{"POST", "application/json", {}, body(127)}, 400, deepBody},
      {{"POST", "application/json", {}, body(200000)}, 400, deepBody},
      {{"GET",
        "",
        {{"query", "{ hello }"}, {"variables", R"({"v":)" + NestedArrays(200000) + "}"}},
        ""},
       400,
       R"({"errors":[{"message":"variables could not be decoded: nested deeper than 128 levels"}]})"},
      {{"POST",
        "multipart/form-data; boundary=XyZ",
        {},
        "--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n" + body(200000) +
            "\r\n--XyZ--\r\n"},
       400,
       deepBody},
      // Inside strings brackets do not nest.
      {{"POST",
        "application/json",
        {},
        "{" + query + R"(,"variables":{"v":")" + std::string(200000, '[') + R"("}})"},
       200,
       ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = t.Serve(c.req, ctx);
    EXPECT_EQ(r.status, c.status) << c.req.body.substr(0, 80);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }
}

// Documents are bounded in tokens and in fragment spread depth by ServiceOptions.
TEST(HttpTransport, DocumentLimits) {
  auto schema = MakeSchema();
  auto post = [](const Service& svc, const std::string& query) {
    return HttpTransport(svc).Serve({"POST", "application/json", {}, Json{{"query", query}}.dump()},
                                    std::any());
  };
  // 2 + 3 * 3332 + plain tokens in all.
  auto fields = [](size_t plain) {
    // The aliased fields take 3 tokens each (name, colon, name), so with the two braces there are
    // 9998 before the plain ones: fields(2) is exactly 10000 tokens and passes, fields(3) is 10001
    // and is refused.
    std::string q = "{";
    for (size_t i = 0; i < plain; ++i) q += " hello";
    for (size_t i = 0; i < 3332; ++i) q += " a" + std::to_string(i) + ": hello";
    return q + " }";
  };
  Service byDefault(schema);
  EXPECT_EQ(post(byDefault, fields(2)).status, 200);
  HttpResponse r = post(byDefault, fields(3));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["errors"][0]["message"],
            "Syntax Error: Document contains more than 10000 tokens. Parsing aborted.");

  ServiceOptions o;
  o.parse.maxTokens = 0;  // unlimited: the spread bound still holds
  o.validation.maxFragmentDepth = 10;
  Service unlimited(schema, o);
  // chain(n) makes fragments F0 to F(n-1), each spreading the next and the last spreading nothing,
  // so F0 heads a chain of n fragments. chain(2) is F0 with ...F1, and F1 with hello alone.
  auto chain = [](size_t n) {
    std::string q = "{ ...F0 }";
    for (size_t i = 0; i < n; ++i)
      q += " fragment F" + std::to_string(i) + " on Query { hello " +
           (i + 1 < n ? "...F" + std::to_string(i + 1) : "") + " }";
    return q;
  };
  EXPECT_EQ(post(unlimited, chain(10)).status, 200);
  // F0 counts as depth 1, so F10 is the eleventh and the first beyond 10, whatever the length. The
  // 50000 also checks that a very long chain is refused without exhausting the call stack.
  for (size_t n : {11, 50000}) {
    r = post(unlimited, chain(n));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(Json::parse(r.body)["errors"][0]["message"],
              "Fragment \"F10\" is spread deeper than the maximum fragment depth of 10.");
  }
}

// Collects what a connection sends and how it closes. The callbacks keep a pointer to the
// recorder, so each test declares it before the connection and it is destroyed after it. The mutex
// member makes the type neither copyable nor movable, which keeps that pointer valid.
struct Recorder {
  std::mutex mu;
  std::vector<Json> sent;
  std::vector<std::pair<int, std::string>> closes;
  WsSink Sink() {
    // Sets just the send and close callbacks and leaves sendAndClose at its default, so a refusal
    // arrives here as a separate message and close.
    return {[this](std::string t) {
              std::lock_guard lk(mu);
              sent.push_back(Json::parse(t));
            },
            [this](int code, std::string reason) {
              std::lock_guard lk(mu);
              closes.emplace_back(code, std::move(reason));
            }};
  }
  // With the joint last message and close; each one is noted in `joint` too.
  WsSink JointSink() {
    WsSink sink = Sink();
    sink.sendAndClose = [this](std::string t, int code, std::string reason) {
      // Message and close are noted under one lock. The copy in joint tells this path from
      // separate calls to send and close, which fill only the other two lists.
      std::lock_guard lk(mu);
      sent.push_back(Json::parse(t));
      closes.emplace_back(code, reason);
      joint.push_back(sent.back());
    };
    return sink;
  }
  std::vector<Json> joint;
};

WsOptions AuthOptions() {
  WsOptions o;
  // value() throws on JSON that is not an object, so is_object is checked first; an init without a
  // payload object is refused as a bad token. An accepted init yields the context for the
  // operations of the connection, which the who resolver reads as alice.
  o.init = [](const Json& payload, const std::any&) -> tl::expected<std::any, std::string> {
    if (!payload.is_object() || payload.value("token", "") != "good")
      return tl::unexpected(std::string("bad token"));
    return std::any(std::string("alice"));
  };
  return o;
}

// The subscription with id 1 stays open while the query with id 2 runs to its end, so id 2
// completes before id 1. The pong repeats the payload of the ping, and KeepAlive sends a ping on
// this protocol.
TEST(WsProtocol, TransportWsSubscriptionLifecycle) {
  auto svc = MakeService();
  Recorder rec;
  WsConnection c(*svc, kTransportWsProtocol, {}, AuthOptions(), rec.Sink());
  c.OnMessage(R"({"type":"connection_init","payload":{"token":"good"}})");
  c.OnMessage(R"({"type":"ping","payload":{"x":1}})");
  c.OnMessage(R"({"id":"1","type":"subscribe","payload":{"query":"subscription { events }"}})");
  gStream->Push(Value(1));
  gStream->Push(Value(2));
  c.OnMessage(R"({"id":"2","type":"subscribe","payload":{"query":"{ who }"}})");
  c.KeepAlive();
  gStream->Complete();
  std::vector<Json> want = {
      Json{{"type", "connection_ack"}},
      Json{{"type", "pong"}, {"payload", {{"x", 1}}}},
      Json{{"type", "next"}, {"id", "1"}, {"payload", {{"data", {{"events", 1}}}}}},
      Json{{"type", "next"}, {"id", "1"}, {"payload", {{"data", {{"events", 2}}}}}},
      Json{{"type", "next"}, {"id", "2"}, {"payload", {{"data", {{"who", "alice"}}}}}},
      Json{{"type", "complete"}, {"id", "2"}},
      Json{{"type", "ping"}},
      Json{{"type", "complete"}, {"id", "1"}},
  };
  EXPECT_EQ(rec.sent, want);
  EXPECT_TRUE(rec.closes.empty());
}

// Each case feeds a fresh connection its messages, of which the last must cause the one close. The
// code depends on the cause, for example 4401 for a subscribe before the init and 4409 for an id
// still in use.
TEST(WsProtocol, TransportWsRefusals) {
  auto svc = MakeService();
  struct Case {
    std::vector<std::string> messages;
    std::pair<int, std::string> close;
  } cases[] = {
      {{R"({"id":"1","type":"subscribe","payload":{"query":"{ who }"}})"}, {4401, "Unauthorized"}},
      {{R"({"type":"connection_init","payload":{"token":"bad"}})"}, {1000, "terminated"}},
      {{R"({"type":"connection_init","payload":{"token":"good"}})",
        R"({"type":"connection_init"})"},
       {4429, "Too many initialisation requests"}},
      {{"not json"}, {4400, "Invalid message received"}},
      {{R"({"type":"connection_init","payload":{"token":"good"}})",
        R"({"id":"1","type":"subscribe","payload":{"query":"subscription { events }"}})",
        R"({"id":"1","type":"subscribe","payload":{"query":"subscription { events }"}})"},
       {4409, "Subscriber for 1 already exists"}},
      {{std::string(2000, ' ')}, {1009, "message too big"}},
  };
  for (const auto& cs : cases) {
    Recorder rec;
    WsOptions o = AuthOptions();
    o.maxMessageBytes = 1000;
    WsConnection c(*svc, kTransportWsProtocol, {}, o, rec.Sink());
    for (const auto& m : cs.messages) c.OnMessage(m);
    ASSERT_EQ(rec.closes.size(), 1u) << cs.messages.back();
    EXPECT_EQ(rec.closes[0], cs.close);
    EXPECT_TRUE(c.Closed());
  }
  Recorder rec;
  WsConnection c(*svc, kTransportWsProtocol, {}, AuthOptions(), rec.Sink());
  c.OnMessage(R"({"type":"connection_init","payload":{"token":"bad"}})");
  EXPECT_EQ(rec.sent.at(0),
            (Json{{"type", "connection_error"}, {"payload", {{"message", "bad token"}}}}));
}

// The refusal of an init goes out with its close in one step, so that a client which answers
// the unexpected message with a close of its own cannot come in between.
TEST(WsProtocol, ARefusedInitSendsItsErrorAndTheCloseTogether) {
  auto svc = MakeService();
  for (const char* protocol : {kTransportWsProtocol, kLegacyWsProtocol}) {
    Recorder rec;
    WsConnection c(*svc, protocol, {}, AuthOptions(), rec.JointSink());
    c.OnMessage(R"({"type":"connection_init","payload":{"token":"bad"}})");
    const Json refusal{{"type", "connection_error"}, {"payload", {{"message", "bad token"}}}};
    EXPECT_EQ(rec.joint, std::vector<Json>{refusal}) << protocol;
    EXPECT_EQ(rec.sent, std::vector<Json>{refusal}) << protocol;
    EXPECT_EQ(rec.closes, (std::vector<std::pair<int, std::string>>{{1000, "terminated"}}))
        << protocol;
    EXPECT_TRUE(c.Closed());
    c.OnMessage(R"({"type":"connection_init","payload":{"token":"good"}})");
    EXPECT_EQ(rec.sent.size(), 1u) << "nothing after the close";
  }
}

// A deadline after a refused init finds the connection closed already and adds no second close;
// after an accepted one it does nothing. A connection that has had no init is closed with 4408.
TEST(WsProtocol, InitDeadlineClosesOnlyConnectionsWithoutAnAcceptedInit) {
  auto svc = MakeService();
  for (const char* protocol : {kTransportWsProtocol, kLegacyWsProtocol}) {
    struct Case {
      std::vector<std::string> before;
      bool closed;
    } cases[] = {
        {{}, true},
        {{R"({"type":"connection_init","payload":{"token":"bad"}})"}, true},
        {{R"({"type":"connection_init","payload":{"token":"good"}})"}, false},
    };
    for (const auto& cs : cases) {
      Recorder rec;
      WsConnection c(*svc, protocol, {}, AuthOptions(), rec.Sink());
      for (const auto& m : cs.before) c.OnMessage(m);
      // The refused init has recorded its own close by now; clearing it leaves just what
      // InitDeadline adds.
      rec.closes.clear();
      c.InitDeadline();
      EXPECT_EQ(c.Closed(), cs.closed) << protocol;
      if (cs.before.empty()) {
        ASSERT_EQ(rec.closes.size(), 1u);
        EXPECT_EQ(rec.closes[0],
                  (std::pair<int, std::string>{4408, "Connection initialisation timeout"}));
      } else {
        EXPECT_TRUE(rec.closes.empty()) << protocol;  // refused or accepted already: nothing more
      }
    }
  }
}

// This protocol has other message names: start and stop, data for next, and a ka that follows the
// ack at once and is repeated by KeepAlive. An error payload is a single object, not an array. The
// value 6 is pushed after the stop, so it must not appear.
TEST(WsProtocol, LegacyProtocol) {
  auto svc = MakeService();
  Recorder rec;
  WsConnection c(*svc, kLegacyWsProtocol, {}, AuthOptions(), rec.Sink());
  c.KeepAlive();  // nothing before the init is accepted
  c.OnMessage(R"({"type":"connection_init","payload":{"token":"good"}})");
  c.OnMessage(R"({"id":"a","type":"start","payload":{"query":"subscription { events }"}})");
  gStream->Push(Value(5));
  c.OnMessage(R"({"id":"b","type":"start","payload":{"query":"{ nope }"}})");
  c.OnMessage(R"({"id":"a","type":"stop"})");
  gStream->Push(Value(6));
  c.KeepAlive();
  c.OnMessage(R"({"type":"connection_terminate"})");
  std::vector<Json> want = {
      Json{{"type", "connection_ack"}},
      Json{{"type", "ka"}},
      Json{{"type", "data"}, {"id", "a"}, {"payload", {{"data", {{"events", 5}}}}}},
      Json{{"type", "error"},
           {"id", "b"},
           {"payload",
            {{"message", "Cannot query field \"nope\" on type \"Query\"."},
             {"locations", {{{"line", 1}, {"column", 3}}}}}}},
      Json{{"type", "complete"}, {"id", "a"}},
      Json{{"type", "ka"}},
  };
  EXPECT_EQ(rec.sent, want);
  EXPECT_EQ(rec.closes, (std::vector<std::pair<int, std::string>>{{1000, "terminated"}}));
  EXPECT_TRUE(gStream->Cancelled());
}

// The same message has different results on the two protocols: the first closes with 4400, while
// the legacy one answers an error without an id and stays open. With default options the init
// needs no payload.
TEST(WsProtocol, DeepJsonIsRefused) {
  auto svc = MakeService();
  const std::string deep =
      R"({"id":"1","type":"subscribe","payload":{"query":"{ who }","variables":{"v":)" +
      NestedArrays(200000) + "}}}";
  Recorder rec;
  WsConnection c(*svc, kTransportWsProtocol, {}, {}, rec.Sink());
  c.OnMessage(R"({"type":"connection_init"})");
  c.OnMessage(deep);
  EXPECT_EQ(rec.closes,
            (std::vector<std::pair<int, std::string>>{{4400, "Invalid message received"}}));

  Recorder legacyRec;
  WsConnection legacy(*svc, kLegacyWsProtocol, {}, {}, legacyRec.Sink());
  legacy.OnMessage(R"({"type":"connection_init"})");
  legacy.OnMessage(deep);
  EXPECT_EQ(legacyRec.sent.back(),
            (Json{{"type", "error"}, {"payload", {{"message", "invalid message received"}}}}));
  EXPECT_FALSE(legacy.Closed());
}

TEST(WsProtocol, OperationsPerConnectionAreCapped) {
  auto svc = MakeService();
  for (const char* protocol : {kTransportWsProtocol, kLegacyWsProtocol}) {
    SCOPED_TRACE(protocol);
    const bool isLegacy = std::string(protocol) == kLegacyWsProtocol;
    const std::string start = isLegacy ? "start" : "subscribe";
    auto subscribe = [&](const std::string& id) {
      return R"({"id":")" + id + R"(","type":")" + start +
             R"(","payload":{"query":"subscription { events }"}})";
    };
    Recorder rec;
    WsOptions o;
    o.maxSubscriptions = 2;
    WsConnection c(*svc, protocol, {}, o, rec.Sink());
    c.OnMessage(R"({"type":"connection_init"})");
    c.OnMessage(subscribe("1"));
    c.OnMessage(subscribe("2"));
    rec.sent.clear();
    c.OnMessage(subscribe("3"));
    Json message = {{"message", "too many operations on this connection (at most 2)"}};
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0], (Json{{"type", "error"},
                                 {"id", "3"},
                                 {"payload", isLegacy ? message : Json::array({message})}}));
    EXPECT_TRUE(rec.closes.empty());

    // An operation that ends makes room, and its stream is released on the connection's
    // next turn rather than kept until the connection closes.
    std::weak_ptr<ChannelStream> second = gStream;
    // After the reset the connection holds the last reference, so the weak pointer shows when it
    // lets go: not on Complete itself, but on the KeepAlive that follows.
    gStream->Complete();
    gStream.reset();
    EXPECT_FALSE(second.expired());
    c.KeepAlive();
    EXPECT_TRUE(second.expired());
    rec.sent.clear();
    // Subscription 1 is still running, so 4 fits only because 2 has ended. Its resolver fills
    // gStream again, which the push needs after the reset above.
    c.OnMessage(subscribe("4"));
    gStream->Push(Value(7));
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0]["id"], "4");
  }
}

// OnClose must cancel the running stream, and a value pushed afterwards must not reach the sink.
TEST(WsProtocol, CloseCancelsRunningSubscriptions) {
  auto svc = MakeService();
  Recorder rec;
  WsConnection c(*svc, kTransportWsProtocol, {}, {}, rec.Sink());
  c.OnMessage(R"({"type":"connection_init"})");
  c.OnMessage(R"({"id":"1","type":"subscribe","payload":{"query":"subscription { events }"}})");
  c.OnClose();
  EXPECT_TRUE(gStream->Cancelled());
  gStream->Push(Value(1));
  EXPECT_EQ(rec.sent.size(), 1u);  // only the ack
}

}  // namespace
}  // namespace graphql
