/*
 * Dials a WebSocket over TLS, directly or through an HTTP CONNECT proxy, and offers blocking calls
 * on top of asynchronous I/O. Each connection owns one io_context and one thread that runs it, and
 * the stream is touched there only, so callers post their work and wait on a future. Dial checks
 * the URLs, sets up TLS, starts the thread, runs the Handshake coroutine and then starts the read
 * loop, which fills an inbox that Read empties. The first cause of an end is kept and reported by
 * later calls, while Abort, also on the I/O thread, closes the socket so that pending operations
 * finish.
 */
#include "http/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64/base64.h"
#include "base/utils/threadname.h"
#include "httpclient/truststore.h"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds the wait in Close and is also given to the stream as its own handshake limit.
constexpr auto kCloseWait = 5s;

struct Target {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
  std::string resource;  // path and query
};

errors::Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  // The URL may carry a token: it is never part of an error.
  if (!u) return errors::Failf("websocket: the URL does not parse: {}", u.error().message());
  Target t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() == "ws") {
    t.tls = false;
  } else {
    return errors::Failf("websocket: bad scheme {:?}", std::string(u->scheme()));
  }
  t.host = u->host_address();
  if (t.host.empty()) return errors::Fail("websocket: no host in the URL");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.resource = u->encoded_resource().empty() ? "/" : std::string(u->encoded_resource());
  if (!t.resource.starts_with("/")) t.resource = "/" + t.resource;
  return t;
}

struct Proxy {
  std::string host, port;
  std::string authorization;  // "" or "Basic ..."
};

// Accepts plain http proxies only, with port 80 as the default. Errors carry at most the scheme,
// because the URL may hold a password.
errors::Result<Proxy> ParseProxy(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return errors::Fail("proxy: the URL does not parse");
  if (u->scheme() != "http")
    return errors::Failf("proxy: unsupported scheme {}", std::string(u->scheme()));
  Proxy p;
  p.host = u->host_address();
  if (p.host.empty()) return errors::Fail("proxy: no host");
  p.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    // user() and password() return the percent-decoded text, which is what Basic authentication
    // encodes: "a%40b" as the user and "c" as the password give "a@b:c". Without a password the
    // colon still stands at the end.
    std::string cred = u->user() + ":" + u->password();
    p.authorization = "Basic " + base64::Encode(cred);
  }
  return p;
}

bool IsIP(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Puts the brackets back around an IPv6 host and leaves out the scheme's default port: "::1" with
// port 8443 gives "[::1]:8443", while "h" with port 443 under TLS gives just "h".
std::string HostHeader(const Target& t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? "443" : "80")) h += ":" + t.port;
  return h;
}

