/*
 * Adds an IPv4 route over loopback with a single ioctl, which acts on the network namespace of the
 * thread that opens the socket.
 */
#include "testing/netns/routes.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netns {

errors::Status AddSilentRoute(const std::string& block, int prefix) {
  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  dst->sin_family = AF_INET;
  if (inet_pton(AF_INET, block.c_str(), &dst->sin_addr) != 1) {
    return errors::Failf("bad block {}", block);
  }
  auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  mask->sin_family = AF_INET;
  // A prefix of 16 gives 0xFFFF0000. Linux refuses a block that has bits set outside this mask.
  mask->sin_addr.s_addr = prefix == 0 ? 0 : htonl(~uint32_t{0} << (32 - prefix));
  rt.rt_flags = RTF_UP;
  // rt_dev is a non-const pointer, so the name sits in a local array that outlives the ioctl.
  char dev[] = "lo";
  rt.rt_dev = dev;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Failf("socket: {}", std::strerror(errno));
  int rc = ::ioctl(fd, SIOCADDRT, &rt);
  int e = errno;
  ::close(fd);
  if (rc != 0) return errors::Failf("add route {}/{}: {}", block, prefix, std::strerror(e));
  return errors::Ok();
}

}  // namespace netns
