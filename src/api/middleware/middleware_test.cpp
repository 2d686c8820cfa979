/*
 * Tests the access-code throttle through the handler that NewPinCodeHandler returns, and the body
 * limit through its own handler. The throttle tests supply their own clock, so pauses and refills
 * pass without waiting; Pin joins such a clock to a handler with the code 1234 and returns the
 * bare status. Calls build up state in the throttle, so the order of calls within a test matters.
 * The settings tests change the process environment and unset their variables again.
 */
#include "api/middleware/middleware.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "http/source.h"

namespace middleware {
namespace {

TEST(PinCode, CredentialsAndDoublingLockout) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PinCodeOptions o;
  o.first_pause = std::chrono::seconds(10);
  o.clock = [&now] { return now; };
  int passed = 0;
  http::Handler h = NewPinCodeHandler("1234", o)([&passed](http::Request&) {
    ++passed;
    return http::Response{};
  });
  auto call = [&](std::string auth, std::string addr = "10.0.0.1") {
    http::Request r;
    r.remote_address = addr;
    if (!auth.empty()) r.headers.Set("Authorization", "Basic " + base64::Encode(auth));
    return h(r);
  };
  struct Case {
    std::string creds;
    int status;
  } cases[] = {
      {"root:1234", 200}, {"Root:1234", 401}, {"admin:1234", 401}, {"root:12345", 401}, {"", 401}};
  // All five cases come from one address. The right code clears its count, and the four failures
  // after it stay below the limit of 5, so none of them turns into a 429.
  for (const auto& c : cases) {
    auto res = call(c.creds, "10.0.0.9");
    EXPECT_EQ(res.status, c.status) << c.creds;
    if (c.status == 401) {
      EXPECT_EQ(res.body, "Unauthorized\n");
      EXPECT_FALSE(res.headers.Has("WWW-Authenticate"));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("root:0000").status, 401);
  EXPECT_EQ(call("root:1234").status, 429);              // even the right code
  EXPECT_EQ(call("root:1234", "10.0.0.2").status, 200);  // other addresses are not affected
  now += std::chrono::seconds(11);
  EXPECT_EQ(call("root:0000").status, 401);  // sixth failure: 20 s
  // 19 s into the 20 s pause is still refused, and that refusal is not counted; 2 s more and the
  // pause is over.
  now += std::chrono::seconds(19);
  EXPECT_EQ(call("root:1234").status, 429);
  now += std::chrono::seconds(2);
  EXPECT_EQ(call("root:1234").status, 200);  // success resets
  // Without the reset this would be the eighth attempt and would pause the source, and the right
  // code after it would get 429.
  EXPECT_EQ(call("root:0000").status, 401);
  EXPECT_EQ(call("root:1234").status, 200);
}

// A pin handler with a test clock, called as from an address.
struct Pin {
  explicit Pin(PinCodeOptions o = {}) {
    // The clock reads now through this, so a Pin must stay where it was built: a copy would go on
    // reading the first one's clock.
    if (!o.clock) o.clock = [this] { return now; };
    handler = NewPinCodeHandler("1234", o)([](http::Request&) { return http::Response{}; });
  }
  int Call(const std::string& addr, const std::string& code = "0000") {
    http::Request r;
    r.remote_address = addr;
    r.headers.Set("Authorization", "Basic " + base64::Encode("root:" + code));
    return handler(r).status;
  }
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  http::Handler handler;
};

TEST(PinCode, ConcurrentWrongCodesCheckAtMostFive) {
  PinCodeOptions o;
  // A clock that gives the processor away widens any gap between looking at the count and
  // counting.
  auto start = std::chrono::steady_clock::now();
  o.clock = [start] {
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    // Time stands still, so no pause ends and no budget is refilled during the test.
    return start;
  };
  Pin pin(o);
  // The latch lets the 64 calls loose together; five reach the comparison and the other 59 meet
  // the pause.
  std::latch go(64);
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      int status = pin.Call("10.0.0.1");
      if (status == 401) ++checked;
      if (status == 429) ++refused;
    });
  }
  // Clearing the vector joins the threads, so the counters are final when read.
  threads.clear();
  EXPECT_EQ(checked.load(), 5);
  EXPECT_EQ(refused.load(), 59);
}

TEST(PinCode, SourcesAreIPv4AddressesAndIPv6Slash64s) {
  struct Case {
    std::string address, key;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::SourceKey(c.address), c.key) << c.address;

  Pin pin;
  // Five failures spread over one /64 use up its budget for every address in it.
  for (const char* a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:a::3",
                        "2001:db8:1:2::4", "2001:db8:1:2:ffff::5"}) {
    EXPECT_EQ(pin.Call(a), 401) << a;
  }
  EXPECT_EQ(pin.Call("2001:db8:1:2:1234::9", "1234"), 429);
  EXPECT_EQ(pin.Call("2001:db8:1:3::1", "1234"), 200);
  // The mapped form and the plain address share one count, so failures in one form pause the
  // other.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pin.Call("::ffff:10.0.0.7"), 401);
  EXPECT_EQ(pin.Call("10.0.0.7", "1234"), 429);
}

