/*
 * Builds the 101 response whose WebSocketAccept carries what the connection needs after the
 * handshake; both public overloads go through one helper, which refuses a request that is no
 * upgrade before it selects the sub-protocol.
 */
#include "http/websocket.h"

#include <algorithm>

namespace http {

std::vector<std::string> RequestedSubprotocols(const Request& req) {
  return req.headers.Tokens("Sec-WebSocket-Protocol");
}

std::optional<std::string> SelectSubprotocol(const Request& req,
                                             const std::vector<std::string>& supported) {
  // The client's order decides, not the order of supported: a request for "b, a" with supported
  // {"a", "b"} selects "b". The comparison is exact, including case.
  for (const auto& p : RequestedSubprotocols(req)) {
    if (std::find(supported.begin(), supported.end(), p) != supported.end()) return p;
  }
  return std::nullopt;
}

namespace {

Response Accept(const Request& req, const std::vector<std::string>& supported,
                std::shared_ptr<WebSocketHandler> handler, WebSocketSession session,
                bool admitted) {
  if (!req.IsWebSocketUpgrade()) return Response::Error(400);
  auto accept = std::make_shared<WebSocketAccept>();
  // No common sub-protocol does not refuse the upgrade; the field is just left empty.
  accept->subprotocol = SelectSubprotocol(req, supported).value_or("");
  accept->handler = std::move(handler);
  accept->session = std::move(session);
  accept->admitted = admitted;
  Response res;
  res.status = 101;
  res.websocket = std::move(accept);
  return res;
}

}  // namespace

Response AcceptWebSocket(const Request& req, const std::vector<std::string>& supported,
                         std::shared_ptr<WebSocketHandler> handler, bool admitted) {
  // The nullptr becomes an empty WebSocketSession, so this accept carries only the handler.
  return Accept(req, supported, std::move(handler), nullptr, admitted);
}

Response AcceptWebSocket(const Request& req, const std::vector<std::string>& supported,
                         WebSocketSession session, bool admitted) {
  return Accept(req, supported, nullptr, std::move(session), admitted);
}

}  // namespace http