// Sets verified_chain without checking anything, so the caller must pass a leaf taken from a chain
// that OpenSSL has already verified. The certificate stays the caller's.
PeerCertificate Describe(X509* leaf) {
  PeerCertificate pc;
  pc.verified_chain = true;
  if (X509_NAME* subject = X509_get_subject_name(leaf)) {
    // Searching from -1 finds the first common name; a negative index means the subject has none,
    // and common_name stays empty.
    int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (i >= 0) {
      ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, s);
      // On a failed conversion n is negative and utf8 is still null, which OPENSSL_free accepts.
      if (n >= 0) pc.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  // Null when the certificate has no such extension, hence the test in the loop. Otherwise it is a
  // decoded copy that must be freed below.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      // The length comes from the ASN.1 string, not from a terminating zero, so a name with a zero
      // byte inside is not cut short.
      pc.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING* s = g->d.iPAddress;
      const unsigned char* d = ASN1_STRING_get0_data(s);
      // The extension holds raw address bytes, 4 for IPv4 and 16 for IPv6; an entry of another
      // length is left out.
      if (ASN1_STRING_length(s) == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(d, d + 4, b.begin());
        pc.ip_addresses.push_back(asio::ip::address_v4(b).to_string());
      } else if (ASN1_STRING_length(s) == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(d, d + 16, b.begin());
        pc.ip_addresses.push_back(asio::ip::address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(names);
  return pc;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class Conn final : public WebSocketClient {
 public:
  // The work guard matters because the thread starts before anything is posted: without it run()
  // would find no work and return at once.
  explicit Conn(const WebSocketDialOptions& o)
      : opt_(o), ssl_ctx_(ssl::context::tls_client), work_(asio::make_work_guard(ioc_)) {}

  // The order counts. Close tries an orderly end, the posted Abort cancels what is still pending,
  // and dropping the guard then lets run() return. The join must come before the members go, since
  // the handlers hold a bare this. After a dial that failed before the thread started there is
  // nothing to join.
  ~Conn() override {
    Close();
    asio::post(ioc_, [this] { Abort(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  errors::Status Dial() {
    auto target = ParseTarget(opt_.url);
    if (!target) return errors::Fail(target.error());
    target_ = *target;
    std::optional<Proxy> proxy;
    if (!opt_.proxy_url.empty()) {
      auto p = ParseProxy(opt_.proxy_url);
      if (!p) return errors::Fail(p.error());
      proxy = *p;
    }
    if (auto ok = SetUpTLS(); !ok) return ok;
    thread_ = std::thread([this] {
      utils::SetThreadName("ws-client");
      ioc_.run();
    });
    auto done = std::make_shared<std::promise<errors::Status>>();
    auto fut = done->get_future();
    // A std::exception thrown inside the coroutine becomes an ordinary error status here, so it
    // does not escape from run() on the I/O thread.
    asio::co_spawn(ioc_, Handshake(proxy), [done](std::exception_ptr e, errors::Status s) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          s = errors::Fail(std::string("websocket: ") + ex.what());
        }
      }
      done->set_value(std::move(s));
    });
    {
      // A stop ends the dial at once; the stream's timer bounds every step but name
      // resolution, which the wait here cuts too.
      std::stop_callback on_stop(opt_.stop, [this] { asio::post(ioc_, [this] { Abort(); }); });
      // The extra second lets the stream's own timer fire first and report the more exact error.
      // With a limit of 10 s, the stream gives up at 10 s and this wait at 11 s.
      if (fut.wait_for(opt_.handshake_timeout + 1s) != std::future_status::ready) {
        asio::post(ioc_, [this] { Abort(); });
      }
      // Waits without a limit for the coroutine to finish, since it uses members of this object.
      // Leaving the block then unregisters the stop callback, so a later stop request no longer
      // reaches the connection.
      fut.wait();
    }
    auto st = fut.get();
    if (!st) return st;
    asio::post(ioc_, [this] { ReadNext(); });
    return {};
  }

  // Wakes a Read that is already waiting, so that it measures against the new deadline instead of
  // the one it went to sleep with.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard l(mu_);
      deadline_ = deadline;
    }
    cv_.notify_all();
  }

  // Messages already received come first, even when the connection has ended or the deadline has
  // passed. Only with an empty inbox does it report the end, then the deadline.
  errors::Result<std::string> Read() override {
    std::unique_lock l(mu_);
    for (;;) {
      if (!inbox_.empty()) {
        std::string m = std::move(inbox_.front());
        inbox_.pop_front();
        // The read loop stopped on a full inbox, and taking one message makes room. Clearing the
        // flag under the lock ensures that one Read restarts the loop, as Beast allows a single
        // outstanding read.
        if (paused_) {
          paused_ = false;
          asio::post(ioc_, [this] { ReadNext(); });
        }
        return m;
      }
      if (ended_) return errors::Fail(*ended_);
      if (deadline_ != std::chrono::steady_clock::time_point::max() &&
          std::chrono::steady_clock::now() >= deadline_) {
        // A missed deadline ends the connection for good. The cause is recorded before Abort,
        // whose failing read would otherwise be reported in its place.
        EndLocked(errors::Error(ErrWebSocketDeadline));
        l.unlock();
        asio::post(ioc_, [this] { Abort(); });
        return errors::Fail(ErrWebSocketDeadline);
      }
      // The maximum time point means no deadline. It takes the plain wait, as converting so large
      // a value to another clock inside wait_until could overflow.
      if (deadline_ == std::chrono::steady_clock::time_point::max())
        cv_.wait(l);
      else
        cv_.wait_until(l, deadline_);
    }
  }

  // The lock is held until the write is done, because Beast allows one outstanding write; timeout
  // starts once the lock is held, so waiting behind another writer is not counted. The text is
  // copied into shared storage, as the write may still use it after a time-out has returned to the
  // caller.
  errors::Status Write(std::string_view text, std::chrono::milliseconds timeout) override {
    std::lock_guard w(write_mu_);
    auto body = std::make_shared<std::string>(text);
    return RunBounded(timeout, "websocket: write timed out", [this, body](auto done) {
      ws_->text(true);
      ws_->async_write(asio::buffer(*body),
                       [body, done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  errors::Status Ping(std::string_view payload, std::chrono::milliseconds timeout) override {
    std::lock_guard w(ping_mu_);
    websocket::ping_data data;
    // A control frame carries at most 125 bytes, so a longer payload is cut: of 200 bytes the
    // first 125 are sent.
    data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
    return RunBounded(timeout, "websocket: ping timed out", [this, data](auto done) {
      ws_->async_ping(data, [done](beast::error_code ec) { done(ec); });
    });
  }

  void Close() override {
    {
      std::lock_guard l(mu_);
      // Only the first call does the work; a second one returns at once, without waiting for the
      // first. Without a stream the dial never got as far as TLS, and there is nothing to close.
      if (closing_ || !ws_) return;
      closing_ = true;
      if (ended_) {  // broken or timed out: no close handshake to wait for
        asio::post(ioc_, [this] { Abort(); });
        return;
      }
    }
    // Shared with Ping, since Beast does not allow a ping and a close to be outstanding together.
    // It is taken after mu_ has been released, so the I/O thread can go on recording messages
    // meanwhile.
    std::lock_guard w(ping_mu_);
    (void)RunBounded(kCloseWait, "websocket: close timed out", [this](auto done) {
      // Covers a peer that has closed already and a dial that failed before the upgrade was
      // complete: there is no close handshake to run.
      if (!ws_->is_open()) return done(beast::error_code{});
      ws_->async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
    });
    asio::post(ioc_, [this] { Abort(); });
    std::lock_guard l(mu_);
    // Keeps an earlier cause, such as the close code the read loop recorded, and wakes a Read that
    // is still waiting.
    EndLocked(errors::Error(ErrWebSocketConnectionClosed));
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

 private:
  // Must run before the stream is built, because an SSL object takes over the context's settings
  // when it is created.
  errors::Status SetUpTLS() {
    SSL_CTX* c = ssl_ctx_.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    ssl_ctx_.set_verify_mode(ssl::verify_peer);
    // The process's one store for these roots: a redial parses no bundle.
    http::client::TrustStore store;
    // Given certificates that cannot be loaded fail the dial, while missing system roots do not
    // fail it here. With neither source the context's store stays empty, and the TLS handshake
    // finds no root to verify against.
    if (!opt_.trusted_ca_pem.empty()) {
      auto shared = http::client::SharedTrustStore(
          {.ca_pem = opt_.trusted_ca_pem, .and_system_roots = opt_.use_system_roots});
      if (!shared) {
        return errors::Failf("websocket: trusted certificates: {}", shared.error().Message());
      }
      store = std::move(*shared);
    } else if (opt_.use_system_roots) {
      auto shared = http::client::SharedTrustStore({});
      if (shared) store = std::move(*shared);  // none found: no system roots
    }
    if (store) SSL_CTX_set1_cert_store(c, store.get());  // takes a reference
    return {};
  }

  // Runs on the I/O thread, and every step reports through ec, which must be looked at before the
  // next co_await overwrites it. The time limit is set once on the TCP stream and covers all
  // network steps together, not each one anew.
  asio::awaitable<errors::Status> Handshake(std::optional<Proxy> proxy) {
    auto ex = co_await asio::this_coro::executor;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    beast::tcp_stream tcp_stream(ex);
    tcp_stream.expires_after(opt_.handshake_timeout);
    dialing_ = &tcp_stream;
    // The stream is a local of the coroutine while Abort reaches it through dialing_. This guard
    // is declared after it and so destroyed before it, which clears the pointer on every early
    // return.
    struct Forget {
      beast::tcp_stream*& p;
      ~Forget() { p = nullptr; }
    } forget{dialing_};
    resolver_.emplace(ex);
    const std::string& host = proxy ? proxy->host : target_.host;
    const std::string& port = proxy ? proxy->port : target_.port;
    // An abort that ran before the resolver or the socket existed had nothing to cancel.
    const auto aborted = [&] {
      return errors::Failf("dial tcp {}:{}: {}", host, port,
                           asio::error::make_error_code(asio::error::operation_aborted).message());
    };
    if (aborted_) co_return aborted();
    auto endpoints = co_await resolver_->async_resolve(host, port, token);
    if (ec) co_return errors::Failf("dial tcp {}:{}: {}", host, port, ec.message());
    // Checked again because an abort during name resolution closes a socket that is not open yet,
    // which would not stop the connect that follows.
    if (aborted_) co_return aborted();
    co_await tcp_stream.async_connect(endpoints, token);
    if (ec) co_return errors::Failf("dial tcp {}:{}: {}", host, port, ec.message());
    // Messages written back to back (answers of concurrent requests) must not wait for the
    // peer's delayed acknowledgement.
    tcp_stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (proxy) {
      // CONNECT names host and port even when the port is the default, with brackets for IPv6:
      // "[::1]:443".
      std::string authority =
          (target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host) +
          ":" + target_.port;
      bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
      req.set(bhttp::field::host, authority);
      if (!proxy->authorization.empty())
        req.set(bhttp::field::proxy_authorization, proxy->authorization);
      co_await bhttp::async_write(tcp_stream, req, token);
      if (ec) co_return errors::Failf("proxy: {}", ec.message());
      beast::flat_buffer buf;
      bhttp::response_parser<bhttp::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body
      co_await bhttp::async_read_header(tcp_stream, buf, parser, token);
      if (ec) co_return errors::Failf("proxy: {}", ec.message());
      const auto& res = parser.get();
      // The refusal carries ErrProxyStatus, so callers can tell it from a connection that failed.
      if (res.result_int() != 200) {
        co_return errors::Fail(errors::Error::Of(
            ErrProxyStatus, fmt::format("connect via proxy failed: non-OK status: {} {}",
                                        res.result_int(), std::string(res.reason()))));
      }
      // In TLS the client speaks first, so nothing may arrive yet. Bytes left in this local buffer
      // would be lost to the TLS layer, which reads from the socket.
      if (buf.size() != 0)
        co_return errors::Fail("proxy: unexpected bytes after the CONNECT answer");
    }
    if (!target_.tls) co_return errors::Fail("websocket: only wss is supported");
    // The stream moves into ws_ on the next line, so from here Abort has to reach the socket
    // through ws_. Its running time limit moves along with it.
    dialing_ = nullptr;
    ws_.emplace(std::move(tcp_stream), ssl_ctx_);
    SSL* ssl = ws_->next_layer().native_handle();
    // The expected identity must be set before the handshake, which checks the certificate against
    // it. An address is matched against the certificate's IP entries and sent without a server
    // name, as SNI carries host names only.
    if (IsIP(target_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      SSL_set1_host(ssl, target_.host.c_str());
    }
    co_await ws_->next_layer().async_handshake(ssl::stream_base::client, token);
    if (ec) co_return errors::Failf("tls: {}", ec.message());
    // The caller's own check comes after OpenSSL's and before the upgrade request, so a refused
    // server never sees the resource or its query. It runs on the I/O thread.
    if (opt_.verify_peer) {
      PeerCertificate pc;
      STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
      if (chain && sk_X509_num(chain) > 0) pc = Describe(sk_X509_value(chain, 0));
      if (auto ok = opt_.verify_peer(pc); !ok) co_return ok;
    }
    ws_->read_message_max(opt_.max_message_bytes);
    auto offered = opt_.subprotocols;
    // Adds the offer to the upgrade request as one header: "a" and "b" become "a, b"; with no
    // offer the header is left out.
    ws_->set_option(websocket::stream_base::decorator([offered](websocket::request_type& req) {
      std::string list;
      for (const auto& p : offered) list += (list.empty() ? "" : ", ") + p;
      if (!list.empty()) req.set(bhttp::field::sec_websocket_protocol, list);
      req.erase(bhttp::field::user_agent);
    }));
    // Beast calls this from within a read, so pongs go unnoticed while the read loop is paused on
    // a full inbox. on_pong runs on the I/O thread and must not call Ping, Write or Close of this
    // connection, which wait for that same thread.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && opt_.on_pong)
        opt_.on_pong(std::string_view(payload));
    });
    websocket::response_type res;
    co_await ws_->async_handshake(res, HostHeader(target_), target_.resource, token);
    if (ec) co_return errors::Failf("websocket: bad handshake: {}", ec.message());
    std::string answered(res[bhttp::field::sec_websocket_protocol]);
    // No answer is accepted and leaves Subprotocol empty; an answer has to be one of the offered
    // names, compared exactly.
    if (!answered.empty() && std::find(offered.begin(), offered.end(), answered) == offered.end())
      co_return errors::Failf(
          "websocket: the server chose the sub-protocol {:?} that was not offered", answered);
    subprotocol_ = answered;
    // Without this the dial's time limit would go on running and cut the established connection.
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseWait;
    // A silent peer is not dropped by the stream itself; noticing one is left to the caller,
    // through Ping and the read deadline.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    co_return errors::Status{};
  }

  // On the I/O thread.
  void ReadNext() {
    if (!ws_) return;
    // One read runs at a time, and its handler starts the next, so messages enter the inbox in the
    // order they arrive. Text and binary messages are not told apart.
    ws_->async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      std::unique_lock l(mu_);
      if (ec) {
        if (ec == websocket::error::closed) {
          auto r = ws_->reason();
          EndLocked(
              errors::Error::Of(ErrWebSocketConnectionClosed,
                                fmt::format("websocket: close {} {}", static_cast<int>(r.code),
                                            std::string(r.reason.c_str()))));
        } else if (ec == websocket::error::message_too_big) {
          EndLocked(
              errors::Error::Of(ErrWebSocketConnectionClosed, "websocket: read limit exceeded"));
        } else {
          EndLocked(errors::Error::Of(ErrWebSocketConnectionClosed, "websocket: " + ec.message()));
        }
        l.unlock();
        Abort();
        return;
      }
      inbox_.push_back(beast::buffers_to_string(rbuf_.data()));
      rbuf_.consume(rbuf_.size());
      cv_.notify_all();
      // Stops reading once the inbox is full, which in time holds the peer back through TCP. With
      // inbox_messages at 2, the second unread message pauses the loop and the next Read resumes
      // it; 0 counts as 1.
      if (inbox_.size() >= std::max<std::size_t>(opt_.inbox_messages, 1)) {
        paused_ = true;
        return;
      }
      l.unlock();
      ReadNext();
    });
  }

  // Runs start(done) on the I/O thread and waits for done(ec) at most timeout; on a time-out
  // the connection is ended.
  template <class Start>
  errors::Status RunBounded(std::chrono::milliseconds timeout, const char* timeout_text,
                            Start start) {
    {
      std::lock_guard l(mu_);
      // An ended connection refuses new work at once, except when Close is under way: it has set
      // closing_ and still has to try its handshake.
      if (ended_ && !closing_) return errors::Fail(*ended_);
    }
    // Shared with the handler, which may complete after a time-out has already returned from here;
    // a promise on the stack would be gone by then.
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto fut = p->get_future();
    asio::post(ioc_, [this, p, start] {
      if (!ws_) return p->set_value(asio::error::not_connected);
      start([p](beast::error_code ec) { p->set_value(ec); });
    });
    if (fut.wait_for(timeout) != std::future_status::ready) {
      {
        std::lock_guard l(mu_);
        // Recorded before the Abort is posted, so that later calls report the time-out and not the
        // read error that closing the socket causes.
        EndLocked(errors::Error(timeout_text));
      }
      asio::post(ioc_, [this] { Abort(); });
      return errors::Fail(timeout_text);
    }
    if (auto ec = fut.get()) {
      std::lock_guard l(mu_);
      // Prefers the recorded cause, for instance the peer's close code, to the bare error of this
      // one operation.
      if (ended_) return errors::Fail(*ended_);
      return errors::Failf("websocket: {}", ec.message());
    }
    return {};
  }

  // Needs mu_ held. The first cause wins, and waiting Reads wake to see it.
  void EndLocked(errors::Error e) {
    if (!ended_) ended_ = std::move(e);
    cv_.notify_all();
  }

  // On the I/O thread: drops the connection at once.
  void Abort() {
    // Lets a dial that has no open socket yet notice the abort at its next check.
    aborted_ = true;
    if (resolver_) resolver_->cancel();
    if (dialing_) {
      beast::error_code ec;
      dialing_->socket().close(ec);
    }
    if (ws_) {
      // Errors are ignored because the socket may be closed already; Abort can run several times
      // for one connection.
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
    }
  }

  WebSocketDialOptions opt_;
  // Declared before the resolver and the stream, which are bound to it: members are destroyed in
  // reverse order, so those go first.
  asio::io_context ioc_;
  ssl::context ssl_ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<tcp::resolver> resolver_;
  beast::tcp_stream* dialing_ = nullptr;  // the stream while it is connected and tunnelled
  bool aborted_ = false;                  // on the I/O thread
  std::optional<websocket::stream<TlsStream>> ws_;
  Target target_;
  std::string subprotocol_;
  beast::flat_buffer rbuf_;
  std::thread thread_;

  // Two locks, so that a ping or close need not wait for a long write; Beast allows one of each at
  // the same time. Either is taken before mu_, never while mu_ is held.
  std::mutex write_mu_, ping_mu_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool paused_ = false;
  bool closing_ = false;
  std::optional<errors::Error> ended_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace

// Blocks until the connection is ready or has failed. On failure the Conn is destroyed here, which
// also joins its thread if one was started.
errors::Result<std::unique_ptr<WebSocketClient>> DialWebSocket(
    const WebSocketDialOptions& options) {
  auto c = std::make_unique<Conn>(options);
  if (auto ok = c->Dial(); !ok) return errors::Fail(ok.error());
  return std::unique_ptr<WebSocketClient>(std::move(c));
}

}  // namespace http
