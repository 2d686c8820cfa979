// One device's metrics job: the data call of the device's metrics application, the checks that
// the document arrived whole, and the document handed to the gateway.
//
// Thread-safety: the jobs of a pass share one UnitCollector and Processor; only the counter
// (locked) changes. SetTimestamp is called between passes, when no job runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "metrics/device/device.h"
#include "metrics/servicemetrics/counter.h"
#include "metrics/workunit/workunit.h"

namespace metrics::duloaccessor {

class RequestPerformer {
 public:
  virtual ~RequestPerformer() = default;
  virtual errors::Result<http::client::Response> Perform(
      std::stop_token stop, const std::string& method, const workunit::WorkUnit& unit,
      const std::string& content_type, std::string url, std::optional<std::string> body,
      std::chrono::milliseconds timeout) const = 0;
};

// The digest performer as the job's RequestPerformer.
class DevicePerformer : public RequestPerformer {
 public:
  explicit DevicePerformer(const device::DeviceProxyClient& c) : c_(c) {}
  errors::Result<http::client::Response> Perform(std::stop_token stop, const std::string& method,
                                                 const workunit::WorkUnit& unit,
                                                 const std::string& content_type, std::string url,
                                                 std::optional<std::string> body,
                                                 std::chrono::milliseconds timeout) const override {
    return c_.Perform(stop, method, unit, content_type, std::move(url), std::move(body), timeout);
  }

 private:
  const device::DeviceProxyClient& c_;
};

struct Collected {
  std::string body;
  int64_t content_length = 0;
};

// The query of the data call ("?track=sp-stable&env_SC_VERSION=1.2.3").
std::string DataQuery(const std::string& track, const std::string& app, const std::string& version);

class UnitCollector {
 public:
  UnitCollector(const RequestPerformer& performer, servicemetrics::ServiceMetricsCounter* stats,
                std::string dulo_name, std::string sc_app, std::string sc_version,
                size_t max_document)
      : performer_(performer),
        stats_(stats),
        dulo_(std::move(dulo_name)),
        app_(std::move(sc_app)),
        version_(std::move(sc_version)),
        max_document_(max_document) {}

  errors::Result<Collected> Collect(std::stop_token stop, const workunit::WorkUnit& unit,
                                    std::chrono::milliseconds timeout) const;
  // A whole document arrived: counted in "ActuallyCollected".
  void CountSuccess() const {
    if (stats_) stats_->Increase();
  }

 private:
  const RequestPerformer& performer_;
  servicemetrics::ServiceMetricsCounter* stats_;
  std::string dulo_, app_, version_;
  size_t max_document_;
};

}  // namespace metrics::duloaccessor

namespace metrics::metricscollector {

// Hands documents to the gateway (SendDelimited) and flushes it on Close.
class MessageRelayer {
 public:
  virtual ~MessageRelayer() = default;
  virtual errors::Status SendForProcessing(std::stop_token stop, std::string_view document) = 0;
  virtual errors::Status Close() = 0;
};

class Processor {
 public:
  Processor(MessageRelayer& relayer, std::string integration, std::string tool,
            const duloaccessor::UnitCollector& collector, size_t max_document)
      : relayer_(relayer),
        integration_(std::move(integration)),
        tool_(std::move(tool)),
        collector_(collector),
        max_document_(max_document) {}

  void SetTimestamp(std::string ts) { timestamp_ = std::move(ts); }
  errors::Status Process(std::stop_token stop, const workunit::WorkUnit& unit,
                         std::chrono::milliseconds timeout) const;

  // The document as the back end reads it.
  std::string Document(const workunit::WorkUnit& unit, std::string_view body,
                       std::chrono::milliseconds elapsed) const;

 private:
  MessageRelayer& relayer_;
  std::string integration_, tool_;
  const duloaccessor::UnitCollector& collector_;
  size_t max_document_;
  std::string timestamp_;
};

}  // namespace metrics::metricscollector
