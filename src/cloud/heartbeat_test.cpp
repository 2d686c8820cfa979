#include "cloud/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "cloud/steppedtimer_test.h"
#include "httpclient/rawserver_test.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"

namespace {

using http::client::rawtest::RawServer;
using http::client::rawtest::Reply;
using namespace std::chrono_literals;

// The heartbeat timer's clock, driven by the test: one Step is one whole heartbeat round.
class StepClock {
 public:
  cloud::TimerStart Start() { return timers_.Start(); }
  // Lets the waiting run go and returns the wait the timer asks for after it.
  std::chrono::nanoseconds Step() {
    const auto before = sleep().Calls();
    sleep().Pass();
    EXPECT_TRUE(sleep().WaitCalls(before + 1));
    return sleep().Lengths().back();
  }
  std::chrono::nanoseconds FirstWait() {
    EXPECT_TRUE(sleep().WaitCalls(1));
    return sleep().Lengths().front();
  }

 private:
  testing_support::SteppedSleep& sleep() { return timers_.clock; }
  cloudtest::SteppedTimers timers_;
};

// The cloud's answers, one per heartbeat, in order; "slow" holds the reply until the next Push
// (the client has given up on it by then) or Close, past the client time-out.
class Answers {
 public:
  void Push(std::string raw) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(raw));
    released_ = held_;
    cv_.notify_all();
  }
  // Lets every held reply go, and holds none from now on.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string Next() {
    std::unique_lock l(mu_);
    if (q_.empty()) return Reply(200, "OK", "");
    std::string r = q_.front();
    q_.pop_front();
    if (r == "slow") {
      const int ticket = ++held_;
      cv_.wait(l, [&] { return closed_ || released_ >= ticket; });
      return Reply(200, "OK", "");
    }
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  int held_ = 0, released_ = 0;
  bool closed_ = false;
};

std::shared_ptr<cloud::Publisher> NewPublisher() {
  http::client::Options o;
  o.timeout = 2s;  // makes the held "slow" answer a time-out, and no other on a loaded machine
  auto key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  auto direct = [](std::string_view) {
    return errors::Result<std::optional<std::string>>(std::nullopt);
  };
  return std::make_shared<cloud::Publisher>(cloud::PublisherConfig{
      .trackName = "stable",
      .cloudEnv = "prod",
      .signer = std::make_shared<digitalsignature::Handler>(
          "org-1_site-1", *digitalsignature::PrivateKey::FromPEM(key)),
      .orgID = "org-1",
      .siteID = "site-1",
      .mode = "revozoro",
      .version = "3.1.0",
      .proxyFunc = direct,
      .tlsHTTPClient = std::make_shared<httpproxy::ProxiedClient>(o, direct)});
}

std::string NotFound(const std::string& body) { return Reply(404, "Not Found", body); }

struct Fixture {
  Fixture() : srv([this](const auto&) { return answers.Next(); }) {}
  ~Fixture() { answers.Close(); }  // before the server joins its connections
  std::unique_ptr<cloud::HeartbeatConnection> Make() {
    return std::make_unique<cloud::HeartbeatConnection>(
        NewPublisher(), proxy.Observe(),
        [this] {
          ++resets;
          return errors::Status{};
        },
        cloud::HeartbeatOptions{.url = srv.URL("/%s/heartbeats"), .timer = clock.Start()});
  }
  Answers answers;
  StepClock clock;
  httpproxy::ProxyEventProperty proxy;
  RawServer srv;
  int resets = 0;
};

TEST(HeartbeatConnection, TheRequest) {
  Fixture f;
  auto hb = f.Make();
  ASSERT_TRUE(hb->publishHeartbeat());
  auto r = f.srv.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/prod/heartbeats");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.Header("X-Tarn-Qlx-Digest"));
  EXPECT_FALSE(r.Header("Content-Encoding"));
  EXPECT_TRUE(r.Header("X-Tarn-Qlx-Site-Jwt"));
}

// One heartbeat's outcome for each answer of the cloud.
TEST(HeartbeatConnection, OutcomeOfEachAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // "" = success
  };
  const std::vector<Case> cases = {
      {"200", Reply(200, "OK", ""), ""},
      {"202", Reply(202, "Accepted", ""), ""},
      {"204", Reply(204, "No Content", ""), ""},
      {"201", Reply(201, "Created", ""),
       "clould not publish heartbeat, status code : 201 returned"},
      {"500", Reply(500, "Internal Server Error", ""),
       "clould not publish heartbeat, status code : 500 returned"},
      {"404 own site", NotFound(R"({"siteId":"site-1"})"), "site removed"},
      {"404 own site, other case", NotFound(R"({"SITEID":"site-1","extra":1})"), "site removed"},
      {"404 other site", NotFound(R"({"siteId":"site-2"})"), ""},
      {"404 no site", NotFound(R"({})"), ""},
      {"404 garbled", NotFound("{not json"), "invalid character in the body"},
      {"404 oversized", NotFound(std::string(65 * 1024, ' ')), "response body too large"},
      {"200 with a long body", Reply(200, "OK", std::string(200 * 1024, 'x')), ""},
  };
  Fixture f;
  auto hb = f.Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.answers.Push(c.reply);
    auto st = hb->publishHeartbeat();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(std::string(st.error().what()), ::testing::HasSubstr(c.error));
    }
  }
  f.answers.Push(NotFound(R"({"siteId":"site-1"})"));
  EXPECT_TRUE(hb->publishHeartbeat().error().Is(cloud::errSiteRemoved));
  // A stop ends the exchange at once.
  std::stop_source stopped;
  stopped.request_stop();
  f.answers.Push("slow");
  auto canceled = hb->publishHeartbeat(stopped.get_token());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(http::client::ErrCanceled)) << canceled.error().what();
  f.answers.Push("slow");
  auto timedOut = hb->publishHeartbeat();
  ASSERT_FALSE(timedOut);
  EXPECT_THAT(std::string(timedOut.error().what()),
              ::testing::StartsWith("could not publish heartbeat due to"));
}

