#include "http/server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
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
#include <thread>

#include "http/websocket.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;

constexpr std::size_t kMaxHeaderBytes = 1u << 20;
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

// After an error answer with the request unread: read and drop what the client still sends
// (bounded), so that closing does not reset the connection before it has read the answer.
void DrainBriefly(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t total = 0;
  char buf[16384];
  while (total < (8u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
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

struct Conn {
  enum class State { kIdle, kActive, kHijacked, kDone };
  uint64_t id = 0;
  asio::io_context ioc{1};
  tcp::socket socket{ioc};
  int fd = -1;
  State state = State::kIdle;  // guarded by Server::Impl::mu
  std::function<void()> close_websocket;  // guarded by Server::Impl::mu
};

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  std::optional<ssl::context> tls;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  std::chrono::milliseconds retry_delay{0};
  uint16_t port = 0;
  std::string address;
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool shut_down = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;  // threads to join

  ~Impl();
  void Accept();
  void StartConn(std::shared_ptr<Conn> c);
  void RunConn(const std::shared_ptr<Conn>& c);
  template <class Stream>
  void Serve(const std::shared_ptr<Conn>& c, Stream& stream, const std::optional<TLSInfo>& tls_info);
  template <class Stream>
  void RunWebSocket(const std::shared_ptr<Conn>& c, Stream&& stream, BeastRequest& breq,
                    const WebSocketAccept& accept);
  Response Call(Request& req);
  void ReapLocked(std::unique_lock<std::mutex>& lock);
  void ForceCloseLocked();
  template <class Stream>
  void Write(Stream& stream, Response& res, const BeastRequest* breq, unsigned version, bool keep,
             beast::error_code& ec);
};

// ---- WebSocket session ------------------------------------------------------------------

template <class Stream>
class WebSocketImpl : public WebSocket, public std::enable_shared_from_this<WebSocketImpl<Stream>> {
 public:
  WebSocketImpl(std::shared_ptr<Conn> conn, Stream&& stream, std::string subprotocol)
      : conn_(std::move(conn)), ws_(std::move(stream)), subprotocol_(std::move(subprotocol)) {}

  websocket::stream<Stream>& Beast() { return ws_; }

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

  // Starts the read loop; runs on the connection's io_context.
  void StartReading() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  // Close without waiting (server shutdown).
  void CloseAsync(uint16_t code, std::string reason) {
    std::lock_guard lock(mu_);
    if (finished_ || close_sent_) return;
    asio::post(conn_->ioc, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->Enqueue(Op{Op::kClose, std::move(reason), code, std::nullopt});
    });
  }

  bool CloseSent() const {
    std::lock_guard lock(mu_);
    return close_sent_;
  }

  // The io_context no longer runs: operations fail from now on.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    read_ended_ = true;
    if (read_error_.empty()) read_error_ = "websocket: connection closed";
    cv_.notify_all();
  }

 private:
  struct Op {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    uint16_t code;
    std::optional<std::promise<beast::error_code>> done;
  };

  errors::Status Submit(typename Op::Kind kind, std::string data, uint16_t code) {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    {
      std::lock_guard lock(mu_);
      if (finished_ || (close_sent_ && kind != Op::kClose)) {
        return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: close sent"));
      }
      if (kind == Op::kClose) {
        if (close_sent_) return {};
        close_sent_ = true;
      }
      asio::post(conn_->ioc, [self = this->shared_from_this(),
                              op = Op{kind, std::move(data), code, std::move(p)}]() mutable {
        self->Enqueue(std::move(op));
      });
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

  void OnRead(beast::error_code ec) {
    std::lock_guard lock(mu_);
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
      return;
    }
    inbox_.push_back(beast::buffers_to_string(rbuf_.data()));
    rbuf_.consume(rbuf_.size());
    cv_.notify_all();
    StartReading();
  }

  std::shared_ptr<Conn> conn_;  // keeps the io_context alive
  websocket::stream<Stream> ws_;
  std::string subprotocol_;
  beast::flat_buffer rbuf_;
  std::deque<Op> outq_;  // io_context thread only
  bool writing_ = false;  // io_context thread only
  bool ws_closed_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool read_ended_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
  std::string read_error_;
  std::optional<WebSocketCloseStatus> peer_close_;
};

// ---- Server -------------------------------------------------------------------------------

Server::Impl::~Impl() {
  std::unique_lock lock(mu);
  closing = true;
  ForceCloseLocked();
  auto ts = std::move(threads);
  lock.unlock();
  for (auto& [id, t] : ts) t.join();
  if (accept_thread.joinable()) {
    asio::post(ioc, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      retry_timer.cancel();
    });
    accept_thread.join();
  }
}

