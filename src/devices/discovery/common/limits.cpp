#include "devices/discovery/common/limits.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace common {
namespace {

std::optional<std::chrono::milliseconds> PositiveDuration(const std::string& v) {
  auto d = text::ParseDuration(v);
  if (!d) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  if (ms.count() <= 0) return std::nullopt;
  return ms;
}

std::optional<std::size_t> PositiveCount(const std::string& v) {
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

template <typename T, typename Parse>
void Read(const std::function<std::string(const char*)>& lookup, const char* name, T& field,
          Parse parse) {
  const std::string v = lookup(name);
  if (v.empty()) return;
  if (auto got = parse(v)) {
    field = *got;
  } else {
    logging::Warnf("Ignoring the setting {}={}: not a positive value", name, text::Quote(v));
  }
}

}  // namespace

Limits LimitsFromSettings(const std::function<std::string(const char*)>& lookup) {
  Limits l;
  Read(lookup, "TARN_SC_DISCOVERY_SCAN_TIMEOUT", l.scan_timeout, PositiveDuration);
  Read(lookup, "TARN_SC_DISCOVERY_SCAN_PROBES", l.scan_probes, PositiveCount);
  Read(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_TASKS", l.description_tasks, PositiveCount);
  Read(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_TIMEOUT", l.description_timeout, PositiveDuration);
  Read(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_MAX_BYTES", l.description_max_bytes, PositiveCount);
  return l;
}

const Limits& ProcessLimits() {
  static const Limits limits = LimitsFromSettings([](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  });
  return limits;
}

}  // namespace common
