// The body of "/servicemetrics" and the input records of PutMetricsData (package monitor).
// The JSON keys and their order are the back end's; empty lists are written as null, as the
// back end has always received them. Plain values; pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace metrics::monitor {

struct Dimension {
  std::string Name, Value;
};
struct Metric {
  std::string Name;
  std::chrono::system_clock::time_point Timestamp;
  double Value = 0;
  std::string Unit;
};
struct MetricData {
  std::vector<Dimension> Dimensions;
  std::vector<Metric> Metrics;
  std::string Namespace;
};

}  // namespace metrics::monitor

namespace metrics::servicemetricsdefinitions {

struct ServiceMetricsMetric {
  std::string name;
  double value = 0;
  std::string unit;
  int64_t timestamp = 0;  // whole seconds since 1970 UTC
};
struct ServiceMetricDimension {
  std::string name, value;
};
struct ServiceMetricsApi {
  std::vector<ServiceMetricsMetric> metrics;
  std::vector<ServiceMetricDimension> dimensions;
  std::string namespace_;
};

// Seconds since 1970, fractions dropped (towards the past).
int64_t UnixSeconds(std::chrono::system_clock::time_point t);

ServiceMetricsApi NewServiceMetrics(const std::vector<monitor::Dimension>& dimensions,
                                    const std::vector<monitor::Metric>& metrics,
                                    const std::string& ns);

// {"data":{"metrics":[...]|null,"dimensions":[...]|null,"namespace":"..."}}
std::string EncodeRequest(const ServiceMetricsApi& data);

}  // namespace metrics::servicemetricsdefinitions
