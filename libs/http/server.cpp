/*
 * Runs the listening side of the HTTP server: it binds the address, accepts sockets, decides which
 * are admitted and takes everything down in order. Listen fills the shared state and the pools
 * before it starts the I/O threads; each accepted socket then passes through OnAccept, which
 * registers it under sh->mu and hands it to StartHttpConnection. Accepting is confined to
 * accept_strand, while the connection table and its counters belong to sh->mu. Shutdown closes the
 * acceptor first, then asks connections to finish and aborts the rest at the deadline. The
 * destructor of Impl repeats the hard part of that, so it also cleans up after a Listen that
 * failed halfway.
 */
#include "http/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <future>

#include "base/utils/threadname.h"
#include "http/server_internal.h"
#include "http/source.h"

namespace http {

using namespace detail;

namespace {

// At most this many connections over a cap are kept open to be told 503.
constexpr std::size_t kMaxRejecting = 64;

// Tells errors that pass by themselves, such as running out of descriptors or a peer that vanished
// before it was accepted, from those that end serving. OnAccept retries after a pause on the first
// kind and gives up on the second.
bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec.value() == ETIMEDOUT || ec.value() == EHOSTUNREACH ||
         ec.value() == ENETUNREACH;
}

// Turns the settings into a context or an ErrTLSConfig error that names the failed step. The
// certificate is loaded before the key because the check after them compares the two.
errors::Result<ssl::context> MakeTLSContext(const TLSConfig& cfg) {
  auto fail = [](std::string what) {
    return errors::Fail(errors::Error::Of(ErrTLSConfig, "tls: " + what));
  };
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  int min = cfg.min_version == TLSVersion::k1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(native, min) != 1)
    return fail("cannot set the minimum version");
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::single_dh_use);
  // Refuses a second handshake on a running TLS 1.2 connection; TLS 1.3 has no renegotiation.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // An empty list keeps the library's default. The list governs TLS 1.2 and below only; TLS 1.3
  // suites are configured separately in OpenSSL.
  if (!cfg.cipher_list.empty() && SSL_CTX_set_cipher_list(native, cfg.cipher_list.c_str()) != 1) {
    return fail("no usable cipher suite in the list");
  }
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(cfg.certificate_pem), ec);
  if (ec) return fail("failed to load the certificate: " + ec.message());
  ctx.use_private_key(asio::buffer(cfg.private_key_pem), ssl::context::pem, ec);
  if (ec) return fail("failed to load the private key: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1)
    return fail("private key does not match the certificate");
  // OpenSSL needs a session id context to resume sessions when client certificates are verified;
  // without one such a resumption fails. The size leaves out the terminating zero, so the id is 4
  // bytes.
  static const unsigned char kSessionContext[] = "http";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1);
  switch (cfg.client_auth) {
    case ClientAuth::kNone:
      ctx.set_verify_mode(ssl::verify_none);
      break;
    case ClientAuth::kRequest:
      ctx.set_verify_mode(ssl::verify_peer);
      // verify_peer makes the server ask for a certificate, and the callback overrides the verdict
      // on it. In this mode a certificate therefore proves nothing about the client.
      ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
      break;
    case ClientAuth::kVerifyIfGiven:
    case ClientAuth::kRequireAndVerify:
      ctx.add_certificate_authority(asio::buffer(cfg.client_ca_pem), ec);
      if (ec) return fail("failed to load the client CA: " + ec.message());
      // With verify_peer alone a client that sends no certificate still gets in; the extra flag
      // turns its absence into a failed handshake.
      ctx.set_verify_mode(cfg.client_auth == ClientAuth::kRequireAndVerify
                              ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                              : ssl::verify_peer);
      break;
  }
  return ctx;
}

}  // namespace

// ---- Server -------------------------------------------------------------------------------

struct Server::Impl {
  // Declared first so that it is destroyed last. Connections receive their own reference to it.
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  std::function<void(const errors::Error&)> on_serve_error;
  std::unique_ptr<utils::WorkerPool> workers;
  std::unique_ptr<utils::WorkerPool> websocket_calls;
  std::unique_ptr<utils::WorkerPool> websocket_sessions;
  // Has to stand before the strand, acceptor and timer, which are built from it and must be
  // destroyed before it.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The acceptor, the timer and their handlers run here, which is why retry_delay needs no lock.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(*ioc);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry_timer{accept_strand};
  std::chrono::milliseconds retry_delay{0};
  std::vector<std::thread> io_threads;
  // Port and address are written in Listen before the I/O threads start and not changed later, so
  // they are read without a lock.
  uint16_t port = 0;
  std::string address;
  bool shut_down = false;  // guarded by sh->mu

