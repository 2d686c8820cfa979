// Rolling counts of events over the last 1, 5 and 15 minutes: fifteen per-minute counters,
// shifted one place older every 60 seconds. The shifts due are made when the counters are next
// touched, so that no thread waits for the minutes to pass. Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace eventstat {

class EventStatistics {
 public:
  // shiftEvery <= 0 never shifts by itself: the owner calls Shift.
  explicit EventStatistics(std::chrono::nanoseconds shiftEvery = std::chrono::seconds(60));
  EventStatistics(const EventStatistics&) = delete;
  EventStatistics& operator=(const EventStatistics&) = delete;
  ~EventStatistics() = default;

  void AddEvent();
  int64_t Last1Minute() const { return sum(1); }
  int64_t Last5Minutes() const { return sum(5); }
  int64_t Last15Minutes() const { return sum(15); }
  // "<1 min>:<5 min>:<15 min>", each sum taken on its own.
  std::string LoadString() const;

  // Every counter one minute older; the oldest is dropped, the current one starts at 0.
  void Shift();

 private:
  using Clock = std::chrono::steady_clock;
  int64_t sum(int n) const;
  // Makes the shifts due by now. Under lock_.
  void catchUpLocked() const;
  void shiftLocked() const;

  mutable std::mutex lock_;
  mutable std::array<int64_t, 15> events_{};
  const Clock::duration every_;
  mutable Clock::time_point lastShift_;
};

}  // namespace eventstat
