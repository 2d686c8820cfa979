#include "http/server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/websocket.h"
#include "http/worker_pool.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;

constexpr auto kWebSocketCloseTimeout = std::chrono::seconds(5);

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string X509Pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TLSInfo ReadTLSInfo(SSL* s) {
  TLSInfo info;
  info.version = SSL_get_version(s);
  if (const char* c = SSL_get_cipher_name(s)) info.cipher = c;
  if (const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) info.server_name = n;
  if (X509* peer = SSL_get1_peer_certificate(s)) {
    info.peer_certificate_pem = X509Pem(peer);
    X509_free(peer);
    info.peer_verified = SSL_get_verify_result(s) == X509_V_OK;
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) info.peer_chain_pem.push_back(X509Pem(sk_X509_value(chain, i)));
  }
  return info;
}

// Ends of a connection that are no fault of ours or the peer's.
bool NormalEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == ssl::error::stream_truncated || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor;
}

bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec.value() == ETIMEDOUT || ec.value() == EHOSTUNREACH ||
         ec.value() == ENETUNREACH;
}

errors::Result<ssl::context> MakeTLSContext(const TLSConfig& cfg) {
  auto fail = [](std::string what) { return errors::Fail(errors::Error::Of(ErrTLSConfig, "tls: " + what)); };
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  int min = cfg.min_version == TLSVersion::k1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(native, min) != 1) return fail("cannot set the minimum version");
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  if (!cfg.cipher_list.empty() && SSL_CTX_set_cipher_list(native, cfg.cipher_list.c_str()) != 1) {
    return fail("no usable cipher suite in the list");
  }
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(cfg.certificate_pem), ec);
  if (ec) return fail("failed to load the certificate: " + ec.message());
  ctx.use_private_key(asio::buffer(cfg.private_key_pem), ssl::context::pem, ec);
  if (ec) return fail("failed to load the private key: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) return fail("private key does not match the certificate");
  static const unsigned char kSessionContext[] = "http";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1);
  switch (cfg.client_auth) {
    case ClientAuth::kNone:
      ctx.set_verify_mode(ssl::verify_none);
      break;
    case ClientAuth::kRequest:
      ctx.set_verify_mode(ssl::verify_peer);
      ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
      break;
    case ClientAuth::kVerifyIfGiven:
    case ClientAuth::kRequireAndVerify:
      ctx.add_certificate_authority(asio::buffer(cfg.client_ca_pem), ec);
      if (ec) return fail("failed to load the client CA: " + ec.message());
      ctx.set_verify_mode(cfg.client_auth == ClientAuth::kRequireAndVerify
                              ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                              : ssl::verify_peer);
      break;
  }
  return ctx;
}

errors::Status ParseTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target == "*") {
    req.path = "*";
    return {};
  }
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return errors::Fail("malformed request target");
  req.path = u->path();
  if (req.path.empty()) req.path = "/";
  if (u->has_query()) {
    req.raw_query = u->encoded_query();
    for (auto p : u->params()) req.query.Add(p.key, p.has_value ? p.value : "");
  }
  return {};
}

}  // namespace

// ---- Connection registry -----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// At most this many connections over a cap are kept open to be told 503.
constexpr std::size_t kMaxRejecting = 64;
// After a non-keep-alive answer: how long and how much of what the client still sends is read
// and dropped, so that closing does not reset the connection before it has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 8u << 20;

// A connection the registry can reach from other threads.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the socket at once.
  virtual void Abort() = 0;
  // Server shutdown: idle connections close, WebSockets are asked to close.
  virtual void GoingAway() = 0;
};

enum class ConnState { kIdle, kBusy, kWebSocket, kRejecting };

