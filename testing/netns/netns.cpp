/*
 * Moves the calling thread into a new network namespace and configures loopback there through
 * interface ioctls on a throwaway socket. A descriptor of the old namespace is opened before the
 * move, because it is the destructor's way back.
 */
#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netns {
namespace {

errors::Status SetupLoopback(const std::string& address, int prefix) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Failf("socket: {}", std::strerror(errno));
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    return errors::Failf("{}: {}", what, std::strerror(e));
  };
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return fail("get lo flags");
  // The flags were read first so that those already set on lo are written back with the two new
  // ones.
  req.ifr_flags |= IFF_UP | IFF_MULTICAST;
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) return fail("set lo up and multicast");

  // An alias label adds the address beside 127.0.0.1 instead of replacing it.
  ifreq a{};
  std::snprintf(a.ifr_name, IFNAMSIZ, "lo:1");
  auto* in = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
  in->sin_family = AF_INET;
  // Malformed text makes inet_pton return 0 without setting errno, so this path does not use fail,
  // which would report a stale error.
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
    ::close(fd);
    return errors::Failf("bad address {}", address);
  }
  if (::ioctl(fd, SIOCSIFADDR, &a) != 0) return fail("add address");
  // Address and netmask share a union in ifreq, so the mask gets a request of its own.
  ifreq m{};
  std::snprintf(m.ifr_name, IFNAMSIZ, "lo:1");
  auto* mask = reinterpret_cast<sockaddr_in*>(&m.ifr_netmask);
  mask->sin_family = AF_INET;
  // A prefix of 24 shifts by 8 and gives 0xFFFFFF00, that is 255.255.255.0. Prefix 0 is handled
  // apart because shifting a 32-bit value by 32 is undefined; the range is 0 to 32.
  mask->sin_addr.s_addr = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix));
  if (::ioctl(fd, SIOCSIFNETMASK, &m) != 0) return fail("set netmask");
  ::close(fd);
  return errors::Ok();
}

}  // namespace

errors::Result<std::unique_ptr<ScopedNetns>> ScopedNetns::Enter(const std::string& extra_address,
                                                                int prefix) {
  // The path names the thread, since unshare moves only the calling thread.
  std::string self = fmt::format("/proc/self/task/{}/ns/net", ::gettid());
  int original = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (original < 0) return errors::Failf("open {}: {}", self, std::strerror(errno));
  if (::unshare(CLONE_NEWNET) != 0) {
    int e = errno;
    ::close(original);
    return errors::Failf("unshare(CLONE_NEWNET): {}", std::strerror(e));
  }
  // Created before the loopback setup so that a failure there returns the thread to its old
  // namespace through the destructor.
  std::unique_ptr<ScopedNetns> ns(new ScopedNetns(original, extra_address));
  if (auto st = SetupLoopback(extra_address, prefix); !st) return tl::unexpected(st.error());
  return ns;
}

ScopedNetns::~ScopedNetns() {
  if (original_fd_ >= 0) {
    ::setns(original_fd_, CLONE_NEWNET);
    ::close(original_fd_);
  }
}

}  // namespace netns
