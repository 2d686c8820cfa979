/*
 * Renders a discovery hit as text.
 */
#include "devices/discovery/common/common.h"

#include <fmt/format.h>

namespace common {

std::string String(const DiscoveredDevice& d) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("{{{} {} {} {} {} {} {}}}", d.Serial, d.IP, d.HTTPPort, d.HTTPSPort,
                     d.Protocol, d.DeviceType, d.ModelName);
}

}  // namespace common