  ~Impl();
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void StopAccepting();
  void ForEachConnection(const std::function<void(Connection&)>& f);
};

// Closes the acceptor on its own strand and waits until that is done. The wait also keeps the
// local promise alive for the posted task. Without I/O threads nothing would run the task, so the
// wait is skipped. It must not be called on accept_strand, where it would wait for itself;
// on_serve_error runs there.
void Server::Impl::StopAccepting() {
  std::promise<void> done;
  asio::post(accept_strand, [this, &done] {
    beast::error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
    done.set_value();
  });
  if (!io_threads.empty()) done.get_future().wait();
}

// Takes strong references under the lock and calls f after releasing it, so f may itself lead to
// code that locks sh->mu, and no connection disappears during its call. Entries whose connection
// is already gone are skipped.
void Server::Impl::ForEachConnection(const std::function<void(Connection&)>& f) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(sh->mu);
    for (auto& [id, e] : sh->conns) {
      if (auto c = e.conn.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) f(*c);
}

// Reached after Shutdown, or directly when Listen fails; in the second case there may be no
// threads at all, so the steps are not left to Shutdown.
Server::Impl::~Impl() {
  {
    std::lock_guard lock(sh->mu);
    sh->closing = true;
  }
  if (!io_threads.empty()) StopAccepting();
  ForEachConnection([](Connection& c) { c.Abort(); });
  // Sessions end once their sockets are closed; their last writes and the calls that tell
  // them need the I/O threads and the pools.
  {
    std::unique_lock lock(sh->mu);
    sh->cv.wait(lock, [this] { return sh->live_sessions == 0; });
  }
  websocket_sessions.reset();
  websocket_calls.reset();
  workers.reset();  // runs what is queued; the answers go to closed connections
  work.reset();
  // Makes run() return even with operations pending. The threads have to be joined before the
  // members they use are destroyed.
  ioc->stop();
  for (auto& t : io_threads) t.join();
  // The members go in reverse order: the acceptor before the io_context, which drops the
  // pending handlers and with them the connections; the shared state last.
}

