/*
 * Opens the WebSocket to the signaling service and wraps it in a Connection, which passes writes,
 * reads, pings and deadlines on to the client it owns. Dial makes the proxy text usable, fills in
 * the roots, the leaf check and the pong callback, and only then starts the handshake. The
 * callback and the finished Connection share one function slot on the heap, so a handler can be
 * installed once the socket exists. Dials share one process-wide mutex; message writes use a mutex
 * of their own in each Connection.
 */
#include "remoteaccess/signalingservice/signalingservice.h"

#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <filesystem>

#include "remoteaccess/log/log.h"
#include "remoteaccess/signalingservice/roots.h"

namespace signalingservice {

namespace {

std::mutex dial_mu;

// A list of texts, blank-separated inside brackets: "[a b]".
std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  // The blank goes before every element but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// Tests only that OpenSSL's built-in certificate file or directory exists. With the error_code
// overloads a failed lookup counts as absent instead of throwing.
bool SystemRootsPresent() {
  std::error_code ec;
  return std::filesystem::exists(X509_get_default_cert_file(), ec) ||
         std::filesystem::exists(X509_get_default_cert_dir(), ec);
}

}  // namespace

// The chain test comes first, so a matching name without a verified chain still fails. Names are
// compared byte for byte: case matters, and "*.example" matches only that literal text.
errors::Status CheckLeafHost(const std::string& host, const http::PeerCertificate& leaf) {
  if (!leaf.verified_chain) return errors::Fail("no verified chains");
  if (host == leaf.common_name) return {};
  for (const auto& n : leaf.dns_names)
    if (n == host) return {};
  for (const auto& ip : leaf.ip_addresses)
    if (ip == host) return {};
  return errors::Failf("wrong host in leaf certificate: {}, {}", leaf.common_name,
                       ListText(leaf.dns_names));
}

// pong_relay must not be null, as SetPongHandler writes through it unchecked; the function it
// points to may be empty.
Connection::Connection(std::unique_ptr<http::WebSocketClient> ws,
                       std::chrono::milliseconds write_timeout,
                       std::shared_ptr<std::function<void()>> pong_relay)
    : ws_(std::move(ws)), write_timeout_(write_timeout), pong_(std::move(pong_relay)) {}

Connection::~Connection() { Close(); }

errors::Status Connection::WriteJSON(const nlohmann::json& value) {
  std::lock_guard l(write_mu_);
  // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would make dump
  // throw.
  return ws_->Write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    write_timeout_);
}

// Skips the base version's parse, which would sort the members by key.
errors::Status Connection::WriteJSONText(std::string_view text) {
  std::lock_guard l(write_mu_);
  return ws_->Write(text, write_timeout_);
}

errors::Result<std::string> Connection::ReadMessage() { return ws_->Read(); }

// Does not take write_mu_, and its 15 s are independent of write_timeout_.
errors::Status Connection::WritePing() {
  if (auto ok = ws_->Ping("ping", std::chrono::seconds(15)); !ok) return ok;
  return {};
}

void Connection::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  ws_->SetReadDeadline(deadline);
}

void Connection::SetPongHandler(std::function<void()> handler) { *pong_ = std::move(handler); }

void Connection::Close() { ws_->Close(); }

std::string NormaliseProxy(const std::string& proxy) {
  if (proxy.empty()) return "";
  std::string p = proxy.starts_with("//") ? "http:" + proxy : proxy;
  auto u = boost::urls::parse_uri(p);
  // "proxy:3128" ends here too: it parses as scheme "proxy" with a path and has no host.
  if (!u || u->host().empty()) {
    // The text may hold a password: only its parse failure is shown.
    ralog::Warnf("Failed to parse proxy url: {}, err: {}, using no proxy", "<redacted>",
                 u ? std::string("no host") : u.error().message());
    return "";
  }
  return p;
}

errors::Result<std::unique_ptr<Connection>> Dial(const std::string& proxy, const std::string& url,
                                                 const DialSettings& settings,
                                                 std::stop_token stop) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return errors::Failf("parse url: {}", u.error().message());
  // Without the brackets of an IPv6 literal: "[::1]" gives "::1".
  const std::string host = u->host_address();
  std::lock_guard l(dial_mu);
  http::WebSocketDialOptions o;
  o.url = url;
  o.proxy_url = NormaliseProxy(proxy);
  o.use_system_roots = true;
  // A static's initialiser runs once, so the warning appears at most once per process.
  static const bool warned = [] {
    if (!SystemRootsPresent())
      ralog::Warnf("Failed to use system cert pool: {}", "no system certificates found");
    return true;
  }();
  (void)warned;
  // The newline keeps the next BEGIN line on a line of its own.
  o.trusted_ca_pem = PublicRootsPEM() + "\n" + settings.extra_ca_pem;
  o.verify_peer = [host](const http::PeerCertificate& leaf) { return CheckLeafHost(host, leaf); };
  o.handshake_timeout = settings.handshake_timeout;
  o.stop = stop;
  o.max_message_bytes = settings.max_message_bytes;
  auto relay = std::make_shared<std::function<void()>>();
  // The handler is set after the dial, before the first read; pongs come only after a ping.
  o.on_pong = [relay](std::string_view) {
    // Empty until SetPongHandler runs; calling an empty std::function would throw.
    if (*relay) (*relay)();
  };
  auto ws = http::DialWebSocket(o);
  if (!ws) return errors::Fail(ws.error());
  return std::make_unique<Connection>(std::move(*ws), settings.write_timeout, relay);
}

}  // namespace signalingservice
