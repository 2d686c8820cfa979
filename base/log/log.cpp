/*
 * Implements the panic path and the metric entry, which is logged as one JSON object.
 */
#include "base/log/log.h"

#include <nlohmann/json.hpp>

namespace logging {

namespace detail {
void PanicWith(const std::source_location& w, std::string msg) {
  Emit(Level::kError, w, msg);
  // Close waits for the sinks to take the entry, which Fatal's immediate exit would otherwise
  // lose.
  logger::Close();
  logger::Fatal("log.Panic: " + msg);
}
}  // namespace detail

void Metric(const std::map<std::string, std::string>& table, std::source_location w) {
  if (!detail::On(Level::kMetric)) return;
  nlohmann::json j = nlohmann::json::object();  // std::map keeps the keys sorted
  for (const auto& [k, v] : table) j[k] = v;
  detail::Emit(Level::kMetric, w, j.dump());
}

}  // namespace logging
