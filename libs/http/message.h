// Plain request and response values, handlers and middlewares.
//
// A Handler turns a Request into a Response; a Middleware wraps a Handler in another one. The
// server fills a Request from the wire (body read whole) and writes the Response back, so
// handlers never see the network library. A Request belongs to the one call that handles it;
// handlers may be called from many worker threads at once.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "http/headers.h"

namespace http {

// Reading a body beyond the limit of MaxBodySize.
inline const errors::Sentinel ErrBodyTooLarge{"http: request body too large"};

// Decoded query parameters, in the order of the query string.
class Query {
 public:
  using Param = std::pair<std::string, std::string>;
  std::string Get(std::string_view key) const;  // first value or ""
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) {
    params_.emplace_back(std::move(key), std::move(value));
  }
  auto begin() const { return params_.begin(); }
  auto end() const { return params_.end(); }
  bool empty() const { return params_.empty(); }

 private:
  std::vector<Param> params_;
};

// The TLS side of a connection.
struct TLSInfo {
  std::string version;      // "TLSv1.2", "TLSv1.3"
  std::string cipher;       // OpenSSL name of the negotiated suite
  std::string server_name;  // SNI the client asked for, or ""
  // The client's certificate and the chain it sent (PEM), empty when it sent none.
  std::string peer_certificate_pem;
  std::vector<std::string> peer_chain_pem;
  bool peer_verified = false;  // the peer certificate was verified against the client CA
};

struct BasicCredentials {
  std::string user;
  std::string password;
};

struct Request {
  std::string method;     // as sent, case kept ("GET", "OPTIONS")
  std::string target;     // request target as sent ("/a%20b?x=1")
  std::string path;       // decoded path ("/a b")
  std::string raw_query;  // query string without "?", not decoded
  Query query;            // decoded query parameters
  Headers headers;
  std::string body;
  // Set by MaxBodySize: the body was longer than the limit and has been cut to it.
  bool body_too_large = false;
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote_address;  // peer IP address
  uint16_t remote_port = 0;
  std::optional<TLSInfo> tls;  // present on TLS connections
  // The part of the path that the innermost router matches; set by Router::Mount. Empty at
  // first, meaning the whole path.
  std::string route_path;
  // Values that middlewares hand to the handlers behind them (user ID, permissions).
  std::map<std::string, std::any> context;

  // The body, or ErrBodyTooLarge when the body limit cut it.
  errors::Result<std::string_view> ReadBody() const;
  // The credentials of an "Authorization: Basic" header, when present and well formed.
  std::optional<BasicCredentials> BasicAuth() const;
  // A GET asking for a WebSocket: a "Connection" token "upgrade" (any case) and a first
  // "Upgrade" value of exactly "websocket". The one test of every layer (server, GraphQL
  // handler, authorization middleware).
  bool IsWebSocketUpgrade() const;
};

struct WebSocketAccept;  // see http/websocket.h

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by AcceptWebSocket: the server switches the connection to a WebSocket.
  std::shared_ptr<const WebSocketAccept> websocket;

  // A body with "Content-Type: text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  static Response Json(int status, std::string body);
  // The standard reason phrase followed by "\n" as a plain-text body, with
  // "X-Content-Type-Options: nosniff" (the common error answer of Go servers).
  static Response Error(int status);
  static Response Error(int status, std::string_view message);
};

// The standard reason phrase ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the middlewares, the first being the outermost (a request passes it first).
Handler Chain(const std::vector<Middleware>& middlewares, Handler h);

// Limits the body that the handlers behind it can read to max_bytes: ReadBody() fails with
// ErrBodyTooLarge for a longer body, and the handler decides the answer. The server learns the
// limit from the request's header (DeclaredBodyLimit) and reads no more than that: a body
// announced longer is not read at all (no "100 Continue") and the connection closes after the
// answer. This limit replaces the server's own body limit for the requests it covers.
Middleware MaxBodySize(std::size_t max_bytes);

// The body limit that h sets for a request with this header: h made by MaxBodySize, or a
// Router whose middlewares or matched route carry one (Router::BodyLimit); nullopt otherwise.
std::optional<std::size_t> DeclaredBodyLimit(const Handler& h, const Request& head);
// The limit of h itself when MaxBodySize made it.
std::optional<std::size_t> DeclaredBodyLimit(const Handler& h);

}  // namespace http
