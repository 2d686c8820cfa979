// The shape both multicast sources share: the reading thread sends queries on a schedule
// between the answers it reads for a fixed window, then closes the socket. No thread of its
// own sends the probes.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "pkg/network/socket.h"

namespace common {

// The schedule of a multicast source: one send per interval, answers read for the window.
struct Timing {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds window{7000};  // per socket
};

// Sends probes[k] (k + 1) intervals after the call and hands every datagram read within the
// window (from the call) to on_datagram, both on the calling thread; probes not due before the
// window's end are not sent. Read errors other than the window's end finish the loop ("Could not
// read UDP packet from socket, ..." unless the socket was closed). A stop request closes the
// socket at once, which ends the window early. Closes sock.
void ProbeAndReceive(
    network::DiscoverySocket& sock, const Timing& timing, std::stop_token stop,
    const std::vector<std::function<void()>>& probes,
    const std::function<void(const network::DiscoverySocket::Datagram&)>& on_datagram);

}  // namespace common
