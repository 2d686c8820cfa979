/*
 * Opens short-lived sockets to learn which ports are usable and closes them before answering. The
 * TCP probe binds and listens on one given port; the UDP probe binds port 0 and reports the number
 * the kernel chose. Nothing stays reserved, so another process can take the port between the
 * answer and the caller's own bind.
 */
#include "pkg/network/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log/log.h"

namespace network {
namespace {

// Listens on every local address, IPv6 and IPv4 alike when the host has IPv6.
int ListenTCP(int port, int* got) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A host without IPv6 fails the first socket call; the flag then selects the matching address
  // layout below.
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Bind alone proves too little: with SO_REUSEADDR, Linux lets two sockets bind one port while
  // neither listens, so listen is part of the test.
  if (rc != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // Large enough for either family; the family that the kernel writes decides which port field is
  // read.
  sockaddr_storage s{};
  socklen_t n = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n);
  *got = s.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  return fd;
}

}  // namespace

bool IsTCPPortFree(int port) {
  if (port < 0 || port > 65535)
    logging::Panicf("Panic: {}", fmt::format("address {}: invalid port", port));
  int got = 0;
  int fd = ListenTCP(port, &got);
  if (fd < 0) return false;
  if (::close(fd) != 0) {
    logging::Errorf("Error: Failed to close port {}, {}", port, std::strerror(errno));
    return false;
  }
  if (got != port) {
    logging::Errorf("Error: port not same {}!={}, {}", port, got, "<nil>");
    return false;
  }
  return true;
}

int GetFreeUDPV4Port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed address means every local address and port 0, which makes the kernel pick a port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    logging::Errorf("Panic: {}", fmt::format("listen udp4 :0: {}", std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return 0;
  }
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  // A failed close is only logged, and the port is still returned.
  if (::close(fd) != 0) {
    logging::Errorf("Error: Failed to close socket on port {}, {}", port, std::strerror(errno));
  }
  return port;
}

}  // namespace network
