// Both multicast sources of one run (mDNS and SSDP) on one socket loop: every socket of both
// is polled on the calling thread, so a run over any number of interfaces takes no thread for
// its sockets; only SSDP's description fetches take a few of their own (common/limits.h).
//
// Thread-safe: runs share nothing; the callback is called from the calling thread (mDNS) and
// from the fetch threads (SSDP), possibly at once.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/discovery/common/common.h"
#include "devices/discovery/common/limits.h"
#include "devices/discovery/common/listen.h"

namespace discovery {

// Returns when every socket's window has closed and every fetch has ended, with the first
// error of SSDP's sockets, else of mDNS's (the sockets that opened ran). A stop request ends
// the windows and the fetches early.
errors::Status DiscoverMulticast(const common::DiscoverCallback& callback,
                                 const std::vector<std::string>& local_addresses,
                                 const common::Timing& mdns_timing,
                                 const common::Timing& ssdp_timing, const common::Limits& limits,
                                 std::stop_token stop = {});

}  // namespace discovery
