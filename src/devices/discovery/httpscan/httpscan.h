// The HTTP scan: one unauthenticated request for a protected device page to every address of
// the given ranges; an authentication challenge whose realm names a serial is a hit
// ("HTTPScan"). A bounded number of probes runs at once (200 by default); each is bounded by
// the probe time-out (3 s by default); all of them on the calling thread (one curl multi
// loop), and a probe reads only the reply's header block. See common/limits.h for the settings.
//
// Thread-safe: calls share nothing; the callback is called on the calling thread, one hit at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/discovery/common/common.h"

namespace httpscan {

struct Options {
  std::size_t probes = 200;                                     // in flight at once
  std::chrono::milliseconds timeout = std::chrono::seconds(3);  // one probe, whole exchange
};
// Options from the process's discovery limits.
Options ProcessOptions();

// What a scan did, for tests and benchmarks.
struct Stats {
  std::size_t probed = 0;
  std::size_t max_in_flight = 0;
};

// Returns once every probe has ended. Fails only when a range text does not parse ("could not
// get an iterator for scan ranges [...]: ..."), and then probes nothing.
// A stop request ends the probes in flight and starts no more.
errors::Status Discover(const std::vector<std::string>& ranges,
                        const common::DiscoverCallback& callback, std::stop_token stop = {});
errors::Status Discover(const std::vector<std::string>& ranges,
                        const common::DiscoverCallback& callback, const Options& options,
                        Stats* stats = nullptr, std::stop_token stop = {});

// The serial that the device at address names in the challenge of the scan probe (http on
// port, or https when https is set), within timeout.
errors::Result<std::string> ChallengeSerial(const std::string& address, int port, bool https,
                                            std::chrono::milliseconds timeout);

}  // namespace httpscan
