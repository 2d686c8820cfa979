// The discovery handler: finds the maker's devices on the local networks (mDNS, SSDP) and in
// the site's address ranges (HTTP scan), runs the sources side by side and returns one hit
// per valid serial number. It writes nothing; the inventory hands each hit to inspection.
//
//   discovery::Handler h("", &inventory);       // inventory implements common::ScanRanger
//   for (const auto& d : h.Discover()) start_inspection(d);
//
// Thread-safe: it keeps no state between calls; every call has its own merge table, shared
// with the callbacks it hands out, so a hit that a source reports after the call returned
// lands in a table nobody reads and does no harm. Concurrent calls share nothing.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/discovery/common/common.h"

namespace discovery {

// The sources; each blocks until it is done. Tests hand in fakes.
// A stop request ends a source early with what it found.
struct Sources {
  // mDNS and SSDP together on the calling thread, SSDP's error first (DiscoverMulticast).
  std::function<errors::Status(const common::DiscoverCallback&, std::stop_token)> multicast;
  std::function<errors::Status(const std::vector<std::string>&, const common::DiscoverCallback&,
                               std::stop_token)>
      httpscan;
};

// mDNS and SSDP on one socket loop (multicast) and the HTTP scan, on the host's interfaces.
Sources NetworkSources();

class Handler {
 public:
  // scan_ranger is not owned and must outlive the handler (the inventory owns both).
  Handler(std::string device_filter_prefix, common::ScanRanger* scan_ranger,
          Sources sources = NetworkSources());

  // A full discovery: all three sources, the HTTP scan over ScanRanges() taken now (on a
  // thread of its own beside the multicast sources unless there are no ranges). Never
  // fails; a source's error is logged ("Error in discovery: ...") and the other hits kept.
  // A stop request ends the sources early (the result is then incomplete).
  std::vector<common::DiscoveredDevice> Discover(std::stop_token stop = {}) const;
  // Only the HTTP scan, over exactly these ranges; the first answer per serial is kept.
  std::vector<common::DiscoveredDevice> DiscoverIPRangeOnce(const std::vector<std::string>& ranges,
                                                            std::stop_token stop = {}) const;

  // True when the hit must be dropped: a serial that is not 12 characters of 0-9, A-F, or
  // that lacks the prefix.
  bool FilteredDevice(const common::DiscoveredDevice& d) const;

 private:
  std::string device_filter_prefix_;
  common::ScanRanger* scan_ranger_;
  Sources sources_;
};

}  // namespace discovery
