// One-shot timers that run a function in a task of their own, behind a small interface so
// that the batch can be driven by a manual clock in tests.
//
// RealTimers: a queue in deadline order, run by one timer of a scheduler (the process's by
// default), so that timers at rest hold no thread; expired functions run one after the other
// on the scheduler's worker. The destructor drops the pending functions and waits for a
// running one. ManualTimers: nothing runs until Advance, which runs every function that has
// come due, in the calling thread. Both are thread-safe; Stop never waits for a running
// function, so it may be called under a lock that the function takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/utils/scheduler.h"

namespace batching {

using Duration = std::chrono::nanoseconds;

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs f once after d; returns the timer's id.
  virtual uint64_t AfterFunc(Duration d, std::function<void()> f) = 0;
  // Cancels a pending timer: true when it had not fired yet.
  virtual bool Stop(uint64_t id) = 0;
};

class RealTimers : public Timers {
 public:
  // The scheduler must outlive the timers.
  explicit RealTimers(utils::Scheduler& scheduler = utils::Scheduler::Process());
  ~RealTimers() override;
  uint64_t AfterFunc(Duration d, std::function<void()> f) override;
  bool Stop(uint64_t id) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };
  // The scheduler's run: every due function, then the wait until the next one.
  utils::Scheduler::Next RunDue(std::stop_token stop);

  utils::Scheduler& scheduler_;
  std::mutex mu_;
  std::multimap<Clock::time_point, Entry> pending_;
  uint64_t next_id_ = 1;
  bool armed_ = false;   // under mu_: run_ will run again (it ends when nothing is pending)
  bool closed_ = false;  // under mu_: destroying; later timers never run
  utils::Periodic run_;  // last: stopped first
};

class ManualTimers : public Timers {
 public:
  uint64_t AfterFunc(Duration d, std::function<void()> f) override;
  bool Stop(uint64_t id) override;
  // Moves the clock on, running each timer that comes due (in deadline order).
  void Advance(Duration d);
  Duration Now() const;
  size_t Pending() const;

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };
  mutable std::mutex mu_;
  Duration now_{0};
  std::multimap<Duration, Entry> pending_;
  uint64_t next_id_ = 1;
};

}  // namespace batching