void Server::Impl::ForceCloseLocked() {
  for (auto& [id, c] : conns) {
    if (c->state != Conn::State::kDone && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Server::Impl::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (uint64_t id : finished) {
    auto it = threads.find(id);
    if (it != threads.end()) {
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
  }
  finished.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void Server::Impl::Accept() {
  auto c = std::make_shared<Conn>();
  acceptor.async_accept(c->socket, [this, c](beast::error_code ec) {
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (closing || ec == asio::error::operation_aborted) return;
      }
      if (TemporaryAcceptError(ec)) {
        retry_delay = retry_delay.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(retry_delay * 2, std::chrono::milliseconds(1000));
        retry_timer.expires_after(retry_delay);
        retry_timer.async_wait([this](beast::error_code tec) {
          if (!tec) Accept();
        });
        return;
      }
      if (opts.on_serve_error) opts.on_serve_error(errors::Error("accept " + address + ": " + ec.message()));
      return;
    }
    retry_delay = std::chrono::milliseconds(0);
    StartConn(c);
    Accept();
  });
}

void Server::Impl::StartConn(std::shared_ptr<Conn> c) {
  std::unique_lock lock(mu);
  ReapLocked(lock);
  if (closing) return;  // the socket closes with c
  c->id = next_id++;
  c->fd = c->socket.native_handle();
  conns[c->id] = c;
  threads[c->id] = std::thread([this, c] { RunConn(c); });
}

void Server::Impl::RunConn(const std::shared_ptr<Conn>& c) {
  try {
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(c->socket)), *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        std::optional<TLSInfo> info = ReadTLSInfo(stream.native_handle());
        Serve(c, stream, info);
      }
      std::lock_guard lock(mu);
      c->state = Conn::State::kDone;
    } else {
      beast::tcp_stream stream(std::move(c->socket));
      Serve(c, stream, std::nullopt);
      std::lock_guard lock(mu);
      c->state = Conn::State::kDone;
    }
  } catch (const std::exception&) {
    std::lock_guard lock(mu);
    c->state = Conn::State::kDone;
  }
  std::lock_guard lock(mu);
  conns.erase(c->id);
  finished.push_back(c->id);
  cv.notify_all();
}

Response Server::Impl::Call(Request& req) {
  try {
    return handler(req);
  } catch (const std::exception&) {
    Response r = Response::Error(500);
    r.headers.Set("Connection", "close");
    return r;
  }
}

template <class Stream>
void Server::Impl::Write(Stream& stream, Response& res, const BeastRequest* breq, unsigned version,
                         bool keep, beast::error_code& ec) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  if (!res.headers.Has("Date")) out.set(bhttp::field::date, HttpDate());
  bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!no_body && !res.body.empty() && !res.headers.Has("Content-Type")) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  if (!no_body) out.body() = std::move(res.body);
  out.keep_alive(keep);
  out.prepare_payload();
  if (breq && breq->method() == bhttp::verb::head) {
    // Keep the Content-Length of the body a GET would get, send no body.
    out.body().clear();
    bhttp::response_serializer<bhttp::string_body> sr{out};
    sr.split(true);
    bhttp::write_header(stream, sr, ec);
    return;
  }
  bhttp::write(stream, out, ec);
}

