// Exponential back-off with jitter: attempt a (from 0) waits Min * Factor^a, with jitter a
// value drawn uniformly between Min and that; never below Min nor above Max. The first delay
// after creation or a reset adds the delay of attempt 3, so a flapping device is not hit at
// once again.
//
// Thread-safety: Duration and Reset may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace metadataevents::backoff {

struct Backoff {
  using Duration_t = std::chrono::nanoseconds;
  Duration_t Min = std::chrono::seconds(1);
  Duration_t Max = std::chrono::seconds(5000);
  double Factor = 2;
  bool Jitter = true;
  // A value in [0, 1) (tests give a fixed one).
  std::function<double()> random;

  std::chrono::nanoseconds Duration();
  void Reset() { attempt_.store(0); }
  uint64_t Attempt() const { return attempt_.load(); }
  // The published delay for attempt a.
  std::chrono::nanoseconds ForAttempt(double a);

 private:
  std::atomic<uint64_t> attempt_{0};
};

}  // namespace metadataevents::backoff
