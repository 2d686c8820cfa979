// WebSocket connections accepted by the server.
//
// A handler answers an upgrade request with AcceptWebSocket(req, supported, handler): the
// server picks the sub-protocol (the first one of the client's Sec-WebSocket-Protocol list
// that is also in `supported`; none when nothing matches), completes the handshake and calls
// the WebSocketHandler as things happen on the connection. No thread waits for a session: the
// calls run on the server's small WebSocket pool (ServerLimits::websocket_threads), one at a
// time per connection and in order. The older form takes a `session` function that reads in
// a loop; it holds a worker of a second pool (as many as max_websockets) while it runs, which
// suits tests and doubles, not a server with many peers. Its connection is closed when
// `session` returns.
//
// WebSocket is thread-safe: one thread may Read while others Write, Ping or Close. Messages
// are delivered in order; pings from the peer are answered automatically. The server's
// ServerLimits bound a connection: a message over websocket_max_message_bytes closes it with
// 1009; at most websocket_inbox_messages wait for Read (the server then stops reading from the
// peer); a peer silent for websocket_idle_timeout (pinged halfway) is dropped; a Write the peer
// does not take within websocket_write_timeout fails and drops the connection. A session that
// cannot get a thread (or is over max_websockets) is answered 503 instead of the upgrade.
// A session that authenticates its peer first accepts with `admitted` false: until it calls
// Admit the connection counts against its address's max_pending_websockets_per_address, never
// against max_websockets, so that unauthenticated peers cannot take every place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "http/message.h"

namespace http {

// The connection is closed (by either side, or broken).
inline const errors::Sentinel ErrWebSocketClosed{"websocket: connection closed"};
// Read gave up waiting.
inline const errors::Sentinel ErrWebSocketTimeout{"websocket: read timeout"};

struct WebSocketCloseStatus {
  uint16_t code = 0;
  std::string reason;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The selected sub-protocol, "" when none.
  virtual const std::string& Subprotocol() const = 0;
  // The next text (or binary) message. Fails with ErrWebSocketClosed once the connection has
  // ended and every received message was read, with ErrWebSocketTimeout after `timeout`.
  virtual errors::Result<std::string> Read(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  virtual errors::Status Write(std::string_view text) = 0;
  // Queues the message and returns without waiting for the peer: for senders that must not
  // be held up by one slow peer. Past websocket_max_queued_bytes waiting (with something
  // already waiting) the connection is dropped and this fails.
  virtual errors::Status Send(std::string text) { return Write(text); }
  // Moves a connection accepted with `admitted` false into the shared WebSocket budget; false
  // when that is full (the session should close). True when already admitted.
  virtual bool Admit() { return true; }
  virtual errors::Status Ping(std::string_view payload = {}) = 0;
  // Sends a close frame; the connection ends when the peer answers it (or after 5 s).
  virtual errors::Status Close(uint16_t code, std::string_view reason) = 0;
  // Sends text and then the close frame right behind it, with nothing in between: a peer that
  // answers the text with a close of its own still gets this close code.
  virtual errors::Status WriteAndClose(std::string_view text, uint16_t code,
                                       std::string_view reason) {
    if (auto s = Write(text); !s) return s;
    return Close(code, reason);
  }
  // The close frame the peer sent, if any.
  virtual std::optional<WebSocketCloseStatus> PeerClose() const = 0;
  // A WebSocketHandler's one timer: OnTimer after `after`, replacing a timer set before.
  virtual void SetTimer(std::chrono::milliseconds after) { (void)after; }
};

// The calls of one event-driven session, one at a time, never on an I/O thread: OnOpen once
// the handshake is done, OnMessage for every received message in order, OnTimer when the
// timer set by WebSocket::SetTimer falls due, and OnClose once when the connection has ended
// (after every received message was handed over); nothing is called after OnClose. A call
// that takes long holds one pool worker, and meanwhile reading stops once
// websocket_inbox_messages wait. The handler may keep the WebSocket it is handed, and write
// to it from any thread, until OnClose.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void OnOpen(std::shared_ptr<WebSocket> ws) = 0;
  virtual void OnMessage(std::string message) = 0;
  virtual void OnTimer() {}
  virtual void OnClose() = 0;
};

using WebSocketSession = std::function<void(std::shared_ptr<WebSocket>)>;

struct WebSocketAccept {
  std::string subprotocol;
  WebSocketSession session;
  // False: the connection waits in its address's small budget until the session calls Admit.
  bool admitted = true;
  // Set instead of session for a session made of calls.
  std::shared_ptr<WebSocketHandler> handler;
};

// The comma-separated tokens of every Sec-WebSocket-Protocol header of the request.
std::vector<std::string> RequestedSubprotocols(const Request& req);
// The first requested sub-protocol that is supported, or nullopt.
std::optional<std::string> SelectSubprotocol(const Request& req,
                                             const std::vector<std::string>& supported);

// The answer that switches the connection to a WebSocket; 400 when req is no upgrade.
Response AcceptWebSocket(const Request& req, const std::vector<std::string>& supported,
                         std::shared_ptr<WebSocketHandler> handler, bool admitted = true);
Response AcceptWebSocket(const Request& req, const std::vector<std::string>& supported,
                         WebSocketSession session, bool admitted = true);

}  // namespace http
