// What every discovery source shares: the callback through which it reports hits, and the
// source of the site's address ranges for the HTTP scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devices/discovery/common/discovered.h"

namespace common {

// Called once per hit, from the source's own threads, possibly from several at once: the
// receiver serialises itself.
using DiscoverCallback = std::function<void(const DiscoveredDevice&)>;

class ScanRanger {
 public:
  virtual ~ScanRanger() = default;
  // The address-range texts to scan now (see network::ParseRanges); empty for none.
  virtual std::vector<std::string> ScanRanges() = 0;
};

// The record's seven fields in order, blank-separated, inside braces.
std::string String(const DiscoveredDevice& d);

}  // namespace common
