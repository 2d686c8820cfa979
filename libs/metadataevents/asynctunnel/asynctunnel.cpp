/*
 * Carries RTSP over two HTTP connections to a device, a GET that is read and a POST that is
 * written, driven by callbacks on a few shared loop threads. Commands given to Send queue up until
 * PumpPost rewrites and writes them one at a time. A tunnel's socket work is posted to its own
 * strand, so its mutex guards just the closed flag and the queue. Both sides share a Session,
 * through which the digest, the device's challenge and the answer count found by the GET side
 * reach the POST side. Stopping the loop closes its tunnels and cancels its timers.
 */
#include "metadataevents/asynctunnel/asynctunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "base/text/text.h"
#include "base/utils/threadname.h"
#include "fmt/format.h"
#include "httpclient/url.h"
#include "metadataevents/httpnet/rtsp.h"
#include "metadataevents/httpnet/wire.h"

namespace metadataevents::httpnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

class TimerImpl;
class TunnelImpl;

// State shared by the TunnelLoop, its threads, its tunnels and its armed timers, each through a
// shared_ptr, so it can outlive the TunnelLoop object itself.
struct TunnelLoop::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no tunnel or timer has work pending. Stop resets it, and the
  // threads then end once the remaining handlers have run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  // Every device's TLS: OpenSSL on the loop's sockets directly, so that an idle stream holds
  // no record buffers (asio's TLS stream keeps 68 KiB of its own per connection).
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls{SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free};
  std::vector<std::thread> threads;
  mutable std::mutex mu;
  bool stopped = false;
  // Both maps hold weak pointers, so being registered keeps nothing alive; Stop uses them to find
  // what it must cancel or close. mu guards them and stopped.
  std::map<const void*, std::weak_ptr<TimerImpl>> timers;
  std::map<const void*, std::weak_ptr<TunnelImpl>> tunnels;
};

namespace {

void RunLoop(asio::io_context& ioc) {
  // OpenSSL writes with write(2): a device gone must not raise SIGPIPE. Only these threads
  // write to the tunnels' sockets.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // run() returns normally when no work is left, which ends the thread. After an exception it may
  // simply be called again, and the handlers still queued are kept.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // A handler that throws loses its own work only.
    }
  }
}

bool IsEnd(const error_code& ec) { return ec == asio::error::eof; }

// Loop threads whose loop was stopped from one of its own handlers, to be joined later.
class OrphanThreads {
 public:
  ~OrphanThreads() { JoinAll(); }
  void Add(std::vector<std::thread> threads) {
    std::lock_guard l(mu_);
    for (auto& t : threads) threads_.push_back(std::move(t));
  }
  // The list is swapped out under the lock and joined without it, so that other threads can still
  // call Add during a long join.
  void JoinAll() {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu_);
      ts.swap(threads_);
    }
    std::vector<std::thread> later;
    for (auto& t : ts) {
      // A thread that joined itself would never finish, so the calling thread goes back on the
      // list for a later JoinAll.
      if (t.get_id() == std::this_thread::get_id())
        later.push_back(std::move(t));  // an orphan stopping another loop
      else if (t.joinable())
        t.join();
    }
    if (!later.empty()) Add(std::move(later));
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

OrphanThreads& Orphans() {
  static OrphanThreads o;
  return o;
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// A one-shot timer whose callback gets true on expiry and false on cancellation. The pending wait
// holds the object, so the timer runs on even if its handle is dropped.
class TimerImpl {
 public:
  TimerImpl(asio::io_context& ioc, std::function<void(bool)> fn)
      : strand_(asio::make_strand(ioc)), timer_(strand_), fn_(std::move(fn)) {}
  void Arm(std::chrono::nanoseconds delay, std::shared_ptr<TimerImpl> self,
           std::shared_ptr<TunnelLoop::Impl> loop) {
    timer_.expires_after(delay);
    // The entry is erased and mu released before the callback runs, so the callback may itself
    // call After or Stop, which lock mu.
    timer_.async_wait([self, loop](error_code ec) {
      {
        std::lock_guard l(loop->mu);
        loop->timers.erase(self.get());
      }
      self->Fire(!ec);
    });
  }
  void Cancel(std::shared_ptr<TimerImpl> self) {
    // Posted to the strand because an asio timer must not be used from two threads at once. If the
    // expiry handler is already queued, the cancel changes nothing and the callback still gets
    // true.
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }
  void Fire(bool fired) {
    // The exchange lets one caller through, so the callback runs at most once.
    if (done_.exchange(true)) return;
    // Moved into a local, so that whatever the callback captured is released when the call ends
    // and not with the timer.
    auto fn = std::move(fn_);
    fn(fired);
  }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  std::function<void(bool)> fn_;
  std::atomic<bool> done_{false};
};

namespace {
class TimerHandle final : public TunnelLoop::Timer {
 public:
  explicit TimerHandle(std::shared_ptr<TimerImpl> t) : t_(std::move(t)) {}
  void Cancel() override {
    // The pointer is null when After ran the callback at once on a stopped loop; there is nothing
    // left to cancel then.
    if (t_) t_->Cancel(t_);
  }

 private:
  std::shared_ptr<TimerImpl> t_;
};
}  // namespace

TunnelLoop::TunnelLoop(std::size_t threads) : impl_(std::make_shared<Impl>()) {
  SSL_CTX* c = impl_->tls.get();
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);  // devices carry self-signed certificates
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Idle streams are the rule: OpenSSL gives its record buffers back between reads.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A count of 0 still gives one thread, since without any no handler would run. The threads
  // capture impl_ by value and so keep the state alive themselves.
  const std::size_t n = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < n; ++i)
    impl_->threads.emplace_back([impl = impl_] {
      utils::SetThreadName("rtsp-io");
      RunLoop(impl->ioc);
    });
}

