#include "devices/discovery/common/limits.h"

#include <cstdlib>

#include "httpclient/devicelimits.h"

namespace common {

Limits LimitsFromSettings(const std::function<std::string(const char*)>& lookup) {
  using http::client::ReadPositiveSetting;
  Limits l;
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_SCAN_TIMEOUT", l.scan_timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_SCAN_PROBES", l.scan_probes);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_TASKS", l.description_tasks);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_TIMEOUT", l.description_timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_MAX_BYTES", l.description_max_bytes);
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
