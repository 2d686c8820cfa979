// One-shot timers that run a function in a task of their own, behind a small interface so
// that the batch can be driven by a manual clock in tests.
//
// RealTimers: one background thread runs every expired function in deadline order; it is
// joined by the destructor (pending functions are dropped). ManualTimers: nothing runs until
// Advance, which runs every function that has come due, in the calling thread. Both are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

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
  RealTimers();
  ~RealTimers() override;
  uint64_t AfterFunc(Duration d, std::function<void()> f) override;
  bool Stop(uint64_t id) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, Entry> pending_;
  uint64_t next_id_ = 1;
  std::jthread thread_;  // last: stopped and joined first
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
