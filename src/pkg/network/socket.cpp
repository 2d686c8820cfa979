/*
 * Implements a non-blocking IPv4 UDP socket whose reads and writes can wait, up to a deadline, and
 * be cut short by Close. Open creates, binds and sizes the socket, then joins the group on the
 * chosen interfaces. Reads and writes first take a hold through Enter and do their waiting in
 * WaitReady, which polls the socket together with an eventfd. Close marks the socket closed,
 * signals that eventfd and waits until the last hold is gone before it releases the descriptors.
 */
#include "pkg/network/socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.h"

namespace network {
namespace {

constexpr int kReceiveBuffer = 524288;
constexpr int kSendBuffer = 65536;
// Applies to multicast datagrams only; unicast ones keep the system's default.
constexpr int kMulticastTTL = 31;
constexpr auto kWriteTimeout = std::chrono::seconds(1);

std::string SysError(int err) { return std::strerror(err); }

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

bool IsMulticast(const in_addr& a) { return (ntohl(a.s_addr) >> 28) == 0xe; }

}  // namespace

std::string InterfaceString(const Interface& ifi) {
  std::string hw;
  for (size_t i = 0; i < ifi.HardwareAddr.size(); ++i) {
    if (i) hw.push_back(':');
    hw += fmt::format("{:02x}", ifi.HardwareAddr[i]);
  }
  std::string flags;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!flags.empty()) flags.push_back('|');
    flags += name;
  };
  add(ifi.Flags & IFF_UP, "up");
  add(ifi.Flags & IFF_BROADCAST, "broadcast");
  add(ifi.Flags & IFF_LOOPBACK, "loopback");
  add(ifi.Flags & IFF_POINTOPOINT, "pointtopoint");
  add(ifi.Flags & IFF_MULTICAST, "multicast");
  add(ifi.Flags & IFF_RUNNING, "running");
  // Doubled braces are literal ones in fmt. An interface without a hardware address leaves an
  // empty field, seen as two spaces in a row.
  return fmt::format("&{{{} {} {} {} {}}}", ifi.Index, ifi.MTU, ifi.Name, hw,
                     flags.empty() ? std::string_view("0") : std::string_view(flags));
}

// Takes ownership of both descriptors; Close releases them.
DiscoverySocket::DiscoverySocket(int fd, int wake_fd, std::string local_address, int local_port)
    : fd_(fd),
      wake_fd_(wake_fd),
      local_address_(std::move(local_address)),
      local_port_(local_port) {}

// Can block, because Close waits for running reads and writes. After an explicit Close it does
// nothing.
DiscoverySocket::~DiscoverySocket() { (void)Close(); }

errors::Result<std::unique_ptr<DiscoverySocket>> DiscoverySocket::New(std::string_view group,
                                                                      std::string_view local,
                                                                      int port) {
  return Open(group, local, port, std::nullopt);
}

// An empty list is kept as given and does not fall back to the system's interfaces: nothing is
// joined, and Write sends nothing yet reports success.
errors::Result<std::unique_ptr<DiscoverySocket>> DiscoverySocket::NewOn(
    std::string_view group, std::string_view local, int port, std::vector<Interface> interfaces) {
  return Open(group, local, port, std::move(interfaces));
}

errors::Result<std::unique_ptr<DiscoverySocket>> DiscoverySocket::Open(
    std::string_view group, std::string_view local, int port,
    std::optional<std::vector<Interface>> interfaces) {
  const std::string listen = fmt::format("{}:{}", group, port);
  if (port < 0 || port > 65535) {
    return errors::Failf("listen udp4 {}: address {}: invalid port", listen, port);
  }
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(static_cast<uint16_t>(port));
  bool multicast = false;
  // With an empty group the zeroed address stays, which binds the wildcard address.
  if (!group.empty()) {
    std::string g(group);
    if (inet_pton(AF_INET, g.c_str(), &bind_addr.sin_addr) != 1) {
      return errors::Failf("listen udp4 {}: invalid IPv4 address {}", listen, g);
    }
    multicast = IsMulticast(bind_addr.sin_addr);
    // Several sockets share one multicast port: bind the wildcard address with reuse.
    if (multicast) bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  }

  // Non-blocking, so that waiting happens only in poll, where Close can interrupt it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::Failf("listen udp4 {}: socket: {}", listen, SysError(errno));
  int one = 1;
  // For failures before the DiscoverySocket exists to own fd. errno is saved first because close
  // may overwrite it.
  auto fail = [&](const char* step) -> errors::Result<std::unique_ptr<DiscoverySocket>> {
    int e = errno;
    ::close(fd);
    return errors::Failf("listen udp4 {}: {}: {}", listen, step, SysError(e));
  };
  auto allow_reuse = [&] {
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  };
  // An ephemeral port takes reuse only once bound: the kernel may hand one port to two sockets
  // that both ask for reuse while binding, and then one takes the other's unicast answers.
  if (multicast && port != 0 && !allow_reuse()) return fail("setsockopt");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    return fail("bind");
  }
  if (multicast && port == 0 && !allow_reuse()) return fail("setsockopt");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  // Asks the kernel for the bound address, since with port 0 only it knows the port that was
  // chosen.
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // From here s owns both descriptors, so an early return must not close them itself.
  std::unique_ptr<DiscoverySocket> s(
      new DiscoverySocket(fd, wake, AddrText(bound), ntohs(bound.sin_port)));

  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    return errors::Failf("setsockopt: {}", SysError(errno));  // s closes on the way out
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) != 0) {
    return errors::Failf("setsockopt: {}", SysError(errno));
  }
  // Not fatal: without packet information datagrams still arrive, with InterfaceIndex left at -1.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
    logging::Infof("Failed to SetControlMessage on {}:{}, {}", local, port,
                   fmt::format("setsockopt: {}", SysError(errno)));
  }
  if (interfaces) {
    s->interfaces_ = std::move(*interfaces);
  } else {
    auto ifs = Interfaces();
    if (!ifs) return tl::unexpected(ifs.error());
    s->interfaces_ = std::move(*ifs);
  }
  // Also runs when group is a unicast address, where the kernel refuses the membership. The socket
  // can still send and receive unicast, so the failure is only logged.
  if (auto joined = s->JoinMulticast(group, local); !joined) {
    logging::Debugf("Failed to join multicast: {}", joined.error());
  }
  return s;
}

