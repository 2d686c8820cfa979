#include <gtest/gtest.h>

#include "graphql/http_transport.h"
#include "graphql/ws_protocol.h"

namespace graphql {
namespace {

std::shared_ptr<ChannelStream> gStream;

std::shared_ptr<Service> MakeService() {
  auto s = Schema::FromSDL(R"(
    type Query { hello(name: String): String who: String }
    type Mutation { bump: Int }
    type Subscription { events: Int! }
  )");
  if (!s) throw std::runtime_error(s.error().front().message);
  auto schema = *s;
  schema->SetResolver("Query", "hello", [](const ResolveParams& p) {
    return Value("hello " + p.args.value("name", std::string("world")));
  });
  schema->SetResolver("Query", "who", [](const ResolveParams& p) {
    const auto* user = std::any_cast<std::string>(&p.context);
    return user ? Value(*user) : Value();
  });
  schema->SetResolver("Mutation", "bump", [](const ResolveParams&) { return Value(1); });
  schema->SetResolver("Subscription", "events", [](const ResolveParams&) {
    gStream = std::make_shared<ChannelStream>();
    return Value::Stream(gStream);
  });
  return std::make_shared<Service>(schema);
}

TEST(HttpTransport, MethodsAndStatuses) {
  auto svc = MakeService();
  HttpTransport t(*svc);
  std::any ctx;
  struct Case {
    HttpRequest req;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", "", {{"query", "query($n: String) { hello(name: $n) }"}, {"variables", R"({"n":"x"})"}}, ""}, 200,
       R"({"data":{"hello":"hello x"}})"},
      {{"GET", "", {{"query", "mutation { bump }"}}, ""}, 406,
       R"({"errors":[{"message":"GET requests only allow query operations"}]})"},
      {{"GET", "", {{"query", "{ hello }"}, {"variables", "{bad"}}, ""}, 400,
       R"({"errors":[{"message":"variables could not be decoded"}]})"},
      {{"POST", "application/json; charset=utf-8", {}, R"({"query":"mutation { bump }"})"}, 200,
       R"({"data":{"bump":1}})"},
      {{"POST", "application/json", {}, R"({"query":"{ nope }"})"}, 422,
       R"({"errors":[{"message":"Cannot query field \"nope\" on type \"Query\".","locations":[{"line":1,"column":3}]}]})"},
      {{"POST", "application/json", {}, "{not json"}, 400,
       R"({"errors":[{"message":"json request body could not be decoded"}]})"},
      {{"POST", "multipart/form-data; boundary=XyZ", {},
        "--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n{\"query\":\"{ hello }\"}\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n{}\r\n--XyZ--\r\n"},
       200, R"({"data":{"hello":"hello world"}})"},
      {{"POST", "multipart/form-data; boundary=XyZ", {},
        "--XyZ\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n{}\r\n--XyZ--\r\n"},
       400, R"({"errors":[{"message":"first part must be operations"}]})"},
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

struct Recorder {
  std::mutex mu;
  std::vector<Json> sent;
  std::vector<std::pair<int, std::string>> closes;
  WsSink Sink() {
    return {[this](std::string t) {
              std::lock_guard lk(mu);
              sent.push_back(Json::parse(t));
            },
            [this](int code, std::string reason) {
              std::lock_guard lk(mu);
              closes.emplace_back(code, std::move(reason));
            }};
  }
};

WsOptions AuthOptions() {
  WsOptions o;
  o.init = [](const Json& payload, const std::any&) -> tl::expected<std::any, std::string> {
    if (!payload.is_object() || payload.value("token", "") != "good") return tl::unexpected(std::string("bad token"));
    return std::any(std::string("alice"));
  };
  return o;
}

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

TEST(WsProtocol, TransportWsRefusals) {
  auto svc = MakeService();
  struct Case {
    std::vector<std::string> messages;
    std::pair<int, std::string> close;
  } cases[] = {
      {{R"({"id":"1","type":"subscribe","payload":{"query":"{ who }"}})"}, {4401, "Unauthorized"}},
      {{R"({"type":"connection_init","payload":{"token":"bad"}})"}, {1000, "terminated"}},
      {{R"({"type":"connection_init","payload":{"token":"good"}})", R"({"type":"connection_init"})"},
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
  EXPECT_EQ(rec.sent.at(0), (Json{{"type", "connection_error"}, {"payload", {{"message", "bad token"}}}}));
}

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
           {"payload", {{"message", "Cannot query field \"nope\" on type \"Query\"."}, {"locations", {{{"line", 1}, {"column", 3}}}}}}},
      Json{{"type", "complete"}, {"id", "a"}},
      Json{{"type", "ka"}},
  };
  EXPECT_EQ(rec.sent, want);
  EXPECT_EQ(rec.closes, (std::vector<std::pair<int, std::string>>{{1000, "terminated"}}));
  EXPECT_TRUE(gStream->Cancelled());
}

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
