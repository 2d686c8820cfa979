/*
 * Runs the server side of both GraphQL WebSocket sub-protocols, turning received text into
 * operations on the Service and sending their results through the sink. OnMessage is the way in:
 * until accepted_ is set it lets only connection_init through to HandleInit, afterwards it passes
 * operations to StartOperation and StopOperation. Stream callbacks arrive on other threads, so mu_
 * guards the connection's state and each Op has a mutex for its own. The two are not held
 * together, and the sink, the init hook and Cancel are called with neither held.
 */
#include "graphql/ws_protocol.h"

#include <fmt/format.h>

namespace graphql {

// State of one operation, owned by ops_ and held weakly by its stream callbacks. The subscription
// stays null until SubscribeText has returned, so an operation that ends before then leaves the
// clean-up to StartOperation.
struct WsConnection::Op {
  std::mutex mu;
  std::shared_ptr<Subscription> subscription;
  // onDone sets it too when the stream ends on its own; from then on onNext drops results.
  bool stopped = false;  // the client stopped it or the connection closed
};

WsConnection::WsConnection(const Service& service, std::string protocol, std::any requestContext,
                           WsOptions options, WsSink sink)
    : service_(service),
      legacy_(protocol == kLegacyWsProtocol),
      requestContext_(std::move(requestContext)),
      options_(std::move(options)),
      sink_(std::move(sink)) {}

// OnClose may run twice: it swaps the containers out, so a second call finds nothing to cancel.
WsConnection::~WsConnection() { OnClose(); }

bool WsConnection::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void WsConnection::InitDeadline() {
  bool accepted;
  {
    std::lock_guard lk(mu_);
    accepted = accepted_;
  }
  // Called with mu_ released, because Close takes it again and std::mutex is not recursive.
  if (!accepted) Close(4408, "Connection initialisation timeout");
}

void WsConnection::Send(const Json& message) {
  // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw.
  SendText(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void WsConnection::SendText(std::string message) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (sink_.send) sink_.send(std::move(message));
}

void WsConnection::Close(int code, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (sink_.close) sink_.close(code, reason);
  // Marks the connection closed, so later sends are dropped, and cancels what still runs.
  OnClose();
}

void WsConnection::SendAndClose(const Json& message, int code, const std::string& reason) {
  if (!sink_.sendAndClose) {
    Send(message);
    return Close(code, reason);
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  sink_.sendAndClose(message.dump(-1, ' ', false, Json::error_handler_t::replace), code, reason);
  OnClose();
}

void WsConnection::ReleaseFinished() {
  std::vector<std::shared_ptr<Subscription>> finished;
  {
    std::lock_guard lk(mu_);
    finished.swap(finished_);
  }
  // Destroyed here, outside the lock.
}

void WsConnection::SendError(const std::string& id, const Json& errors) {
  // The old protocol carries one error object, so only the first goes out; the newer one takes the
  // whole array.
  Send(Json{{"type", "error"}, {"id", id}, {"payload", legacy_ ? errors[0] : errors}});
}

void WsConnection::KeepAlive() {
  ReleaseFinished();
  bool accepted;
  {
    std::lock_guard lk(mu_);
    accepted = accepted_;
  }
  // Nothing is sent before the init is accepted, but finished subscriptions have been released by
  // then.
  if (!accepted) return;
  Send(legacy_ ? Json{{"type", "ka"}} : Json{{"type", "ping"}});
}

void WsConnection::OnClose() {
  std::map<std::string, std::shared_ptr<Op>> ops;
  std::vector<std::shared_ptr<Subscription>> finished;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Emptied under the lock and cancelled after it, since a callback running meanwhile may need
    // mu_ itself.
    ops.swap(ops_);
    finished.swap(finished_);
  }
  for (auto& [id, op] : ops) {
    std::shared_ptr<Subscription> sub;
    {
      std::lock_guard lk(op->mu);
      // Set before Cancel, so that a late result is dropped and onDone sends no "complete".
      op->stopped = true;
      sub = std::move(op->subscription);
    }
    if (sub) sub->Cancel();
  }
}

void WsConnection::OnMessage(std::string_view text) {
  // The limit itself still passes: with the default, 1048576 bytes are taken and 1048577 close the
  // connection.
  if (text.size() > options_.maxMessageBytes) return Close(1009, "message too big");
  bool accepted, initReceived;
  {
    std::lock_guard lk(mu_);
    accepted = accepted_;
    initReceived = initReceived_;
  }
  // A peer not yet authenticated gets one short connection_init and nothing else parsed.
  if (!accepted && text.size() > options_.maxInitMessageBytes)
    return Close(4400, "Invalid message received");
  ReleaseFinished();
  // Text that fails to parse becomes a JSON null, which the is_object checks below reject like any
  // other wrong message.
  Json msg = ParsePeerJson(text, service_.Options().maxJsonDepth).value_or(Json());
  if (!accepted) {
    const bool init = msg.is_object() && msg.contains("type") && msg["type"] == "connection_init";
    // An init was received but not accepted: its hook is still running on another thread, or it
    // was refused.
    if (init && initReceived) return Close(4429, "Too many initialisation requests");
    if (init) return HandleInit(msg);
    const bool operation =
        msg.is_object() && msg.contains("type") && msg["type"] == (legacy_ ? "start" : "subscribe");
    if (operation && !legacy_) return Close(4401, "Unauthorized");
    return Close(4400, "Invalid message received");
  }
  // The old protocol reports a malformed message and stays open; the newer one closes the
  // connection.
  if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
    if (legacy_)
      return Send(Json{{"type", "error"}, {"payload", {{"message", "invalid message received"}}}});
    return Close(4400, "Invalid message received");
  }
  const std::string type = msg["type"];
  // A repeated init after acceptance; HandleInit decides by protocol what becomes of it.
  if (type == "connection_init") return HandleInit(msg);
  if (!legacy_ && type == "ping") {
    Json pong{{"type", "pong"}};
    if (msg.contains("payload")) pong["payload"] = msg["payload"];
    return Send(pong);
  }
  if (!legacy_ && type == "pong") return;
  if (legacy_ && type == "connection_terminate") return Close(1000, "terminated");
  // Both protocols share one path from here. A name from the other protocol matches neither flag,
  // so "start" on the newer one ends as an unexpected message type.
  bool start = legacy_ ? type == "start" : type == "subscribe";
  bool stop = legacy_ ? type == "stop" : type == "complete";
  if (start || stop) {
    if (!msg.contains("id") || !msg["id"].is_string() || msg["id"].get<std::string>().empty()) {
      if (legacy_)
        return Send(
            Json{{"type", "error"}, {"payload", {{"message", "invalid message received"}}}});
      return Close(4400, "Invalid message received");
    }
    const std::string id = msg["id"];
    if (stop) return StopOperation(id);
    return StartOperation(id, msg.value("payload", Json::object()));
  }
  if (legacy_)
    return Send(
        Json{{"type", "error"}, {"payload", {{"message", "unexpected message type " + type}}}});
  Close(4400, fmt::format("Unexpected message type {}", type));
}

void WsConnection::HandleInit(const Json& msg) {
  bool again;
  {
    std::lock_guard lk(mu_);
    // Tested and set under one lock, so of two inits arriving on different threads only one
    // reaches the hook.
    again = initReceived_;
    initReceived_ = true;
  }
  // graphql-transport-ws allows one init per connection; the old protocol ignores more.
  if (again) {
    if (!legacy_) Close(4429, "Too many initialisation requests");
    return;
  }
  Json payload = msg.value("payload", Json());
  std::any ctx = requestContext_;
  // Without a hook the operations run with the upgrade request's own context.
  if (options_.init) {
    auto r = options_.init(payload, requestContext_);
    if (!r) {
      return SendAndClose(Json{{"type", "connection_error"}, {"payload", {{"message", r.error()}}}},
                          1000, "terminated");
    }
    ctx = std::move(*r);
  }
  // Asked after the hook, so that an init the hook refuses takes no place.
  if (sink_.admit && !sink_.admit()) return Close(1013, "too many WebSocket connections");
  {
    std::lock_guard lk(mu_);
    // Set together with the context, so a thread that sees accepted_ also finds the context its
    // operations need.
    accepted_ = true;
    context_ = std::move(ctx);
  }
  // Sent after accepted_ is set; otherwise a client answering the ack at once could be refused as
  // unauthorized.
  Send(Json{{"type", "connection_ack"}});
  if (legacy_) Send(Json{{"type", "ka"}});
}

// Reserves the id before subscribing, so that duplicates and the limit are judged in one locked
// step. The stream may deliver, or even end, before SubscribeText returns; the last part of the
// method settles that case.
void WsConnection::StartOperation(const std::string& id, const Json& payload) {
  auto op = std::make_shared<Op>();
  std::any ctx;
  bool duplicate, full = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    duplicate = ops_.count(id) > 0;
    if (!duplicate) {
      // With the default of 100, a new id is refused while 100 operations are registered. A
      // duplicate id skips this check.
      full = ops_.size() >= options_.maxSubscriptions;
      if (!full) ops_[id] = op;
    }
    ctx = context_;
  }
  if (full)
    return SendError(
        id, Json::array(
                {Json{{"message", fmt::format("too many operations on this connection (at most {})",
                                              options_.maxSubscriptions)}}}));
  if (duplicate) {
    if (!legacy_) return Close(4409, fmt::format("Subscriber for {} already exists", id));
    // The old protocol restarts an operation sent again under the same id.
    StopOperation(id);
    {
      std::lock_guard lk(mu_);
      ops_[id] = op;
    }
  }
  auto req = Request::FromJson(payload);
  if (!req) {
    {
      std::lock_guard lk(mu_);
      ops_.erase(id);
    }
    return SendError(id, Json::array({Json{{"message", req.error()}}}));
  }
  const std::string nextType = legacy_ ? "data" : "next";
  // The callbacks hold the operation weakly: the stream owns them, the operation owns the stream.
  std::weak_ptr<Op> wop = op;
  // The message around the response as written: {"type", "id", "payload"}.
  const std::string head = "{\"type\":\"" + nextType + "\",\"id\":" +
                           Json(id).dump(-1, ' ', false, Json::error_handler_t::replace) +
                           ",\"payload\":";
  auto onNext = [this, wop, head](std::string response) {
    auto op = wop.lock();
    if (!op) return;
    {
      std::lock_guard lk(op->mu);
      if (op->stopped) return;
    }
    // The response is already JSON text, so it is spliced in rather than parsed again: for id 7
    // the newer protocol sends {"type":"next","id":"7","payload":...}.
    SendText(head + response + "}");
  };
  // Runs inside the stream's own callback, so the subscription is parked in finished_ instead of
  // being destroyed here. If a stop came first, stopped is already set and no second "complete"
  // goes out.
  auto onDone = [this, wop, id] {
    auto op = wop.lock();
    if (!op) return;
    std::shared_ptr<Subscription> sub;
    {
      std::lock_guard lk(op->mu);
      if (op->stopped) return;
      op->stopped = true;
      sub = std::move(op->subscription);
    }
    {
      std::lock_guard lk(mu_);
      auto it = ops_.find(id);
      // The id may by now belong to a newer operation, whose entry must stay; hence the comparison
      // with op.
      if (it != ops_.end() && it->second == op) ops_.erase(it);
      if (sub) finished_.push_back(std::move(sub));
    }
    Send(Json{{"type", "complete"}, {"id", id}});
  };
  Service::Stream s = service_.SubscribeText(*req, ctx, onNext, onDone);
  if (s.errors) {
    {
      std::lock_guard lk(mu_);
      auto it = ops_.find(id);
      if (it != ops_.end() && it->second == op) ops_.erase(it);
    }
    return SendError(id, *s.errors);
  }
  bool ended;
  {
    std::lock_guard lk(op->mu);
    // Decided under op->mu: either the subscription is stored where a later stop finds it, or the
    // operation has already ended and must be cancelled here.
    ended = op->stopped;
    if (!ended) op->subscription = s.subscription;
  }
  if (ended && s.subscription) {
    // Completed (or stopped) while starting.
    s.subscription->Cancel();
    std::lock_guard lk(mu_);
    // After a close nothing more is parked; the reference simply goes with s.
    if (!closed_) finished_.push_back(std::move(s.subscription));
  }
}

void WsConnection::StopOperation(const std::string& id) {
  std::shared_ptr<Op> op;
  {
    std::lock_guard lk(mu_);
    auto it = ops_.find(id);
    // An unknown id is ignored: the operation may have completed while the client's stop was on
    // its way.
    if (it == ops_.end()) return;
    op = it->second;
    ops_.erase(it);
  }
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lk(op->mu);
    op->stopped = true;
    sub = std::move(op->subscription);
  }
  if (sub) sub->Cancel();
  // The old protocol confirms a stop. On a restart under the same id the client thus sees the
  // earlier run complete before the new one sends data.
  if (legacy_) Send(Json{{"type", "complete"}, {"id", id}});
}

}  // namespace graphql
