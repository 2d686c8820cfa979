// The core-dump collector's time: the wall clock, interruptible waits and one-shot timers.
// Injected so that tests run the listener's hour, its 504 wait and its long-poll renewal on a
// clock of their own.
//
// Thread-safety: every call may come from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace metrics::corecollector {

// A pending timer; destroying it cancels the call, or waits for a call already running.
class Timer {
 public:
  virtual ~Timer() = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits d; false when stop fired first.
  virtual bool Sleep(std::chrono::milliseconds d, std::stop_token stop) = 0;
  // fn once after d, on the clock's timer thread.
  virtual std::unique_ptr<Timer> After(std::chrono::milliseconds d, std::function<void()> fn) = 0;
};

// The system clock; every timer of the clock shares one thread, joined when the clock goes.
std::shared_ptr<Clock> NewRealClock();

}  // namespace metrics::corecollector