TunnelLoop::~TunnelLoop() { Stop(); }

bool TunnelLoop::Stopped() const {
  std::lock_guard l(impl_->mu);
  return impl_->stopped;
}

// Counts tunnels until they are destroyed, not until they are closed: the entry goes in
// TunnelImpl's destructor.
std::size_t TunnelLoop::Tunnels() const {
  std::lock_guard l(impl_->mu);
  return impl_->tunnels.size();
}

std::shared_ptr<TunnelLoop::Timer> TunnelLoop::After(std::chrono::nanoseconds delay,
                                                     std::function<void(bool)> fn) {
  auto t = std::make_shared<TimerImpl>(impl_->ioc, std::move(fn));
  {
    std::unique_lock l(impl_->mu);
    if (impl_->stopped) {
      // Unlocked first because the callback runs right here on the caller's thread and may call
      // back into the loop; mu is not recursive.
      l.unlock();
      t->Fire(false);
      return std::make_shared<TimerHandle>(nullptr);
    }
    // Registered and armed under one lock with the stopped check. Otherwise Stop could find the
    // timer before its wait exists, and the cancel would miss it.
    impl_->timers[t.get()] = t;
    t->Arm(delay, t, impl_);
  }
  return std::make_shared<TimerHandle>(t);
}

// ---- one tunnel ----

class TunnelImpl final : public AsyncTunnel, public std::enable_shared_from_this<TunnelImpl> {
 public:
  TunnelImpl(std::shared_ptr<TunnelLoop::Impl> loop, const Limits& limits, TunnelRequest req)
      : loop_(std::move(loop)),
        limits_(limits),
        req_(std::move(req)),
        strand_(asio::make_strand(loop_->ioc)),
        resolver_(strand_),
        get_(strand_),
        post_(strand_),
        session_(std::make_shared<Session>()) {
    // This header is a switch for the tunnel itself. It is removed from the request, whose headers
    // SendHead sends to the device, and remembered as capture_.
    if (req_.header.Get(kLineTransformerHeader) == "true") {
      req_.header.Del(kLineTransformerHeader);
      capture_ = true;
    }
  }
  ~TunnelImpl() override {
    // Takes the loop's mutex, so the last reference to a tunnel must not be dropped by code that
    // holds it; that would deadlock.
    std::lock_guard l(loop_->mu);
    loop_->tunnels.erase(this);
  }

  // Called by Open before anyone else has the tunnel, so no lock is needed. dead_ keeps work from
  // being posted to a loop whose threads may have ended, and closed_ makes Send return false.
  void Kill() {
    dead_ = true;
    closed_ = true;
  }

