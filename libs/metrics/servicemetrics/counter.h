// A locked integer and the service-metrics counter built on it: the statistics sink that the
// per-device job increases once per successful device call. Thread-safe; locks are held only
// for one read or update.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "metrics/servicemetrics/metric.h"

namespace metrics::servicemetrics {

class ProtectedInt {
 public:
  int64_t Get() const {
    std::lock_guard l(m_);
    return val_;
  }
  void Inc() {
    std::lock_guard l(m_);
    ++val_;
  }
  void Set(int64_t v) {
    std::lock_guard l(m_);
    val_ = v;
  }
  void Reset() { Set(0); }

 private:
  int64_t val_ = 0;
  mutable std::mutex m_;
};

class ServiceMetricsCounter {
 public:
  // The emitter must outlive the counter.
  ServiceMetricsCounter(std::string metric_name, Emitter& emitter)
      : metric_name_(std::move(metric_name)), emitter_(emitter) {}
  void Increase() { value_.Inc(); }
  void Reset() { value_.Reset(); }
  // Emits the value (unit "Count", now) without resetting it. Always succeeds.
  errors::Status Send() {
    emitter_.Emit(NewMetric(metric_name_, "Count", static_cast<double>(value_.Get())));
    return errors::Ok();
  }
  const std::string& GetName() const { return metric_name_; }

 private:
  ProtectedInt value_;
  std::string metric_name_;
  Emitter& emitter_;
};

}  // namespace metrics::servicemetrics