TEST(PinCode, GlobalBudgetHoldsAgainstManyAddresses) {
  PinCodeOptions o;
  o.global_failures = 20;
  o.global_refill = std::chrono::minutes(1);
  Pin pin(o);
  auto address = [](int i) {
    return fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255);
  };
  int checked = 0;
  for (int i = 0; i < 1000; ++i) checked += pin.Call(address(i)) == 401;
  EXPECT_EQ(checked, 20);
  EXPECT_EQ(pin.Call("10.200.0.1", "1234"), 429);  // everyone is slowed, the right code too
  // One minute refills one unit. The right code spends it and gets it back, the wrong one spends
  // it for good, and the third call finds none.
  pin.now += std::chrono::minutes(1);
  EXPECT_EQ(pin.Call("10.200.0.1", "1234"), 200);  // a right code gives its share back
  EXPECT_EQ(pin.Call("10.200.0.2"), 401);
  EXPECT_EQ(pin.Call("10.200.0.3"), 429);

  // With the defaults, a day of guessing from a thousand addresses tries a small part of the
  // 10,000 codes.
  Pin defaults;
  checked = 0;
  for (int minute = 0; minute < 24 * 60; ++minute, defaults.now += std::chrono::minutes(1)) {
    for (int i = 0; i < 1000; ++i) checked += defaults.Call(address(i)) == 401;
  }
  // 50 at once, then one per 5 minutes, which is 12 an hour or 288 in a day; with one to spare the
  // bound is 339.
  EXPECT_LE(checked, 50 + 24 * 12 + 1);
}

TEST(PinCode, TableIsBoundedAndKeepsPausedSources) {
  PinCodeOptions o;
  o.max_sources = 4;
  // The test makes 70 failures, more than the default budget of 50, which would otherwise refuse
  // first.
  o.global_failures = 1000;
  Pin pin(o);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pin.Call("10.0.0.1"), 401);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pin.Call(fmt::format("10.1.0.{}", i)), 401) << i;
  EXPECT_EQ(pin.Call("10.0.0.1", "1234"), 429);  // still paused
  // Every entry paused: a new source is refused rather than one of them forgotten.
  for (int a = 2; a <= 4; ++a) {
    for (int i = 0; i < 5; ++i) pin.Call(fmt::format("10.0.0.{}", a));
  }
  EXPECT_EQ(pin.Call("10.2.0.1", "1234"), 429);
  for (int a = 1; a <= 4; ++a) EXPECT_EQ(pin.Call(fmt::format("10.0.0.{}", a), "1234"), 429) << a;
  pin.now += std::chrono::seconds(11);
  EXPECT_EQ(pin.Call("10.2.0.1", "1234"), 200);
}

TEST(PinCode, LimitsFromTheEnvironment) {
  ::setenv("TARN_SC_PIN_MAX_FAILURES", "3", 1);
  ::setenv("TARN_SC_PIN_GLOBAL_REFILL", "90s", 1);
  ::setenv("TARN_SC_PIN_MAX_SOURCES", "77", 1);
  auto o = PinCodeOptionsFromEnvironment();
  ::unsetenv("TARN_SC_PIN_MAX_FAILURES");
  ::unsetenv("TARN_SC_PIN_GLOBAL_REFILL");
  ::unsetenv("TARN_SC_PIN_MAX_SOURCES");
  EXPECT_EQ(o.max_failures, 3);
  EXPECT_EQ(o.global_refill, std::chrono::seconds(90));
  EXPECT_EQ(o.max_sources, 77u);
  EXPECT_EQ(o.global_failures, PinCodeOptions{}.global_failures);
  EXPECT_EQ(o.first_pause, PinCodeOptions{}.first_pause);
}

TEST(PinCodeDeathTest, UnusableLimitEndsTheProcess) {
  for (auto [name, value] :
       {std::pair{"TARN_SC_PIN_MAX_FAILURES", "0"}, std::pair{"TARN_SC_PIN_MAX_PAUSE", "0s"},
        std::pair{"TARN_SC_PIN_GLOBAL_FAILURES", "many"}}) {
    ::setenv(name, value, 1);
    // The death test runs the call in a child process and looks for the variable's name in its
    // error output; this process lives on to unset it. The values are a number below the minimum,
    // a zero duration and a text that is no number.
    EXPECT_DEATH(PinCodeOptionsFromEnvironment(), name) << value;
    ::unsetenv(name);
  }
}

TEST(MaxPostBodySizeAllowed, LimitIsOneMiB) {
  http::Handler h = MaxPostBodySizeAllowed(
      [](http::Request& r) { return http::Response::Text(r.ReadBody() ? 200 : 413, ""); });
  http::Request exact;
  exact.body.assign(1048576, 'x');
  EXPECT_EQ(h(exact).status, 200);
  http::Request over;
  over.body.assign(1048577, 'x');
  EXPECT_EQ(h(over).status, 413);
}

}  // namespace
}  // namespace middleware
