// The built executable, provisioned by the simulated cloud, under the management API's known
// attacks: answers that multiply with each level of a small introspection document or with
// aliases, token-less WebSockets that would take every place, a large message before the
// init, an upgrade without "Connection: Upgrade", and thousands of subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/wsclient/wsclient.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "7d3f6a2b-1c4e-4f5a-8b9c-0d1e2f3a4b5c";
constexpr const char* kSite = "8e4a7b3c-2d5f-4a6b-9c0d-1e2f3a4b5c6d";

// Each level spreads the previous one under ofType, fields.type, args.type, interfaces,
// possibleTypes and inputFields.type.
std::string IntrospectionBomb(int levels) {
  std::string q = "fragment T0 on __Type{kind name}";
  for (int i = 1; i <= levels; ++i)
    q += fmt::format(
        " fragment T{0} on __Type{{kind ofType{{...T{1}}} fields{{type{{...T{1}}} "
        "args{{type{{...T{1}}}}}}} "
        "interfaces{{...T{1}}} possibleTypes{{...T{1}}} inputFields{{type{{...T{1}}}}}}}",
        i, i - 1);
  return q + fmt::format(" {{__schema{{types{{...T{}}}}}}}", levels);
}

std::string AliasBomb(int aliases) {
  std::string q =
      "fragment S on __Schema{types{name description fields{name description args{name "
      "description defaultValue type{name kind}} type{name kind ofType{name kind}}} "
      "enumValues{name description} inputFields{name description}}} {";
  for (int i = 0; i < aliases; ++i) q += fmt::format(" a{}:__schema{{...S}}", i);
  return q + " }";
}

struct Running {
  void Start() {
    site.SetUp(kOrg, kSite, {.orgName = "Org Attack", .api = false});
    if (::testing::Test::HasFatalFailure()) return;
    port = APIPort(site.dir.path());
    p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1");
    ASSERT_TRUE(
        testing_support::WaitForText(site.Log(), fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(site.Log());
  }
  void Stop() {
    if (!p) return;
    p->Signal(SIGINT);
    EXPECT_TRUE(p->Wait(30s)) << LogNote(site.Log());
  }
  std::string Token(std::vector<std::string> ops) const {
    return testjwt::Mint("RS256", site.cloud->OrgCA().key_pem,
                         {{"iss", "JWTSigner"},
                          {"organizationId", site.cloud->OrgID()},
                          {"operations", ops},
                          {"sub", "u"}});
  }
  testws::Options Ws(std::string source = "") const {
    return testws::Options{
        .port = static_cast<uint16_t>(port), .source = std::move(source), .tls = true};
  }
  // A subscriber whose init was accepted; nullptr otherwise.
  std::unique_ptr<testws::Client> Viewer(const std::string& source = "") const {
    auto c = testws::Client::Open(Ws(source));
    if (!c || c->Status() != 101) return nullptr;
    c->Send(json{{"type", "connection_init"},
                 {"payload", {{"x-tarn-user-permission", Token({"qiv_viewer"})}}}}
                .dump());
    auto ack = c->Read(30s);
    if (!ack || ack->data != R"({"type":"connection_ack"})") return nullptr;
    return c;
  }
  ProvisionedSite site;
  int port = 0;
  std::unique_ptr<testing_support::Process> p;
};

TEST(APIAttackEndToEnd, MultiplyingQueriesEndAtTheBoundWhileOthersAreServed) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  Running run;
  run.Start();
  if (HasFatalFailure()) return;
  PermissionClient nobody(*run.site.cloud, run.port, "/query", "no-grants");
  const auto start = testws::StatusOf(run.p->Pid());

  std::atomic<bool> bombing{true};
  std::atomic<int> served{0}, failed{0};
  std::thread other([&] {
    PermissionClient viewer(*run.site.cloud, run.port, "/query", "viewer");
    while (bombing) {
      auto a = viewer.Post({"qiv_viewer"}, {{"query", "{ __typename }"}});
      if (a.status == 200 && a.value == json{{"data", {{"__typename", "Query"}}}})
        ++served;
      else
        ++failed;
    }
  });
  const std::string introspection = IntrospectionBomb(22);
  const std::string aliases = AliasBomb(1400);
  RecordProperty("introspection_chars", std::to_string(introspection.size()));
  for (const std::string* q : {&introspection, &aliases, &introspection}) {
    auto a = nobody.Post({}, {{"query", *q}});
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
    if (a.value["errors"].size() != 1u) {
      ADD_FAILURE() << a.body.substr(0, 300);
      continue;
    }
    EXPECT_EQ(a.value["errors"][0]["message"], "the answer exceeds the limit of 67108864 bytes");
    EXPECT_TRUE(a.value["data"].is_null());
  }
  bombing = false;
  other.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  const auto end = testws::StatusOf(run.p->Pid());
  RecordProperty("peak_rss_kib", std::to_string(end.hwmKiB));
  RecordProperty("rss_kib_after", std::to_string(end.rssKiB));
  std::printf("RSS before %ld KiB, peak %ld KiB, after %ld KiB; %d other answers meanwhile\n",
              start.rssKiB, end.hwmKiB, end.rssKiB, served.load());
  EXPECT_LT(end.hwmKiB, 300 * 1024);
  run.Stop();
}

TEST(APIAttackEndToEnd, TokenlessWebSocketsLockNobodyOut) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  Running run;
  run.Start();
  if (HasFatalFailure()) return;

