/*
 * Turns metric and dimension records into the JSON request body in two steps: NewServiceMetrics
 * copies the input lists in order and cuts each timestamp to whole seconds, then EncodeRequest
 * serialises the result. Neither step keeps state.
 */
#include "metrics/servicemetrics/definitions.h"

#include <nlohmann/json.hpp>

namespace metrics::servicemetricsdefinitions {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

ServiceMetricsApi NewServiceMetrics(const std::vector<monitor::Dimension>& dimensions,
                                    const std::vector<monitor::Metric>& metrics,
                                    const std::string& ns) {
  ServiceMetricsApi out;
  out.metrics.reserve(metrics.size());
  for (const auto& m : metrics)
    out.metrics.push_back({m.Name, m.Value, m.Unit, UnixSeconds(m.Timestamp)});
  out.dimensions.reserve(dimensions.size());
  for (const auto& d : dimensions) out.dimensions.push_back({d.Name, d.Value});
  out.namespace_ = ns;
  return out;
}

std::string EncodeRequest(const ServiceMetricsApi& data) {
  using J = nlohmann::ordered_json;
  // Both start as JSON null, and push_back turns null into an array on first use, so an empty list
  // stays null rather than [].
  J metrics = nullptr, dimensions = nullptr;
  for (const auto& m : data.metrics) {
    metrics.push_back(
        J{{"name", m.name}, {"value", m.value}, {"unit", m.unit}, {"timestamp", m.timestamp}});
  }
  for (const auto& d : data.dimensions)
    dimensions.push_back(J{{"name", d.name}, {"value", d.value}});
  J body = {{"data",
             J{{"metrics", metrics}, {"dimensions", dimensions}, {"namespace", data.namespace_}}}};
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace metrics::servicemetricsdefinitions
