/*
 * Keeps event counts per interval, the current one at index 0, and sums the newest n of them.
 * Adding, shifting and summing take the lock and first make the shifts that are due.
 */
#include "pkg/eventstat/eventstat.h"

#include <fmt/format.h>

#include <algorithm>

namespace eventstat {

EventStatistics::EventStatistics(std::chrono::nanoseconds shiftEvery)
    : every_(std::chrono::duration_cast<Clock::duration>(shiftEvery)), lastShift_(Clock::now()) {}

void EventStatistics::catchUpLocked() const {
  if (every_ <= Clock::duration::zero()) return;
  const auto now = Clock::now();
  if (now - lastShift_ < every_) return;
  const auto due = (now - lastShift_) / every_;
  // Moves on by whole intervals and not to now, so the rest is kept: after 150 s at 60 s each, two
  // shifts are made and 30 s remain.
  lastShift_ += due * every_;
  // Fifteen shifts clear every counter, so more would change nothing after a long pause.
  for (auto i = std::min<std::int64_t>(due, static_cast<std::int64_t>(events_.size())); i > 0;
       --i) {
    shiftLocked();
  }
}

void EventStatistics::shiftLocked() const {
  // Goes from the old end down, so each count is copied before it is overwritten.
  for (size_t i = events_.size() - 1; i > 0; --i) events_[i] = events_[i - 1];
  events_[0] = 0;
}

void EventStatistics::AddEvent() {
  std::lock_guard lk(lock_);
  catchUpLocked();
  ++events_[0];
}

void EventStatistics::Shift() {
  std::lock_guard lk(lock_);
  catchUpLocked();
  shiftLocked();
}

int64_t EventStatistics::sum(int n) const {
  std::lock_guard lk(lock_);
  catchUpLocked();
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
