// The shape both multicast sources share: a probe thread sends queries on a schedule while
// the calling thread reads answers for a fixed window, then the probe thread is stopped and
// joined and the socket closed.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "pkg/network/socket.h"

namespace common {

// The schedule of a multicast source: one send per interval, answers read for the window.
struct Timing {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds window{7000};  // per socket
};

// Waits for d; false as soon as stop is requested (then logs "context canceled from the
// outside" at debug level, as the probe loops report it).
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

// Runs send_probes(stop) on a thread of its own and hands every datagram read within window
// (from the call) to on_datagram. Read errors other than the window's end finish the loop
// ("Could not read UDP packet from socket, ..." unless the socket was closed). A stop request
// closes the socket at once, which ends the window early. Closes sock.
void ProbeAndReceive(network::DiscoverySocket& sock, std::chrono::milliseconds window,
                     std::stop_token stop,
                     const std::function<void(std::stop_token)>& send_probes,
                     const std::function<void(const network::DiscoverySocket::Datagram&)>& on_datagram);

}  // namespace common