// The source key of the per-address cap: an IPv4 address, or the /64 of an IPv6 address.
std::string AddressKey(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// What the server shares with its connections; they keep it alive.
struct Shared {
  ServerLimits limits;
  std::size_t max_connections = 0;
  Handler handler;
  std::optional<ssl::context> tls;
  WorkerPool* workers = nullptr;  // outlives every I/O thread

  struct Entry {
    std::weak_ptr<Connection> conn;
    std::string key;
    ConnState state = ConnState::kIdle;
    Clock::time_point idle_since;
    bool evicted = false;
  };

  std::mutex mu;
  std::condition_variable cv;  // an entry was removed
  bool closing = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Entry> conns;
  std::map<std::string, std::size_t> per_address;
  std::size_t counted = 0;  // entries that are not kRejecting
  std::size_t rejecting = 0;
  std::size_t evicting = 0;
  std::size_t websockets = 0;
  std::map<uint64_t, std::thread> sessions;
  std::vector<uint64_t> finished_sessions;

  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }

  void SetStateLocked(Entry& e, ConnState st) {
    if (e.state == ConnState::kWebSocket) --websockets;
    if (st == ConnState::kWebSocket) ++websockets;
    e.state = st;
    if (st == ConnState::kIdle) e.idle_since = Clock::now();
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Entry& e = it->second;
    if (e.state == ConnState::kRejecting) {
      --rejecting;
    } else {
      --counted;
      if (--per_address[e.key] == 0) per_address.erase(e.key);
    }
    if (e.state == ConnState::kWebSocket) --websockets;
    if (e.evicted) --evicting;
    conns.erase(it);
    cv.notify_all();
  }

  // Joins the session threads that have ended; mu held.
  void ReapLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (uint64_t id : finished_sessions) {
      auto it = sessions.find(id);
      if (it == sessions.end()) continue;
      done.push_back(std::move(it->second));
      sessions.erase(it);
    }
    finished_sessions.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
};

// A connection's entry in the registry, removed when the owner goes. Move-only.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<Shared> sh, uint64_t id) : sh_(std::move(sh)), id_(id) {}
  Registration(Registration&& o) noexcept : sh_(std::move(o.sh_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Release();
      sh_ = std::move(o.sh_);
      id_ = o.id_;
    }
    return *this;
  }
  ~Registration() { Release(); }

  void Attach(std::weak_ptr<Connection> c) {
    std::lock_guard lock(sh_->mu);
    if (auto it = sh_->conns.find(id_); it != sh_->conns.end()) it->second.conn = std::move(c);
  }
  void Set(ConnState st) {
    std::lock_guard lock(sh_->mu);
    if (auto it = sh_->conns.find(id_); it != sh_->conns.end() && it->second.state != ConnState::kRejecting) {
      sh_->SetStateLocked(it->second, st);
    }
  }
  // Takes a WebSocket place; false at the cap or while shutting down.
  bool TakeWebSocket() {
    std::lock_guard lock(sh_->mu);
    auto it = sh_->conns.find(id_);
    if (sh_->closing || it == sh_->conns.end() || sh_->websockets >= sh_->limits.max_websockets) return false;
    sh_->SetStateLocked(it->second, ConnState::kWebSocket);
    return true;
  }

 private:
  void Release() {
    if (sh_) sh_->Remove(id_);
    sh_.reset();
  }
  std::shared_ptr<Shared> sh_;
  uint64_t id_ = 0;
};

struct Peer {
  std::string address;
  uint16_t port = 0;
};

template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, beast::tcp_stream>;

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// ---- WebSocket connection -----------------------------------------------------------------