// Keeps a single accept pending. The new socket gets a strand of its own, so connections run in
// parallel with each other and with accepting.
void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    // A cancelled accept or one that fails during closing is part of a normal stop and is not
    // reported as an error.
    if (sh->Closing() || ec == asio::error::operation_aborted) return;
    if (TemporaryAcceptError(ec)) {
      // The pause doubles from 5 ms up to a second: 5, 10, 20 and so on to 640, then 1000 because
      // 1280 is cut. Retrying at once would spin while descriptors are short. A successful accept
      // sets it back to zero.
      retry_delay = retry_delay.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min(retry_delay * 2, std::chrono::milliseconds(1000));
      retry_timer.expires_after(retry_delay);
      retry_timer.async_wait([this](beast::error_code tec) {
        // Cancelling the timer sets tec, so StopAccepting does not start another accept.
        if (!tec) Accept();
      });
      return;
    }
    if (on_serve_error) on_serve_error(errors::Error("accept " + address + ": " + ec.message()));
    return;
  }
  retry_delay = std::chrono::milliseconds(0);
  // Queued before this socket is dealt with, so that no early return below can end accepting. The
  // next completion still waits for this one, as both run on accept_strand.
  Accept();
  // Answers and WebSocket messages written back to back must not wait for the peer's delayed
  // acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);

  Peer peer;
  std::string key;
  bool loopback = false;
  {
    auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    peer.address = addr.to_string();
    peer.port = ep.port();
    loopback = addr.is_loopback();
    key = SourceKey(peer.address);
  }
  // Admission: the per-address cap, then the overall cap (an idle connection makes room).
  uint64_t id = 0;
  bool reject = false;
  std::shared_ptr<Connection> evict;
  {
    std::lock_guard lock(sh->mu);
    if (sh->closing) return;
    // Creates a zero count for a new key. If the connection is refused, the entry is erased below
    // so that refused sources leave nothing behind; per is not used after that.
    auto& per = sh->per_address[key];
    const auto& lim = sh->limits;
    // A loopback cap of zero means that the general per-address cap applies to loopback too. With
    // a cap of 10, the tenth connection finds per at 9 and is the last admitted.
    bool admit = per < (loopback && lim.max_connections_per_loopback_address > 0
                            ? lim.max_connections_per_loopback_address
                            : lim.max_connections_per_address);
    // An evicted connection stays in counted until it is gone, so it is subtracted here. With a
    // maximum of 100 and 100 counted, one eviction leads to 101 counted and 1 evicting; the next
    // arrival again sees 100 and has to evict another.
    if (admit && sh->counted - sh->evicting >= sh->max_connections) {
      Shared::Entry* oldest = nullptr;
      for (auto& [cid, e] : sh->conns) {
        // Busy connections are never displaced, and one already evicted must not make room twice.
        // Among the rest the longest idle one goes.
        if (e.state != ConnState::kIdle || e.evicted) continue;
        if (!oldest || e.idle_since < oldest->idle_since) oldest = &e;
      }
      if (oldest) {
        oldest->evicted = true;
        ++sh->evicting;
        evict = oldest->conn.lock();
      } else {
        admit = false;
      }
    }
    if (per == 0 && !admit) sh->per_address.erase(key);
    if (!admit && sh->rejecting >= kMaxRejecting) return;  // the socket closes with it
    id = sh->next_id++;
    Shared::Entry e;
    e.key = key;
    e.idle_since = Clock::now();
    if (admit) {
      ++per;
      ++sh->counted;
    } else {
      // A rejected connection is tracked in conns but takes no place under either cap; only
      // rejecting limits these.
      e.state = ConnState::kRejecting;
      ++sh->rejecting;
      reject = true;
    }
    sh->conns.emplace(id, std::move(e));
  }
  if (evict) evict->Abort();
  // The entry has to be in conns by now, since Registration refers to it only by id.
  StartHttpConnection(sh, Registration(sh, id), std::move(socket), std::move(peer), reject);
}

// ---- public -------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an explicit Shutdown this returns ErrServerClosed at once, which is why the result is
// dropped. Otherwise it can block for the default shutdown time-out.
Server::~Server() { (void)Shutdown(); }

namespace {

// The connection cap that fits the process's file-descriptor limit (an evicted connection
// may still be closing while its successor is open, and the process has other files).
std::size_t FitToFileLimit(std::size_t cap) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return cap;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  // Leaves 128 descriptors aside and allows two for each connection: 1024 gives (1024 - 128) / 2 =
  // 448. Small limits use a quarter instead, and both formulas give 64 at 256, so there is no
  // jump.
  std::size_t fit = soft >= 256 ? (soft - 128) / 2 : soft / 4;
  return std::max<std::size_t>(1, std::min(cap, fit));
}

}  // namespace

