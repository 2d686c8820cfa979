#include "pkg/scdiscovery/ratelimit.h"

#include <gtest/gtest.h>

#include <string>

namespace scdiscovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = RequestGate::Verdict;

TEST(RequestGate, RefusedSendersAreNotRecordedSoTheirNextTryCounts) {
  auto t0 = TokenBucket::Clock::now();
  TokenBucket limiter(1.0, 2, t0);
  RequestGate gate(limiter, seconds(5), 100);
  EXPECT_EQ(gate.Admit("a:1", t0), Verdict::kAnswer);
  EXPECT_EQ(gate.Admit("b:1", t0), Verdict::kAnswer);
  EXPECT_EQ(gate.Admit("a:1", t0 + milliseconds(10)), Verdict::kRepeated);  // costs no token
  EXPECT_EQ(gate.Admit("c:1", t0 + milliseconds(20)), Verdict::kRefused);
  EXPECT_EQ(gate.Senders(), 2u);
  // A token later the refused sender is answered, well within the repeat window.
  EXPECT_EQ(gate.Admit("c:1", t0 + milliseconds(1100)), Verdict::kAnswer);
  EXPECT_EQ(gate.Admit("c:1", t0 + milliseconds(1200)), Verdict::kRepeated);
  // Past the window a sender asks afresh.
  EXPECT_EQ(gate.Admit("a:1", t0 + seconds(5)), Verdict::kAnswer);
}

TEST(RequestGate, FloodingSendersKeepTheTableBounded) {
  auto t0 = TokenBucket::Clock::now();
  TokenBucket refusing(1.0, 3, t0);
  RequestGate refused_flood(refusing, seconds(5), 1000);
  TokenBucket generous(1e9, 1'000'000, t0);
  RequestGate answered_flood(generous, seconds(5), 64);
  for (int i = 0; i < 20000; ++i) {
    auto now = t0 + milliseconds(i / 100);  // 20,000 senders within 200 ms
    const std::string sender = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                               ":" + std::to_string(1024 + i);
    (void)refused_flood.Admit(sender, now);
    ASSERT_EQ(answered_flood.Admit(sender, now), Verdict::kAnswer);
    ASSERT_LE(answered_flood.Senders(), 64u);
  }
  EXPECT_EQ(refused_flood.Senders(), 3u);  // only those that got a token
  EXPECT_EQ(answered_flood.Senders(), 64u);
  // A full table first drops what is past the window; of the rest the newest stay.
  const auto later = t0 + milliseconds(199);
  EXPECT_EQ(answered_flood.Admit("10.0.79.249:21023", later), Verdict::kRepeated);  // the last
  EXPECT_EQ(answered_flood.Admit("10.0.0.0:1024", later), Verdict::kAnswer);        // long evicted
  const auto after_window = t0 + seconds(6);
  EXPECT_EQ(answered_flood.Admit("fresh:1", after_window), Verdict::kAnswer);
  EXPECT_EQ(answered_flood.Senders(), 1u);
}

}  // namespace
}  // namespace scdiscovery
