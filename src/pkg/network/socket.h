// DiscoverySocket: the one UDP socket type of every LAN protocol (mDNS, SSDP, the site
// controllers' announcement). It listens on a port of the wildcard address (address reuse on,
// so several sockets share a multicast port), joins an IPv4 multicast group on every usable
// interface, sends each datagram out of every one of them and reports on which interface a
// datagram arrived.
//
// Thread-safety: one task may read while another sends, and Close from any task ends a
// blocked read or write with ErrClosed. Write changes the outgoing interface per datagram, so
// a socket has one sending task at a time. Close is idempotent; the destructor closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "pkg/network/interfaces.h"

namespace network {

// A read or write on a socket that is (or got) closed.
inline const errors::Sentinel ErrClosed{"use of closed network connection"};
// A read or write deadline passed.
inline const errors::Sentinel ErrDeadlineExceeded{"i/o timeout"};

class DiscoverySocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  struct Datagram {
    std::span<char> Data;     // the filled front of the caller's buffer
    std::string Sender;       // "a.b.c.d:port"
    int InterfaceIndex = -1;  // -1 when the system gave no packet information
  };

  // group: a multicast group (the socket then binds the wildcard address with address reuse
  // and joins the group), or a unicast address to bind to; local: "" to join on every usable
  // interface, or an IPv4 address to join only on the interfaces holding it; port 0 lets the
  // system choose. Fails only when the socket cannot be opened, sized or the interfaces cannot
  // be listed; a failed join is logged and the socket is still returned.
  static errors::Result<std::unique_ptr<DiscoverySocket>> New(std::string_view group,
                                                              std::string_view local, int port);
  // As New, with the interfaces to join and send through given by the caller.
  static errors::Result<std::unique_ptr<DiscoverySocket>> NewOn(std::string_view group,
                                                                std::string_view local, int port,
                                                                std::vector<Interface> interfaces);

  ~DiscoverySocket();
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  // One datagram into buf (cut to its size). Errors: ErrClosed, ErrDeadlineExceeded, or the
  // system's read failure.
  errors::Result<Datagram> ReadIntoBuffer(std::span<char> buf,
                                          std::optional<Deadline> deadline = std::nullopt);
  // One datagram into buf if one is waiting, without blocking; nullopt when none is. Errors:
  // ErrClosed, or the system's read failure.
  errors::Result<std::optional<Datagram>> TryReadIntoBuffer(std::span<char> buf);
  // Sends data to address:port once through every stored interface, each with a deadline of
  // 1 s. A failing interface does not stop the others; returns the last failure.
  errors::Status Write(std::string_view address, int port, std::string_view data);
  // Closes once and forgets the interfaces; later calls return no error.
  errors::Status Close();

  // The bound address ("0.0.0.0:6801") and port.
  std::string LocalAddress() const;
  int LocalPort() const;

  // The descriptor, for a loop that polls several sockets on one thread. Valid until Close;
  // the poller reads only through TryReadIntoBuffer and must not close it. A Close from
  // another task while the descriptor is polled is the poller's race to avoid.
  int NativeHandle() const;

 private:
  DiscoverySocket(int fd, int wake_fd, std::string local_address, int local_port);
  static errors::Result<std::unique_ptr<DiscoverySocket>> Open(
      std::string_view group, std::string_view local, int port,
      std::optional<std::vector<Interface>> interfaces);
  // Counts an operation in progress so that Close waits until the descriptor is unused: the
  // count lasts as long as the returned hold, which is empty once the socket is closed.
  struct Leave {
    void operator()(DiscoverySocket* s) const;
  };
  using Hold = std::unique_ptr<DiscoverySocket, Leave>;
  Hold Enter();
  errors::Status WaitReady(short events, std::optional<Deadline> deadline, const char* op);
  // One recvmsg without waiting; nullopt when nothing is waiting. Called under a hold.
  errors::Result<std::optional<Datagram>> Receive(std::span<char> buf);
  errors::Status JoinMulticast(std::string_view group, std::string_view local);

  const int fd_;
  const int wake_fd_;  // eventfd: Close wakes blocked polls through it
  const std::string local_address_;
  const int local_port_;
  std::vector<Interface> interfaces_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

// NewDiscoverySocket as the protocols call it.
inline errors::Result<std::unique_ptr<DiscoverySocket>> NewDiscoverySocket(std::string_view group,
                                                                           std::string_view local,
                                                                           int port) {
  return DiscoverySocket::New(group, local, port);
}

// An interface as index, MTU, name, address and flags, inside "&{}" ("&{1 65536 lo
// up|loopback|multicast|running}").
std::string InterfaceString(const Interface& ifi);

}  // namespace network
