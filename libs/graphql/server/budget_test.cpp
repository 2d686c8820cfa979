// The GraphQL WebSocket endpoint on a real server, with peers that never authenticate, send
// too much before their init, open thousands of subscriptions or stop reading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "graphql/queued_stream.h"
#include "graphql/server/handler.h"
#include "http/router.h"
#include "http/server.h"
#include "testing/eventually/eventually.h"
#include "testing/wsclient/wsclient.h"

namespace graphql::server {
namespace {

using namespace std::chrono_literals;

// Every subscriber of "ticks" gets each published number, through a queued stream.
struct Ticks {
  // Resolvers add streams on server threads while the test thread publishes and counts, so each
  // access to the list holds this lock.
  std::mutex mu;
  // Weak, so the list never keeps a stream alive: once the session lets go of it, the entry
  // expires. Entries are not removed, so the size is the number of subscriptions ever started.
  std::vector<std::weak_ptr<QueuedStream>> subscribers;
  void Publish(int n) {
    std::lock_guard lk(mu);
    for (auto& w : subscribers)
      if (auto s = w.lock()) s->Push(Value(n));
  }
  // Tests wait on this before publishing. A number published before the resolver has added its
  // stream would not reach that subscriber.
  size_t Count() {
    std::lock_guard lk(mu);
    return subscribers.size();
  }
  size_t Live() {
    std::lock_guard lk(mu);
    size_t n = 0;
    // An expired entry adds 0 and a live one adds 1, so the sum is the number of streams some
    // session still owns.
    for (auto& w : subscribers) n += !w.expired();
    return n;
  }
};

// The resolver keeps a reference to ticks, which must therefore outlive the service and the server
// that runs it. The queue argument is handed to each QueuedStream it makes.
std::shared_ptr<Service> MakeService(Ticks& ticks, size_t queue) {
  auto s = Schema::FromSDL(R"(
    type Query { hello: String }
    type Subscription { ticks: Int! }
  )");
  // A throw, because gtest's ASSERT macros only work in functions that return void.
  if (!s) throw std::runtime_error(s.error().front().message);
  auto schema = *s;
  schema->SetResolver("Query", "hello", [](const ResolveParams&) { return Value("world"); });
  schema->SetResolver("Subscription", "ticks", [&ticks, queue](const ResolveParams&) {
    auto q = std::make_shared<QueuedStream>(queue);
    std::lock_guard lk(ticks.mu);
    ticks.subscribers.push_back(q);
    // After this return the Value holds the only strong reference, so the stream's life is up to
    // whoever runs the subscription.
    return Value::Stream(q);
  });
  return std::make_shared<Service>(schema);
}

struct Endpoint {
  explicit Endpoint(http::ServerLimits limits = {}, size_t queue = 256) {
    HandlerOptions o;
    o.ws.init = [](const Json& payload, const std::any&) -> tl::expected<std::any, std::string> {
      // The type is checked first because value() throws on JSON that is not an object.
      if (!payload.is_object() || payload.value("token", "") != "good")
        return tl::unexpected(std::string("bad token"));
      return std::any(std::string("alice"));
    };
    http::Router router;
    router.Mount("/query", NewHandler(MakeService(ticks, queue), o));
    http::ServerOptions so;
    so.limits = limits;
    auto srv = http::Server::Listen(so, router);
    if (!srv) throw std::runtime_error(srv.error().Message());
    server = std::move(*srv);
  }
  // Shutdown comes before the members are destroyed, while ticks is still there for resolvers that
  // are running.
  ~Endpoint() { (void)server->Shutdown(); }
  std::unique_ptr<testws::Client> Open(const std::string& source = "",
                                       const std::string& protocol = kTransportWsProtocol) {
    return testws::Client::Open({.port = server->Port(), .source = source, .protocol = protocol});
  }
  // A client whose init was accepted.
  std::unique_ptr<testws::Client> Viewer(const std::string& source = "",
                                         const std::string& protocol = kTransportWsProtocol) {
    // Returns null when the upgrade is refused or the first message is not exactly the ack. The
    // client is destroyed on that path, so a caller can simply try again.
    auto c = Open(source, protocol);
    if (!c || c->Status() != 101) return nullptr;
    c->Send(R"({"type":"connection_init","payload":{"token":"good"}})");
    auto ack = c->Read(5s);
    if (!ack || ack->data != R"({"type":"connection_ack"})") return nullptr;
    return c;
  }
  // Declared before the server, so it is destroyed after it.
  Ticks ticks;
  std::unique_ptr<http::Server> server;
};

TEST(WebSocketBudget, PeersWithoutAnInitTakeOnlyTheirAddressesSmallBudget) {
  Endpoint ep;
  std::vector<std::unique_ptr<testws::Client>> attacker;
  int upgraded = 0, refused = 0;
  for (int i = 0; i < 64; ++i) {
    auto c = ep.Open();
    ASSERT_TRUE(c);
    if (c->Status() == 101) ++upgraded;
    if (c->Status() == 503) ++refused;
    // Refused and upgraded clients are both kept, because destroying an upgraded one would give
    // its place back and let a later attempt succeed.
    attacker.push_back(std::move(c));
  }
  // None of the 64 sends an init, so the first 4 fill the address's pending places and the other
  // 60 get a 503 instead of an upgrade.
  EXPECT_EQ(upgraded, 4);
  EXPECT_EQ(refused, 60);
  // Another address is subscribed at once.
  const auto start = std::chrono::steady_clock::now();
  auto viewer = ep.Viewer("127.0.0.2");
  ASSERT_TRUE(viewer);
  viewer->Send(R"({"id":"1","type":"subscribe","payload":{"query":"subscription { ticks }"}})");
  // The stream must be registered before the 7 is published, or the read below would time out.
  ASSERT_TRUE(testing_support::Eventually([&] { return ep.ticks.Count() > 0; }));
  ep.ticks.Publish(7);
  auto next = viewer->Read(5s);
  ASSERT_TRUE(next);
  // Both sides are parsed, so the order of keys in the message does not matter.
  EXPECT_EQ(Json::parse(next->data),
            Json::parse(R"({"type":"next","id":"1","payload":{"data":{"ticks":7}}})"));
  // A figure, not a check: a loaded machine may take longer.
  std::printf("viewer subscribed and served after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  // An accepted init leaves the small budget: the address can open another one.
  auto first = ep.Viewer("127.0.0.3");
  ASSERT_TRUE(first);
  std::vector<std::unique_ptr<testws::Client>> pending;
  // With the first client still open, four more upgrades fit. If the accepted one still counted as
  // pending, the fourth would be refused.
  for (int i = 0; i < 4; ++i) {
    pending.push_back(ep.Open("127.0.0.3"));
    EXPECT_EQ(pending.back()->Status(), 101);
  }
  EXPECT_EQ(ep.Open("127.0.0.3")->Status(), 503);
}

TEST(WebSocketBudget, AnInitOverTheSharedBudgetIsRefused) {
  http::ServerLimits l;
  // Two places for accepted sessions on the whole server; a and b take both from different
  // addresses.
  l.max_websockets = 2;
  Endpoint ep(l);
  auto a = ep.Viewer("127.0.0.2");
  auto b = ep.Viewer("127.0.0.3");
  ASSERT_TRUE(a && b);
  auto c = ep.Open("127.0.0.4");
  ASSERT_EQ(c->Status(), 101);  // pending places are not shared ones
  c->Send(R"({"type":"connection_init","payload":{"token":"good"}})");
  // The upgrade passed, so the refusal has to come as a close code: the shared place is asked for
  // only when the init is accepted. 1013 means try again later.
  EXPECT_EQ(c->WaitClose(), 1013);
  a.reset();  // a place comes free
  std::unique_ptr<testws::Client> d;
  // The server notices the closed client in its own time, so the whole handshake is repeated until
  // one attempt gets the place.
  testing_support::Eventually([&] { return (d = ep.Viewer("127.0.0.4")) != nullptr; });
  EXPECT_TRUE(d);
}

TEST(WebSocketBudget, BeforeTheInitOnlyAShortConnectionInitIsTaken) {
  Endpoint ep;
  struct Case {
    const char* protocol;
    std::string message;
    // The close code the server must answer the single message with.
    uint16_t close;
  } cases[] = {
      {kTransportWsProtocol,
       R"({"type":"connection_init","payload":{"token":")" + std::string((1 << 20) - 64, 'x') +
           "\"}}",
       4400},
      {kLegacyWsProtocol,
       R"({"type":"connection_init","payload":{"token":")" + std::string((1 << 20) - 64, 'x') +
           "\"}}",
       4400},
      {kTransportWsProtocol,
       R"({"type":"connection_init","payload":{"token":")" + std::string(17 << 10, 'x') + "\"}}",
       4400},
      {kTransportWsProtocol, R"({"type":"ping"})", 4400},
      {kLegacyWsProtocol, R"({"id":"1","type":"start","payload":{"query":"{ hello }"}})", 4400},
      {kTransportWsProtocol, R"({"id":"1","type":"subscribe","payload":{"query":"{ hello }"}})",
       4401},
  };
  // A fresh connection for each case, since the expected close ends it. The messages of 17 KiB and
  // nearly 1 MiB must both end in 4400, whichever protocol carries them.
  for (const auto& c : cases) {
    auto ws = ep.Open("127.0.0.2", c.protocol);
    ASSERT_EQ(ws->Status(), 101);
    ASSERT_TRUE(ws->Send(c.message));
    EXPECT_EQ(ws->WaitClose(), c.close) << c.protocol << " " << c.message.substr(0, 60);
  }
  // Just under the bound the init is taken.
  auto ws = ep.Open("127.0.0.2");
  const std::string head = R"({"type":"connection_init","payload":{"token":"good","pad":")";
  // The 3 is for the closing quote and two braces, so the whole message is exactly 16384 bytes
  // whatever the length of the head.
  ws->Send(head + std::string((16 << 10) - head.size() - 3, 'x') + "\"}}");
  auto ack = ws->Read(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"type":"connection_ack"})");
}

