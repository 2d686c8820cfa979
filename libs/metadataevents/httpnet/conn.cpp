/*
 * Opens TCP or TLS connections to devices and moves bytes over them. Dial resolves the host, tries
 * its addresses in turn under one deadline, does any TLS handshake while the socket is still
 * non-blocking, then makes it blocking and hands out the Conn. After that Read polls first when it
 * has a deadline, and WriteAll loops until the data is gone. Shutdown may come from another
 * thread: it sets the flag both of them check and then wakes them.
 */
#include "metadataevents/httpnet/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/utils/sigpipe.h"
#include "fmt/format.h"

namespace metadataevents::httpnet {
namespace {

using utils::SigpipeBlock;

SSL_CTX* DeviceTLSContext() {
  // Devices carry self-signed certificates: not verified, as every device connection.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // Read runs on a blocking socket and treats a want-read result as a failure; with this mode
    // SSL_read carries on by itself after a record without application data, such as a session
    // ticket.
    SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
    return c;
  }();
  return ctx;
}

std::string SSLErrorText() {
  // Takes the oldest queued error and drops the rest, since leftovers in this thread's queue would
  // mislead the next SSL_get_error. With an empty queue the text comes from errno, if set.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return errno ? std::strerror(errno) : "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Lets Dial leave out the TLS server name for a literal address, as SNI carries DNS names only.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Waits for fd to be ready, in slices so that the stop is noticed while connecting.
errors::Status WaitReady(int fd, short events, Conn::Clock::time_point deadline,
                         const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return errors::Fail("context canceled");
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Conn::Clock::now());
    if (left.count() <= 0) return errors::Fail("i/o timeout");
    pollfd p{fd, events, 0};
    // With 120 ms left this polls for up to 50, 50 and then 20 ms, so a stop is seen within about
    // 50 ms. An interrupted poll goes round again with the time recomputed.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return errors::Fail(std::strerror(errno));
  }
}

}  // namespace

struct Conn::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it.
  // Dial's early exits rely on this destructor to release a half-made connection.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

errors::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& host, const std::string& port,
                                                 bool tls, const DialOptions& options,
                                                 std::stop_token stop) {
  const auto deadline = Clock::now() + options.connect_timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errors::Failf("dial tcp: lookup {}: {}", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto impl = std::make_unique<Impl>();
    impl->fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (impl->fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(impl->fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    // An rc of 0 means connected at once. Otherwise a ready socket says only that the attempt is
    // over; SO_ERROR below tells whether it succeeded, and a refusal moves on to the next address.
    if (rc != 0) {
      if (auto w = WaitReady(impl->fd, POLLOUT, deadline, stop); !w) {
        last = w.error().Message();
        break;  // the time is spent or the caller stopped
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.tcp_keepalive.count() > 0) {
      // 30000 ms gives 30 s; 500 ms would give 0, which the kernel refuses, hence the floor of 1.
      // With three probes a vanished peer is noticed after about 30 + 3 * 30 = 120 idle seconds.
      int secs = std::max<int>(1, static_cast<int>(options.tcp_keepalive.count() / 1000));
      ::setsockopt(impl->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(impl->fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(impl->fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      int probes = 3;
      ::setsockopt(impl->fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    if (options.write_timeout.count() > 0) {
      // 1500 ms becomes 1 s and 500000 us. The limit matters once the socket is blocking again,
      // where it ends a write to a device that has stopped reading.
      timeval tv{static_cast<time_t>(options.write_timeout.count() / 1000),
                 static_cast<suseconds_t>((options.write_timeout.count() % 1000) * 1000)};
      ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (tls) {
      impl->ssl = SSL_new(DeviceTLSContext());
      SSL_set_fd(impl->ssl, impl->fd);
      if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(impl->ssl, host.c_str());
      SSL_set_connect_state(impl->ssl);
      // The handshake runs on the non-blocking socket within the connect time.
      SigpipeBlock block;
      for (;;) {
        int r = SSL_do_handshake(impl->ssl);
        if (r == 1) break;
        int e = SSL_get_error(impl->ssl, r);
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) return errors::Failf("tls: handshake: {}", SSLErrorText());
        if (auto w = WaitReady(impl->fd, ev, deadline, stop); !w) {
          return errors::Failf("tls: handshake: {}", w.error().Message());
        }
      }
    }
    // Blocking from here on: reads wait in poll (deadline or Shutdown), writes block.
    int fl = ::fcntl(impl->fd, F_GETFL);
    ::fcntl(impl->fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::shared_ptr<Conn>(new Conn(std::move(impl)));
  }
  return errors::Failf("dial tcp {}:{}: {}", host, port, last);
}

errors::Result<std::size_t> Conn::Read(char* buf, std::size_t len,
                                       std::optional<Clock::time_point> deadline) {
  if (shut_) return errors::Fail("use of closed network connection");
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll could wait until
  // the deadline although data is at hand.
  if (deadline && !(impl_->ssl && SSL_pending(impl_->ssl) > 0)) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return errors::Fail("i/o timeout");
      pollfd p{impl_->fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return errors::Fail(std::strerror(errno));
    }
  }
  if (impl_->ssl) {
    SigpipeBlock block;  // a read may write (alerts, key updates)
    int n = SSL_read(impl_->ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
    if (n > 0) return static_cast<std::size_t>(n);
    int e = SSL_get_error(impl_->ssl, n);
    if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (shut_) return errors::Fail("use of closed network connection");
    // A device that closes TCP without the TLS closing alert can show up like this; it counts as
    // the end of the stream. The check for our own Shutdown comes first so that it is not mistaken
    // for one.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return std::size_t{0};
    return errors::Failf("read: {}", SSLErrorText());
  }
  for (;;) {
    ssize_t n = ::recv(impl_->fd, buf, len, 0);
    if (n >= 0) {
      if (n == 0 && shut_) return errors::Fail("use of closed network connection");
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    return errors::Failf("read: {}", std::strerror(errno));
  }
}

errors::Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (shut_) return errors::Fail("use of closed network connection");
    if (impl_->ssl) {
      SigpipeBlock block;
      int n = SSL_write(impl_->ssl, data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0)
        return errors::Failf("write: {}",
                             shut_ ? "use of closed network connection" : SSLErrorText());
      data.remove_prefix(static_cast<std::size_t>(n));
    } else {
      ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Failf("write: {}", std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return {};
}

void Conn::Shutdown() {
  // The flag is set before the socket is shut, so a reader woken with 0 bytes finds it and reports
  // a closed connection, not the end of the stream.
  if (shut_.exchange(true)) return;
  // Wakes a blocked read or write; the descriptor itself is closed by the destructor only, so
  // no other thread ever uses a reused number.
  ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace metadataevents::httpnet
