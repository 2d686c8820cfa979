/*
 * Opens TCP connections, either directly or through an HTTP proxy's CONNECT tunnel. NewDialer
 * checks the proxy URL and builds a dialer around a ForwardDialer, such as the one DirectDialer
 * returns. Dial uses that function to reach the proxy, sends CONNECT for the wanted address, reads
 * the answer's head and returns the same socket once the status starts with 200. The caller then
 * owns the descriptor; when the exchange fails, it is closed here.
 */
#include "remoteaccess/signalingservice/dialer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstring>

#include "base/text/text.h"
#include "remoteaccess/log/log.h"

namespace signalingservice {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as a wait without end, while 0 only checks
// once.
int Remaining(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

class ProxyDialer final : public Dialer {
 public:
  ProxyDialer(std::string host, std::string port, ForwardDialer forward,
              std::chrono::milliseconds timeout)
      : host_(std::move(host)),
        port_(std::move(port)),
        forward_(std::move(forward)),
        timeout_(timeout) {}

  errors::Result<int> Dial(const std::string& network, const std::string& address) override {
    ralog::Debugf("Dialing network type; {}, address: {}", network, address);
    // This connects to the proxy; the wanted address goes only into the CONNECT request. From here
    // on an error path must close *fd before it returns.
    auto fd = forward_(host_, port_);
    if (!fd) return errors::Fail(fd.error());
    // Parsed only to check that a host is present; the request carries address as given.
    auto target = boost::urls::parse_uri("http://" + address);
    if (!target || target->host().empty()) {
      ::close(*fd);
      ralog::Warnf("Failed to Pars addr, {}", target ? "no host" : target.error().message());
      return errors::Failf("parse \"http://{}\": invalid address", address);
    }
    std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", address, address);
    // One deadline covers sending and reading together, so a proxy that trickles its answer cannot
    // stretch the wait. The time forward_ took is not counted.
    const auto deadline = Clock::now() + timeout_;
    std::size_t off = 0;
    while (off < req.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
      // which by default ends the process. send may take only part of the request, hence the
      // offset.
      pollfd p{*fd, POLLOUT, 0};
      ssize_t n = ::poll(&p, 1, Remaining(deadline)) == 1
                      ? ::send(*fd, req.data() + off, req.size() - off, MSG_NOSIGNAL)
                      : -1;
      if (n <= 0) {
        ::close(*fd);
        ralog::Warnf("Failed to write to connection, {}", std::strerror(errno));
        return errors::Failf("write to proxy: {}", std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    // Read the answer's head byte by byte so that nothing of the tunnel is taken.
    std::string head;
    bool timed_out = false;
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Keeps head from growing without limit. A head that reaches 4096 bytes without its blank
      // line fails as an unexpected EOF, like a closed connection.
      if (head.size() >= 4096) break;
      pollfd p{*fd, POLLIN, 0};
      int r = ::poll(&p, 1, Remaining(deadline));
      if (r == 0) {
        timed_out = true;
        break;
      }
      char c;
      if (r < 0 || ::recv(*fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    if (head.find("\r\n\r\n") == std::string::npos) {
      ::close(*fd);
      if (timed_out) {
        std::string d = text::FormatDuration(timeout_);
        ralog::Infof("Connecting via proxy timed out: no connection to \"http://{}\" after {}",
                     address, d);
        return errors::Failf(
            "connecting via proxy timed out: no connection to \"http://{}\" after {}", address, d);
      }
      ralog::Debugf("Failed to create a connection: {}", "unexpected EOF");
      return errors::Fail("unexpected EOF");
    }
    std::string line = head.substr(0, head.find("\r\n"));
    // "HTTP/1.1 200 Connection established" -> "200 Connection established"
    auto sp = line.find(' ');
    std::string status = sp == std::string::npos ? line : line.substr(sp + 1);
    if (status.starts_with("200")) {
      ralog::Debugf("Dial via proxy successful");
      return *fd;
    }
    ::close(*fd);
    ralog::Infof("Connect via proxy failed: non-OK status: {}", status);
    return errors::Failf("connect via proxy failed: non-OK status: {}", status);
  }

 private:
  std::string host_, port_;
  ForwardDialer forward_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

// Tries the resolved addresses in order until one connects. The timeout applies to each address,
// so with 5 s and two silent addresses a dial can take 10 s, plus the name lookup.
ForwardDialer DirectDialer(std::chrono::milliseconds timeout) {
  return [timeout](const std::string& host, const std::string& port) -> errors::Result<int> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return errors::Failf("dial tcp {}:{}: {}", host, port, gai_strerror(rc));
    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the
      // wait.
      int fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT also comes when the connect failed, so SO_ERROR decides. If poll runs out, err
        // is still 0 and errno becomes ETIMEDOUT for the message below.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
          rc = 0;
        else
          errno = err ? err : ETIMEDOUT;
      }
      // The socket is switched back to blocking mode before the caller gets it.
      if (rc == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ::freeaddrinfo(res);
        return fd;
      }
      // Overwritten for each failed address, so the final error names the last failure.
      last = std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    return errors::Failf("dial tcp {}:{}: {}", host, port, last);
  };
}

errors::Result<std::unique_ptr<Dialer>> NewDialer(const std::string& proxy_url,
                                                  ForwardDialer forward,
                                                  std::chrono::milliseconds answer_timeout) {
  auto u = boost::urls::parse_uri(proxy_url);
  if (!u) return errors::Failf("Dial via proxy: unsupported scheme {}", "");
  if (u->scheme() != "http")
    return errors::Failf("Dial via proxy: unsupported scheme {}", std::string(u->scheme()));
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  // answer_timeout limits the CONNECT exchange only; connecting to the proxy is bounded by
  // whatever limit forward itself has.
  return std::unique_ptr<Dialer>(
      std::make_unique<ProxyDialer>(u->host_address(), port, std::move(forward), answer_timeout));
}

}  // namespace signalingservice
