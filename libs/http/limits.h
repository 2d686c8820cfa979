// Every limit and time-out of the HTTP server, in one place.
//
// The defaults suit a controller on a LAN with a few management clients; every field can be
// set in code or, through LimitsFromEnvironment, from a TARN_SC_HTTP_<FIELD> variable (field
// name in upper case; byte and count fields take a whole number, durations a text such as
// "10s", "500ms", "1m30s"). A plain value type.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/errors/errors.h"

namespace http {

struct ServerLimits {
  using Duration = std::chrono::milliseconds;

  // Threads that run the network I/O of every connection.
  std::size_t io_threads = 2;
  // Threads that run handlers, and the requests that may wait for one; a request beyond
  // them is answered 503.
  std::size_t worker_threads = 8;
  std::size_t max_queued_requests = 64;
  // A worker without a request this long ends; the next request starts one again.
  Duration worker_idle_timeout = std::chrono::seconds(30);

  // Open connections (WebSockets included). At the cap a new connection takes the place of
  // the connection that has waited longest for a request; when every connection is busy it is
  // answered 503 and closed. The cap is lowered to about half of the process's
  // file-descriptor limit (RLIMIT_NOFILE), so that the server never runs out of descriptors.
  std::size_t max_connections = 512;
  // Open connections from one source address; beyond it: 503 and close.
  std::size_t max_connections_per_address = 64;
  // The same for a loopback source (127.0.0.0/8, ::1); 0: max_connections_per_address. The
  // HTTPS API admits more from loopback: the site's own WebRTC data-channel bridges and
  // edge-link requests all come from 127.0.0.1.
  std::size_t max_connections_per_loopback_address = 0;

  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // From the first byte of a request (or from the accept) to the end of its header.
  Duration header_timeout = std::chrono::seconds(10);
  // For the whole body of a request.
  Duration body_timeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for the next request.
  Duration idle_timeout = std::chrono::seconds(60);
  // For writing one response.
  Duration write_timeout = std::chrono::seconds(30);

  // Request header (request line and fields); beyond it: 431.
  std::size_t max_header_bytes = 16u << 10;
  // Request body of a route that sets no limit of its own (see MaxBodySize); beyond it: 413,
  // before the body is read.
  std::size_t max_body_bytes = 1u << 20;

  // Concurrent WebSocket sessions; beyond it: 503.
  std::size_t max_websockets = 64;
  // Threads that run the calls of every WebSocketHandler session (a session holds none while
  // it waits for its peer).
  std::size_t websocket_threads = 4;
  // WebSockets from one address that their session has not admitted yet (see
  // WebSocketAccept::admitted): they never take a max_websockets place; beyond it: 503.
  std::size_t max_pending_websockets_per_address = 4;
  // Bytes that WebSocket::Send may leave waiting to be written; a Send past it (with
  // something already waiting) drops the connection.
  std::size_t websocket_max_queued_bytes = 16u << 20;
  // A WebSocket that receives nothing for this long is closed; a ping goes out halfway.
  Duration websocket_idle_timeout = std::chrono::seconds(60);
  // A larger message closes the WebSocket with 1009 (message too big).
  std::size_t websocket_max_message_bytes = 1u << 20;
  // Received messages not yet taken by Read; when full, the server stops reading from the
  // peer until the session catches up.
  std::size_t websocket_inbox_messages = 16;
  // A Write, Ping or Close that the peer does not take within this time closes the WebSocket.
  Duration websocket_write_timeout = std::chrono::seconds(30);
  // The WebSocket opening handshake, and the wait for the peer's answer to the server's close;
  // a peer that does not answer within it loses the connection.
  Duration websocket_close_timeout = std::chrono::seconds(5);
  // Shutdown's deadline when the caller gives none: it returns as soon as every connection is
  // closed, at the latest after this.
  Duration shutdown_timeout = std::chrono::seconds(5);
};

// The defaults, with every TARN_SC_HTTP_<FIELD> variable that is set applied. Fails on the
// first value that does not parse or is zero (no limit may be switched off).
errors::Result<ServerLimits> LimitsFromEnvironment(ServerLimits base = {});

}  // namespace http
