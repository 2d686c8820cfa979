/*
 * Accepts TCP connections on one listening socket and gives each a thread, which asks should_drop_
 * whether to end it and otherwise joins it to the backend on loopback. When the traffic is
 * readable, the request head is read first for that decision and then passed on to the backend, so
 * nothing is lost. Client and backend sockets are recorded in fds_ under mu_; a serving thread
 * only shuts them down, and the destructor closes them once the threads have ended, so a recorded
 * number cannot come to mean another socket.
 */
#include "testing/simdevice/front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "testing/simdevice/reframe.h"

namespace simdevice {
namespace {

// send may take only part of the data, so it repeats until all is gone. MSG_NOSIGNAL turns a
// peer's close into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Front::Front(uint16_t backend_port, bool readable,
             std::function<bool(std::string_view)> should_drop, const std::string& address,
             uint16_t port, std::function<bool()> reframe)
    : backend_port_(backend_port),
      readable_(readable),
      should_drop_(std::move(should_drop)),
      reframe_(std::move(reframe)) {
  // Each failure from here on returns with listen_fd_ still -1 and no thread started, which is how
  // ok() reports it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  // With port 0 the number is known only after bind, so it is read back for Port().
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Set before the thread starts, because AcceptLoop reads it.
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Front::~Front() {
  // Must come before the shutdown that wakes accept, so that the loop sees it and returns.
  stop_ = true;
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
  }
  std::vector<std::thread> threads;
  {
    // No thread can be added now that the accept loop has ended. The shutdowns wake threads
    // blocked in recv or poll; joining waits until the lock is released, since Serve takes mu_
    // too.
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
}

void Front::AcceptLoop() {
  while (!stop_) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      // These two concern a single call or connection; another error ends accepting for good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard l(mu_);
    fds_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void Front::Serve(int client) {
  std::string head;
  if (readable_) {
    char buf[4096];
    // Stops at the blank line or once 64 KiB have been read. Bytes of the body that came along
    // stay in head and are forwarded with it.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
      ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r <= 0) {
        ::shutdown(client, SHUT_RDWR);
        return;
      }
      head.append(buf, static_cast<size_t>(r));
    }
    // "GET /a?b HTTP/1.1" gives "/a?b"; a line with fewer than two spaces gives "".
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    std::string target = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (should_drop_(target)) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
  } else if (should_drop_("")) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }

  int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard l(mu_);
    fds_.push_back(backend);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(backend_port_);
  if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !SendAll(backend, head.data(), head.size())) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  std::optional<Reframer> reframer;
  if (reframe_ && reframe_()) reframer.emplace();
  const int fds[2] = {client, backend};
  pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[16384];
  // The end of one direction is passed on as a half-close, so a client that has finished sending
  // still gets the rest of its answer.
  while (open[0] || open[1]) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool broken = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      int other = fds[1 - i];
      if (r <= 0) {
        open[i] = false;
        p[i].fd = -1;  // poll ignores it from now on
        if (r < 0) {
          broken = true;
        } else {
          ::shutdown(other, SHUT_WR);
        }
        continue;
      }
      // Only backend-to-client bytes are reframed; requests pass unchanged.
      if (i == 1 && reframer) {
        auto out = reframer->Feed(std::string_view(buf, static_cast<size_t>(r)));
        if (!SendAll(other, out.data(), out.size())) broken = true;
        if (reframer->Ended()) broken = true;  // the answer ends the connection
        continue;
      }
      if (!SendAll(other, buf, static_cast<size_t>(r))) broken = true;
    }
    if (broken) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(backend, SHUT_RDWR);
}

}  // namespace simdevice
