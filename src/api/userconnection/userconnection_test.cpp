/*
 * Tests the register through its public calls and a logger that records the reports. Reports and
 * the clearing of ended connections happen on the register's own tasks, so the tests read the log
 * after the register's scope has closed and wait for changes to a live record. They cover racing
 * first requests, which requests the middleware records, and the life of a record across several
 * WebSocket connections.
 */
#include "api/userconnection/userconnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "api/userauthorization/userauthorization.h"
#include "testing/eventually/eventually.h"

namespace userconnection {
namespace {

using namespace std::chrono_literals;

// Reports can arrive on other threads, so the list is guarded by mu and the detach counter is
// atomic.
class RecordingLogger : public Logger {
 public:
  void UserAttached(std::string_view user_id, std::int64_t count) override {
    std::lock_guard l(mu);
    attached.emplace_back(std::string(user_id), count);
  }
  void UserDetached(std::string_view, const timeutil::Time&, std::int64_t) override { ++detached; }
  std::vector<std::pair<std::string, std::int64_t>> Attached() {
    std::lock_guard l(mu);
    return attached;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> attached;
  std::atomic<int> detached{0};
};

// Builds a request whose context names a caller, which is where the middleware finds the user ID.
http::Request From(const std::string& user, std::string method = "POST") {
  http::Request r;
  r.method = std::move(method);
  r.target = r.path = "/query";
  r.context = userauthorization::WithCaller({}, user, {"qiv_viewer"});
  return r;
}

TEST(Activity, ConcurrentFirstRequestsOfAUserReportItOnce) {
  auto logger = std::make_shared<RecordingLogger>();
  {
    auto reg = NewUserSession(logger);
    std::atomic<int> passed{0};
    auto h = NewLoggingMiddleware(reg)([&](http::Request&) {
      ++passed;
      return http::Response{};
    });
    constexpr int kThreads = 48, kPerThread = 50;
    const std::vector<std::string> users = {"u-a", "u-b", "u-c", "u-d"};
    // Holds the threads back until all 48 exist, so that their first requests really compete.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          // The offset by t spreads the start: thread 0 begins with u-a, thread 1 with u-b, thread
          // 4 with u-a again. So 12 threads race for the first sight of each user.
          auto r = From(users[static_cast<std::size_t>(t + i) % users.size()]);
          h(r);
        }
      });
    }
    // Destroying the jthreads joins them, so the total of 48 * 50 = 2400 is final when it is
    // checked.
    threads.clear();
    EXPECT_EQ(passed.load(), kThreads * kPerThread);
  }  // the register's report tasks are joined here
  auto attached = logger->Attached();
  ASSERT_EQ(attached.size(), 4u);
  std::set<std::string> names;
  std::set<std::int64_t> counts;
  for (const auto& [user, count] : attached) {
    names.insert(user);
    counts.insert(count);
  }
  EXPECT_EQ(names, (std::set<std::string>{"u-a", "u-b", "u-c", "u-d"}));
  // Four different counts show that each insertion saw its own map size; a size read outside the
  // lock could repeat or skip a number.
  EXPECT_EQ(counts, (std::set<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(logger->detached.load(), 0);
}

TEST(Activity, UpgradesDoNotCountAndUsersWithoutIDCountAsEmpty) {
  auto logger = std::make_shared<RecordingLogger>();
  {
    auto reg = NewUserSession(logger);
    auto h = NewLoggingMiddleware(reg)([](http::Request&) { return http::Response{}; });
    auto upgrade = From("ws-user", "GET");
    upgrade.headers.Set("Connection", "Upgrade");
    upgrade.headers.Set("Upgrade", "websocket");
    h(upgrade);
    auto capital = From("other", "GET");
    capital.headers.Set("Connection", "Upgrade");
    capital.headers.Set("Upgrade", "WebSocket");  // not exactly "websocket": an ordinary request
    h(capital);
    auto loose = From("loose", "GET");
    loose.headers.Set("Upgrade", "websocket");  // no "Connection: Upgrade": an ordinary request
    h(loose);
    // No caller is put into this context, so the middleware falls back to the empty ID and records
    // it like another user.
    http::Request anonymous;
    anonymous.method = "GET";
    h(anonymous);
    EXPECT_FALSE(reg->Connection("ws-user").has_value());
    EXPECT_TRUE(reg->Connection("other").has_value());
    EXPECT_TRUE(reg->Connection("loose").has_value());
    EXPECT_TRUE(reg->Connection("").has_value());
  }
  auto attached = logger->Attached();  // reported from tasks of their own, in no fixed order
  std::sort(attached.begin(), attached.end());
  // The counts keep the order of the requests even though the reports do not: other was inserted
  // first, loose second and the empty ID third. The upgrade took no number.
  EXPECT_EQ(attached, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"", 3}, {"loose", 2}, {"other", 1}}));
}

// The record is cleared by a task some time after request_stop returns, so a direct check could
// come too early.
bool WaitFor(const std::function<bool()>& cond) { return testing_support::Eventually(cond); }

TEST(Activity, WebSocketRegisterIsSeparateAndKeepsUsersAfterClose) {
  auto api_log = std::make_shared<RecordingLogger>();
  auto ws_log = std::make_shared<RecordingLogger>();
  {
    auto api = NewUserSession(api_log);
    auto ws = NewUserSession(ws_log);
    std::stop_source first;
    ws->WebsocketRequest(first.get_token(), "u-1");
    ASSERT_TRUE(ws->Connection("u-1")->websocketContext.has_value());
    api->APIRequest("u-1");  // the same user in the other register: reported there too
    api->APIRequest("u-2");

    // Read before the stop, so it can be compared with the time written at the close.
    auto before = ws->Connection("u-1")->lastSeen;
    first.request_stop();
    ASSERT_TRUE(WaitFor([&] { return !ws->Connection("u-1")->websocketContext.has_value(); }));
    // The token and the time change under one lock, so a cleared token means the new time is in
    // place. Equality is allowed because two clock readings may be the same.
    EXPECT_GE(ws->Connection("u-1")->lastSeen, before);

    std::stop_source second, third;
    ws->WebsocketRequest(second.get_token(), "u-1");  // reconnecting: no new entry
    ws->WebsocketRequest(third.get_token(), "u-1");
    second.request_stop();  // the end of any connection clears the record
    ASSERT_TRUE(WaitFor([&] { return !ws->Connection("u-1")->websocketContext.has_value(); }));
    // A connection still open when the register goes: its waiting task ends with the register.
  }
  // Three WebSocket requests of u-1 give one report, since its entry outlives the closed
  // connection.
  EXPECT_EQ(ws_log->Attached(), (std::vector<std::pair<std::string, std::int64_t>>{{"u-1", 1}}));
  auto api_attached = api_log->Attached();
  std::sort(api_attached.begin(), api_attached.end());
  // The API register counts on its own: u-1 is 1 here as well, and u-2 is 2.
  EXPECT_EQ(api_attached,
            (std::vector<std::pair<std::string, std::int64_t>>{{"u-1", 1}, {"u-2", 2}}));
}

}  // namespace
}  // namespace userconnection
