// Addresses that never answer, for scan tests and benchmarks inside a private namespace
// (netns.h): a route of the block over loopback that is not a local route, so connections to
// it are sent, dropped, and time out, as with hosts that are gone from the network.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace netns {

// Adds "block/prefix dev lo" to the main routing table of the calling thread's namespace.
errors::Status AddSilentRoute(const std::string& block, int prefix);

}  // namespace netns
