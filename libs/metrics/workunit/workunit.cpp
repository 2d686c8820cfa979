/*
 * Lower-cases a copy of the track, leaving the record's own spelling alone.
 */
#include "metrics/workunit/workunit.h"

#include <fmt/format.h>

namespace metrics::workunit {

std::string WorkUnit::FormatTrackForDULO() const {
  if (f_.platform != kServicePlatform) return "";
  std::string t = f_.track.String();
  // tolower is undefined for negative char values.
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("sp-{}", t);
}

}  // namespace metrics::workunit
