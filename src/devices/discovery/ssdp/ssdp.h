// The SSDP source: on every local IPv4 address, twelve M-SEARCH messages for the maker's basic
// device service over six seconds and seven seconds of listening; each answer (or NOTIFY)
// with a LOCATION on the answering device itself gets its description document fetched and
// read, and a readable one gives a hit ("SSDP").
//
// Fetches are bounded: at most 200 at once (the receive loops wait for a free slot), each
// within 10 s and 64 KiB (common/limits.h), no redirects. Discover waits for the fetches it
// started, so it owns every thread it made and no hit arrives after it returned.
//
// Thread-safe: runs share nothing; the callback is called from the fetch threads at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "devices/discovery/common/common.h"
#include "devices/discovery/common/limits.h"
#include "devices/discovery/common/listen.h"
#include "pkg/errors/errors.h"

namespace ssdp {

using Timing = common::Timing;

// A stop request ends the windows and the fetches early.
errors::Status Discover(const common::DiscoverCallback& callback, std::stop_token stop = {});
// The same on the given local addresses, with the given timing and limits (tests).
errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        const common::Limits& limits, std::stop_token stop = {});

// Reads one datagram from sender ("a.b.c.d:port") and, when it leads to a readable
// description, reports the hit. Blocks for the fetch.
void HandleDatagram(std::string_view datagram, const std::string& sender,
                    const common::DiscoverCallback& callback, const common::Limits& limits,
                    std::stop_token stop = {});

}  // namespace ssdp
