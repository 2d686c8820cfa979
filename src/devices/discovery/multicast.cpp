/*
 * Runs SSDP and mDNS discovery on one shared socket loop: both add their sockets first, Run serves
 * them all, and Wait then lets the description fetches finish.
 */
#include "devices/discovery/multicast.h"

#include "devices/discovery/bonjour/bonjour.h"
#include "devices/discovery/ssdp/ssdp.h"

namespace discovery {

errors::Status DiscoverMulticast(const common::DiscoverCallback& callback,
                                 const std::vector<std::string>& local_addresses,
                                 const common::Timing& mdns_timing,
                                 const common::Timing& ssdp_timing, const common::Limits& limits,
                                 std::stop_token stop) {
  ssdp::Search search(callback, limits, stop);  // outlives the loop, whose handlers use it
  common::SocketLoop loop;
  const auto ssdp_opened = search.Open(loop, local_addresses, ssdp_timing);
  const auto mdns_opened = bonjour::Open(loop, callback, local_addresses, mdns_timing);
  loop.Run(stop);
  search.Wait();
  // Both results are held until here, so a failure in one source does not keep the other from
  // running.
  return !ssdp_opened ? ssdp_opened : mdns_opened;
}

}  // namespace discovery
