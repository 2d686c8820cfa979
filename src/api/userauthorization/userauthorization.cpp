#include "api/userauthorization/userauthorization.h"

#include <chrono>
#include <mutex>

#include "base/utils/scheduler.h"
#include "http/websocket.h"

namespace userauthorization {

namespace {

// Context values of a private type: a value put under the same key by another package is not
// taken for one of these.
struct UserID {
  std::string value;
};
struct Operations {
  std::vector<std::string> value;
};

constexpr char kLeaseKey[] = "userauthorization.connection";

// The authorised life of one WebSocket connection: at its deadline a timer of the scheduler
// closes the connection; no thread waits for it.
class Lease {
 public:
  void SetDeadline(std::chrono::system_clock::time_point t) {
    utils::Periodic old;
    {
      std::lock_guard l(mu_);
      deadline_ = t;
      old = ArmLocked();
    }
  }

  // The connection to close at the deadline.
  void Watch(std::shared_ptr<http::WebSocket> ws) {
    utils::Periodic old;
    {
      std::lock_guard l(mu_);
      ws_ = ws;
      old = ArmLocked();
    }
  }

  // The session is over: the timer goes, and the session's done token fires.
  void End() {
    utils::Periodic timer;
    {
      std::lock_guard l(mu_);
      ended_ = true;
      timer = std::move(timer_);
      ws_.reset();
    }
    timer.Stop();  // outside mu_: a run that is closing the connection takes it
    done_.request_stop();
  }

  std::stop_source& Done() { return done_; }

 private:
  // The timer it replaces comes back, to be stopped outside mu_ (its run takes mu_).
  [[nodiscard]] utils::Periodic ArmLocked() {
    if (ended_ || !deadline_ || ws_.expired()) return {};
    auto wait = *deadline_ - std::chrono::system_clock::now();
    utils::Periodic old = std::move(timer_);
    timer_ = utils::Scheduler::Process().Start(
        std::max(wait, std::chrono::system_clock::duration::zero()),
        [this](std::stop_token) -> utils::Scheduler::Next {
          std::shared_ptr<http::WebSocket> ws;
          {
            std::lock_guard l(mu_);
            // The steady timer may fall due a little before the wall clock says so.
            auto left = *deadline_ - std::chrono::system_clock::now();
            if (left > std::chrono::system_clock::duration::zero()) return left;
            ws = ws_.lock();
          }
          if (ws) (void)ws->Close(1008, kExpiredCloseReason);
          return std::nullopt;
        });
    return old;
  }

  std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::weak_ptr<http::WebSocket> ws_;
  utils::Periodic timer_;  // its run uses this lease: End stops it before the lease goes
  bool ended_ = false;
  std::stop_source done_;
};

// The lease of a session made of calls: it watches from the opening to the end.
class LeasedHandler final : public http::WebSocketHandler {
 public:
  LeasedHandler(std::shared_ptr<Lease> lease, std::shared_ptr<http::WebSocketHandler> inner)
      : lease_(std::move(lease)), inner_(std::move(inner)) {}
  void OnOpen(std::shared_ptr<http::WebSocket> ws) override {
    lease_->Watch(ws);
    inner_->OnOpen(std::move(ws));
  }
  void OnMessage(std::string message) override { inner_->OnMessage(std::move(message)); }
  void OnTimer() override { inner_->OnTimer(); }
  void OnClose() override {
    lease_->End();
    inner_->OnClose();
  }

