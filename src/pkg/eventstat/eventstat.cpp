#include "pkg/eventstat/eventstat.h"

#include <fmt/format.h>

namespace eventstat {

EventStatistics::EventStatistics(std::chrono::nanoseconds shiftEvery) {
  if (shiftEvery <= std::chrono::nanoseconds::zero()) return;
  shifter_ = std::jthread([this, shiftEvery](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lk(m);
    // The wait starts after each shift, so the minutes drift by the time a shift takes.
    while (!wake_.wait_for(lk, stop, shiftEvery, [&] { return stop.stop_requested(); })) {
      Shift();
    }
  });
}

EventStatistics::~EventStatistics() {
  if (shifter_.joinable()) {
    shifter_.request_stop();
    shifter_.join();
  }
}

void EventStatistics::AddEvent() {
  std::lock_guard lk(lock_);
  ++events_[0];
}

void EventStatistics::Shift() {
  std::lock_guard lk(lock_);
  for (size_t i = events_.size() - 1; i > 0; --i) events_[i] = events_[i - 1];
  events_[0] = 0;
}

int64_t EventStatistics::sum(int n) const {
  std::lock_guard lk(lock_);
  int64_t s = 0;
  for (int i = 0; i < n; ++i) s += events_[i];
  return s;
}

std::string EventStatistics::LoadString() const {
  int64_t a = Last1Minute();
  int64_t b = Last5Minutes();
  int64_t c = Last15Minutes();
  return fmt::format("{}:{}:{}", a, b, c);
}

}  // namespace eventstat