template <class Stream>
class WsConn : public Connection, public WebSocket, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  using Started = std::promise<std::shared_ptr<WebSocket>>;

  WsConn(std::shared_ptr<Shared> sh, Registration reg, Stream&& stream, std::string subprotocol, BeastRequest req,
         std::shared_ptr<Started> started)
      : sh_(std::move(sh)),
        reg_(std::move(reg)),
        ws_(std::move(stream)),
        subprotocol_(std::move(subprotocol)),
        req_(std::move(req)),
        started_(std::move(started)) {}

  auto Executor() { return ws_.get_executor(); }

  void Register() { reg_.Attach(this->weak_from_this()); }

  // On the connection's strand.
  void Start() {
    const ServerLimits& l = sh_->limits;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kWebSocketCloseTimeout;
    t.idle_timeout = l.websocket_idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(l.websocket_max_message_bytes);
    std::string proto = subprotocol_;
    ws_.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(bhttp::field::sec_websocket_protocol, proto);
    }));
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->started_->set_value(nullptr);
        self->AbortNow();
        return;
      }
      self->started_->set_value(self);
      self->ReadNext();
    });
  }

  void Abort() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->AbortNow(); });
  }
  void GoingAway() override { CloseAsync(1001, "server shutting down"); }

  // The session has returned: what still arrives is dropped.
  void SessionEnded() {
    std::unique_lock lock(mu_);
    session_ended_ = true;
    inbox_.clear();
    ResumeLocked();
    EndedLocked(lock);
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  errors::Result<std::string> Read(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !inbox_.empty() || read_ended_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return errors::Fail(ErrWebSocketTimeout);
    } else {
      cv_.wait(lock, ready);
    }
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      ResumeLocked();
      return m;
    }
    return errors::Fail(errors::Error::Of(ErrWebSocketClosed, read_error_));
  }

  errors::Status Write(std::string_view text) override { return Submit(Op::kText, std::string(text), 0); }
  errors::Status Ping(std::string_view payload) override { return Submit(Op::kPing, std::string(payload), 0); }
  errors::Status Close(uint16_t code, std::string_view reason) override {
    return Submit(Op::kClose, std::string(reason), code);
  }

  std::optional<WebSocketCloseStatus> PeerClose() const override {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

  bool CloseSent() const {
    std::lock_guard lock(mu_);
    return close_sent_;
  }

 private:
  struct Op {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    uint16_t code;
    std::shared_ptr<std::promise<beast::error_code>> done;
  };

  void AbortNow() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // Close without waiting (server shutdown).
  void CloseAsync(uint16_t code, std::string reason) {
    std::lock_guard lock(mu_);
    if (close_sent_) return;
    asio::post(Executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->Enqueue(Op{Op::kClose, std::move(reason), code, nullptr});
    });
  }

  // mu_ held. The connection leaves the registry once both the session and the socket are
  // done, however long others keep this object.
  void EndedLocked(std::unique_lock<std::mutex>& lock) {
    if (!session_ended_ || !read_ended_) return;
    Registration gone = std::move(reg_);
    lock.unlock();
  }

  // mu_ held. Reading stopped at a full inbox goes on once there is room.
  void ResumeLocked() {
    if (!paused_ || (!session_ended_ && inbox_.size() >= sh_->limits.websocket_inbox_messages)) return;
    paused_ = false;
    asio::post(Executor(), [self = this->shared_from_this()] { self->ReadNext(); });
  }

  errors::Status Submit(typename Op::Kind kind, std::string data, uint16_t code) {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    {
      std::lock_guard lock(mu_);
      if (read_ended_ && ws_closed_) return errors::Fail(errors::Error::Of(ErrWebSocketClosed, read_error_));
      if (close_sent_ && kind != Op::kClose) {
        return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: close sent"));
      }
      if (kind == Op::kClose) {
        if (close_sent_) return {};
        close_sent_ = true;
      }
      asio::post(Executor(), [self = this->shared_from_this(), op = Op{kind, std::move(data), code, p}]() mutable {
        self->Enqueue(std::move(op));
      });
    }
    if (f.wait_for(sh_->limits.websocket_write_timeout) != std::future_status::ready) {
      // A peer that takes nothing must not hold the writer for ever.
      Abort();
      return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: write timeout"));
    }
    beast::error_code ec = f.get();
    if (ec) return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: " + ec.message()));
    return {};
  }

  void Enqueue(Op op) {
    if (op.kind == Op::kClose) {
      std::lock_guard lock(mu_);
      close_sent_ = true;
    }
    outq_.push_back(std::move(op));
    if (!writing_) NextWrite();
  }

  void NextWrite() {
    if (outq_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Op& op = outq_.front();
    auto self = this->shared_from_this();
    auto done = [self](beast::error_code ec, std::size_t = 0) {
      Op finished = std::move(self->outq_.front());
      self->outq_.pop_front();
      if (finished.done) finished.done->set_value(ec);
      self->NextWrite();
    };
    if (ws_closed_) {
      done(websocket::error::closed);
      return;
    }
    switch (op.kind) {
      case Op::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(op.data), done);
        break;
      case Op::kPing:
        ws_.async_ping(websocket::ping_data(op.data.substr(0, 125)), [done](beast::error_code ec) { done(ec); });
        break;
      case Op::kClose:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data.substr(0, 123)),
                        [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  void ReadNext() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    std::unique_lock lock(mu_);
    if (ec) {
      ws_closed_ = true;
      read_ended_ = true;
      if (ec == websocket::error::closed) {
        const auto& r = ws_.reason();
        std::string reason(r.reason.data(), r.reason.size());
        peer_close_ = WebSocketCloseStatus{static_cast<uint16_t>(r.code), reason};
        read_error_ = fmt::format("websocket: close {} {}", static_cast<int>(r.code), reason);
      } else {
        read_error_ = "websocket: " + ec.message();
      }
      cv_.notify_all();
      // Beast has closed the socket after a close handshake; after a failure (time-out, a
      // message over the limit once its close frame is out) make sure.
      if (ec != websocket::error::closed && !writing_) AbortNow();
      EndedLocked(lock);
      return;
    }
    if (!session_ended_) inbox_.push_back(beast::buffers_to_string(rbuf_.data()));
    rbuf_.consume(rbuf_.size());
    cv_.notify_all();
    if (!session_ended_ && inbox_.size() >= sh_->limits.websocket_inbox_messages) {
      paused_ = true;  // the peer now waits for the session to catch up
      return;
    }
    lock.unlock();
    ReadNext();
  }

  std::shared_ptr<Shared> sh_;
  Registration reg_;
  websocket::stream<Stream> ws_;
  std::string subprotocol_;
  BeastRequest req_;
  std::shared_ptr<Started> started_;
  beast::flat_buffer rbuf_;
  std::deque<Op> outq_;   // strand only
  bool writing_ = false;  // strand only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool paused_ = false;
  bool session_ended_ = false;
  bool ws_closed_ = false;
  bool read_ended_ = false;
  bool close_sent_ = false;
  std::string read_error_;
  std::optional<WebSocketCloseStatus> peer_close_;
};