  // A GET with "Upgrade: websocket" but no "Connection: Upgrade" is no upgrade: it needs a token.
  auto o = run.Ws();
  o.connectionUpgrade = false;
  auto loose = testws::Client::Open(o);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Status(), 401) << loose->Head();

  // 64 upgrades without an init from one address.
  std::vector<std::unique_ptr<testws::Client>> attacker;
  int upgraded = 0;
  for (int i = 0; i < 64; ++i) {
    auto c = testws::Client::Open(run.Ws());
    ASSERT_TRUE(c);
    upgraded += c->Status() == 101;
    attacker.push_back(std::move(c));
  }
  EXPECT_LE(upgraded, 4);
  // A viewer from another address is subscribed within a second.
  const auto t0 = std::chrono::steady_clock::now();
  auto viewer = run.Viewer("127.0.0.2");
  ASSERT_TRUE(viewer);
  viewer->Send(
      R"({"id":"1","type":"subscribe","payload":{"query":"subscription { siteChangeEvent { siteId } }"}})");
  viewer->Send(R"({"type":"ping"})");
  auto pong = viewer->Read(30s);  // an error for the subscription would come first
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, R"({"type":"pong"})");
  const auto took = std::chrono::steady_clock::now() - t0;
  // The time is a figure, not a check: a loaded machine may take longer than a second.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("viewer_subscribed_ms", std::to_string(ms));
  std::printf("viewer from 127.0.0.2 subscribed after %lld ms\n", static_cast<long long>(ms));

  // A 1 MiB message before the init closes its socket unparsed.
  auto big = testws::Client::Open(run.Ws("127.0.0.3"));
  ASSERT_EQ(big->Status(), 101);
  big->Send(R"({"type":"connection_init","payload":{"x":")" + std::string((1 << 20) - 64, 'x') +
            "\"}}");
  EXPECT_EQ(big->WaitClose(30s), 4400);
  run.Stop();
}

TEST(APIAttackEndToEnd, SixThousandSubscriptionsGetEveryEventWithoutAThreadEach) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  Running run;
  run.Start();
  if (HasFatalFailure()) return;
  constexpr int kSockets = 60, kPerSocket = 100, kEvents = 3;
  std::vector<std::unique_ptr<testws::Client>> clients;
  for (int i = 0; i < kSockets; ++i) {
    clients.push_back(run.Viewer());
    ASSERT_TRUE(clients.back()) << i;
  }
  const auto before = testws::StatusOf(run.p->Pid());
  for (auto& c : clients) {
    for (int j = 0; j < kPerSocket; ++j)
      c->Send(fmt::format(
          R"({{"id":"{}","type":"subscribe","payload":{{"query":"subscription {{ siteChangeEvent {{ siteId }} }}"}}}})",
          j));
    c->Send(R"({"type":"ping"})");
  }
  for (auto& c : clients) {
    auto pong = c->Read(30s);  // every subscription of the socket has started
    while (pong && pong->data == R"({"type":"ping"})") {  // the server's keep-alive first
      c->Send(R"({"type":"pong"})");
      pong = c->Read(30s);
    }
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->data, R"({"type":"pong"})");
  }
  const auto after = testws::StatusOf(run.p->Pid());
  APIClient api(*run.site.cloud, run.port);
  for (int e = 0; e < kEvents; ++e) {
    json r = api.Admin(fmt::format(
        R"(mutation {{ updateSiteV2(input: {{comment: "event {}"}}) {{ __typename }} }})", e));
    ASSERT_FALSE(r.contains("errors")) << r.dump();
  }
  // The controller may change the site record itself meanwhile: at least our events each.
  for (auto& c : clients) {
    std::vector<int> seen(kPerSocket, 0);
    while (*std::min_element(seen.begin(), seen.end()) < kEvents) {
      auto m = c->Read(30s);
      ASSERT_TRUE(m);
      json j = json::parse(m->data);
      if (j["type"] == "ping") {  // the server's keep-alive, on a slow run
        c->Send(R"({"type":"pong"})");
        continue;
      }
      ASSERT_EQ(j["type"], "next") << m->data;
      EXPECT_EQ(j["payload"]["data"]["siteChangeEvent"]["siteId"], kSite);
      ++seen[std::stoi(j["id"].get<std::string>())];
    }
  }
  const auto delivered = testws::StatusOf(run.p->Pid());
  RecordProperty("threads_before", std::to_string(before.threads));
  RecordProperty("threads_after", std::to_string(after.threads));
  RecordProperty("rss_kib_before", std::to_string(before.rssKiB));
  RecordProperty("rss_kib_after", std::to_string(after.rssKiB));
  std::printf(
      "6000 subscriptions: threads %ld -> %ld (%ld after the events), RSS %ld KiB -> %ld KiB "
      "(%ld)\n",
      before.threads, after.threads, delivered.threads, before.rssKiB, after.rssKiB,
      delivered.rssKiB);
  // On-demand pools (HTTP handler workers, delivery threads) may start within their bounds; a
  // thread per subscription would add thousands.
  EXPECT_LE(after.threads, before.threads + 32);
  run.Stop();
}

}  // namespace
}  // namespace simcloud