  // done gets the HTTP status or an error. It runs on the strand, except on a dead tunnel, where
  // it runs inside this call.
  void StartGet(StatusFn done) override {
    if (dead_) return done(errors::Fail(ErrCanceled));
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      self->get_done_ = std::move(done);
      self->ConnectGet(false);
    });
  }

  // The view passed to done points into rest_ or rbuf_ and may be gone once done returns, so keep
  // a copy if needed. Wait for done before the next read: both would use rbuf_. Calling ReadGet
  // from within done is fine, since it only posts.
  void ReadGet(std::size_t len, ReadFn done) override {
    if (dead_) return done(errors::Fail(ErrCanceled));
    asio::post(strand_, [self = shared_from_this(), len, done = std::move(done)] {
      self->DoReadGet(len, done);
    });
  }

  // done reports the end of the POST side, not that it is connected; it is kept in post_end_ until
  // PostEnd.
  void StartPost(EndFn done) override {
    if (dead_) return done(errors::Fail(ErrCanceled));
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      self->post_end_ = std::move(done);
      self->ConnectPost();
    });
  }

  // True means queued, not written. Commands may come before the POST is up; they wait until
  // post_ready_ is set. The check and the push share one lock, so no command slips in after Close
  // has emptied the queue.
  bool Send(std::string command) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      commands_.push_back(std::move(command));
    }
    asio::post(strand_, [self = shared_from_this()] { self->PumpPost(); });
    return true;
  }

  // closed_ is set at once, so handlers already on their way see it, while the sockets are closed
  // later on the strand that owns them. A second call does nothing.
  void Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      commands_.clear();
    }
    if (dead_) return;
    asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
  }

 private:
  // One TCP connection, with TLS on top when tls is set, and its deadline. Handlers keep
  // references to a Side, which stay valid because they also hold the tunnel it is a member of.
  struct Side {
    explicit Side(Strand& s) : deadline(s) {}
    std::optional<tcp::socket> plain;
    std::unique_ptr<SSL, decltype(&SSL_free)> tls{nullptr, &SSL_free};
    asio::steady_timer deadline;
    // Number of the current deadline. Raising it makes expiry handlers that carry an older number
    // do nothing.
    uint64_t gen = 0;
    bool timed_out = false;
    std::string tls_error;  // OpenSSL's text for the last failure
    tcp::socket& lowest() { return *plain; }
    bool open() { return plain && plain->is_open(); }
    // Leaves the SSL object in place; Connect replaces it. TlsRun checks open() first, so a shut
    // side makes no more OpenSSL calls.
    void Shut() {
      ++gen;
      deadline.cancel();
      if (plain) {
        error_code ec;
        plain->close(ec);
      }
    }
  };

  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Closes the side when the deadline passes first; Disarm once the operation is done.
  void Arm(Side& s, std::chrono::milliseconds d) {
    const uint64_t g = ++s.gen;
    s.timed_out = false;
    s.deadline.expires_after(d);
    s.deadline.async_wait([self = shared_from_this(), &s, g](error_code ec) {
      // Cancelling cannot take back an expiry handler that is already queued with success. If Arm
      // set gen to 5 and Disarm made it 6, the late handler still carries 5 and returns here.
      if (ec || g != s.gen) return;
      s.timed_out = true;
      error_code ignored;
      if (s.plain) s.plain->close(ignored);
      // A host lookup is not bound to the socket, so closing that would not end it.
      self->resolver_.cancel();
    });
  }
  void Disarm(Side& s) {
    ++s.gen;
    s.deadline.cancel();
  }

  std::string IOText(Side& s, const error_code& ec) {
    // The cause comes before its symptom: a deadline closes the socket, so the operation itself
    // reports an abort, which would hide the timeout.
    if (s.timed_out) return "i/o timeout";
    if (!s.tls_error.empty()) return s.tls_error;
    if (Closed()) return "use of closed network connection";
    return ec.message();
  }

  using IOFn = std::function<void(error_code, std::size_t)>;

  // Runs one OpenSSL call until it completes, waiting on the socket as OpenSSL asks. done
  // always runs later on the strand, never inside this call. No call is made on a closed
  // socket: its number may have been given to another.
  void TlsRun(Side& s, std::function<int(SSL*)> op, IOFn done) {
    if (!s.open()) {
      asio::post(strand_, [done] { done(asio::error::operation_aborted, 0); });
      return;
    }
    // SSL_get_error also looks at the thread's error queue, and errno is compared with 0 further
    // down, so leftovers of an earlier call on this thread would be read as this one's failure.
    ERR_clear_error();
    errno = 0;
    const int r = op(s.tls.get());
    if (r > 0) {
      // Posted instead of called, so that a long run of reads that are ready at once does not nest
      // one inside the other.
      asio::post(strand_, [done, r] { done({}, static_cast<std::size_t>(r)); });
      return;
    }
    const int e = SSL_get_error(s.tls.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The direction comes from OpenSSL, not from the operation: a handshake or even a read may
      // need to write first. Once the socket is ready the same call is repeated in full.
      s.plain->async_wait(
          e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
          [self = shared_from_this(), &s, op = std::move(op), done](error_code ec) mutable {
            if (ec) return done(ec, 0);
            self->TlsRun(s, std::move(op), std::move(done));
          });
      return;
    }
    error_code ec = asio::error::eof;
    // A close_notify counts as the end of the stream, as does a system-call failure with no queued
    // error and errno 0. Anything else becomes connection_reset, with OpenSSL's text kept for
    // IOText.
    const unsigned long queued = ERR_peek_error();
    // A device that ends the connection without close_notify ends the stream too.
    if (e != SSL_ERROR_ZERO_RETURN && !(e == SSL_ERROR_SYSCALL && queued == 0 && errno == 0)) {
      ec = asio::error::connection_reset;
      if (queued != 0) {
        char buf[256];
        ERR_error_string_n(queued, buf, sizeof buf);
        s.tls_error = buf;
      }
    }
    ERR_clear_error();
    asio::post(strand_, [done, ec] { done(ec, 0); });
  }

  void ReadSome(Side& s, asio::mutable_buffer b, IOFn h) {
    if (!s.tls) return s.plain->async_read_some(b, std::move(h));
    TlsRun(
        s,
        [b](SSL* ssl) {
          // OpenSSL takes an int length, so the size is capped at 1 << 30 before the cast.
          return SSL_read(ssl, b.data(),
                          static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)));
        },
        std::move(h));
  }
  // The bytes must stay alive until h runs. Callers see to that by capturing the shared string
  // that holds them in h.
  void WriteAll(Side& s, asio::const_buffer b, IOFn h) {
    if (!s.tls) return asio::async_write(*s.plain, b, std::move(h));
    // Without partial writes SSL_write takes the whole buffer or asks again for it all.
    TlsRun(
        s,
        [b](SSL* ssl) {
          return SSL_write(ssl, b.data(),
                           static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)));
        },
        std::move(h));
  }

  // Resolves, connects and (https) shakes hands within the connect time.
  void Connect(Side& s, std::function<void(errors::Status)> done) {
    auto u = http::client::ParseURL(req_.url);
    if (!u) return done(tl::unexpected(ErrFmt("could not dial device", u.error())));
    url_ = *u;
    const bool tls = text::ToLower(u->scheme) == "https";
    // An explicit port wins; without one, https gives 443 and anything else 80.
    const std::string port = !u->port.empty() ? u->port : tls ? "443" : "80";
    const std::string host = u->hostname;
    // Shut comes first: it retires the previous deadline, which would otherwise close the new
    // socket when a digest retry connects again.
    s.Shut();
    s.tls.reset();
    s.tls_error.clear();
    s.plain.emplace(strand_);
    // One deadline spans lookup, connect and handshake together, so a slow lookup leaves less time
    // for the rest.
    Arm(s, limits_.connect_timeout);
    auto fail = [host, port](const std::string& why) {
      return tl::unexpected(
          ErrFmt("could not dial device",
                 errors::Error(fmt::format("dial tcp {}:{}: {}", host, port, why))));
    };
    // Both ways of connecting, by address and by looked-up name, continue here. Closed() is tested
    // before the error, so a closed tunnel reports ErrCanceled whatever the socket says.
    auto connected = [self = shared_from_this(), &s, done, fail, tls, host](error_code ec) {
      if (self->Closed()) return done(errors::Fail(ErrCanceled));
      if (ec) return done(fail(self->IOText(s, ec)));
      self->SetOptions(s.lowest());
      if (!tls) {
        self->Disarm(s);
        return done({});
      }
      error_code nb;
      // OpenSSL reads and writes the descriptor directly, so it must be non-blocking; otherwise
      // one slow device would hold up a whole loop thread.
      s.plain->non_blocking(true, nb);
      s.tls.reset(SSL_new(self->loop_->tls.get()));
      // SSL_set_fd does not take over the descriptor. The asio socket still owns it and closes it.
      if (!s.tls || nb || SSL_set_fd(s.tls.get(), s.plain->native_handle()) != 1) {
        self->Disarm(s);
        return done(tl::unexpected(ErrFmt("could not dial device", errors::Error("tls: setup"))));
      }
      // The server name extension is defined for host names, not for address literals.
      if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(s.tls.get(), host.c_str());
      SSL_set_connect_state(s.tls.get());
      self->TlsRun(
          s, [](SSL* ssl) { return SSL_do_handshake(ssl); },
          [self, &s, done](error_code ec, std::size_t) {
            self->Disarm(s);
            if (self->Closed()) return done(errors::Fail(ErrCanceled));
            if (ec) {
              return done(tl::unexpected(
                  ErrFmt("could not dial device",
                         errors::Error(fmt::format("tls: handshake: {}", self->IOText(s, ec))))));
            }
            done({});
          });
    };
    // An address needs no resolver (whose lookups take a thread of their own).
    error_code literal;
    const auto addr = asio::ip::make_address(host, literal);
    if (!literal) {
      unsigned p = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // The whole text must be a number from 1 to 65535, so "80x", "0" and "70000" fail. Without
      // the range check the cast below would wrap: 65616 would connect to port 80.
      if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) {
        Disarm(s);
        return done(fail("invalid port " + port));
      }
      s.lowest().async_connect(tcp::endpoint(addr, static_cast<unsigned short>(p)), connected);
      return;
    }
    resolver_.async_resolve(
        host, port,
        [self = shared_from_this(), &s, done, fail, connected](error_code ec,
                                                               tcp::resolver::results_type r) {
          if (self->Closed()) return done(errors::Fail(ErrCanceled));
          if (ec) return done(fail(self->IOText(s, ec)));
          // Tries the resolved addresses in turn until one accepts.
          asio::async_connect(s.lowest(), r,
                              [connected](error_code ec, const tcp::endpoint&) { connected(ec); });
        });
  }

  void SetOptions(tcp::socket& sock) {
    error_code ec;
    // Errors here are ignored: a connection without these options still works. no_delay sends
    // short commands at once instead of holding them back to be merged.
    sock.set_option(tcp::no_delay(true), ec);
    if (limits_.tcp_keepalive.count() > 0) {
      const int fd = sock.native_handle();
      int one = 1;
      // A tcp_keepalive of 30000 gives 30 seconds, and 500 is raised to 1. With 30, a silent peer
      // is dropped after 30 idle seconds and three unanswered probes 30 seconds apart, about two
      // minutes.
      int secs = std::max<int>(1, static_cast<int>(limits_.tcp_keepalive.count() / 1000));
      int probes = 3;
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
  }

  // Writes a request head within the head time.
  void SendHead(Side& s, const std::string& method, std::function<void(errors::Status)> done) {
    Request r;
    r.method = method;
    r.url = req_.url;
    r.header = req_.header;
    // The session's digest is read for each head, so the GET retry carries the challenge just
    // stored, and a POST started after it does too.
    auto text = RequestHead(r, url_, req_.username, req_.getPassword(), session_->Digest());
    if (!text) return done(tl::unexpected(text.error()));
    auto out = std::make_shared<std::string>(text->line + text->headers);
    Arm(s, limits_.head_timeout);
    WriteAll(s, asio::buffer(*out),
             [self = shared_from_this(), &s, out, done](error_code ec, std::size_t) {
               self->Disarm(s);
               if (self->Closed()) return done(errors::Fail(ErrCanceled));
               if (ec) {
                 return done(tl::unexpected(ErrFmt("could not send connection string",
                                                   errors::Error(self->IOText(s, ec)))));
               }
               done({});
             });
  }

  // Progress of one response head across several reads. buf holds bytes not yet cut into lines,
  // and first stays true until one line has been parsed.
  struct HeadState {
    Head head;
    std::string buf;
    bool first = true;
    std::size_t lines = 0;
    std::vector<char> chunk = std::vector<char>(4096);
  };

  // Reads a response head, its lines bounded in size and number, within the head time.
  void ReadHead(Side& s, std::function<void(errors::Result<Head>)> done) {
    auto st = std::make_shared<HeadState>();
    // Armed once for the whole head and not again per read, so a device sending a byte at a time
    // cannot stretch the limit.
    Arm(s, limits_.head_timeout);
    ReadHeadMore(s, st, std::move(done));
  }

  void ReadHeadMore(Side& s, std::shared_ptr<HeadState> st,
                    std::function<void(errors::Result<Head>)> done) {
    ReadSome(s, asio::buffer(st->chunk),
             [self = shared_from_this(), &s, st, done](error_code ec, std::size_t n) {
               if (self->Closed()) {
                 self->Disarm(s);
                 return done(errors::Fail(ErrCanceled));
               }
               if (ec || n == 0) {
                 self->Disarm(s);
                 return done(tl::unexpected(
                     ErrFmt("could not read line fragment in header",
                            errors::Error(IsEnd(ec) || !ec ? "EOF" : self->IOText(s, ec)))));
               }
               st->buf.append(st->chunk.data(), n);
               const auto& lim = self->limits_;
               for (;;) {
                 const auto lf = st->buf.find('\n');
                 if (lf == std::string::npos) break;
                 std::string line = st->buf.substr(0, lf);
                 st->buf.erase(0, lf + 1);
                 // Lines may end in "\r\n" or in a bare "\n".
                 if (!line.empty() && line.back() == '\r') line.pop_back();
                 if (line.size() > lim.max_header_line_bytes) {
                   self->Disarm(s);
                   return done(errors::Failf("in doRTSP, header line longer than {} bytes",
                                             lim.max_header_line_bytes));
                 }
                 // The blank line ends the head. Bytes that arrived with it already belong to the
                 // stream and go to rest: after "\r\n\r\nRTSP" it holds "RTSP".
                 if (line.empty()) {
                   self->Disarm(s);
                   st->head.rest = std::move(st->buf);
                   return done(std::move(st->head));
                 }
                 // The first line counts too: with a limit of 20, the 21st non-empty line fails.
                 if (++st->lines > lim.max_header_lines) {
                   self->Disarm(s);
                   return done(
                       errors::Failf("in doRTSP, more than {} header lines", lim.max_header_lines));
                 }
                 if (auto p = ParseHeadLine(st->head, line, st->first); !p) {
                   self->Disarm(s);
                   return done(tl::unexpected(p.error()));
                 }
                 st->first = false;
               }
               // Bounds a line whose end has not come yet; without this, input that has no line
               // feed would grow buf until the deadline.
               if (st->buf.size() > lim.max_header_line_bytes) {
                 self->Disarm(s);
                 return done(errors::Failf("in doRTSP, header line longer than {} bytes",
                                           lim.max_header_line_bytes));
               }
               self->ReadHeadMore(s, st, done);
             });
  }

  void GetDone(errors::Result<int> r) {
    if (get_done_) {
      // Taken out of the member before the call, so a second GetDone finds nothing and the result
      // is reported once.
      auto f = std::move(get_done_);
      get_done_ = nullptr;
      f(std::move(r));
    }
  }

  // retried is true on the second attempt, made after a digest challenge. get_done_ stays in place
  // between the two, so the caller sees one result.
  void ConnectGet(bool retried) {
    if (Closed()) return GetDone(errors::Fail(ErrCanceled));
    Connect(get_, [self = shared_from_this(), retried](errors::Status c) {
      if (!c) return self->GetDone(tl::unexpected(c.error()));
      self->SendHead(self->get_, "GET", [self, retried](errors::Status w) {
        if (!w) return self->GetDone(tl::unexpected(w.error()));
        self->ReadHead(self->get_, [self, retried](errors::Result<Head> h) {
          if (!h) return self->GetDone(tl::unexpected(h.error()));
          // The first challenge is stored in the session and the request sent again on a new
          // connection. A second one means the credentials were not accepted, so the status is
          // 401.
          if (h->digest) {
            self->get_.Shut();
            if (retried) return self->GetDone(401);
            auto parsed = devicetools::fetch::ParseChallenges(
                h->resp.header.Values("Www-Authenticate"), false);
            if (!parsed) return self->GetDone(tl::unexpected(parsed.error()));
            self->session_->SetDigest(parsed->state);
            return self->ConnectGet(true);
          }
          self->rest_ = std::move(h->rest);
          if (self->capture_) {
            // lt_ belongs to the tunnel, so a strong pointer in its callback would form a cycle
            // and the tunnel would never be freed.
            std::weak_ptr<TunnelImpl> weak = self;
            self->lt_.emplace(
                kChallengePrefix,
                [weak](std::string_view line) {
                  // Runs on the strand, inside a GET read.
                  if (auto t = weak.lock()) {
                    t->session_->Capture(std::string(line));
                    t->PumpPost();
                  }
                },
                self->limits_.max_capture_bytes);
          }
          self->GetDone(h->resp.status_code);
        });
      });
    });
  }

  // GET stream bytes pass through here before the reader gets them. An empty view marks the end
  // and tells the line transformer so. Answers counted here are what ExpectAnswer's timers later
  // check.
  void Seen(std::string_view got) {
    if (lt_) lt_->Feed(got, got.empty());
    if (!got.empty()) {
      if (uint64_t a = answers_.Feed(got)) session_->AnswersSeen(a);
    }
  }

  void DoReadGet(std::size_t len, const ReadFn& done) {
    if (Closed()) return done(errors::Fail("use of closed network connection"));
    // A length of 0 becomes 1, because an empty view passed to done means the end of the stream.
    len = std::max<std::size_t>(1, len);
    // Bytes left over from the head go first, without touching the socket. With 10 left and len 4
    // the reads give 4, 4 and 2, and the last one frees the buffer.
    if (rest_pos_ < rest_.size()) {
      const std::size_t n = std::min(len, rest_.size() - rest_pos_);
      std::string_view got(rest_.data() + rest_pos_, n);
      rest_pos_ += n;
      Seen(got);
      done(got);
      if (rest_pos_ == rest_.size()) {
        rest_.clear();
        rest_.shrink_to_fit();
        rest_pos_ = 0;
      }
      return;
    }
    if (!get_.open()) return done(errors::Fail("use of closed network connection"));
    rbuf_.resize(len);
    ReadSome(
        get_, asio::buffer(rbuf_.data(), len),
        [self = shared_from_this(), done](error_code ec, std::size_t n) {
          if (ec && !IsEnd(ec)) {
            // ExpectAnswer closed the socket, so the plain error would be a mere abort; silent_
            // gives the reader the real reason.
            if (self->silent_) {
              return done(errors::Fail(errors::Error::Of(
                  ErrDeviceSilent, fmt::format("no answer to an RTSP command within {}",
                                               text::FormatDuration(self->limits_.rtsp_timeout)))));
            }
            return done(errors::Failf("read: {}", self->IOText(self->get_, ec)));
          }
          std::string_view got(self->rbuf_.data(), ec ? 0 : n);
          self->Seen(got);
          done(got);
          // A large exact read gives its memory back.
          if (self->rbuf_.capacity() > (16u << 10)) {
            self->rbuf_.clear();
            self->rbuf_.shrink_to_fit();
          }
        });
  }

  void PostEnd(errors::Status st) {
    // Several paths can end the POST side, such as a failed write, a close or a missing challenge.
    // The first one sets the outcome and later calls do nothing.
    if (post_ended_) return;
    post_ended_ = true;
    post_.Shut();
    if (challenge_timer_) challenge_timer_->cancel();
    if (post_end_) {
      auto f = std::move(post_end_);
      post_end_ = nullptr;
      f(std::move(st));
    }
  }

  void ConnectPost() {
    if (Closed()) return PostEnd(errors::Fail(ErrCanceled));
    // Built before connecting, and PumpPost does nothing without it. Its callbacks may hold a
    // plain this because the rewriter is a member and cannot outlive the tunnel. Output gathers in
    // out_, which PumpPost then sends.
    rewriter_.emplace(
        [this](std::string_view data) -> errors::Status {
          out_.append(data);
          return {};
        },
        req_.username, req_.getPassword, session_, "TARN_" + req_.device_id, capture_,
        limits_.rtsp_timeout, [this](uint64_t n) { ExpectAnswer(n); });
    Connect(post_, [self = shared_from_this()](errors::Status c) {
      if (!c) return self->PostEnd(tl::unexpected(c.error()));
      self->SendHead(self->post_, "POST", [self](errors::Status w) {
        if (!w) return self->PostEnd(tl::unexpected(w.error()));
        // No response to the POST is awaited: once its head is written, the queued commands may
        // follow.
        self->post_ready_ = true;
        self->PumpPost();
      });
    });
  }

  // Closes both sides when fewer than n answers have come within the RTSP time.
  void ExpectAnswer(uint64_t n) {
    auto t = std::make_shared<asio::steady_timer>(strand_);
    t->expires_after(limits_.rtsp_timeout);
    // Kept so that DoClose can cancel it; the wait holds the tunnel, which would otherwise live on
    // until the time runs out.
    answer_timers_.push_back(t);
    t->async_wait([self = shared_from_this(), n](error_code ec) {
      if (ec) return;
      if (self->session_->ExpireIfUnanswered(n)) {
        // Set before the sockets are shut, so that the reads and writes this aborts find it and
        // report ErrDeviceSilent.
        self->silent_ = true;
        self->get_.Shut();
        self->post_.Shut();
      }
    });
  }

  // Starts the next command if the side is ready and no write is running. Send, the end of the
  // POST head, a captured challenge and the end of each write all call it, so returning early
  // loses nothing: the command stays queued.
  void PumpPost() {
    if (!post_ready_ || writing_ || post_ended_ || !rewriter_) return;
    std::string cmd;
    {
      std::lock_guard l(mu_);
      if (commands_.empty()) return;
      // The command after the first waits for the device's own challenge.
      if (capture_ && session_->State() == ChallengeState::kAwaited) {
        // One timer serves the whole wait, however often this is called meanwhile. The GET side
        // pumps again when it captures the challenge.
        if (!challenge_timer_) {
          challenge_timer_ = std::make_shared<asio::steady_timer>(strand_);
          challenge_timer_->expires_after(limits_.rtsp_timeout);
          challenge_timer_->async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->session_->State() != ChallengeState::kAwaited) return;
            self->PostEnd(errors::Fail(errors::Error::Of(
                ErrDeviceSilent, fmt::format("no RTSP challenge from the device within {}",
                                             text::FormatDuration(self->limits_.rtsp_timeout)))));
          });
        }
        return;
      }
      cmd = std::move(commands_.front());
      commands_.pop_front();
    }
    if (challenge_timer_) {
      challenge_timer_->cancel();
      challenge_timer_.reset();
    }
    out_.clear();
    // The rewriter takes base64 text, as RTSP commands travel in the POST body, and puts its
    // output into out_ through the callback given in ConnectPost.
    auto w = rewriter_->Write(base64::Encode(cmd));
    if (!w) {
      if (w.error().Is(ErrDeviceSilent)) return PostEnd(tl::unexpected(w.error()));
      return PostEnd(tl::unexpected(ErrFmt("could not send body chunk", w.error())));
    }
    // Set before the write starts, so that a Send arriving meanwhile cannot begin a second write
    // and mix the two commands' bytes.
    writing_ = true;
    // The write needs bytes that stay put until its handler runs, so they leave out_ for a string
    // that the handler owns.
    auto data = std::make_shared<std::string>(std::move(out_));
    out_.clear();
    Arm(post_, limits_.head_timeout);
    WriteAll(
        post_, asio::buffer(*data), [self = shared_from_this(), data](error_code ec, std::size_t) {
          self->Disarm(self->post_);
          self->writing_ = false;
          // A close that came while the write was finishing left this side to end here.
          if (self->Closed()) return self->PostEnd(errors::Fail(ErrCanceled));
          if (ec) {
            if (self->silent_) {
              return self->PostEnd(errors::Fail(errors::Error::Of(
                  ErrDeviceSilent, fmt::format("no answer to an RTSP command within {}",
                                               text::FormatDuration(self->limits_.rtsp_timeout)))));
            }
            return self->PostEnd(tl::unexpected(
                ErrFmt("could not send body chunk", errors::Error(self->IOText(self->post_, ec)))));
          }
          // Continues with the next queued command, so the queue drains in the order of the Send
          // calls.
          self->PumpPost();
        });
  }

  void DoClose() {
    resolver_.cancel();
    get_.Shut();
    post_.Shut();
    // The handlers of these timers hold the tunnel; cancelling lets it be freed now and not after
    // the RTSP time.
    for (auto& t : answer_timers_) t->cancel();
    answer_timers_.clear();
    if (challenge_timer_) challenge_timer_->cancel();
    // A side still connecting or writing finishes through its own handler; one that waits
    // for nothing but a command or a challenge ends here.
    if (post_end_ && post_ready_ && !writing_) PostEnd(errors::Fail(ErrCanceled));
  }

  // Declared first and so destroyed last: the strand, resolver, sockets and timers below all use
  // its io_context.
  std::shared_ptr<TunnelLoop::Impl> loop_;
  Limits limits_;
  TunnelRequest req_;
  Strand strand_;
  tcp::resolver resolver_;
  Side get_, post_;
  http::client::URL url_;
  std::shared_ptr<Session> session_;
  bool capture_ = false;

  std::mutex mu_;  // closed_ and commands_: Send and Close come from any thread
  bool closed_ = false;
  bool dead_ = false;  // opened on a stopped loop
  std::deque<std::string> commands_;

  // On the strand only:
  StatusFn get_done_;
  std::string rest_;
  std::size_t rest_pos_ = 0;
  std::vector<char> rbuf_;
  std::optional<LineTransformer> lt_;
  AnswerCounter answers_;
  bool silent_ = false;
  EndFn post_end_;
  bool post_ready_ = false, writing_ = false, post_ended_ = false;
  std::optional<RtspPostRewriter> rewriter_;
  std::string out_;
  std::shared_ptr<asio::steady_timer> challenge_timer_;
  std::vector<std::shared_ptr<asio::steady_timer>> answer_timers_;
};