// The state table: each row is the cloud's answer to one heartbeat and the state after it.
TEST(HeartbeatConnection, StateFollowsTheOutcomesOnTheInjectedClock) {
  const std::string ok = Reply(200, "OK", ""), fail = Reply(500, "Internal Server Error", "");
  const std::string removed = NotFound(R"({"siteId":"site-1"})"),
                    other = NotFound(R"({"siteId":"site-2"})");
  struct Row {
    std::string reply;
    bool connected;
  };
  const std::vector<Row> rows = {
      {fail, false},                                     // first attempt fails
      {ok, true},                                        // connected after 1 failure
      {fail, true},     {fail, true},     {fail, true},  // three in a row: still connected
      {ok, true},                                        // starts the count again
      {fail, true},     {fail, true},     {fail, true},
      {fail, false},                       // the fourth in a row disconnects
      {fail, false},    {removed, false},  // counted while disconnected
      {"slow", false},                     // a time-out is a failure
      {other, true},                       // another site's 404 is a success
      {removed, true},  {removed, true},  {removed, true},
      {removed, false},
  };
  Fixture f;
  testing_support::LogCapture logs;
  auto hb = f.Make();
  auto status = hb->StatusStream();
  EXPECT_FALSE(hb->Connected());
  hb->StartHeartbeatPublishing();
  EXPECT_EQ(f.clock.FirstWait(), 0ns);  // the first heartbeat goes at once
  std::vector<bool> changes;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    f.answers.Push(rows[i].reply);
    EXPECT_EQ(f.clock.Step(), 140s);  // the next 140 s after the outcome
    EXPECT_EQ(hb->Connected(), rows[i].connected);
    while (status.HasNext()) changes.push_back(status.Next());
  }
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
  // A proxy change asks for a heartbeat at once, then the regular interval follows it.
  const auto sent = f.srv.Requests().size();
  f.proxy.Publish({.NewProxyURL = "http://127.0.0.1:3128"});
  EXPECT_EQ(f.clock.Step(), 0ns);
  EXPECT_EQ(f.srv.Requests().size(), sent);
  EXPECT_EQ(f.clock.Step(), 140s);
  EXPECT_EQ(f.srv.Requests().size(), sent + 1);
  hb.reset();  // stops the timer during its wait

  const auto infos = logs.Messages(logger::LogLevel::kInfo);
  auto count = [&](const std::string& m) { return std::count(infos.begin(), infos.end(), m); };
  EXPECT_EQ(count("could not connect to the cloud on its first attempt"), 1);
  EXPECT_EQ(count("connected to cloud after 1 failing attempts"), 1);
  EXPECT_EQ(count("connected to cloud after 7 failing attempts"),
            1);  // counted across the disconnection
  EXPECT_EQ(count("disconnected from cloud"), 2);
  EXPECT_EQ(
      count(
          "the reset of a heartbeat returning 404 with the sc id in the body is reverted for now"),
      5);
  EXPECT_EQ(count("proxy changed"), 1);
  EXPECT_TRUE(logs.Contains(
      logger::LogLevel::kWarn,
      "the sc siteID (site-1) does not match with the one in the reset site body (site-2)"));
  EXPECT_EQ(f.resets, 0);  // the site is never reset
}

// On the real clock: between heartbeats the timer holds no thread (a scheduler of one thread
// still runs other work), a proxy change ends the wait at once, and a stop during the wait
// returns without waiting it out.
TEST(HeartbeatConnection, WaitsWithoutAThreadAndAProxyChangeEndsTheWait) {
  Fixture f;
  testing_support::LogCapture logs;
  utils::Scheduler one({.threads = 1, .name = "one"});
  auto hb = std::make_unique<cloud::HeartbeatConnection>(
      NewPublisher(), f.proxy.Observe(), [] { return errors::Status{}; },
      cloud::HeartbeatOptions{
          .url = f.srv.URL("/%s/heartbeats"),
          .interval = 1h,
          .timer = [&one](std::chrono::nanoseconds first, utils::Scheduler::Run run) {
            return one.Start(first, std::move(run));
          }});
  hb->StartHeartbeatPublishing();
  ASSERT_TRUE(testing_support::Eventually([&] { return hb->Connected(); }));
  EXPECT_EQ(f.srv.Requests().size(), 1u);

  std::promise<void> ran;
  auto probe = one.Start(0ns, [&](std::stop_token) -> utils::Scheduler::Next {
    ran.set_value();
    return std::nullopt;
  });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);

  f.proxy.Publish({.NewProxyURL = "http://127.0.0.1:3128"});
  ASSERT_TRUE(testing_support::Eventually([&] { return f.srv.Requests().size() == 2; }));
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kInfo, "proxy changed"));
  hb.reset();
  EXPECT_EQ(f.srv.Requests().size(), 2u);
}

}  // namespace
