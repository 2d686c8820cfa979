/*
 * Turns an attempt number into a delay; Duration takes the next number atomically, so concurrent
 * callers get successive attempts.
 */
#include "metadataevents/stream/backoff.h"

#include <cmath>
#include <random>

namespace metadataevents::backoff {

namespace {
double DefaultRandom() {
  // One generator per thread, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}
}  // namespace

std::chrono::nanoseconds Backoff::ForAttempt(double a) {
  const double min = static_cast<double>(Min.count());
  const double max = static_cast<double>(Max.count());
  if (min >= max) return Max;
  double d = min * std::pow(Factor, a);
  if (Jitter) {
    const double r = random ? random() : DefaultRandom();
    // With Min 1 s, Factor 2 and attempt 3, d is 8 s, and r = 0.5 gives 4.5 s.
    d = r * (d - min) + min;
  }
  if (!(d <= max)) return Max;  // also NaN and overflow
  if (d < min) return Min;
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::chrono::nanoseconds Backoff::Duration() {
  const uint64_t n = attempt_.fetch_add(1) + 1;
  auto d = ForAttempt(static_cast<double>(n - 1));
  if (n == 1) d += ForAttempt(3);
  return d;
}

}  // namespace metadataevents::backoff
