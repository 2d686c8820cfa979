#include "testing/connectproxy/connectproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/base64/base64.h"

namespace testing_support {

namespace {

std::string Header(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      auto start = head.find_first_not_of(' ', pos + name.size() + 1);
      auto end = head.find("\r\n", start);
      return head.substr(start, end - start);
    }
  }
  return "";
}

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

errors::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(
    std::string required_credentials) {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  p->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (p->fd_ < 0 || ::bind(p->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->fd_, 16) != 0 ||
      ::getsockname(p->fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return errors::Failf("proxy: {}", std::strerror(errno));
  p->port_ = ntohs(a.sin_port);
  if (!required_credentials.empty()) p->basic_ = "Basic " + base64::Encode(required_credentials);
  p->acceptor_ = std::thread([raw = p.get()] { raw->Accept(); });
  return p;
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
  {
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_) ::close(fd);
}

std::string ConnectProxy::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<ConnectProxy::Seen> ConnectProxy::Requests() {
  std::lock_guard l(mu_);
  return seen_;
}

void ConnectProxy::Accept() {
  while (!stop_) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard l(mu_);
    open_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void ConnectProxy::Serve(int c) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string auth = Header(head, "Proxy-Authorization");
  {
    std::lock_guard l(mu_);
    seen_.push_back({target, auth});
  }
  if (method != "CONNECT")
    return WriteAll(c, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
  if (!basic_.empty() && auth != basic_)
    return WriteAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(0, colon) != "127.0.0.1")
    return WriteAll(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(u);
    return WriteAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }
  {
    std::lock_guard l(mu_);
    open_.push_back(u);
  }
  WriteAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty()) WriteAll(u, rest);
  pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
  while (!stop_) {
    if (frozen_) {
      ::poll(nullptr, 0, 20);
      continue;
    }
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        WriteAll(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
      }
    }
    if (done) break;
  }
  ::shutdown(u, SHUT_RDWR);
  ::shutdown(c, SHUT_RDWR);
}

}  // namespace testing_support
