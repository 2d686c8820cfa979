#include "graphql/server/handler.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "graphql/http_transport.h"
#include "http/websocket.h"

namespace graphql::server {
namespace {

// One GraphQL WebSocket: the protocol connection fed by the server's calls; its keep-alive
// and init deadline are the connection's timer.
class Session final : public http::WebSocketHandler {
 public:
  Session(std::shared_ptr<const Service> service, const WsOptions& options, std::any ctx)
      : service_(std::move(service)), options_(options), ctx_(std::move(ctx)) {}

  void OnOpen(std::shared_ptr<http::WebSocket> ws) override {
    ws_ = ws;
    std::string protocol = ws->Subprotocol().empty() ? kLegacyWsProtocol : ws->Subprotocol();
    // Sent without waiting for the peer: events come from a shared delivery pool, which a slow
    // peer must not hold up (a peer that lets too much wait loses its connection).
    WsSink sink{[ws](std::string text) { (void)ws->Send(std::move(text)); },
                [ws](int code, std::string reason) {
                  (void)ws->Close(static_cast<uint16_t>(code), reason);
                },
                [ws](std::string text, int code, std::string reason) {
                  (void)ws->WriteAndClose(text, static_cast<uint16_t>(code), reason);
                },
                [ws] { return ws->Admit(); }};
    conn_.emplace(*service_, protocol, std::move(ctx_), options_, std::move(sink));
    const auto now = Clock::now();
    nextPing_ = now + options_.keepAlive;
    initDeadline_ = now + options_.initTimeout;
    Arm();
  }

  void OnMessage(std::string message) override {
    if (done_) return;
    conn_->OnMessage(message);
    Settle();
  }

  void OnTimer() override {
    if (done_) return;
    const auto now = Clock::now();
    if (initDeadline_ && now >= *initDeadline_) {
      initDeadline_.reset();
      conn_->InitDeadline();
    }
    if (now >= nextPing_) {
      conn_->KeepAlive();
      nextPing_ = now + options_.keepAlive;
    }
    Settle();
  }

  void OnClose() override {
    if (!done_) conn_->OnClose();
    done_ = true;
    conn_.reset();
    ws_.reset();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A connection the protocol has closed ends its operations now, not when the peer answers.
  void Settle() {
    if (!conn_->Closed()) return Arm();
    conn_->OnClose();
    done_ = true;
    (void)ws_->Close(1000, "");  // nothing when a close has gone out already
  }

  void Arm() {
    auto next = initDeadline_ ? std::min(nextPing_, *initDeadline_) : nextPing_;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    ws_->SetTimer(std::max(wait, std::chrono::milliseconds(1)));
  }

  std::shared_ptr<const Service> service_;  // kept alive with the session
  const WsOptions options_;
  std::any ctx_;
  std::shared_ptr<http::WebSocket> ws_;
  std::optional<WsConnection> conn_;
  Clock::time_point nextPing_;
  std::optional<Clock::time_point> initDeadline_;
  bool done_ = false;
};

}  // namespace

http::Handler NewHandler(std::shared_ptr<const Service> service, HandlerOptions options) {
  auto transport = std::make_shared<HttpTransport>(*service);
  return [service, transport, options](http::Request& req) -> http::Response {
    std::any ctx = options.context ? options.context(req) : std::any();
    if (req.IsWebSocketUpgrade()) {
      return http::AcceptWebSocket(req, {kTransportWsProtocol, kLegacyWsProtocol},
                                   std::make_shared<Session>(service, options.ws, ctx),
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
