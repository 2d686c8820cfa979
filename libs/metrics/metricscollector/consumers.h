// The collectors' own service metrics: a fan-out emitter, a consumer that logs every metric
// and one that sends them in batches of at most 20 through the gateway.
//
// Thread-safety: FanoutEmitter keeps no state and may be called from any thread; each
// consumer runs on the one thread of its queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "metrics/servicemetrics/definitions.h"
#include "metrics/servicemetrics/metric.h"

namespace metrics::collectionhelpers {

class FanoutEmitter : public servicemetrics::Emitter {
 public:
  explicit FanoutEmitter(std::vector<servicemetrics::Emitter*> sources)
      : sources_(std::move(sources)) {}
  void Emit(servicemetrics::Metric m) override;

 private:
  std::vector<servicemetrics::Emitter*> sources_;
};

class LoggingMetricsConsumer : public servicemetrics::Consumer {
 public:
  explicit LoggingMetricsConsumer(std::string subsystem) : subsystem_(std::move(subsystem)) {}
  void Consume(servicemetrics::MetricsReceiver& queue,
               const servicemetrics::ErrorHandler& on_error) override;
  // The record with its field names, its time in UTC:
  // "{name:OptinHas value:1 unit:Count timestamp:2026-12-27 10:00:00.5 +0000 UTC}"
  static std::string Format(const servicemetrics::Metric& m);

 private:
  std::string subsystem_;
};

}  // namespace metrics::collectionhelpers

namespace metrics::metricsconsumer {

// The gateway's PutMetricsData.
using MetricsPutter = std::function<errors::Status(
    std::stop_token, std::chrono::milliseconds timeout, const monitor::MetricData&)>;

inline constexpr size_t kBatch = 20;

class MetricsConsumer : public servicemetrics::Consumer {
 public:
  MetricsConsumer(std::string ns, std::vector<monitor::Dimension> dims, MetricsPutter client,
                  std::chrono::milliseconds flush_every, std::chrono::milliseconds request_timeout,
                  std::stop_token stop = {})
      : ns_(std::move(ns)),
        dims_(std::move(dims)),
        client_(std::move(client)),
        flush_(flush_every),
        timeout_(request_timeout),
        stop_(stop) {}
  void Consume(servicemetrics::MetricsReceiver& queue,
               const servicemetrics::ErrorHandler& on_error) override;

 private:
  std::string ns_;
  std::vector<monitor::Dimension> dims_;
  MetricsPutter client_;
  std::chrono::milliseconds flush_, timeout_;
  std::stop_token stop_;
};

}  // namespace metrics::metricsconsumer