// Counts the threads of this whole process, as the server runs inside the test.
long Threads() { return testws::StatusOf(getpid()).threads; }

// Sessions that wait for their peers hold no thread each: the server's threads stay within
// its pools' bounds however many sessions are open, and a session still answers at once.
TEST(WebSocketBudget, SixtyWaitingSessionsHoldNoThreadOfTheirOwn) {
  http::ServerLimits l;
  Endpoint ep(l);
  (void)DeliveryPool::Default();
  // The baseline is taken with the server listening and the delivery pool made, so neither counts
  // as growth.
  const long start = Threads();
  std::vector<std::unique_ptr<testws::Client>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(ep.Viewer());
    ASSERT_TRUE(clients.back()) << i;
  }
  const long open = Threads();
  std::printf("threads %ld -> %ld with 60 sessions\n", start, open);
  // Both pools may still fill up to their limits as sessions arrive, so the bound adds them in
  // full. It has no term for the number of sessions.
  EXPECT_LE(open, start + long(l.worker_threads + l.websocket_threads));
  clients.back()->Send(R"({"id":"1","type":"subscribe","payload":{"query":"{ hello }"}})");
  auto next = clients.back()->Read(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(next->data),
            Json::parse(R"({"type":"next","id":"1","payload":{"data":{"hello":"world"}}})"));
}