// ---- HTTP connection ----------------------------------------------------------------------

Response Call(const Handler& handler, Request& req) {
  try {
    return handler(req);
  } catch (const std::exception&) {
    Response r = Response::Error(500);
    r.headers.Set("Connection", "close");
    return r;
  }
}

template <class Stream>
class HttpConn : public Connection, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(std::shared_ptr<Shared> sh, Registration reg, Stream&& stream, Peer peer, bool reject)
      : sh_(std::move(sh)), reg_(std::move(reg)), stream_(std::move(stream)), peer_(std::move(peer)), reject_(reject) {}

  auto Executor() { return stream_.get_executor(); }

  void Register() { reg_.Attach(this->weak_from_this()); }

  void Abort() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void GoingAway() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (!self->busy_) self->CloseNow();
    });
  }

  // On the connection's strand.
  void Start() {
    if constexpr (kIsTLS<Stream>) {
      Lowest().expires_after(sh_->limits.tls_handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
    } else {
      OnHandshake({});
    }
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void OnHandshake(beast::error_code ec) {
    if (ec) return CloseNow();
    if constexpr (kIsTLS<Stream>) tls_info_ = ReadTLSInfo(stream_.native_handle());
    if (reject_) return SendError(503);
    ReadRequest(true);
  }

  void ReadRequest(bool first) {
    busy_ = false;
    reg_.Set(ConnState::kIdle);
    if (sh_->Closing()) return CloseNow();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(sh_->limits.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    if (first || buf_.size() > 0) return ReadHeader();
    // Between requests: wait for the first byte of the next one.
    Lowest().expires_after(sh_->limits.idle_timeout);
    stream_.async_read_some(buf_.prepare(1024), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->CloseNow();
      self->buf_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    Lowest().expires_after(sh_->limits.header_timeout);
    bhttp::async_read_header(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return SendError(431);
      if (NormalEnd(ec) || ec == bhttp::error::partial_message) return CloseNow();
      return SendError(400);
    }
    busy_ = true;
    reg_.Set(ConnState::kBusy);
    auto& h = parser_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.version = static_cast<int>(h.version());
    for (const auto& f : h) req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.remote_address = peer_.address;
    req_.remote_port = peer_.port;
    req_.tls = tls_info_;
    if (!ParseTarget(h.target(), req_)) return SendError(400);
    const ServerLimits& l = sh_->limits;
    declared_ = DeclaredBodyLimit(sh_->handler, req_);
    limit_ = declared_.value_or(l.max_body_bytes);
    auto length = parser_->content_length();
    if (length && *length > limit_) {
      // Refused unread; the route's handler answers when it set the limit itself.
      if (!declared_) return SendError(413);
      req_.body_too_large = true;
      body_unread_ = true;
      return Dispatch();
    }
    if (parser_->is_done()) return Dispatch();
    parser_->body_limit(limit_);
    if (beast::iequals(h[bhttp::field::expect], "100-continue")) {
      cont_.emplace(bhttp::status::continue_, 11);
      Lowest().expires_after(l.write_timeout);
      bhttp::async_write(stream_, *cont_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->CloseNow();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Lowest().expires_after(sh_->limits.body_timeout);
    bhttp::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnBody(ec);
    });
  }

  void OnBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      if (!declared_) return SendError(413);
      req_.body = std::move(parser_->get().body());
      if (req_.body.size() > limit_) req_.body.resize(limit_);
      req_.body_too_large = true;
      body_unread_ = true;
      return Dispatch();
    }
    if (ec) return CloseNow();
    req_.body = std::move(parser_->get().body());
    Dispatch();
  }

  void Dispatch() {
    Lowest().expires_never();
    auto self = this->shared_from_this();
    bool queued = sh_->workers->TrySubmit([self] {
      Response res = Call(self->sh_->handler, self->req_);
      asio::post(self->Executor(), [self, res = std::move(res)]() mutable { self->OnResponse(std::move(res)); });
    });
    if (!queued) SendError(503);
  }

  void OnResponse(Response res) {
    if (closed_) return;
    if (res.websocket) {
      if (websocket::is_upgrade(parser_->get()) && !body_unread_) return Upgrade(*res.websocket);
      res = Response::Error(400);
    }
    bool keep = parser_->get().keep_alive() && !EqualFold(res.headers.Get("Connection"), "close") && !body_unread_ &&
                !sh_->Closing();
    Write(std::move(res), parser_->get().version(), keep, parser_->get().method() == bhttp::verb::head);
  }

  void SendError(int status) {
    busy_ = true;
    Response r = Response::Error(status);
    Write(std::move(r), 11, false, false);
  }

  void Write(Response res, unsigned version, bool keep, bool head_only) {
    res_.emplace(static_cast<bhttp::status>(res.status), version);
    auto& out = *res_;
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    if (!res.headers.Has("Date")) out.set(bhttp::field::date, HttpDate());
    bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!no_body && !res.body.empty() && !res.headers.Has("Content-Type")) {
      out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (!no_body) out.body() = std::move(res.body);
    out.keep_alive(keep);
    out.prepare_payload();
    Lowest().expires_after(sh_->limits.write_timeout);
    auto done = [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t) {
      self->sr_.reset();
      self->res_.reset();
      if (ec) return self->CloseNow();
      if (keep) return self->ReadRequest(false);
      self->Finish();
    };
    if (head_only) {
      // Keep the Content-Length of the body a GET would get, send no body.
      out.body().clear();
      sr_.emplace(out);
      sr_->split(true);
      bhttp::async_write_header(stream_, *sr_, std::move(done));
      return;
    }
    bhttp::async_write(stream_, out, std::move(done));
  }

  // A FIN, without waiting for the peer's TLS close_notify (it may never come); then drop
  // what the client still sends for a moment.
  void Finish() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    Lowest().expires_after(kDrainTime);
    Drain();
  }

  void Drain() {
    Lowest().async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) return self->CloseNow();
      self->Drain();
    });
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  void Upgrade(const WebSocketAccept& accept) {
    if (!reg_.TakeWebSocket()) return SendError(503);
    using Ws = WsConn<Stream>;
    auto started = std::make_shared<typename Ws::Started>();
    // The session thread is started before the handshake: when no thread can be had, the
    // client still gets an HTTP answer.
    std::shared_ptr<Shared> sh = sh_;
    {
      std::unique_lock lock(sh->mu);
      sh->ReapLocked(lock);
      uint64_t sid = sh->next_id++;
      try {
        std::thread t([sh, sid, session = accept.session, f = started->get_future()]() mutable {
          std::shared_ptr<WebSocket> ws = f.get();
          if (ws) {
            try {
              session(ws);
            } catch (const std::exception&) {
            }
            auto* impl = static_cast<Ws*>(ws.get());
            if (!impl->CloseSent()) (void)ws->Close(1000, "");
            impl->SessionEnded();
          }
          ws.reset();
          std::lock_guard lock(sh->mu);
          sh->finished_sessions.push_back(sid);
        });
        sh->sessions.emplace(sid, std::move(t));
      } catch (const std::system_error&) {
        lock.unlock();
        reg_.Set(ConnState::kBusy);
        return SendError(503);
      }
    }
    BeastRequest breq = parser_->release();
    auto ws = std::make_shared<Ws>(sh_, std::move(reg_), std::move(stream_), accept.subprotocol, std::move(breq),
                                   std::move(started));
    closed_ = true;  // the stream is the WebSocket's now
    ws->Register();
    ws->Start();
  }

  std::shared_ptr<Shared> sh_;
  Registration reg_;
  Stream stream_;
  Peer peer_;
  bool reject_;
  std::optional<TLSInfo> tls_info_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> cont_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr_;
  Request req_;
  std::optional<std::size_t> declared_;
  std::size_t limit_ = 0;
  bool body_unread_ = false;
  bool busy_ = false;
  bool closed_ = false;
  std::array<char, 16384> drain_{};
  std::size_t drained_ = 0;
};

}  // namespace

