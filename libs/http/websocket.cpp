#include "http/websocket.h"

#include <algorithm>

namespace http {

std::vector<std::string> RequestedSubprotocols(const Request& req) {
  return req.headers.Tokens("Sec-WebSocket-Protocol");
}

std::optional<std::string> SelectSubprotocol(const Request& req,
                                             const std::vector<std::string>& supported) {
  for (const auto& p : RequestedSubprotocols(req)) {
    if (std::find(supported.begin(), supported.end(), p) != supported.end()) return p;
  }
  return std::nullopt;
}

Response AcceptWebSocket(const Request& req, const std::vector<std::string>& supported,
                         WebSocketSession session, bool admitted) {
  if (!req.IsWebSocketUpgrade()) return Response::Error(400);
  auto accept = std::make_shared<WebSocketAccept>();
  accept->subprotocol = SelectSubprotocol(req, supported).value_or("");
  accept->session = std::move(session);
  accept->admitted = admitted;
  Response res;
  res.status = 101;
  res.websocket = std::move(accept);
  return res;
}

}  // namespace http