TEST(WebSocketBudget, SixThousandSubscriptionsShareTheDeliveryPool) {
  Endpoint ep;
  constexpr int kSockets = 60, kPerSocket = 100, kEvents = 3;
  std::vector<std::unique_ptr<testws::Client>> clients;
  for (int i = 0; i < kSockets; ++i) {
    clients.push_back(ep.Viewer());
    ASSERT_TRUE(clients.back()) << i;
  }
  // The pool is made before the count; its threads start on demand, up to their bound.
  (void)DeliveryPool::Default();
  const auto before = testws::StatusOf(getpid());
  // Ids run from 0 to 99 on every socket; they need to be unique only within one connection.
  for (auto& c : clients)
    for (int j = 0; j < kPerSocket; ++j)
      c->Send(fmt::format(
          R"({{"id":"{}","type":"subscribe","payload":{{"query":"subscription {{ ticks }}"}}}})",
          j));
  testing_support::Eventually([&] { return ep.ticks.Count() >= size_t(kSockets * kPerSocket); });
  // The wait accepts 6000 or more and its result is not looked at. This check fails on a timeout
  // as well as on a surplus.
  ASSERT_EQ(ep.ticks.Count(), size_t(kSockets * kPerSocket));
  const auto after = testws::StatusOf(getpid());
  RecordProperty("threads_before", std::to_string(before.threads));
  RecordProperty("threads_after", std::to_string(after.threads));
  RecordProperty("rss_kib_before", std::to_string(before.rssKiB));
  RecordProperty("rss_kib_after", std::to_string(after.rssKiB));
  std::printf("threads %ld -> %ld, RSS %ld KiB -> %ld KiB\n", before.threads, after.threads,
              before.rssKiB, after.rssKiB);
  // The session calls' pool also starts its threads on demand, up to its bound.
  EXPECT_LE(after.threads, before.threads + long(DeliveryPool::kDefaultDeliveryThreads) +
                               long(http::ServerLimits{}.websocket_threads) + 2);
  for (int e = 0; e < kEvents; ++e) ep.ticks.Publish(e);
  for (auto& c : clients) {
    // Holds the next number expected for each id. Published numbers start at 0, so an id that has
    // had two events must now get 2. Events of different ids may interleave freely.
    std::vector<int> seen(kPerSocket, 0);
    // 100 subscriptions times 3 events make 300 messages for each socket.
    for (int k = 0; k < kPerSocket * kEvents; ++k) {
      auto m = c->Read(10s);
      ASSERT_TRUE(m) << k;
      Json j = Json::parse(m->data);
      ASSERT_EQ(j["type"], "next") << m->data;
      int id = std::stoi(j["id"].get<std::string>());
      EXPECT_EQ(j["payload"]["data"]["ticks"], seen[id]++);  // in order per subscription
    }
  }
}