std::shared_ptr<AsyncTunnel> AsyncTunnel::Open(TunnelLoop& loop, const Limits& limits,
                                               TunnelRequest request) {
  // The loop's state outlives its tunnels: each holds it.
  const auto& impl = loop.impl();
  auto t = std::make_shared<TunnelImpl>(impl, limits, std::move(request));
  // The stopped check and the registration share one lock, so either Stop finds this tunnel and
  // closes it, or the tunnel sees the stop and is killed.
  std::lock_guard l(impl->mu);
  if (impl->stopped)
    t->Kill();  // its threads may be gone: every operation fails at once
  else
    impl->tunnels[t.get()] = t;
  return t;
}

void TunnelLoop::Stop() {
  std::vector<std::shared_ptr<TunnelImpl>> tunnels;
  std::vector<std::shared_ptr<TimerImpl>> timers;
  {
    std::lock_guard l(impl_->mu);
    // A second stop returns at once, so the destructor may call this after an explicit Stop.
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Strong references are collected under the lock and used after it: destroying a tunnel locks
    // mu again.
    for (auto& [k, w] : impl_->tunnels)
      if (auto t = w.lock()) tunnels.push_back(std::move(t));
    for (auto& [k, w] : impl_->timers)
      if (auto t = w.lock()) timers.push_back(std::move(t));
  }
  for (auto& t : tunnels) t->Close();
  for (auto& t : timers) t->Cancel(t);
  tunnels.clear();
  timers.clear();
  // Comes after the closings and cancellations are posted. Released earlier, an idle run() could
  // return before they were queued, and their callbacks would never run.
  impl_->work.reset();
  const auto me = std::this_thread::get_id();
  bool inside = false;
  for (auto& t : impl_->threads) inside = inside || t.get_id() == me;
  if (inside) {
    // The last owner of a stream may let go of it (and of the runner) in one of the loop's
    // own handlers. That handler counts as work, so no loop thread could end while it
    // waits: the threads end by themselves once the closings have run, and the next stop
    // from outside a loop (or the process's exit) joins them.
    Orphans().Add(std::move(impl_->threads));
    return;
  }
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  // Called from outside this loop's threads, so it can also wait for threads that earlier stops
  // from inside a handler left behind.
  Orphans().JoinAll();
}

}  // namespace metadataevents::httpnet
