#include "pkg/httpnet/observer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace httpnet {
namespace {

TEST(ObserverTest, SiteChanges) {
  struct Case {
    bool initial;
    std::optional<bool> before, after;
    bool want;
  } cases[] = {
      {false, std::nullopt, true, true},           // absent then set to true
      {true, true, false, false},                  // true then false
      {true, true, std::nullopt, true},            // true then absent: unchanged
      {false, std::nullopt, std::nullopt, false},  // other fields changed
      {true, true, true, true},
      {false, false, false, false},
  };
  for (const auto& c : cases) {
    AuthenticationObserver o(c.initial);
    o.OnSiteChange({c.before, c.after});
    EXPECT_EQ(o.IsBasicAllowed(), c.want);
  }
}

// A queue of site changes, as the entity store's stream would deliver them.
class Stream {
 public:
  void Push(AllowBasicChange c) {
    std::lock_guard l(mu_);
    q_.push_back(c);
    cv_.notify_all();
  }
  std::optional<AllowBasicChange> Next(std::stop_token stop) {
    std::unique_lock l(mu_);
    if (!cv_.wait(l, stop, [&] { return !q_.empty(); })) return std::nullopt;
    auto c = q_.front();
    q_.pop_front();
    ++taken_;
    done_.notify_all();
    return c;
  }
  void WaitTaken(int n) {
    std::unique_lock l(mu_);
    done_.wait(l, [&] { return taken_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any done_;
  std::deque<AllowBasicChange> q_;
  int taken_ = 0;
};

TEST(ObserverTest, FollowsTheStreamAndStopsWithTheObserver) {
  Stream s;
  auto o = NewAuthenticationObserver([&](std::stop_token st) { return s.Next(st); }, false);
  EXPECT_FALSE(o->IsBasicAllowed());
  s.Push({std::nullopt, true});
  s.Push({true, std::nullopt});
  s.WaitTaken(2);
  // The second event is applied once the third is taken.
  s.Push({std::nullopt, std::nullopt});
  s.WaitTaken(3);
  EXPECT_TRUE(o->IsBasicAllowed());
  s.Push({true, false});
  s.Push({std::nullopt, std::nullopt});
  s.WaitTaken(5);
  EXPECT_FALSE(o->IsBasicAllowed());
  o.reset();  // joins the follow task, which is waiting on the stream
}

}  // namespace
}  // namespace httpnet
