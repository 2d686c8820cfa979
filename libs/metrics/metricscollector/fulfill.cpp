/*
 * Turns a walk over work units into delayed jobs and waits for them. Both fulfillers only supply a
 * delay function to RunAll: one looks up a precomputed offset by position, the other derives it
 * from the serial's hash and the clock. RunAll counts the pending jobs under a lock, and the last
 * to finish wakes the waiting thread.
 */
#include "metrics/metricscollector/fulfill.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

namespace metrics::orderfullfiller {

Schedule PoolSchedule(utils::WorkerPool& pool) {
  return [&pool](std::chrono::nanoseconds delay, std::function<void(std::stop_token)> job) {
    return delay <= std::chrono::nanoseconds(0) ? pool.Submit(std::move(job))
                                                : pool.SubmitAfter(delay, std::move(job));
  };
}

uint32_t SecondFromSerialNumber(std::string_view serial) {
  uint32_t h = 2166136261u;
  for (unsigned char c : serial) {
    h ^= c;
    h *= 16777619u;
  }
  return h % 3600u;
}

int64_t ShouldWaitFor(uint32_t device_second, int minute, int second) {
  int64_t now = minute * 60 + second;
  // The remainder can be negative in C++, hence the second step: for device second 100 at 59:00,
  // 100 - 3540 = -3440, and adding 3600 gives a wait of 160. An equal second gives 0.
  return ((static_cast<int64_t>(device_second) - now) % 3600 + 3600) % 3600;
}

std::vector<std::chrono::nanoseconds> SpreadOffsets(size_t n, std::chrono::nanoseconds interval) {
  std::vector<std::chrono::nanoseconds> out;
  if (n == 0) return out;
  // Four jobs over 60 minutes start at 0, 15, 30 and 45, so the last one starts a step before the
  // interval ends. The return above keeps n = 0 from dividing by zero.
  auto step = interval / static_cast<int64_t>(n);
  for (size_t k = 0; k < n; k++) out.push_back(step * static_cast<int64_t>(k));
  return out;
}

LocalClock LocalClock::Real() {
  return {[] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::pair<int, int>(tm.tm_min, tm.tm_sec);
  }};
}

errors::Status RunAll(
    const ForEach& units,
    const std::function<std::chrono::nanoseconds(size_t, const workunit::WorkUnit&)>& delay,
    const Schedule& schedule, const Job& job, const ErrHandler& on_error, std::stop_token stop) {
  struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    size_t left = 0;
  };
  // Shared with the jobs, since a stop can end the wait below while jobs still hold the counter.
  auto pending = std::make_shared<Pending>();
  size_t k = 0;
  auto st = units([&](const workunit::WorkUnit& u) {
    {
      std::lock_guard l(pending->mu);
      // Raised before scheduling, so that a job that ends at once cannot take the count below
      // zero.
      pending->left++;
    }
    auto done = [pending] {
      std::lock_guard l(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    };
    bool taken = schedule(delay(k++, u), [job, on_error, u, done](std::stop_token s) {
      if (auto r = job(s, u); !r) on_error(errors::Error::Wrap(r.error(), "failed to process"));
      done();
    });
    // A refused job never runs its own done, so it is settled here, or the wait would last until
    // stop.
    if (!taken) done();
  });
  if (!st) {
    return errors::Wrap(
        errors::Error::Wrap(st.error(), "unable to process the CollectMetrics registrations"),
        "failed to push work");
  }
  std::unique_lock l(pending->mu);
  // A stopped pool drops the jobs not yet due: the pass ends with the stop, not with them.
  pending->cv.wait(l, stop, [&] { return pending->left == 0; });
  return errors::Ok();
}

errors::Status OrderFullFiller::FullFill(size_t n) {
  auto offsets = SpreadOffsets(n, interval_);
  return RunAll(
      units_,
      [&](size_t k, const workunit::WorkUnit&) {
        return k < offsets.size() ? offsets[k] : std::chrono::nanoseconds(0);
      },
      schedule_, job_, on_error_, stop_);
}

errors::Status FixedTimeOrderFullFiller::FullFill(size_t) {
  return RunAll(
      units_,
      [&](size_t, const workunit::WorkUnit& u) -> std::chrono::nanoseconds {
        // Read anew for each unit, so the time already spent on scheduling does not shift later
        // starts.
        auto [m, s] = clock_.minute_second();
        return std::chrono::seconds(
            ShouldWaitFor(SecondFromSerialNumber(u.GetSerialNumber()), m, s));
      },
      schedule_, job_, on_error_, stop_);
}

}  // namespace metrics::orderfullfiller
