// The mDNS source: on every local IPv4 address, PTR queries for the maker's four service
// types for six seconds from two sockets (a free unicast port and the mDNS group port), seven
// seconds of listening, one hit ("Bonjour") per acceptable answer.
//
// Thread-safe: runs share nothing; the callback is called from the receive threads at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "devices/discovery/common/common.h"
#include "devices/discovery/common/listen.h"
#include "pkg/errors/errors.h"

namespace bonjour {

using Timing = common::Timing;

// Returns when every socket's window has closed; the error is the first socket that could
// not be opened (the others ran).
// A stop request ends the windows early.
errors::Status Discover(const common::DiscoverCallback& callback, std::stop_token stop = {});
// The same on the given local addresses, with the given timing (tests).
errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        std::stop_token stop = {});

}  // namespace bonjour
