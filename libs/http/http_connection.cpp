/*
 * Serves one accepted connection, plain or TLS, as a chain of asynchronous steps. ReadRequest,
 * ReadHeader, OnHeader and ReadBody gather a request, Dispatch runs the handler on a worker, and
 * OnResponse takes the answer back on the connection's executor, where Write sends it and then
 * either reads the next request or ends through Finish. Every pending callback holds a shared_ptr
 * to the connection, which keeps it alive. Parser, buffer and flags are used on the executor;
 * while the handler runs, req_ belongs to the worker.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <ctime>

#include "http/server_internal.h"

namespace http::detail {

namespace {

namespace websocket = beast::websocket;

// After a non-keep-alive answer: how long and how much of what the client still sends is read
// and dropped, so that closing does not reset the connection before it has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
// 8388608 bytes; whichever of the two limits is reached first ends the draining.
constexpr std::size_t kDrainBytes = 8u << 20;

// Any stream other than the plain tcp_stream counts as TLS.
template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, beast::tcp_stream>;

// Takes the names from fixed English tables, since an HTTP date must not follow the locale.
// tm_year counts from 1900, so 124 prints as 2024.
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
  // The data belongs to the BIO and must be copied before bio frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

TLSInfo ReadTLSInfo(SSL* s) {
  TLSInfo info;
  info.version = SSL_get_version(s);
  if (const char* c = SSL_get_cipher_name(s)) info.cipher = c;
  // Null when the client sent no server name; the field then keeps its default.
  if (const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) info.server_name = n;
  // This call returns a reference of our own, hence X509_free; the chain below is borrowed from
  // the SSL object and must not be freed.
  if (X509* peer = SSL_get1_peer_certificate(s)) {
    info.peer_certificate_pem = X509Pem(peer);
    X509_free(peer);
    // Read only when there is a certificate, because OpenSSL reports X509_V_OK for a peer that
    // sent none.
    info.peer_verified = SSL_get_verify_result(s) == X509_V_OK;
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s)) {
    for (int i = 0; i < sk_X509_num(chain); ++i)
      info.peer_chain_pem.push_back(X509Pem(sk_X509_value(chain, i)));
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

errors::Status ParseTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  // The "*" of an OPTIONS request is not an origin-form target, so the parser would refuse it.
  if (target == "*") {
    req.path = "*";
    return {};
  }
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return errors::Fail("malformed request target");
  // path() is percent-decoded, whereas raw_query keeps its encoding; "/a%20b" becomes "/a b".
  req.path = u->path();
  if (req.path.empty()) req.path = "/";
  if (u->has_query()) {
    req.raw_query = u->encoded_query();
    for (auto p : u->params()) req.query.Add(p.key, p.has_value ? p.value : "");
  }
  return {};
}

Response Call(const Handler& handler, Request& req) {
  try {
    return handler(req);
  } catch (const std::exception&) {
    Response r = Response::Error(500);
    // Makes OnResponse give up keep-alive after a failed handler.
    r.headers.Set("Connection", "close");
    return r;
  }
}

template <class Stream>
class HttpConn : public Connection, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(std::shared_ptr<Shared> sh, Registration reg, Stream&& stream, Peer peer, bool reject)
      : sh_(std::move(sh)),
        reg_(std::move(reg)),
        stream_(std::move(stream)),
        peer_(std::move(peer)),
        reject_(reject) {}

  auto Executor() { return stream_.get_executor(); }

  // Separate from the constructor, because weak_from_this is empty until a shared_ptr owns the
  // object.
  void Register() { reg_.Attach(this->weak_from_this()); }

  void Abort() override {
    // Posted to the executor, so a caller on another thread does not touch the stream directly.
    asio::post(Executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void GoingAway() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      // A busy connection may finish its answer; OnResponse then sees Closing() and does not keep
      // it alive.
      if (!self->busy_) self->CloseNow();
    });
  }

  // On the connection's strand.
  void Start() {
    if constexpr (kIsTLS<Stream>) {
      Lowest().expires_after(sh_->limits.tls_handshake_timeout);
      stream_.async_handshake(
          ssl::stream_base::server,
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
    // Turned away only after the handshake, so that a TLS client can read the 503.
    if (reject_) return SendError(503);
    ReadRequest(true);
  }

  void ReadRequest(bool first) {
    // Marked idle before Closing() is checked: a shutdown already under way is caught here, and a
    // later GoingAway finds busy_ false and closes.
    busy_ = false;
    reg_.Set(ConnState::kIdle);
    if (sh_->Closing()) return CloseNow();
    // A Beast parser handles a single message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(sh_->limits.max_header_bytes, UINT32_MAX)));
    // Lifted for now, since Beast's default limit could refuse a body before OnHeader knows the
    // route's own.
    parser_->body_limit(boost::none);
    // Bytes left in buf_ already belong to the next request, so its header timeout starts at once
    // instead of the idle one.
    if (first || buf_.size() > 0) return ReadHeader();
    // Between requests: wait for the first byte of the next one.
    Lowest().expires_after(sh_->limits.idle_timeout);
    stream_.async_read_some(buf_.prepare(1024),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->CloseNow();
                              self->buf_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    Lowest().expires_after(sh_->limits.header_timeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return SendError(431);
      // The peer left or stalled in mid-header, so no error answer is sent.
      if (NormalEnd(ec) || ec == bhttp::error::partial_message) return CloseNow();
      return SendError(400);
    }
    busy_ = true;
    reg_.Set(ConnState::kBusy);
    auto& h = parser_->get();
    req_ = Request{};
    req_.method = std::string(h.method_string());
    req_.version = static_cast<int>(h.version());
    // Add rather than Set, so that repeated fields all survive.
    for (const auto& f : h) req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.remote_address = peer_.address;
    req_.remote_port = peer_.port;
    req_.tls = tls_info_;
    if (!ParseTarget(h.target(), req_)) return SendError(400);
    const ServerLimits& l = sh_->limits;
    // A limit declared for the route replaces the server's, and its handler then learns of an
    // oversized body through body_too_large instead of the client getting a plain 413.
    declared_ = DeclaredBodyLimit(sh_->handler, req_);
    limit_ = declared_.value_or(l.max_body_bytes);
    auto length = parser_->content_length();
    if (length && *length > limit_) {
      // Refused unread; the route's handler answers when it set the limit itself.
      if (!declared_) return SendError(413);
      req_.body_too_large = true;
      // The body's bytes are still to come on the stream and would be taken for the next request,
      // so this flag rules out keep-alive and upgrade.
      body_unread_ = true;
      return Dispatch();
    }
    if (parser_->is_done()) return Dispatch();
    // Also stops a chunked body, which announces no length and so passed the check above.
    parser_->body_limit(limit_);
    // The client is told to go on only after the declared length has passed, so a body refused by
    // its length is never invited. The 11 stands for HTTP/1.1.
    if (beast::iequals(h[bhttp::field::expect], "100-continue")) {
      cont_.emplace(bhttp::status::continue_, 11);
      Lowest().expires_after(l.write_timeout);
      bhttp::async_write(stream_, *cont_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) return self->CloseNow();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Lowest().expires_after(sh_->limits.body_timeout);
    bhttp::async_read(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      if (!declared_) return SendError(413);
      req_.body = std::move(parser_->get().body());
      // The handler gets at most limit_ bytes, together with the flag that says the body was cut.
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
    // No stream timeout runs while the handler works; Write sets a new one.
    Lowest().expires_never();
    auto self = this->shared_from_this();
    // Each place taken is given back once: by the worker after the handler returns, or below when
    // the pool does not take the job.
    if (!sh_->TakeRequestPlace()) return SendError(503);
    bool queued = sh_->workers->Submit([self](std::stop_token) {
      auto res = std::make_shared<Response>(Call(self->sh_->handler, self->req_));
      // The place goes before the answer does: a client that gets its answer and asks again at
      // once is not refused by a pool with a worker to spare.
      self->sh_->LeaveRequestPlace();
      asio::post(self->Executor(), [self, res]() mutable { self->OnResponse(std::move(*res)); });
    });
    if (!queued) {
      sh_->LeaveRequestPlace();
      SendError(503);
    }
  }

  void OnResponse(Response res) {
    // The connection may have been aborted while the handler ran.
    if (closed_) return;
    if (res.websocket) {
      if (websocket::is_upgrade(parser_->get()) && !body_unread_) return Upgrade(*res.websocket);
      // The handler asked for a WebSocket, but the request was no upgrade or its body is still
      // unread.
      res = Response::Error(400);
    }
    bool keep = parser_->get().keep_alive() && !EqualFold(res.headers.Get("Connection"), "close") &&
                !body_unread_ && !sh_->Closing();
    Write(std::move(res), parser_->get().version(), keep,
          parser_->get().method() == bhttp::verb::head);
  }

  void SendError(int status) {
    // Keeps GoingAway from cutting off the error answer, which may go out before any request was
    // read. The connection always ends after it, as the stream may stand in the middle of a
    // request.
    busy_ = true;
    Response r = Response::Error(status);
    Write(std::move(r), 11, false, false);
  }

  void Write(Response res, unsigned version, bool keep, bool head_only) {
    res_.emplace(static_cast<bhttp::status>(res.status), version);
    auto& out = *res_;
    // insert keeps repeated fields such as Set-Cookie, where set would replace the earlier ones.
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    if (!res.headers.Has("Date")) out.set(bhttp::field::date, HttpDate());
    bool no_body =
        res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!no_body && !res.body.empty() && !res.headers.Has("Content-Type")) {
      out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (!no_body) out.body() = std::move(res.body);
    out.keep_alive(keep);
    // Derives Content-Length from the body, so it must run after the body is moved in and before
    // the HEAD branch clears it: a HEAD answer for 120 bytes still says 120.
    out.prepare_payload();
    Lowest().expires_after(sh_->limits.write_timeout);
    auto done = [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t) {
      // The serializer refers to the response, so it goes first. Both are members because the
      // asynchronous write uses them until this callback.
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
    // Set once for the whole drain; Drain does not renew it, so a client that keeps sending cannot
    // stretch it.
    Lowest().expires_after(kDrainTime);
    Drain();
  }

  void Drain() {
    Lowest().async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](
                                                       beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) return self->CloseNow();
      self->Drain();
    });
  }

  void CloseNow() {
    // Makes repeated calls harmless, and after an upgrade keeps late callers away from a stream
    // that has been handed over.
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  void Upgrade(const WebSocketAccept& accept) {
    if (!reg_.TakeWebSocket(accept.admitted)) return SendError(503);
    BeastRequest breq = parser_->release();
    if (!StartWebSocket(sh_, reg_, stream_, accept, breq)) {
      // The stream is still ours when the start fails, so the connection counts as busy HTTP again
      // and can send the 503.
      reg_.Set(ConnState::kBusy);
      return SendError(503);
    }
    closed_ = true;  // the stream is the WebSocket's now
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
  // Not reset between requests, because once set the connection is not reused.
  bool body_unread_ = false;
  bool busy_ = false;
  bool closed_ = false;
  std::array<char, 16384> drain_{};
  std::size_t drained_ = 0;
};

}  // namespace

void StartHttpConnection(std::shared_ptr<Shared> sh, Registration reg, tcp::socket socket,
                         Peer peer, bool reject) {
  auto start = [](auto conn) {
    conn->Register();
    // The lambda's copy of conn keeps the connection alive until Start has queued its first
    // operation.
    asio::dispatch(conn->Executor(), [conn] { conn->Start(); });
  };
  if (sh->tls) {
    // Bound beforehand, because sh is moved from in the same call that needs the context and
    // argument order is unspecified.
    ssl::context& ctx = *sh->tls;
    start(std::make_shared<HttpConn<TLSStream>>(
        std::move(sh), std::move(reg), TLSStream(beast::tcp_stream(std::move(socket)), ctx),
        std::move(peer), reject));
  } else {
    start(std::make_shared<HttpConn<beast::tcp_stream>>(std::move(sh), std::move(reg),
                                                        beast::tcp_stream(std::move(socket)),
                                                        std::move(peer), reject));
  }
}

}  // namespace http::detail
