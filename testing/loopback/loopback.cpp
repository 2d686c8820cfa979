/*
 * Holds a loopback port through a listening socket that has a single owner. Listen lets the kernel
 * choose the port and reads it back; moving hands the descriptor on, and -1 marks an object that
 * owns nothing.
 */
#include "testing/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testing_support {

errors::Result<LoopbackListener> LoopbackListener::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errors::Failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // Stays null on success; otherwise it names the call that failed, and the socket is closed in
  // one place.
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    step = "bind 127.0.0.1:0";
  } else if (::listen(fd, 1) != 0) {
    step = "listen";
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    step = "getsockname";
  }
  if (step != nullptr) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errors::Failf("{}: {}", step, std::strerror(err));
  }
  return LoopbackListener(fd, ntohs(a.sin_port));
}

LoopbackListener::~LoopbackListener() { Close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  // Without this test, a self-move would close the socket it should keep.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

void LoopbackListener::Close() {
  // Setting -1 makes a second Close, or the destructor after it, do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int FreeLoopbackPort() {
  auto l = LoopbackListener::Listen();
  // The listener closes on return, so nothing reserves the port and another process may take it.
  return l ? l->port() : 0;
}

}  // namespace testing_support
