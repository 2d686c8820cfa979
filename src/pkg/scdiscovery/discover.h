// The one-shot `discover` command: lists the site controllers that announce themselves on the
// local networks, sending a discover request half a second after the start and then every
// 10 s, until the process gets an interrupt or a termination signal.
#pragma once

#include <chrono>
#include <ostream>
#include <stop_token>

namespace scdiscovery {

struct DiscoverOptions {
  int multicast_port = 6801;
  std::chrono::nanoseconds request_interval = std::chrono::seconds(10);
};

// Prints the header, "Send discovery request ..." before every request, one "Discovered:"
// line per accepted announcement and "done" once stop is requested. Only this function writes
// to out while it runs.
void Discover(std::ostream& out, std::stop_token stop, const DiscoverOptions& options = {});

// The command as the command line runs it: Discover on standard output until SIGINT or
// SIGTERM. Returns the command's exit code, 0.
int RunDiscover();

}  // namespace scdiscovery