// ---- Server -------------------------------------------------------------------------------

struct Server::Impl {
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  std::function<void(const errors::Error&)> on_serve_error;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(*ioc);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry_timer{accept_strand};
  std::chrono::milliseconds retry_delay{0};
  std::vector<std::thread> io_threads;
  uint16_t port = 0;
  std::string address;
  bool shut_down = false;  // guarded by sh->mu

  ~Impl();
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void StopAccepting();
  void ForEachConnection(const std::function<void(Connection&)>& f);
};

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

Server::Impl::~Impl() {
  {
    std::lock_guard lock(sh->mu);
    sh->closing = true;
  }
  if (!io_threads.empty()) StopAccepting();
  ForEachConnection([](Connection& c) { c.Abort(); });
  // Sessions end once their sockets are closed; their last writes need the I/O threads.
  std::map<uint64_t, std::thread> sessions;
  {
    std::lock_guard lock(sh->mu);
    sessions = std::move(sh->sessions);
  }
  for (auto& [id, t] : sessions) t.join();
  workers.reset();  // runs what is queued; the answers go to closed connections
  work.reset();
  ioc->stop();
  for (auto& t : io_threads) t.join();
  // The members go in reverse order: the acceptor before the io_context, which drops the
  // pending handlers and with them the connections; the shared state last.
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(*ioc),
                        [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    if (sh->Closing() || ec == asio::error::operation_aborted) return;
    if (TemporaryAcceptError(ec)) {
      retry_delay = retry_delay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retry_delay * 2, std::chrono::milliseconds(1000));
      retry_timer.expires_after(retry_delay);
      retry_timer.async_wait([this](beast::error_code tec) {
        if (!tec) Accept();
      });
      return;
    }
    if (on_serve_error) on_serve_error(errors::Error("accept " + address + ": " + ec.message()));
    return;
  }
  retry_delay = std::chrono::milliseconds(0);
  Accept();

  Peer peer;
  std::string key;
  {
    auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    peer.address = addr.to_string();
    peer.port = ep.port();
    key = AddressKey(addr);
  }
  // Admission: the per-address cap, then the overall cap (an idle connection makes room).
  uint64_t id = 0;
  bool reject = false;
  std::shared_ptr<Connection> evict;
  {
    std::lock_guard lock(sh->mu);
    if (sh->closing) return;
    auto& per = sh->per_address[key];
    bool admit = per < sh->limits.max_connections_per_address;
    if (admit && sh->counted - sh->evicting >= sh->max_connections) {
      Shared::Entry* oldest = nullptr;
      for (auto& [cid, e] : sh->conns) {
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
      e.state = ConnState::kRejecting;
      ++sh->rejecting;
      reject = true;
    }
    sh->conns.emplace(id, std::move(e));
  }
  if (evict) evict->Abort();
  Registration reg(sh, id);
  auto start = [&](auto conn) {
    conn->Register();
    asio::dispatch(conn->Executor(), [conn] { conn->Start(); });
  };
  if (sh->tls) {
    start(std::make_shared<HttpConn<TLSStream>>(sh, std::move(reg), TLSStream(beast::tcp_stream(std::move(socket)), *sh->tls),
                                                std::move(peer), reject));
  } else {
    start(std::make_shared<HttpConn<beast::tcp_stream>>(sh, std::move(reg), beast::tcp_stream(std::move(socket)),
                                                        std::move(peer), reject));
  }
}

