// The shape both multicast sources share: probes sent on a schedule between the answers read
// for a fixed window per socket, then the socket closed. One run's sockets, of both sources,
// share one loop on one thread: a poll() over all their descriptors, no thread per socket.
//
//   common::SocketLoop loop;
//   loop.Add(std::move(mdns_socket), timing, mdns_probes, on_mdns_datagram);
//   loop.Add(std::move(ssdp_socket), timing, ssdp_probes, on_ssdp_datagram);
//   loop.Run(stop);  // on the calling thread, until every window has closed
//
// Thread-safety: Add and Run from one thread; probes and handlers are called on Run's thread,
// one at a time. Only the stop request comes from anywhere (it closes the sockets there).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "pkg/network/socket.h"

namespace common {

// The schedule of a multicast source: one send per interval, answers read for the window.
struct Timing {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds window{7000};  // per socket
};

class SocketLoop {
 public:
  using Probe = std::function<void()>;
  using OnDatagram = std::function<void(const network::DiscoverySocket::Datagram&)>;

  SocketLoop();
  ~SocketLoop();
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  // A socket of the run, owned by the loop, or (the reference form) by the caller until Run
  // has returned. Run closes it either way.
  void Add(std::unique_ptr<network::DiscoverySocket> sock, const Timing& timing,
           std::vector<Probe> probes, OnDatagram on_datagram);
  void Add(network::DiscoverySocket& sock, const Timing& timing, std::vector<Probe> probes,
           OnDatagram on_datagram);
  std::size_t Size() const;

  // For every socket, counted from the call: sends probes[k] (k + 1) intervals after it and
  // hands every datagram read within the window to on_datagram; probes not due before the
  // window's end are not sent. At its window's end a socket is closed. A read error other than
  // the socket being closed is logged ("Could not read UDP packet from socket, ...") and ends
  // that socket only. A stop request ends the loop at once (no probe or handler runs after
  // the one in progress) and closes every socket. Returns when every socket is closed.
  void Run(std::stop_token stop = {});

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// One socket on a loop of its own, on the calling thread. Closes sock.
void ProbeAndReceive(
    network::DiscoverySocket& sock, const Timing& timing, std::stop_token stop,
    const std::vector<std::function<void()>>& probes,
    const std::function<void(const network::DiscoverySocket::Datagram&)>& on_datagram);

}  // namespace common