errors::Status DiscoverySocket::JoinMulticast(std::string_view group, std::string_view local) {
  // Lets programs on this same host receive the datagrams too.
  int loop = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return errors::Failf("setsockopt: {}", SysError(errno));
  }
  int ttl = kMulticastTTL;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return errors::Failf("setsockopt: {}", SysError(errno));
  }
  auto group_ip = ParseIPv4(group);
  auto local_ip = ParseIPv4(local);
  // One successful join is enough for the whole call to succeed.
  bool any = false;
  for (const auto& ifi : interfaces_) {
    if (!local.empty() && !InterfaceHasIP(ifi, local_ip)) continue;
    bool ok = false;
    if (group_ip.size() == 4) {
      ip_mreqn req{};
      std::memcpy(&req.imr_multiaddr, group_ip.data(), 4);
      // The index names the interface directly, so it need not be looked up by one of its
      // addresses.
      req.imr_ifindex = ifi.Index;
      ok = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
    }
    if (ok) {
      logging::Debugf("Joined multicast group on interface {}", InterfaceString(ifi));
      any = true;
    } else {
      logging::Debugf("Problem joining group for interface {}", InterfaceString(ifi));
    }
  }
  if (!any) return errors::Fail("could not join multicast on any interface");
  return errors::Ok();
}

// Testing closed_ and raising the count under one lock leaves no gap: either Close sees this
// operation and waits for it, or the operation sees the socket closed and gets an empty hold.
DiscoverySocket::Hold DiscoverySocket::Enter() {
  std::lock_guard l(mu_);
  if (closed_) return nullptr;
  ++active_;
  return Hold(this);
}

// The deleter of Hold: it lowers the count and does not delete the socket. unique_ptr skips it for
// an empty hold, so the count stays balanced. Notifying under the lock keeps Close, and a
// destructor behind it, from going on while notify_all still uses the condition variable.
void DiscoverySocket::Leave::operator()(DiscoverySocket* s) const {
  std::lock_guard l(s->mu_);
  if (--s->active_ == 0) s->idle_.notify_all();
}

// Returns once the socket is ready for events, the deadline has passed or Close was called. The
// caller must have a hold, or the descriptors could be closed during the poll.
errors::Status DiscoverySocket::WaitReady(short events, std::optional<Deadline> deadline,
                                          const char* op) {
  for (;;) {
    // A negative timeout makes poll wait without limit.
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and report
      // the timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return errors::Fail(errors::Error::Of(
            ErrDeadlineExceeded, fmt::format("{} udp {}: i/o timeout", op, LocalAddress())));
      }
      // The cap, about 12 days in milliseconds, keeps the value within an int. A longer deadline
      // still holds, because the loop computes the remaining time again after each poll.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Failf("{} udp {}: poll: {}", op, LocalAddress(), SysError(errno));
    }
    // Tested before the socket, so closing wins over waiting data. Nothing reads the eventfd, so
    // it stays readable and wakes every waiting operation, not just one.
    if (p[1].revents) {
      return errors::Fail(errors::Error::Of(
          ErrClosed,
          fmt::format("{} udp {}: use of closed network connection", op, LocalAddress())));
    }
    // Error events count as ready too; the system call that follows then reports the cause. After
    // a plain poll timeout neither test matches, and the next round finds the deadline passed.
    if (p[0].revents) return errors::Ok();
  }
}

