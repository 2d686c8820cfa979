// One discovery hit: a device seen by a discovery source (or presented from a stored site
// device by the inventory), as the inspection jobs take it. A plain value, copied everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace common {

struct DiscoveredDevice {
  std::string Serial;          // 12 characters 0-9, A-F once filtered
  std::string IP;              // dotted IPv4
  std::int64_t HTTPPort = 0;   // 0 when the source does not know it
  std::int64_t HTTPSPort = 0;  // 0 when the source does not know it
  std::string Protocol;        // "Bonjour", "SSDP", "HTTPScan" or "Internal"
  std::string DeviceType;      // "TARN" from the discovery sources
  std::string ModelName;       // empty when the source saw none
};

}  // namespace common
