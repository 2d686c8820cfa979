// The mDNS source: on every local IPv4 address, PTR queries for the maker's four service
// types for six seconds from two sockets (a free unicast port and the mDNS group port), seven
// seconds of listening, one hit ("Bonjour") per acceptable answer.
//
// Thread-safe: runs share nothing; the callback is called from the run's loop thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/discovery/common/common.h"
#include "devices/discovery/common/listen.h"

namespace bonjour {

using Timing = common::Timing;

// mDNS alone on the given local addresses (tests, benches): returns when every socket's window
// has closed, all on the calling thread; the error is the first socket that could not be opened
// (the others ran). A stop request ends the windows early.
errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        std::stop_token stop = {});
// Opens the sockets of every given local address onto the run's loop, which the caller runs;
// the callback is called from the loop's thread. The error is the first socket that could not
// be opened (the others are added).
errors::Status Open(common::SocketLoop& loop, const common::DiscoverCallback& callback,
                    const std::vector<std::string>& local_addresses, const Timing& timing);

}  // namespace bonjour