// ---- public -------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(5));
}

namespace {

// The connection cap that fits the process's file-descriptor limit (an evicted connection
// may still be closing while its successor is open, and the process has other files).
std::size_t FitToFileLimit(std::size_t cap) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return cap;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t fit = soft >= 256 ? (soft - 128) / 2 : soft / 4;
  return std::max<std::size_t>(1, std::min(cap, fit));
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  Shared& sh = *impl->sh;
  sh.limits = options.limits;
  sh.max_connections = FitToFileLimit(sh.limits.max_connections);
  sh.handler = std::move(handler);
  impl->on_serve_error = std::move(options.on_serve_error);
  const ServerOptions& o = options;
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
  if (ec && ep.protocol() == tcp::v6() && any && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), o.port);
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return errors::Failf("listen tcp {}: {}", shown, ec.message());
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Failf("listen tcp {}: bind: {}", shown, ec.message());
  auto local = acc.local_endpoint(ec);
  impl->port = local.port();
  impl->address = any ? fmt::format(":{}", impl->port)
                      : (local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), impl->port)
                                                 : fmt::format("{}:{}", local.address().to_string(), impl->port));
  auto pool = WorkerPool::Start(std::max<std::size_t>(1, sh.limits.worker_threads), sh.limits.max_queued_requests);
  if (!pool) return errors::Fail(pool.error());
  impl->workers = std::move(*pool);
  sh.workers = impl->workers.get();
  impl->work.emplace(impl->ioc->get_executor());
  Impl* raw = impl.get();
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, sh.limits.io_threads); ++i) {
      impl->io_threads.emplace_back([raw] { raw->ioc->run(); });
    }
  } catch (const std::system_error& e) {
    return errors::Failf("could not start an I/O thread: {}", e.what());  // ~Impl stops the others
  }
  asio::post(raw->accept_strand, [raw] { raw->Accept(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::Address() const { return impl_->address; }

errors::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  Shared& sh = *s.sh;
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lock(sh.mu);
    if (s.shut_down) return errors::Fail(ErrServerClosed);
    s.shut_down = true;
    sh.closing = true;
  }
  s.StopAccepting();
  s.ForEachConnection([](Connection& c) { c.GoingAway(); });
  errors::Status result;
  {
    std::unique_lock lock(sh.mu);
    if (!sh.cv.wait_until(lock, until, [&sh] { return sh.conns.empty(); })) {
      result = errors::Fail("context deadline exceeded");
    }
  }
  if (!result) s.ForEachConnection([](Connection& c) { c.Abort(); });
  return result;
}

}  // namespace http
