/*
 * Builds the discovery limits from named settings: each bound starts at its default and is handed
 * to ReadPositiveSetting, which may replace it.
 */
#include "devices/discovery/common/limits.h"

#include "base/utils/settings.h"

namespace common {

Limits LimitsFromSettings(const std::function<std::string(const char*)>& lookup) {
  using utils::ReadPositiveSetting;
  Limits l;
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_SCAN_TIMEOUT", l.scan_timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_SCAN_PROBES", l.scan_probes);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_TASKS", l.description_tasks);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_QUEUE", l.description_queue);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_TIMEOUT", l.description_timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DISCOVERY_DESCRIPTION_MAX_BYTES", l.description_max_bytes);
  return l;
}

const Limits& ProcessLimits() {
  // Initialised once, at the first call, even when threads race for it; later changes to the
  // environment have no effect.
  static const Limits limits = LimitsFromSettings(utils::Getenv);
  return limits;
}

}  // namespace common
