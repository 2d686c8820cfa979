#include "http/websocket.h"

#include <algorithm>

namespace http {

std::vector<std::string> RequestedSubprotocols(const Request& req) {
  std::vector<std::string> out;
  for (const auto& v : req.headers.Values("Sec-WebSocket-Protocol")) {
    std::size_t start = 0;
    while (start <= v.size()) {
      auto end = v.find(',', start);
      if (end == std::string::npos) end = v.size();
      std::string_view tok(v.data() + start, end - start);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) out.emplace_back(tok);
      start = end + 1;
    }
  }
  return out;
}

std::optional<std::string> SelectSubprotocol(const Request& req,
                                             const std::vector<std::string>& supported) {
  for (const auto& p : RequestedSubprotocols(req)) {
    if (std::find(supported.begin(), supported.end(), p) != supported.end()) return p;
  }
  return std::nullopt;
}

Response AcceptWebSocket(const Request& req, const std::vector<std::string>& supported,
                         WebSocketSession session) {
  if (!req.IsWebSocketUpgrade()) return Response::Error(400);
  auto accept = std::make_shared<WebSocketAccept>();
  accept->subprotocol = SelectSubprotocol(req, supported).value_or("");
  accept->session = std::move(session);
  Response res;
  res.status = 101;
  res.websocket = std::move(accept);
  return res;
}

}  // namespace http
