// A token bucket: starts full, refills continuously at its rate up to its burst size. Allow
// takes a token if one is there and never waits; Wait waits for one, but gives up at once when
// the token would come after the deadline. Thread-safe.
//
// RequestGate: which discover requests the announcer answers, with its table of senders.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace scdiscovery {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // rate: tokens per second.
  TokenBucket(double rate, int burst, Clock::time_point now = Clock::now());

  bool Allow(Clock::time_point now = Clock::now());
  // True once a token was taken; false without one when the deadline has passed, the token
  // would come after it, or stop was requested while waiting.
  bool Wait(Clock::time_point deadline, std::stop_token stop);

 private:
  void Advance(Clock::time_point now);

  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

// A sender (host and port) whose last answered request is younger than the repeat window is
// ignored. Any other request takes a token of the limiter, and only a sender that got one is
// recorded: refused requests neither fill the table nor hold back the sender's next try. The
// table keeps at most max_senders (at least one): when it is full, entries past the window
// go first, then the oldest. Not thread-safe: one gate per receiving loop; the limiter may be
// shared.
class RequestGate {
 public:
  using Clock = TokenBucket::Clock;
  enum class Verdict { kAnswer, kRepeated, kRefused };

  RequestGate(TokenBucket& limiter, Clock::duration repeat_window, std::size_t max_senders);

  Verdict Admit(const std::string& sender, Clock::time_point now = Clock::now());
  std::size_t Senders() const { return last_answered_.size(); }

 private:
  void MakeRoom(Clock::time_point now);

  TokenBucket& limiter_;
  const Clock::duration repeat_window_;
  const std::size_t max_senders_;
  std::unordered_map<std::string, Clock::time_point> last_answered_;
};

}  // namespace scdiscovery
