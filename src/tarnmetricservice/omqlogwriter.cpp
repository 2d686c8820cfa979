/*
 * Parses each JSON log line and passes its level and message on to the process's default logger.
 * The line's other members are dropped.
 */
#include "tarnmetricservice/omqlogwriter.h"

#include <nlohmann/json.hpp>
#include <source_location>

#include "base/log/logger/logger.h"

namespace tarnmetrics {

namespace {

logger::LogLevel HostLevel(const std::string& level) {
  if (level == "debug") return logger::LogLevel::kDebug;
  if (level == "warn") return logger::LogLevel::kWarn;
  if (level == "error") return logger::LogLevel::kError;
  return logger::LogLevel::kInfo;
}

// A missing or non-string member reads as empty, so {"level":3} logs at INFO instead of making
// get() throw.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

errors::Status OMQLogWriter::Write(std::string_view line) {
  std::lock_guard l(mu_);
  // The false argument turns exceptions off: bad text comes back as a discarded value, which the
  // check below refuses.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail("omq log line is not a JSON object");
  // Without a default logger the message is dropped and the write still succeeds.
  if (auto h = logger::Default()) {
    h->LogWithVarCallerLine(HostLevel(Text(j, "level")), std::source_location::current(),
                            Text(j, "message"));
  }
  return errors::Ok();
}

}  // namespace tarnmetrics
