/*
 * Runs the GraphQL endpoint on a real server and talks to it from outside, over a plain socket for
 * HTTP and through Node scripts for the two WebSocket protocols. Each test gets its own server,
 * whose init hook turns a good token into a user name and refuses others. Subscriptions are fed by
 * a counting stream with its own thread, which has to be stopped and joined before the stream goes
 * away. The WebSocket tests compare the lines a script prints, and are skipped when Node or its
 * packages are missing.
 */
#include "graphql/server/handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "testing/needs/needs.h"
#include "testing/sourcedir/sourcedir.h"

namespace graphql::server {
namespace {

// Counts from 1 to n on a thread of its own, then completes.
class CountStream : public SourceStream {
 public:
  explicit CountStream(int n) : n_(n) {}
  // The thread uses this object, so it is stopped and joined before the members go.
  ~CountStream() override { Stop(); }
  void Subscribe(Observer obs) override {
    thread_ = std::jthread([this, obs = std::move(obs)](std::stop_token st) {
      // The stop request is checked between events, so an event already being delivered is
      // finished first.
      for (int i = 1; i <= n_ && !st.stop_requested(); ++i) obs.onEvent(Value(i));
      // A cancelled stream ends silently; only one that counted to n reports completion.
      if (!st.stop_requested()) obs.onDone({});
    });
  }
  void Cancel() override { Stop(); }

 private:
  void Stop() {
    thread_.request_stop();
    // Cancel may be called from inside onEvent, that is on this very thread, and a thread cannot
    // join itself. A stream that was never subscribed, or was already joined, is not joinable, so
    // calling Stop again does nothing more.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  int n_;
  std::jthread thread_;
};

std::shared_ptr<Service> MakeService() {
  auto s = Schema::FromSDL(R"(
    type Query { hello: String who: String }
    type Subscription { count(to: Int!): Int! }
  )");
  if (!s) throw std::runtime_error(s.error().front().message);
  auto schema = *s;
  schema->SetResolver("Query", "hello", [](const ResolveParams&) { return Value("world"); });
  schema->SetResolver("Query", "who", [](const ResolveParams& p) {
    // The pointer form of any_cast gives null when the context holds no string, so the field
    // resolves to null instead of throwing.
    const auto* user = std::any_cast<std::string>(&p.context);
    return user ? Value(*user) : Value();
  });
  schema->SetResolver("Subscription", "count", [](const ResolveParams& p) {
    // The schema declares the argument as Int!, so it is present and an integer by the time the
    // resolver runs.
    return Value::Stream(std::make_shared<CountStream>(p.args["to"].get<int>()));
  });
  return std::make_shared<Service>(schema);
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    HandlerOptions o;
    // An open session gets a keep-alive every 200 ms.
    o.ws.keepAlive = std::chrono::milliseconds(200);
    o.ws.init = [](const Json& payload, const std::any&) -> tl::expected<std::any, std::string> {
      if (!payload.is_object() || payload.value("token", "") != "good")
        return tl::unexpected(std::string("bad token"));
      return std::any(std::string("alice"));
    };
    http::Router router;
    router.Mount("/query", NewHandler(MakeService(), o));
    auto srv = http::Server::Listen(http::ServerOptions{}, router);
    // A failed ASSERT only leaves SetUp, with server still null; TearDown still runs, hence its
    // check.
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
  }
  void TearDown() override {
    if (server) (void)server->Shutdown();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server->Port()) + "/query"; }

  // One HTTP/1.1 exchange over a plain socket.
  std::string Exchange(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->Port());
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Reads until the server closes the connection, so the request has to carry "Connection:
    // close". Without it the loop would wait on a connection kept open.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::unique_ptr<http::Server> server;
};

TEST_F(Fixture, HttpPostAndGet) {
  std::string body = R"({"query":"{ hello }"})";
  std::string resp = Exchange(
      "POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // rfind with position 0 can match only at the start, so this tests the status line as a prefix.
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find(R"({"data":{"hello":"world"}})"), std::string::npos) << resp;
  // The percent-encoded query decodes to "{ hello }", the same operation as the POST.
  resp = Exchange(
      "GET /query?query=%7B%20hello%20%7D HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(resp.find(R"({"data":{"hello":"world"}})"), std::string::npos) << resp;
}

std::string NodeDir() {
  return (testing_support::SourceDir().parent_path() / "reference").string();
}

// Both are needed: the node command must run, and graphql-ws must be installed beside the scripts.
bool NodeAvailable() {
  return std::system("node --version > /dev/null 2>&1") == 0 &&
         std::filesystem::exists(std::filesystem::path(NodeDir()) / "node_modules" / "graphql-ws");
}

std::vector<std::string> RunNode(const std::string& script, const std::string& url,
                                 const std::string& token) {
  // Running from the reference directory lets node find its packages there. The script is cut off
  // after 60 seconds, and its error output is merged in so that a failure shows up among the
  // compared lines.
  std::string cmd =
      "cd '" + NodeDir() + "' && timeout 60 node " + script + " '" + url + "' " + token + " 2>&1";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result makes the caller's comparison fail, so a shell that could not start does not
  // pass unnoticed.
  if (!p) return lines;
  char buf[8192];
  // A line longer than the buffer would come back in pieces, as separate entries.
  while (fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

TEST_F(Fixture, GraphqlWsClientStreamsASubscription) {
  if (!NodeAvailable())
    SC_SKIP_MISSING() << "node or the npm packages of libs/graphql/reference are missing";
  auto lines = RunNode("ws_client.js", Url(), "good");
  std::vector<std::string> want = {R"({"data":{"count":1}})", R"({"data":{"count":2}})",
                                   R"({"data":{"count":3}})", "complete"};
  EXPECT_EQ(lines, want);
}

TEST_F(Fixture, GraphqlWsClientIsRefusedWithABadToken) {
  if (!NodeAvailable())
    SC_SKIP_MISSING() << "node or the npm packages of libs/graphql/reference are missing";
  auto lines = RunNode("ws_client.js", Url(), "bad");
  // Exactly one line: the refusal must come before any event is printed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error: ", 0), 0u) << lines[0];
}

TEST_F(Fixture, LegacyProtocolClient) {
  if (!NodeAvailable())
    SC_SKIP_MISSING() << "node or the npm packages of libs/graphql/reference are missing";
  auto lines = RunNode("legacy_client.js", Url(), "good");
  // After the last event the operation completes on its own, and only then does the connection
  // close with 1000.
  std::vector<std::string> want = {R"({"type":"connection_ack"})",
                                   R"({"type":"data","id":"1","payload":{"data":{"count":1}}})",
                                   R"({"type":"data","id":"1","payload":{"data":{"count":2}}})",
                                   R"({"type":"complete","id":"1"})", "closed 1000 terminated"};
  EXPECT_EQ(lines, want);
  lines = RunNode("legacy_client.js", Url(), "bad");
  // The older protocol reports the hook's message in a connection_error before closing, and the
  // close code is the same as after a normal end.
  want = {R"({"type":"connection_error","payload":{"message":"bad token"}})",
          "closed 1000 terminated"};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace graphql::server