template <class Stream>
void Server::Impl::Serve(const std::shared_ptr<Conn>& c, Stream& stream, const std::optional<TLSInfo>& tls_info) {
  beast::error_code ec;
  auto& tcp_layer = beast::get_lowest_layer(stream);
  std::string remote_address;
  uint16_t remote_port = 0;
  {
    auto ep = tcp_layer.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_address = addr.to_string();
      remote_port = ep.port();
    }
  }
  beast::flat_buffer buf;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (closing) break;
      c->state = Conn::State::kIdle;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(opts.max_body_bytes);
    bhttp::read_header(stream, buf, parser, ec);
    if (ec) {
      int status = ec == bhttp::error::body_limit     ? 413
                   : ec == bhttp::error::header_limit ? 431
                   : (NormalEnd(ec) || ec == bhttp::error::partial_message) ? 0
                                                                            : 400;
      if (status != 0) {
        Response r = Response::Error(status);
        Write(stream, r, nullptr, 11, false, ec);
        DrainBriefly(c->fd);
      }
      return;
    }
    {
      std::lock_guard lock(mu);
      c->state = Conn::State::kActive;
    }
    auto& header = parser.get();
    if (beast::iequals(header[bhttp::field::expect], "100-continue") && !parser.is_done()) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      bhttp::write(stream, cont, ec);
      if (ec) break;
    }
    if (!parser.is_done()) bhttp::read(stream, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        Response r = Response::Error(413);
        Write(stream, r, nullptr, parser.get().version(), false, ec);
        DrainBriefly(c->fd);
        return;
      }
      break;
    }
    BeastRequest breq = parser.release();
    Request req;
    req.method = std::string(breq.method_string());
    req.version = static_cast<int>(breq.version());
    for (const auto& f : breq) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(breq.body());
    req.remote_address = remote_address;
    req.remote_port = remote_port;
    req.tls = tls_info;
    Response res;
    if (!ParseTarget(breq.target(), req)) {
      res = Response::Error(400);
      Write(stream, res, nullptr, breq.version(), false, ec);
      break;
    }
    res = Call(req);
    if (res.websocket) {
      if (websocket::is_upgrade(breq)) {
        RunWebSocket(c, std::move(stream), breq, *res.websocket);
        return;
      }
      res = Response::Error(400);
    }
    bool keep = breq.keep_alive() && !EqualFold(res.headers.Get("Connection"), "close");
    {
      std::lock_guard lock(mu);
      if (closing) keep = false;
    }
    Write(stream, res, &breq, breq.version(), keep, ec);
    if (ec || !keep) break;
  }
  // A FIN, without waiting for the peer's TLS close_notify (it may never come).
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
}

template <class Stream>
void Server::Impl::RunWebSocket(const std::shared_ptr<Conn>& c, Stream&& stream, BeastRequest& breq,
                                const WebSocketAccept& accept) {
  using Ws = WebSocketImpl<std::decay_t<Stream>>;
  auto ws = std::make_shared<Ws>(c, std::move(stream), accept.subprotocol);
  auto& bws = ws->Beast();
  beast::get_lowest_layer(bws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kWebSocketCloseTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  bws.set_option(t);
  std::string proto = accept.subprotocol;
  bws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
    if (!proto.empty()) res.set(bhttp::field::sec_websocket_protocol, proto);
  }));
  beast::error_code ec;
  bws.accept(breq, ec);
  if (ec) {
    std::lock_guard lock(mu);
    c->state = Conn::State::kDone;
    return;
  }
  {
    std::lock_guard lock(mu);
    c->state = Conn::State::kHijacked;
    std::weak_ptr<Ws> weak = ws;
    c->close_websocket = [weak] {
      if (auto w = weak.lock()) w->CloseAsync(1001, "server shutting down");
    };
    if (closing) c->close_websocket();
  }
  ws->StartReading();
  auto guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(c->ioc.get_executor());
  std::thread session([&] {
    try {
      accept.session(ws);
    } catch (const std::exception&) {
    }
    if (!ws->CloseSent()) (void)ws->Close(1000, "");
    asio::post(c->ioc, [&guard] { guard.reset(); });
  });
  c->ioc.run();
  session.join();
  {
    std::lock_guard lock(mu);
    c->state = Conn::State::kDone;
    c->close_websocket = nullptr;
  }
  ws->Finish();
  // Run what was posted before Finish so that no caller waits forever.
  c->ioc.restart();
  c->ioc.run();
}

// ---- public -------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(5));
}

errors::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->handler = std::move(handler);
  const ServerOptions& o = impl->opts;
  if (o.tls) {
    auto ctx = MakeTLSContext(*o.tls);
    if (!ctx) return errors::Fail(ctx.error());
    impl->tls.emplace(std::move(*ctx));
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
  Impl* raw = impl.get();
  raw->Accept();
  raw->accept_thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::Address() const { return impl_->address; }

errors::Status Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lock(s.mu);
    if (s.shut_down) return errors::Fail(ErrServerClosed);
    s.shut_down = true;
    s.closing = true;
  }
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.retry_timer.cancel();
  });
  if (s.accept_thread.joinable()) s.accept_thread.join();
  std::unique_lock lock(s.mu);
  for (auto& [id, c] : s.conns) {
    if (c->state == Conn::State::kIdle && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    if (c->state == Conn::State::kHijacked && c->close_websocket) c->close_websocket();
  }
  bool done = s.cv.wait_until(lock, until, [&s] { return s.conns.empty(); });
  errors::Status result;
  if (!done) {
    result = errors::Fail("context deadline exceeded");
    s.ForceCloseLocked();
  }
  s.ReapLocked(lock);
  return result;
}

}  // namespace http
