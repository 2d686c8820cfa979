// When the jobs of one pass start: spread evenly over the collection period, or at a fixed
// second of the hour per serial number. Jobs are timers on one bounded worker pool (no thread
// per device); a pass waits until each of its jobs has ended or the pool stopped.
//
// Thread-safety: a fulfiller serves one pass at a time (the collector's loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/pool.h"
#include "metrics/workunit/workunit.h"

namespace metrics::orderfullfiller {

// Runs job after delay, handing it a stop token that ends when the scheduler stops. Returns
// false when the scheduler no longer takes jobs (the job is not run).
using Schedule =
    std::function<bool(std::chrono::nanoseconds delay, std::function<void(std::stop_token)> job)>;

// The jobs as timers on a bounded pool (no thread per device).
Schedule PoolSchedule(utils::WorkerPool& pool);

using Job = std::function<errors::Status(std::stop_token, const workunit::WorkUnit&)>;
using ErrHandler = std::function<void(const errors::Error&)>;
using ForEach =
    std::function<errors::Status(const std::function<void(const workunit::WorkUnit&)>&)>;

// FNV-1a (32 bits) of the serial, modulo 3600.
uint32_t SecondFromSerialNumber(std::string_view serial);
// Seconds from the local minute:second of now until the device's second of the hour.
int64_t ShouldWaitFor(uint32_t device_second, int minute, int second);

// Start offsets of n jobs spread over interval: k * (interval / n).
std::vector<std::chrono::nanoseconds> SpreadOffsets(size_t n, std::chrono::nanoseconds interval);

struct LocalClock {
  // Minute and second of the current local time.
  std::function<std::pair<int, int>()> minute_second;
  static LocalClock Real();
};

// Schedules one job per unit with its delay and waits for them (or for stop).
errors::Status RunAll(
    const ForEach& units,
    const std::function<std::chrono::nanoseconds(size_t k, const workunit::WorkUnit&)>& delay,
    const Schedule& schedule, const Job& job, const ErrHandler& on_error, std::stop_token stop);

class OrderFullFiller {
 public:
  OrderFullFiller(Job job, std::chrono::nanoseconds interval, ErrHandler on_error, ForEach units,
                  Schedule schedule, std::stop_token stop)
      : job_(std::move(job)),
        interval_(interval),
        on_error_(std::move(on_error)),
        units_(std::move(units)),
        schedule_(std::move(schedule)),
        stop_(stop) {}
  errors::Status FullFill(size_t n);

 private:
  Job job_;
  std::chrono::nanoseconds interval_;
  ErrHandler on_error_;
  ForEach units_;
  Schedule schedule_;
  std::stop_token stop_;
};

class FixedTimeOrderFullFiller {
 public:
  FixedTimeOrderFullFiller(Job job, ErrHandler on_error, ForEach units, Schedule schedule,
                           LocalClock clock, std::stop_token stop)
      : job_(std::move(job)),
        on_error_(std::move(on_error)),
        units_(std::move(units)),
        schedule_(std::move(schedule)),
        clock_(std::move(clock)),
        stop_(stop) {}
  errors::Status FullFill(size_t n);

 private:
  Job job_;
  ErrHandler on_error_;
  ForEach units_;
  Schedule schedule_;
  LocalClock clock_;
  std::stop_token stop_;
};

}  // namespace metrics::orderfullfiller
