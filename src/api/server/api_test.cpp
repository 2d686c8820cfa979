/*
 * Runs the API server over real TLS on loopback and checks what a client and the route handlers
 * see. The fixture creates two CAs, starts the server through StartAPIServer with echoing routes,
 * and sends requests with Do, which opens a new client each time. The tests cover chain order and
 * routing, one attach report per user under concurrent load, the fallback from a taken port, and
 * the handshake timeout. Checks on the attach reports first shut the server down and drop the
 * activity register, because its reports are joined only when it is destroyed.
 */
#include "api/server/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/userauthorization/userauthorization.h"
#include "httpclient/client.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"

namespace server {
namespace {

using Json = nlohmann::json;
// Used as the organisation in the CA subject, as the organizationId claim in tokens and as the
// server's org_id; authorization compares tokens against this setup, so change it in one place
// only.
constexpr char kOrg[] = "org-1";

// An ES256 token signed with the organisation CA's key.
std::string Token(const std::string& ca_key_pem, const std::string& sub, Json ops = {"qiv_admin"}) {
  return testjwt::Mint(
      "ES256", ca_key_pem,
      {{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", ops}, {"sub", sub}});
}

// Records each attach report in order, duplicates included, so a user reported twice shows up
// twice. The mutex is needed because reports can arrive on other threads than the one running the
// test.
class CountingLogger : public userconnection::Logger {
 public:
  void UserAttached(std::string_view user_id, std::int64_t) override {
    std::lock_guard l(mu);
    attached.emplace_back(user_id);
  }
  void UserDetached(std::string_view, const timeutil::Time&, std::int64_t) override {}
  std::vector<std::string> Attached() {
    std::lock_guard l(mu);
    // Returns a copy made under the lock, so the caller can go through it while further reports
    // arrive.
    return attached;
  }
  std::mutex mu;
  std::vector<std::string> attached;
};

// A route that answers what reached it: the route path and the caller from the context.
http::Handler Echo(std::string name, std::atomic<int>* hits) {
  // The counter is held by raw pointer, so it must outlive the server; the fixture owns it and
  // stops the server in TearDown, before its members are destroyed.
  return [name, hits](http::Request& req) {
    ++*hits;
    Json j{{"route", name},
           {"route_path", req.route_path},
           {"path", req.path},
           {"sub", userauthorization::UserIDFromContext(req.context).value_or("")},
           {"ops", userauthorization::OperationsFromContext(req.context)
                       .value_or(std::vector<std::string>{})}};
    return http::Response::Json(200, j.dump());
  };
}

class APIServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // This host setting is shared by the whole process and read at each bind, so it has to be set
    // before Start.
    SetListenHost("127.0.0.1");
    auto ca = certs::NewCA({.common_name = "org CA", .organization = kOrg});
    ASSERT_TRUE(ca.has_value());
    org_ca_ = *ca;
    // The site CA signs only the TLS certificate and the organisation CA only the tokens, so a
    // mix-up of the two trust roots would make the requests fail.
    auto site_ca = certs::NewCA({.common_name = "site CA"});
    ASSERT_TRUE(site_ca.has_value());
    site_ca_pem_ = site_ca->cert_pem;
    certs::CertSpec spec;
    spec.subject.common_name = "site";
    // The client connects by IP address, so the certificate must carry that address and not just a
    // common name.
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = certs::NewLeaf(*site_ca, spec);
    ASSERT_TRUE(leaf.has_value());
    tls_.certificate_pem = leaf->cert_pem;
    tls_.private_key_pem = leaf->key_pem;
    logger_ = std::make_shared<CountingLogger>();
  }
  void TearDown() override {
    // Empty when the test never started a server or has already shut it down and cleared the
    // function.
    if (started_.shutdown) (void)started_.shutdown();
  }

  void Start(int port) {
    APIServerOptions o;
    o.port = port;
    o.tls = tls_;
    // The null onboarding handler leaves "/onboard" out of the table, which the 404 case relies
    // on.
    o.routes = APIRoutes(Echo("query", &query_hits_), Echo("devices", &device_hits_), nullptr);
    o.org_ca_cert_pem = org_ca_.cert_pem;
    o.org_id = kOrg;
    // The fixture keeps its own reference to the register, so a test that waits for the reports
    // must reset activity_ as well as stop the server.
    activity_ = userconnection::NewUserSession(logger_);
    o.activity = activity_;
    o.store_random_port = [this](int p) { stored_port_ = p; };
    started_ = StartAPIServer(o);
  }

  http::client::Response Do(const std::string& method, const std::string& path,
                            const std::string& token = "",
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::client::Options co;
    co.ca_pem = site_ca_pem_;
    co.timeout = std::chrono::seconds(10);
    http::client::Client c(co);
    http::client::Request r;
    r.method = method;
    r.url = fmt::format("https://127.0.0.1:{}{}", started_.port, path);
    if (!token.empty()) r.header.Set("X-Tarn-User-Permission", token);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    if (method == "POST") r.body = "{}";
    auto res = c.Do(r);
    // A transport failure is recorded as a test failure here, and the caller then gets an empty
    // response instead of dereferencing an error.
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    return res ? *res : http::client::Response{};
  }

  certs::Issued org_ca_;
  std::string site_ca_pem_;
  http::TLSConfig tls_;
  std::shared_ptr<CountingLogger> logger_;
  std::shared_ptr<userconnection::Handler> activity_;
  StartedAPIServer started_;
  std::optional<int> stored_port_;
  std::atomic<int> query_hits_{0}, device_hits_{0};
};

TEST_F(APIServer, ChainOrderAndRoutes) {
  Start(0);
  const std::string admin = Token(org_ca_.key_pem, "user-1");

  // OPTIONS ends before authorization, the activity log and the routes.
  // A preflight with a token is not API activity either.
  auto pre = Do("OPTIONS", "/query", Token(org_ca_.key_pem, "preflight-user"),
                {{"Origin", "https://client.example"}});
  EXPECT_EQ(pre.status_code, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "https://client.example");
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Headers"), "Content-Type, X-Tarn-User-Permission");

  // The 401 still carries the CORS header because CORS wraps authorization; otherwise a browser
  // page could not read the status.
  auto refused = Do("POST", "/query", "", {{"Origin", "https://client.example"}});
  EXPECT_EQ(refused.status_code, 401);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refused.header.Get("Access-Control-Allow-Origin"), "https://client.example");
  EXPECT_FALSE(refused.header.Has("WWW-Authenticate"));
  // One extra character at the end spoils the token's signature part, so it is refused like a
  // missing token.
  EXPECT_EQ(Do("POST", "/query", admin + "x").status_code, 401);
  // Neither the preflight nor the two refused requests got as far as the route.
  EXPECT_EQ(query_hits_.load(), 0);

  // route_path is the path with the mount prefix taken off and a leading slash kept: "/query/a/b"
  // gives "/a/b", and a bare "/query" gives "/". The prefix matches whole segments, so "/queryx"
  // is not found, and "/devices/" does not match "/devices" without its slash.
  struct Case {
    std::string path;
    int status;
    std::string route, route_path;
  } cases[] = {
      {"/query", 200, "query", "/"},
      {"/query/", 200, "query", "/"},
      {"/query/a/b", 200, "query", "/a/b"},
      {"/devices/ACCC8E000001/index.html", 200, "devices", "/ACCC8E000001/index.html"},
      {"/devices", 404, "", ""},
      {"/queryx", 404, "", ""},
      {"/onboard", 404, "", ""},  // no onboarding in this table
  };
  for (const auto& c : cases) {
    auto res = Do("POST", c.path, admin, {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(res.status_code, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_FALSE(res.header.Has("Content-Encoding"))
        << c.path;  // JSON is not in the compressor's list
    Json j = Json::parse(res.body, nullptr, false);
    EXPECT_EQ(j.value("route", ""), c.route) << c.path;
    EXPECT_EQ(j.value("route_path", ""), c.route_path) << c.path;
    EXPECT_EQ(j.value("path", ""), c.path) << c.path;
    EXPECT_EQ(j.value("sub", ""), "user-1");
    EXPECT_EQ(j["ops"], Json({"qiv_admin"}));
  }
  EXPECT_EQ(stored_port_, std::nullopt);
  activity_.reset();  // the register's reports are joined once the server lets go of it
  (void)started_.shutdown();
  started_.shutdown = nullptr;
  // Several requests by user-1 give one report, and preflight-user is absent because OPTIONS ended
  // before the activity log.
  EXPECT_EQ(logger_->Attached(), std::vector<std::string>{"user-1"});
}

TEST_F(APIServer, ConcurrentFirstRequestsAttachEachUserOnce) {
  Start(0);
  const std::vector<std::string> users = {"alice", "bob", "carol"};
  std::vector<std::string> tokens;
  // The operations list is empty, and these requests are still expected to get 200.
  for (const auto& u : users) tokens.push_back(Token(org_ca_.key_pem, u, Json::array()));
  // 24 threads with 6 requests each make 144 requests. Thread t starts at user t % 3, so 8 threads
  // send their first request for each user at about the same time.
  constexpr int kThreads = 24, kPerThread = 6;
  std::latch start(kThreads);
  std::atomic<int> ok{0};
  {
    // The jthreads join at the end of this block, so ok is final when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          if (Do("POST", "/query", tokens[static_cast<std::size_t>(t + i) % tokens.size()])
                  .status_code == 200)
            ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  (void)started_.shutdown();
  started_.shutdown = nullptr;
  // Every request was answered, so every report was spawned; the register joins them when it
  // goes, which is here once the server has let go of it.
  std::weak_ptr<userconnection::Handler> gone = activity_;
  activity_.reset();
  ASSERT_TRUE(gone.expired());
  auto attached = logger_->Attached();
  // A multiset ignores the order of the reports but keeps duplicates, so a second attach of one
  // user would fail the comparison.
  std::multiset<std::string> got(attached.begin(), attached.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"alice", "bob", "carol"}));
}

TEST_F(APIServer, TakenAPIPortFallsBackToARandomPortAndStoresIt) {
  http::ServerOptions so;
  so.host = "127.0.0.1";
  // The blocker holds its port until the test ends, on the same host the API server binds, so the
  // first bind attempt must fail.
  auto blocker = http::Server::Listen(so, [](http::Request&) { return http::Response{}; });
  ASSERT_TRUE(blocker.has_value());
  const int taken = (*blocker)->Port();
  Start(taken);
  EXPECT_NE(started_.port, taken);
  ASSERT_TRUE(stored_port_.has_value());
  EXPECT_EQ(*stored_port_, started_.port);
  EXPECT_EQ(Do("POST", "/query", Token(org_ca_.key_pem, "u")).status_code, 200);
}

// The server's limits come from the environment: a client that never speaks is dropped.
TEST_F(APIServer, SilentClientIsDroppedAtTheHandshakeTimeout) {
  ::setenv("TARN_SC_HTTP_TLS_HANDSHAKE_TIMEOUT", "1s", 1);
  // The limits are read while the server is being set up, so the variable is needed only around
  // this call.
  Start(0);
  ::unsetenv("TARN_SC_HTTP_TLS_HANDSHAKE_TIMEOUT");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(started_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The receive limit of 20 s is longer than the 15 s bound checked below, so a run that ends by
  // our own timeout fails the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  auto begin = std::chrono::steady_clock::now();
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  auto waited = std::chrono::steady_clock::now() - begin;
  ::close(fd);
  EXPECT_LE(n, 0);  // closed by the server, not by our 20 s receive limit
  EXPECT_LT(waited, std::chrono::seconds(15));
}

}  // namespace
}  // namespace server
