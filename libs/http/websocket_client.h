// A WebSocket client over TLS ("wss://"), optionally through an HTTP CONNECT proxy.
//
//   http::WebSocketDialOptions o;
//   o.url = "wss://signal.example:443/target?x=1";
//   o.trusted_ca_pem = roots;          // beside or instead of the system roots
//   o.verify_peer = [](const http::PeerCertificate& leaf) { ... };
//   auto ws = http::DialWebSocket(o);  // blocks for at most o.handshake_timeout
//   (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
//   auto msg = (*ws)->Read();
//
// Dialing: TCP (to the proxy when proxy_url is set, which is asked to CONNECT to the host, with
// a Basic Proxy-Authorization from the proxy URL's user info), TLS 1.2 or later with the chain
// and the host name verified against the trusted roots, then verify_peer on the leaf of the
// verified chain, then the WebSocket handshake. An answered sub-protocol that was not offered
// fails the dial. Every step together is bounded by handshake_timeout.
//
// A connection runs on one I/O thread of its own that reads continuously: pings are answered,
// pongs go to on_pong, data messages wait in a small inbox (the reading from the peer stops
// while it is full). Read waits until the read deadline; a deadline that passes ends the
// connection, as does a message over max_message_bytes. Write and Ping give up (and end the
// connection) after their time-out.
//
// Thread-safety: one thread may Read while others Write, Ping, SetReadDeadline or Close. The
// hooks run on the I/O thread and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace http {

// Read's deadline passed.
inline const errors::Sentinel ErrWebSocketDeadline{"websocket: i/o timeout"};
// The connection has ended (closed by either side or broken); Read gives every message that
// arrived before.
inline const errors::Sentinel ErrWebSocketConnectionClosed{"websocket: close"};
// The proxy answered CONNECT with another status than 200
// ("connect via proxy failed: non-OK status: 407 Proxy Authentication Required").
inline const errors::Sentinel ErrProxyStatus{"connect via proxy failed"};

// The leaf certificate of a verified chain, as the verification hook sees it.
struct PeerCertificate {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // textual form ("127.0.0.1", "::1")
  bool verified_chain = false;            // false: the TLS layer gave no verified chain
};

struct WebSocketDialOptions {
  std::string url;  // "wss://host[:port]/path[?query]" ("ws://" for plain TCP)
  // "" for a direct connection; "http://[user:password@]host:port" for a CONNECT proxy.
  std::string proxy_url;
  bool use_system_roots = true;
  std::string trusted_ca_pem;  // more roots, PEM, one or more certificates
  // Runs after the standard verification; an error fails the dial with it.
  std::function<errors::Status(const PeerCertificate&)> verify_peer;
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(45);
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  std::size_t inbox_messages = 8;
  std::vector<std::string> subprotocols;  // offered; none by default
  std::function<void(std::string_view payload)> on_pong;
  std::stop_token stop;  // ends the dial early (then it fails)
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;  // closes the connection and joins its thread

  // Until the time point, Read waits for a message; time_point::max() waits for ever.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // The next data message (text or binary). ErrWebSocketDeadline when the deadline passed
  // (the connection is then closed), ErrWebSocketConnectionClosed once it ended; a close frame
  // from the peer is wrapped with its code and reason.
  virtual errors::Result<std::string> Read() = 0;
  // One text message; fails (and ends the connection) when the peer has not taken it in time.
  virtual errors::Status Write(std::string_view text,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  virtual errors::Status Ping(std::string_view payload,
                              std::chrono::milliseconds timeout = std::chrono::seconds(15)) = 0;
  // Sends a normal close frame and ends the connection (waits at most a few seconds).
  virtual void Close() = 0;
  virtual const std::string& Subprotocol() const = 0;
};

errors::Result<std::unique_ptr<WebSocketClient>> DialWebSocket(const WebSocketDialOptions& options);

}  // namespace http
