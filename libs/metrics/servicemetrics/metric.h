// The service's own metrics: a Metric value, the emitter and consumer roles, and the queue
// between them (StartMetricsConsumer).
//
// The queue holds 20 metrics for its consumer and buffers up to `max_pending` more behind
// them; beyond that the oldest is dropped and counted. Emit never blocks and never fails, and
// no thread is started per metric. Close waits until the consumer has drained the queue and
// returned; an Emit after Close drops its metric silently.
//
// Thread-safe: any thread may Emit; one consumer thread reads; Close may be called more than once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/utils/settings.h"

namespace metrics::servicemetrics {

class Metric {
 public:
  Metric(std::string name, double value, std::string unit,
         std::chrono::system_clock::time_point timestamp)
      : name_(std::move(name)), value_(value), unit_(std::move(unit)), timestamp_(timestamp) {}
  const std::string& GetName() const { return name_; }
  double GetValue() const { return value_; }
  const std::string& GetUnit() const { return unit_; }
  std::chrono::system_clock::time_point GetTimestamp() const { return timestamp_; }

 private:
  std::string name_;
  double value_;
  std::string unit_;
  std::chrono::system_clock::time_point timestamp_;
};

// Stamped with the current wall-clock time.
Metric NewMetric(std::string name, std::string unit, double value);

// The service's time stamps: RFC 3339 to the second, in UTC whatever the host's zone
// ("2026-12-27T10:00:00Z"; a fraction is dropped).
std::string FormatUTCSeconds(std::chrono::system_clock::time_point t);
// The form a metric's time takes in a log line: "2026-12-27 10:00:00.5 +0000 UTC" (the
// fraction's trailing zeros left out).
std::string FormatUTCText(std::chrono::system_clock::time_point t);

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(Metric m) = 0;
};

// The consumer's end of a queue.
class MetricsReceiver {
 public:
  virtual ~MetricsReceiver() = default;
  // The next metric; nullopt once the queue is closed and empty.
  virtual std::optional<Metric> Next() = 0;
  // The next metric within d; nullopt with *closed set once the queue is closed and empty,
  // nullopt with *closed clear when d ran out.
  virtual std::optional<Metric> NextFor(std::chrono::milliseconds /*d*/, bool* closed) {
    auto m = Next();
    *closed = !m;
    return m;
  }
};

using ErrorHandler = std::function<void(const errors::Error&)>;

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Runs until the receiver gives nullopt.
  virtual void Consume(MetricsReceiver& queue, const ErrorHandler& on_error) = 0;
};

class MetricsConsumer : public Emitter {
 public:
  virtual void Close() = 0;
  // Metrics in the queue proper (at most 20) and buffered behind it.
  virtual size_t Queued() const = 0;
  virtual size_t Waiting() const = 0;
  virtual uint64_t Dropped() const = 0;
};

struct QueueLimits {
  size_t queue = 20;
  size_t max_pending = 1000;  // TARN_SC_METRICS_MAX_PENDING_METRICS
  // The setting replaces the default (a value that does not parse is logged).
  static QueueLimits FromSettings(const utils::SettingLookup& lookup);
};

// Starts the consumer on a thread of its own.
std::unique_ptr<MetricsConsumer> StartMetricsConsumer(std::shared_ptr<Consumer> consumer,
                                                      ErrorHandler on_error,
                                                      QueueLimits limits = {});

}  // namespace metrics::servicemetrics