TEST(WebSocketBudget, ASubscriberThatStopsReadingLosesOnlyItself) {
  http::ServerLimits l;
  l.websocket_max_queued_bytes = 256 << 10;
  // The test publishes 20000 numbers, which fit in a stream queue of 100000. What runs over for
  // the slow peer is therefore the 256 KiB allowed to wait on its socket.
  Endpoint ep(l, 100000);
  auto slow = ep.Viewer("127.0.0.2");
  auto fast = ep.Viewer("127.0.0.3");
  ASSERT_TRUE(slow && fast);
  // The slow peer subscribes many times and never reads again.
  for (int j = 0; j < 50; ++j)
    slow->Send(fmt::format(
        R"({{"id":"{}","type":"subscribe","payload":{{"query":"subscription {{ ticks }}"}}}})", j));
  fast->Send(R"({"id":"f","type":"subscribe","payload":{"query":"subscription { ticks }"}})");
  testing_support::Eventually([&] { return ep.ticks.Count() >= 51u; });
  // 50 subscriptions of the slow peer and 1 of the fast one.
  ASSERT_EQ(ep.ticks.Count(), 51u);
  // About 50 MiB for the slow peer; the fast one reads each burst before the next.
  constexpr int kBursts = 200, kBurst = 100;
  for (int b = 0; b < kBursts; ++b) {
    for (int e = 0; e < kBurst; ++e) ep.ticks.Publish(b * kBurst + e);
    for (int e = 0; e < kBurst; ++e) {
      auto m = fast->Read(10s);
      ASSERT_TRUE(m) << b << " " << e;
      // Numbers run on across bursts: event 5 of burst 2 is 205. A lost or reordered event shows
      // at once.
      ASSERT_EQ(Json::parse(m->data)["payload"]["data"]["ticks"], b * kBurst + e);
    }
  }
  // The slow peer was dropped: its subscriptions ended, the fast one's goes on.
  testing_support::Eventually([&] { return ep.ticks.Live() <= 1u; });
  // The wait would also accept 0, so this check is what shows that the fast subscription is still
  // alive.
  EXPECT_EQ(ep.ticks.Live(), 1u);
}

}  // namespace
}  // namespace graphql::server
