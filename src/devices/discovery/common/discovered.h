// One discovery hit: a device that a discovery source saw on the network, or a stored site
// device presented to inspection. A plain value, copied everywhere.
#pragma once

#include <string>

namespace common {

struct DiscoveredDevice {
  std::string Serial;  // after the discovery filter: 12 characters of 0-9, A-F
  std::string IP;      // dotted IPv4
  int HTTPPort = 0;    // 0 when the source does not know it
  int HTTPSPort = 0;   // 0 when the source does not know it
  std::string Protocol;    // "Bonjour", "SSDP", "HTTPScan" or "Internal"
  std::string DeviceType;  // "TARN" from the discovery sources
  std::string ModelName;   // empty when the source saw none
};

}  // namespace common
