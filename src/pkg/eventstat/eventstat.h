// Rolling counts of events over the last 1, 5 and 15 minutes: fifteen per-minute counters,
// shifted one place older every 60 seconds by a background thread that stops with the object.
// Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace eventstat {

class EventStatistics {
 public:
  // shiftEvery <= 0 starts no shifter: the owner calls Shift itself.
  explicit EventStatistics(std::chrono::nanoseconds shiftEvery = std::chrono::seconds(60));
  EventStatistics(const EventStatistics&) = delete;
  EventStatistics& operator=(const EventStatistics&) = delete;
  ~EventStatistics();

  void AddEvent();
  int64_t Last1Minute() const { return sum(1); }
  int64_t Last5Minutes() const { return sum(5); }
  int64_t Last15Minutes() const { return sum(15); }
  // "<1 min>:<5 min>:<15 min>", each sum taken on its own.
  std::string LoadString() const;

  // Every counter one minute older; the oldest is dropped, the current one starts at 0.
  void Shift();

 private:
  int64_t sum(int n) const;

  mutable std::mutex lock_;
  std::array<int64_t, 15> events_{};
  std::condition_variable_any wake_;
  std::jthread shifter_;
};

}  // namespace eventstat
