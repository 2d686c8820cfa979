// A token bucket: starts full, refills continuously at its rate up to its burst size. Allow
// takes a token if one is there and never waits; Wait waits for one, but gives up at once when
// the token would come after the deadline. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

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

}  // namespace scdiscovery
