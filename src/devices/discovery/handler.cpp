/*
 * Collects device hits from a multicast source and an HTTP scan into one table keyed by serial,
 * then returns a copy of that table. Each call builds its own table and one callback; the sources
 * push hits through the callback, which filters and merges them under the table's lock. Discover
 * runs the scan on a second thread when there are ranges, so its hits can interleave with the
 * multicast ones. DiscoverIPRangeOnce runs the scan alone and merges by a different rule.
 */
#include "devices/discovery/handler.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "devices/discovery/common/limits.h"
#include "devices/discovery/httpscan/httpscan.h"
#include "devices/discovery/multicast.h"
#include "pkg/network/interfaces.h"

namespace discovery {
namespace {

// Lower-case hex is refused rather than converted, so a serial has a single spelling and can serve
// as the map key.
bool ValidSerial(const std::string& s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The prefix must match at the start: with "ACCC8E", "ACCC8E000001" stays and "B8A44F000001" is
// dropped. An empty prefix lets through every valid serial.
bool Filtered(const std::string& prefix, const common::DiscoveredDevice& d) {
  if (!ValidSerial(d.Serial)) return true;
  return !prefix.empty() && d.Serial.rfind(prefix, 0) != 0;
}

// One call's hits by serial. Shared between the call and every callback it handed out.
struct MergeTable {
  std::mutex mu;
  std::map<std::string, common::DiscoveredDevice> hits;

  // Logs the hit and, unless the filter drops it, merges it with merge(stored, hit) when the
  // serial is known or stores it when not.
  template <class Merge>
  void Add(const std::string& prefix, const common::DiscoveredDevice& d, Merge merge) {
    std::lock_guard l(mu);
    logging::Debugf("Discovery found device {}", common::String(d));
    if (Filtered(prefix, d)) return;
    // try_emplace leaves a stored hit untouched, so the merge starts from the earlier one. The
    // merge runs with mu held and must not call back into this table.
    auto [it, added] = hits.try_emplace(d.Serial, d);
    if (!added) merge(it->second, d);
  }

  std::vector<common::DiscoveredDevice> List() {
    std::lock_guard l(mu);
    std::vector<common::DiscoveredDevice> out;
    out.reserve(hits.size());
    for (const auto& [serial, d] : hits) out.push_back(d);
    return out;
  }
};

}  // namespace

Sources NetworkSources() {
  return Sources{
      [](const common::DiscoverCallback& cb, std::stop_token st) {
        // The addresses are read when the source runs, not when NetworkSources is called, so a
        // long-lived handler sees interface changes.
        return DiscoverMulticast(cb, network::LocalAddresses(), common::Timing{}, common::Timing{},
                                 common::ProcessLimits(), st);
      },
      [](const std::vector<std::string>& ranges, const common::DiscoverCallback& cb,
         std::stop_token st) { return httpscan::Discover(ranges, cb, st); },
  };
}

Handler::Handler(std::string device_filter_prefix, common::ScanRanger* scan_ranger, Sources sources)
    : device_filter_prefix_(std::move(device_filter_prefix)),
      scan_ranger_(scan_ranger),
      sources_(std::move(sources)) {}

bool Handler::FilteredDevice(const common::DiscoveredDevice& d) const {
  return Filtered(device_filter_prefix_, d);
}

std::vector<common::DiscoveredDevice> Handler::Discover(std::stop_token stop) const {
  auto table = std::make_shared<MergeTable>();
  // Prefix and table are captured by value, and this is not captured, so a copy of the callback
  // stays usable after the handler is gone.
  common::DiscoverCallback cb = [prefix = device_filter_prefix_,
                                 table](const common::DiscoveredDevice& d) {
    // Only fields the new hit knows are taken over. HTTPS 443 followed by HTTP 80 with a model
    // gives one device with both ports, while IP and protocol stay the first hit's.
    table->Add(prefix, d, [](common::DiscoveredDevice& have, const common::DiscoveredDevice& hit) {
      if (!hit.ModelName.empty()) have.ModelName = hit.ModelName;
      if (hit.HTTPPort != 0) have.HTTPPort = hit.HTTPPort;
      if (hit.HTTPSPort != 0) have.HTTPSPort = hit.HTTPSPort;
    });
  };

  std::vector<std::string> ranges =
      scan_ranger_ ? scan_ranger_->ScanRanges() : std::vector<std::string>{};
  errors::Status results[2] = {errors::Ok(), errors::Ok()};
  {
    // The multicast sockets on the caller's thread; the scan beside them only when it has work.
    std::optional<std::jthread> scan;
    if (ranges.empty()) {
      results[1] = sources_.httpscan(ranges, cb, stop);
    } else {
      // The lambda borrows locals by reference, which holds because the jthread joins at the end
      // of this block. It watches the caller's stop token, not the jthread's own.
      scan.emplace([&] { results[1] = sources_.httpscan(ranges, cb, stop); });
    }
    results[0] = sources_.multicast(cb, stop);
  }  // the scan's thread joins here, before its result is read
  // Results are checked by index, not by time of failure, and the loop ends at the first error. If
  // both sources fail, only the multicast error is logged.
  for (const auto& r : results) {
    if (!r) {
      logging::Warn("Error in discovery: ", r.error().Message());
      break;
    }
  }
  return table->List();
}

std::vector<common::DiscoveredDevice> Handler::DiscoverIPRangeOnce(
    const std::vector<std::string>& ranges, std::stop_token stop) const {
  auto table = std::make_shared<MergeTable>();
  common::DiscoverCallback cb = [prefix = device_filter_prefix_,
                                 table](const common::DiscoveredDevice& d) {
    table->Add(prefix, d, [](common::DiscoveredDevice& have, const common::DiscoveredDevice& hit) {
      // A hit without a model never replaces the stored one, and one with a model replaces it
      // whole. The HTTP scan reports empty models, so its first answer stays.
      if (!hit.ModelName.empty()) have = hit;
    });
  };
  if (auto s = sources_.httpscan(ranges, cb, stop); !s) {
    logging::Warnf("Error in discovery localhost {}", s.error().Message());
  }
  return table->List();
}

}  // namespace discovery