errors::Result<DiscoverySocket::Datagram> DiscoverySocket::ReadIntoBuffer(
    std::span<char> buf, std::optional<Deadline> deadline) {
  auto hold = Enter();
  if (!hold) {
    return errors::Fail(errors::Error::Of(ErrClosed, "read udp: use of closed network connection"));
  }
  // Readiness is only a hint: when Receive finds nothing after all, the loop waits again under the
  // same deadline.
  for (;;) {
    if (auto ready = WaitReady(POLLIN, deadline, "read"); !ready) {
      return tl::unexpected(ready.error());
    }
    auto d = Receive(buf);
    if (!d) return tl::unexpected(d.error());
    if (*d) return std::move(**d);
  }
}

errors::Result<std::optional<DiscoverySocket::Datagram>> DiscoverySocket::TryReadIntoBuffer(
    std::span<char> buf) {
  // Even a read that never waits needs the hold, or Close could release the descriptor during
  // recvmsg.
  auto hold = Enter();
  if (!hold) {
    return errors::Fail(errors::Error::Of(ErrClosed, "read udp: use of closed network connection"));
  }
  return Receive(buf);
}

errors::Result<std::optional<DiscoverySocket::Datagram>> DiscoverySocket::Receive(
    std::span<char> buf) {
  sockaddr_in from{};
  iovec iov{buf.data(), buf.size()};
  // Has room for one in_pktinfo message, aligned as the cmsghdr that is read from it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) {
    // An interrupted call counts as nothing waiting; ReadIntoBuffer then polls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return errors::Failf("read udp {}: {}", LocalAddress(), SysError(errno));
  }
  Datagram d;
  // A length of 0 is a valid empty datagram, not an end of stream. Data points into buf, so it is
  // usable only as long as the caller's buffer is.
  d.Data = buf.first(static_cast<size_t>(n));
  d.Sender = AddrText(from);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied because the data of a control message need not be aligned for a direct cast.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.InterfaceIndex = info.ipi_ifindex;
    }
  }
  return d;
}

errors::Status DiscoverySocket::Write(std::string_view address, int port, std::string_view data) {
  auto hold = Enter();
  if (!hold) {
    return errors::Fail(
        errors::Error::Of(ErrClosed, "write udp: use of closed network connection"));
  }
  auto ip = ParseIPv4(address);
  const std::string dest = fmt::format("{}:{}", address, port);
  if (ip.size() != 4 || port < 0 || port > 65535) {
    return errors::Failf("write udp {}->{}: invalid address", LocalAddress(), dest);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&to.sin_addr, ip.data(), 4);

  // Keeps the latest failure while the loop goes on; a later success does not clear it.
  errors::Status last = errors::Ok();
  for (const auto& ifi : interfaces_) {
    ip_mreqn req{};
    req.imr_ifindex = ifi.Index;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
      last = errors::Failf("set multicast interface {}: {}", ifi.Name, SysError(errno));
      continue;
    }
    // Each interface gets its own second, so three stalled ones can hold the caller for about 3 s.
    auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    for (;;) {
      // Tries to send first and polls only when the call cannot go through at once.
      ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n >= 0) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (auto ready = WaitReady(POLLOUT, deadline, "write"); !ready) {
          last = tl::unexpected(ready.error());
          // A closed socket would fail on every remaining interface too, so the loop ends here; a
          // timeout only moves on to the next one.
          if (ready.error().Is(ErrClosed)) return last;
          break;
        }
        continue;
      }
      last = errors::Failf("write udp {}->{}: {}", LocalAddress(), dest, SysError(errno));
      break;
    }
  }
  return last;
}

errors::Status DiscoverySocket::Close() {
  std::unique_lock l(mu_);
  // A second Close returns at once, even while the first is still waiting for operations to end.
  if (closed_) return errors::Ok();
  closed_ = true;
  // An eventfd takes writes of 8 bytes; a nonzero value makes it readable and so ends the polls.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The wait releases mu_, so Leave can lower the count, and closed_ already stops new holds.
  // Closing fd_ sooner would let the system give its number to another file while a read or write
  // still uses it.
  idle_.wait(l, [&] { return active_ == 0; });
  interfaces_.clear();
  int rc = ::close(fd_);
  // Saved before the second close, which may overwrite errno.
  int e = errno;
  ::close(wake_fd_);
  if (rc != 0) return errors::Failf("close udp: {}", SysError(e));
  return errors::Ok();
}

// Taken from a constant set at construction, so it needs no lock and still answers after Close.
std::string DiscoverySocket::LocalAddress() const { return local_address_; }

int DiscoverySocket::LocalPort() const { return local_port_; }

int DiscoverySocket::NativeHandle() const { return fd_; }

}  // namespace network