// Every early return destroys impl, whose destructor undoes what was set up so far. No locking is
// needed while filling sh, because no thread runs yet.
errors::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  Shared& sh = *impl->sh;
  sh.limits = options.limits;
  sh.max_connections = FitToFileLimit(sh.limits.max_connections);
  sh.handler = std::move(handler);
  impl->on_serve_error = std::move(options.on_serve_error);
  const ServerOptions& o = options;
  // Done before the socket is opened, so bad TLS settings fail without touching the port.
  if (o.tls) {
    auto ctx = MakeTLSContext(*o.tls);
    if (!ctx) return errors::Fail(ctx.error());
    sh.tls.emplace(std::move(*ctx));
  }
  beast::error_code ec;
  std::string host = o.host;
  tcp::endpoint ep;
  bool any = host.empty() || host == "0.0.0.0" || host == "::";
  std::string shown = fmt::format("{}:{}", host, o.port);
  if (host.empty() || host == "::") {
    ep = tcp::endpoint(tcp::v6(), o.port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return errors::Failf("listen tcp {}: {}", shown, ec.message());
    ep = tcp::endpoint(addr, o.port);
  }
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Only an empty host falls back to IPv4; an explicit "::" reports the error.
  if (ec && ep.protocol() == tcp::v6() && any && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), o.port);
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return errors::Failf("listen tcp {}: {}", shown, ec.message());
  // Lets the one IPv6 socket accept IPv4 clients as well. This has to be set before bind.
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Failf("listen tcp {}: bind: {}", shown, ec.message());
  // Asked from the socket because with port 0 the system has only now chosen the number.
  auto local = acc.local_endpoint(ec);
  impl->port = local.port();
  impl->address = any ? fmt::format(":{}", impl->port)
                      : (local.address().is_v6()
                             ? fmt::format("[{}]:{}", local.address().to_string(), impl->port)
                             : fmt::format("{}:{}", local.address().to_string(), impl->port));
  // Workers start with the requests and end after worker_idle_timeout without one; the queue
  // bound is the server's own count of requests (TakeRequestPlace).
  impl->workers = std::make_unique<utils::WorkerPool>(
      utils::WorkerPool::Options{.threads = std::max<std::size_t>(1, sh.limits.worker_threads),
                                 .name = "http-worker",
                                 .idleTimeout = sh.limits.worker_idle_timeout});
  // Shared holds plain pointers to the pools; Impl owns them, and they are valid until its
  // destructor resets them.
  sh.workers = impl->workers.get();
  impl->websocket_calls = std::make_unique<utils::WorkerPool>(utils::WorkerPool::Options{
      .threads = std::max<std::size_t>(1, sh.limits.websocket_threads), .name = "http-ws"});
  sh.websocket_calls = impl->websocket_calls.get();
  impl->websocket_sessions = std::make_unique<utils::WorkerPool>(utils::WorkerPool::Options{
      .threads = std::max<std::size_t>(1, sh.limits.max_websockets), .name = "http-ws-session"});
  sh.websocket_sessions = impl->websocket_sessions.get();
  // Must exist before the threads start: with nothing queued yet, run() would return immediately
  // and the threads would end.
  impl->work.emplace(impl->ioc->get_executor());
  // The lambdas need a pointer that stays valid when the unique_ptr moves into the Server; the
  // Impl itself does not move.
  Impl* raw = impl.get();
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, sh.limits.io_threads); ++i) {
      impl->io_threads.emplace_back([raw] {
        utils::SetThreadName("http-io");
        raw->ioc->run();
      });
    }
  } catch (const std::system_error& e) {
    return errors::Failf("could not start an I/O thread: {}", e.what());  // ~Impl stops the others
  }
  // Posted to the strand instead of called here, because the I/O threads are already running.
  asio::post(raw->accept_strand, [raw] { raw->Accept(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::Address() const { return impl_->address; }

// A snapshot under the lock. Connections kept only to be refused are left out, while an evicted
// one counts until its entry is removed.
Server::ConnectionCounts Server::Connections() const {
  Shared& sh = *impl_->sh;
  std::lock_guard lock(sh.mu);
  ConnectionCounts c;
  for (const auto& [_, e] : sh.conns) {
    if (e.state == ConnState::kRejecting) continue;
    ++c.open;
    if (e.state == ConnState::kIdle) ++c.idle;
  }
  return c;
}

// The deadline is fixed before any waiting, so stopping the acceptor uses up part of it. A second
// call fails at once and does not wait for the first to finish.
errors::Status Server::Shutdown(std::optional<std::chrono::milliseconds> deadline) {
  Impl& s = *impl_;
  Shared& sh = *s.sh;
  auto until = std::chrono::steady_clock::now() + deadline.value_or(sh.limits.shutdown_timeout);
  {
    std::lock_guard lock(sh.mu);
    if (s.shut_down) return errors::Fail(ErrServerClosed);
    s.shut_down = true;
    // Set before the acceptor is closed, so that a socket accepted in between is dropped in
    // OnAccept and the aborted accept is not reported.
    sh.closing = true;
  }
  s.StopAccepting();
  // Comes after StopAccepting, because from then on no new connection can be registered and miss
  // the request to finish.
  s.ForEachConnection([](Connection& c) { c.GoingAway(); });
  errors::Status result;
  {
    std::unique_lock lock(sh.mu);
    if (!sh.cv.wait_until(lock, until, [&sh] { return sh.conns.empty(); })) {
      result = errors::Fail("context deadline exceeded");
    }
  }
  // Only starts the forced close and returns without waiting for conns to empty; the destructor
  // does the waiting for the sessions.
  if (!result) s.ForEachConnection([](Connection& c) { c.Abort(); });
  return result;
}

}  // namespace http
