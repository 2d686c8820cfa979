/*
 * Two loopback listeners that leave their clients waiting, both built on one helper that binds to
 * a port the kernel picks. The first runs an accept thread plus one thread per connection, and its
 * destructor ends them by shutting sockets down, joining, and only then closing. The second has no
 * threads: it connects to itself until an attempt stalls, and holds the connections that got
 * through for as long as it lives.
 */
#include "testing/loopback/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fmt/format.h"

namespace testing_support {
namespace {

errors::Result<std::pair<int, int>> ListenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port in a is still 0 here, so bind lets the kernel choose one; getsockname then writes the
  // chosen port back into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errors::Failf("listen on 127.0.0.1: {}", std::strerror(err));
  }
  return std::pair{fd, static_cast<int>(ntohs(a.sin_port))};
}

std::string LoopbackURL(int port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

// A non-blocking connection attempt to the port; whether it was set up within the wait.
bool ConnectsWithin(int fd, int port, int wait_ms) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for connected.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

errors::Result<std::unique_ptr<StallingPeer>> StallingPeer::Start(std::string reply) {
  auto l = ListenLoopback(64);
  if (!l) return tl::unexpected(l.error());
  return std::unique_ptr<StallingPeer>(new StallingPeer(l->first, l->second, std::move(reply)));
}

StallingPeer::StallingPeer(int fd, int port, std::string reply)
    : fd_(fd), port_(port), reply_(std::move(reply)) {
  accept_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of fd_ makes a blocked accept4 fail, and that ends the thread.
      if (c < 0) return;
      ++accepted_;
      std::lock_guard l(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  });
}

void StallingPeer::Serve(int c) {
  std::string head;
  char buf[4096];
  // The head may come in pieces. Searching all of it after each read also finds a blank line split
  // between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(c, buf, sizeof buf, 0);
    // The descriptor is not closed here: it stays in conns_ for the destructor, so its number
    // cannot be reused while the destructor may still shut it down.
    if (r <= 0) return;
    head.append(buf, static_cast<size_t>(r));
  }
  if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  // Not another byte: read and drop whatever comes until the client or the test ends it.
  while (::recv(c, buf, sizeof buf, 0) > 0) {
  }
}

StallingPeer::~StallingPeer() {
  ::shutdown(fd_, SHUT_RDWR);
  // Once the accept thread has ended, neither list can grow any more.
  accept_.join();
  ::close(fd_);
  std::lock_guard l(mu_);
  // Wakes the Serve threads blocked in recv; without it the joins below could wait forever.
  for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (int c : conns_) ::close(c);
}

std::string StallingPeer::URL(std::string_view path) const { return LoopbackURL(port_, path); }

errors::Result<std::unique_ptr<UnansweredPort>> UnansweredPort::Listen() {
  // Backlog 0: the kernel queues one connection; once that is taken, SYNs are dropped.
  auto l = ListenLoopback(0);
  if (!l) return tl::unexpected(l.error());
  std::vector<int> fillers;
  // Usually the first attempt connects and becomes a filler, and the second gets no answer within
  // 300 ms, which shows that the queue is full.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (!ConnectsWithin(fd, l->second, 300)) {
      ::close(fd);
      return std::unique_ptr<UnansweredPort>(new UnansweredPort(l->first, l->second, fillers));
    }
    fillers.push_back(fd);
  }
  // No object owns these descriptors yet, so they are closed by hand.
  for (int fd : fillers) ::close(fd);
  ::close(l->first);
  return errors::Fail("could not fill the listen queue of 127.0.0.1");
}

UnansweredPort::~UnansweredPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(fd_);
}

std::string UnansweredPort::URL(std::string_view path) const { return LoopbackURL(port_, path); }

}  // namespace testing_support