 private:
  std::shared_ptr<Lease> lease_;
  std::shared_ptr<http::WebSocketHandler> inner_;
};

std::shared_ptr<Lease> LeaseOf(const Context& ctx) {
  auto it = ctx.find(kLeaseKey);
  if (it == ctx.end()) return nullptr;
  const auto* lease = std::any_cast<std::shared_ptr<Lease>>(&it->second);
  return lease ? *lease : nullptr;
}

// A GraphQL WebSocket upgrade of "/query" exactly (no query string): its token comes later.
bool IsGraphQLWebSocketUpgrade(const http::Request& req) {
  return req.target == "/query" && RequestsWebSocket(req);
}

// The session runs with a lease in its context and is closed when the lease ends.
http::Response ServeWebSocketUpgrade(const http::Handler& next, http::Request& req) {
  auto lease = std::make_shared<Lease>();
  req.context[kLeaseKey] = lease;
  http::Response res = next(req);
  if (!res.websocket) return res;
  auto accept = std::make_shared<http::WebSocketAccept>(*res.websocket);
  if (accept->handler) {
    accept->handler = std::make_shared<LeasedHandler>(lease, accept->handler);
  } else {
    accept->session = [lease, inner = res.websocket->session](std::shared_ptr<http::WebSocket> ws) {
      struct EndLease {
        std::shared_ptr<Lease> lease;
        ~EndLease() { lease->End(); }
      } end{lease};
      lease->Watch(ws);
      if (inner) inner(ws);
    };
  }
  res.websocket = std::move(accept);
  return res;
}

http::Response Unauthorized() {
  http::Response r;
  r.status = 401;
  return r;
}

}  // namespace

bool RequestsWebSocket(const http::Request& req) { return req.IsWebSocketUpgrade(); }

Context WithCaller(Context ctx, std::string user_id, std::vector<std::string> operations) {
  ctx[kSubKey] = UserID{std::move(user_id)};
  ctx[kOperationsKey] = Operations{std::move(operations)};
  return ctx;
}

std::optional<std::string> UserIDFromContext(const Context& ctx) {
  auto it = ctx.find(kSubKey);
  if (it == ctx.end()) return std::nullopt;
  const auto* v = std::any_cast<UserID>(&it->second);
  if (v == nullptr) return std::nullopt;
  return v->value;
}

std::optional<std::vector<std::string>> OperationsFromContext(const Context& ctx) {
  auto it = ctx.find(kOperationsKey);
  if (it == ctx.end()) return std::nullopt;
  const auto* v = std::any_cast<Operations>(&it->second);
  if (v == nullptr) return std::nullopt;
  return v->value;
}

bool CallerIsValidatedAdmin(const Context& ctx) {
  auto ops = OperationsFromContext(ctx);
  if (!ops) return false;
  for (const auto& op : *ops) {
    if (op == kAdminOperation) return true;
  }
  return false;
}

http::Middleware NewUserAuthorizationMiddleware(const std::string& ca_cert_pem,
                                                std::string organization_id) {
  std::shared_ptr<const CACertificate> ca = CACertificate::FromPEM(ca_cert_pem);
  return [ca, org = std::move(organization_id)](http::Handler next) -> http::Handler {
    return [ca, org, next = std::move(next)](http::Request& req) -> http::Response {
      if (IsGraphQLWebSocketUpgrade(req)) return ServeWebSocketUpgrade(next, req);
      std::string token = req.headers.Get(kHeader);
      if (token.empty() || token.size() > kMaxHeaderTokenBytes) return Unauthorized();
      auto v = validateToken(token, org, *ca);
      if (!v) return Unauthorized();
      req.context =
          WithCaller(std::move(req.context), std::move(v->user_id), std::move(v->operations));
      return next(req);
    };
  };
}

errors::Result<Context> AuthorizeWebsocketConnection(const Context& ctx,
                                                     const nlohmann::ordered_json& init_payload,
                                                     const std::string& organization_id,
                                                     const CACertificate& ca) {
  const nlohmann::ordered_json* token = nullptr;
  if (init_payload.is_object()) {
    auto it = init_payload.find(kInitPayloadKey);
    if (it != init_payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      token = &*it;
  }
  if (token == nullptr)
    return errors::Fail("missing x-tarn-user-permission param in init payload for subscription");
  auto claims = ValidateTokenClaims(token->get_ref<const std::string&>(), organization_id, ca);
  if (!claims) {
    return errors::Wrap(
        claims.error(),
        "failed to validate init payload x-tarn-user-permission token for subscription");
  }
  if (auto lease = LeaseOf(ctx); lease && claims->expires) lease->SetDeadline(*claims->expires);
  return WithCaller(ctx, std::move(claims->sub), std::move(claims->operations));
}

std::stop_token ConnectionDone(const Context& ctx) {
  auto lease = LeaseOf(ctx);
  if (!lease) return {};
  return lease->Done().get_token();
}

}  // namespace userauthorization
