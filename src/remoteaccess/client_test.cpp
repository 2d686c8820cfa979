/*
 * Exercises the signaling client without a server or real back-off waits. Backoff gets fixed
 * draws, so its waits can be compared to the millisecond. Script stands in for the connect and
 * sleep hooks: it plays a list of outcomes, records URLs and waits, and then holds the last
 * attempt open until the client is stopped. The configuration test uses NewTargetConfig itself
 * with a generated key.
 */
#include "remoteaccess/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "remoteaccess/log/log.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"
#include "testing/logcapture/logcapture.h"

namespace remoteaccess {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(Backoff, StartsAtTheMinimumGrowsTenPercentAndIsClamped) {
  double r = 0.999;
  Backoff b(2s, 300s, 1.1, [&] { return r; });
  EXPECT_EQ(b.Next(), ms(2000));  // n = 0: exactly the minimum, whatever the draw
  // 2000 + 0.999 * 200 = 2199.8, cut to whole milliseconds.
  EXPECT_EQ(b.Next(), ms(2199));  // n = 1: up to 2.2 s
  r = 0.0;
  EXPECT_EQ(b.Next(), ms(2000));  // n = 2: the draw's low end
  b.Reset();
  r = 0.5;
  EXPECT_EQ(b.Next(), ms(2000));
  for (int n = 1; n < 53; ++n) b.Next();
  r = 0.999;
  // 2000 ms * 1.1^53 is about 312 s, over the limit; the loop above used up n = 1 to 52.
  EXPECT_EQ(b.Next(), ms(300000));  // n = 53 passes 300 s
}

// A scripted TargetConnect: each attempt takes the next outcome.
struct Script {
  struct Outcome {
    bool registers;
    errors::Status result;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Outcome> outcomes;
  std::vector<std::string> urls;
  std::vector<ms> sleeps;
  std::vector<std::string> events;
  bool done = false;

  SignalingClient::Hooks Hooks() {
    return {.connect =
                [this](const target::Config& c, std::function<void()> on_registered,
                       const std::vector<std::shared_ptr<target::MessageHandler>>&,
                       std::stop_token stop) {
                  Outcome o;
                  {
                    // This lock ends before on_registered runs, so the client's callbacks are not
                    // called with mu held.
                    std::unique_lock l(mu);
                    urls.push_back(target::RegistrationURL(c).value_or("?"));
                    if (outcomes.empty()) {
                      // An empty list means the scripted part is over: WaitDone is woken, and the
                      // attempt stays open so that the client makes no further one before
                      // Disconnect requests the stop.
                      done = true;
                      cv.notify_all();
                      cv.wait(l, stop, [] { return false; });  // held until Disconnect
                      return errors::Status(errors::Fail(target::ErrCanceled));
                    }
                    o = outcomes.front();
                    outcomes.pop_front();
                  }
                  if (o.registers) on_registered();
                  return o.result;
                },
            .sleep =
                [this](ms d, std::stop_token) {
                  // Returns at once; true tells the loop that no stop came, so it goes on to the
                  // next attempt.
                  std::lock_guard l(mu);
                  sleeps.push_back(d);
                  return true;
                },
            .draw = [] { return 0.5; }};
  }
  // The 10 s limit turns a loop that stalls into a failed test instead of a hang.
  bool WaitDone() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return done; });
  }
};

TEST(SignalingClient, RetriesEveryEndWithBackoffResetByRegistrations) {
  testing_support::LogCapture logs;
  Script script;
  script.outcomes = {
      {false, errors::Fail("dial tcp: connection refused")},
      {false, errors::Fail(target::ErrTargetAlreadyRunning)},  // retried, not taken as success
      {true, errors::Fail("websocket: close 1000 ")},          // lost after registering
      {false, errors::Fail("dial tcp: connection refused")},
  };
  SignalingSettings settings;
  settings.stagingHost = "127.0.0.1:4443";
  SignalingClient client(
      {}, {.CloudEnv = "dev", .OrgID = "org-1", .ProxyHandler = nullptr, .SiteID = "site-1"},
      settings, script.Hooks());
  auto key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  std::vector<std::string> events;
  // The callbacks run on the client's thread, hence a mutex for events.
  std::mutex emu;
  ASSERT_TRUE(client.Connect(key, {.onConnected =
                                       [&] {
                                         std::lock_guard l(emu);
                                         events.push_back("up");
                                       },
                                   .onLost =
                                       [&] {
                                         std::lock_guard l(emu);
                                         events.push_back("down");
                                       }}));
  ASSERT_TRUE(script.WaitDone());
  // Joins the loop, so the vectors below can be read without their mutexes.
  client.Disconnect();

  // 2 s; then 2 to 2.2 s (the draw gives 2.1 s); reset by the registration: 2 s, 2.1 s.
  EXPECT_EQ(script.sleeps, (std::vector<ms>{ms(2000), ms(2100), ms(2000), ms(2100)}));
  EXPECT_EQ(events, (std::vector<std::string>{"up", "down"}));
  // Four scripted attempts plus the held one, which ends by the stop before any back-off: five
  // URLs but four waits.
  ASSERT_EQ(script.urls.size(), 5u);
  EXPECT_TRUE(
      script.urls[0].starts_with("wss://127.0.0.1:4443/target?targetId=site-1&orgId=org-1&token="));
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kInfo,
                            "Connection err: dial tcp: connection refused, trying again in: 2s"));
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kInfo,
                            "Connection err: Target already running, trying again in: 2.1s"));
  // The URL carries the token, so its parameter name must not show up in the info lines.
  EXPECT_FALSE(logs.Contains(logger::LogLevel::kInfo, "token="));
}

TEST(SignalingClient, TargetConfigFollowsTheEnvironmentAndTheProxy) {
  auto key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  SignalingSettings settings;
  settings.productionHost = "prod.example";
  settings.stagingHost = "stage.example";
  // The match on "prod" is exact: "Prod" gets the staging host like any other name.
  for (auto [env, host] : {std::pair{"prod", "prod.example"},
                           {"dev", "stage.example"},
                           {"stage", "stage.example"},
                           {"Prod", "stage.example"}}) {
    SignalingClient c({}, {.CloudEnv = env, .OrgID = "o", .ProxyHandler = nullptr, .SiteID = "s"},
                      settings);
    auto cfg = c.NewTargetConfig(key);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->SignalingAddr, std::string("wss://") + host + "/target");
    EXPECT_EQ(cfg->NetworkProxy, "");
    // The signer is tried by reading a claim back from a token it made.
    EXPECT_EQ(testjwt::Claims(*cfg->Signer->GenerateSignedToken("s", "o"))["targetId"], "s");
  }
  SignalingClient c({}, {.CloudEnv = "prod", .OrgID = "o", .ProxyHandler = nullptr, .SiteID = "s"},
                    settings);
  EXPECT_FALSE(c.NewTargetConfig("garbage"));
  // The key is refused before a loop starts, so the default connect hook is not called.
  EXPECT_FALSE(c.Connect("garbage", {}));
}

}  // namespace
}  // namespace remoteaccess
