#include "graphql/server/handler.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "graphql/http_transport.h"
#include "http/websocket.h"

namespace graphql::server {
namespace {

void RunSession(const Service& service, const WsOptions& options, std::any ctx,
                std::shared_ptr<http::WebSocket> ws) {
  std::string protocol = ws->Subprotocol().empty() ? kLegacyWsProtocol : ws->Subprotocol();
  // Sent without waiting for the peer: events come from a shared delivery pool, which a slow
  // peer must not hold up (a peer that lets too much wait loses its connection).
  WsSink sink{
      [ws](std::string text) { (void)ws->Send(std::move(text)); },
      [ws](int code, std::string reason) { (void)ws->Close(static_cast<uint16_t>(code), reason); },
      [ws](std::string text, int code, std::string reason) {
        (void)ws->WriteAndClose(text, static_cast<uint16_t>(code), reason);
      },
      [ws] { return ws->Admit(); }};
  WsConnection conn(service, protocol, std::move(ctx), options, std::move(sink));
  using Clock = std::chrono::steady_clock;
  auto nextPing = Clock::now() + options.keepAlive;
  std::optional<Clock::time_point> initDeadline = Clock::now() + options.initTimeout;
  while (!conn.Closed()) {
    auto next = initDeadline ? std::min(nextPing, *initDeadline) : nextPing;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    auto msg = ws->Read(std::max(wait, std::chrono::milliseconds(1)));
    if (!msg) {
      if (msg.error().Is(http::ErrWebSocketTimeout)) {
        if (initDeadline && Clock::now() >= *initDeadline) {
          initDeadline.reset();
          conn.InitDeadline();
          continue;
        }
        if (Clock::now() < nextPing) continue;
        conn.KeepAlive();
        nextPing = Clock::now() + options.keepAlive;
        continue;
      }
      break;  // closed by the peer or broken
    }
    conn.OnMessage(*msg);
  }
  conn.OnClose();
}

}  // namespace

http::Handler NewHandler(std::shared_ptr<const Service> service, HandlerOptions options) {
  auto transport = std::make_shared<HttpTransport>(*service);
  return [service, transport, options](http::Request& req) -> http::Response {
    std::any ctx = options.context ? options.context(req) : std::any();
    if (req.IsWebSocketUpgrade()) {
      return http::AcceptWebSocket(
          req, {kTransportWsProtocol, kLegacyWsProtocol},
          [service, options, ctx](std::shared_ptr<http::WebSocket> ws) {
            RunSession(*service, options.ws, ctx, std::move(ws));
          },
          /*admitted=*/false);
    }
    auto body = req.ReadBody();
    if (!body) return http::Response::Error(413);
    HttpRequest hr;
    hr.method = req.method;
    hr.contentType = req.headers.Get("Content-Type");
    for (const auto& [k, v] : req.query) hr.query.emplace_back(k, v);
    hr.body = std::string(*body);
    HttpResponse out = transport->Serve(hr, ctx);
    http::Response res;
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.headers.Set(k, v);
    res.body = std::move(out.body);
    return res;
  };
}

}  // namespace graphql::server
