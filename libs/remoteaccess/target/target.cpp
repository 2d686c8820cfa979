/*
 * Keeps a registration alive at the signaling service, from the signed URL and the dial to the
 * teardown. TargetConnect works on the caller's thread: it dials, starts the pinger, sets up the
 * handlers, then starts the read loop and blocks until the registration ends. The read loop passes
 * messages through a byte budget to a worker pool, whose tasks call Dispatch. The loops,
 * TargetDisconnect and the caller's stop token end a registration through Target::End, which keeps
 * the first error; the teardown then joins the threads and the pool before the handlers hear of
 * the disconnect.
 */
#include "remoteaccess/target/target.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/utils/pool.h"
#include "remoteaccess/log/log.h"
#include "remoteaccess/signalingservice/boundedjson.h"

namespace target {

namespace {

class ConnectionRW final : public ReaderWriter {
 public:
  explicit ConnectionRW(std::unique_ptr<signalingservice::Connection> c) : c_(std::move(c)) {}
  errors::Status WriteJSON(const nlohmann::json& v) override { return c_->WriteJSON(v); }
  errors::Status WriteJSONText(std::string_view text) override { return c_->WriteJSONText(text); }
  errors::Result<std::string> ReadMessage() override { return c_->ReadMessage(); }
  void SetReadDeadline(std::chrono::steady_clock::time_point d) override { c_->SetReadDeadline(d); }
  errors::Status WritePing() override { return c_->WritePing(); }
  void SetPongHandler(std::function<void()> h) override { c_->SetPongHandler(std::move(h)); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<signalingservice::Connection> c_;
};

struct Target;

std::mutex registration_mu;
// Set by TargetConnect once the handlers are set up and cleared by End, both under
// registration_mu; it stays empty while a registration is still being set up.
std::shared_ptr<Target> current;

struct Target : std::enable_shared_from_this<Target> {
  std::stop_source stop;
  std::unique_ptr<ReaderWriter> conn;
  std::string target_id, org_id;
  std::string registration_id;
  std::mutex err_mu;
  std::optional<errors::Error> first_error;
  std::string proxy;
  std::vector<std::shared_ptr<MessageHandler>> handlers;
  std::mutex wait_mu;
  std::condition_variable_any ended;

  void End(errors::Error e) {
    {
      std::lock_guard l(err_mu);
      if (first_error) return;
      first_error = std::move(e);
    }
    {
      std::lock_guard l(registration_mu);
      // A registration whose set-up failed gets here after giving up the mutex, when another one
      // may already be current; the id keeps it from clearing that one.
      if (current && current->registration_id == registration_id) current.reset();
    }
    // The error is stored before the stop is requested, so whoever sees the stop finds an error in
    // Result.
    stop.request_stop();
    // Without this lock the notification could fall between TargetConnect's check of the stop and
    // its sleep, and be lost.
    std::lock_guard l(wait_mu);
    ended.notify_all();
  }

  errors::Status Result() {
    std::lock_guard l(err_mu);
    if (first_error) return errors::Fail(*first_error);
    return {};
  }
};

// A message that is no JSON object, or has no string "type", goes on with an empty type: it is
// still offered to the handlers, and logged as not handled if none takes it.
void Dispatch(const std::vector<std::shared_ptr<MessageHandler>>& handlers,
              const std::string& msg) {
  std::string type;
  auto j = signalingservice::ParseJSON(msg);
  if (j.is_discarded() || !j.is_object()) {
    ralog::Warnf("Failed to unmarshal baseMsg: {}",
                 j.is_discarded() ? "invalid JSON" : "not a JSON object");
  } else if (auto t = j.find("type"); t != j.end()) {
    if (t->is_string())
      type = t->get<std::string>();
    else
      ralog::Warnf("Failed to unmarshal baseMsg: {}", "\"type\" is not a string");
  }
  if (type == "ping" || type == "hello") return;
  if (type == "error") {
    // A member left out reads as empty; only one of another type fails the decoding.
    bool ok = true;
    auto text = [&](const char* k) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return std::string();
      if (it->is_string()) return it->get<std::string>();
      ok = false;
      return std::string();
    };
    const auto client = text("clientId");
    // These two are read for their type alone: a number in "code" fails the decoding although the
    // value is not logged.
    text("correlationId");
    text("code");
    const auto reason = text("reason");
    if (!ok) {
      ralog::Warnf("failed to read error from client: {}", ralog::PeerText(client));
      return;
    }
    ralog::Warnf("got error: {} from client: {}", ralog::PeerText(reason), ralog::PeerText(client));
    return;
  }
  for (const auto& h : handlers) {
    if (!h->MayClaim(type)) continue;
    // An error that comes with handled = false is dropped, and the next handler is asked.
    auto [handled, err] = h->HandleMessage(msg);
    if (handled) {
      if (!err) ralog::Warnf("{}", err.error().Message());
      return;
    }
  }
  ralog::Warnf("Message was not handled: {}", ralog::PeerText(msg));
}

// The bytes of the messages read and not yet handled. A message larger than the whole cap
// still passes once nothing else is held, so no message size stops the reading for good.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t cap) : cap_(cap) {}
  // false when stop was requested during the wait.
  bool Acquire(std::size_t n, std::stop_token st) {
    std::unique_lock l(mu_);
    // With a cap of 1000 and 900 held, 300 more must wait, as 1200 is over the cap. The wait
    // returns the condition itself, so a request that fits succeeds even after the stop.
    if (!cv_.wait(l, st, [&] { return used_ == 0 || used_ + n <= cap_; })) return false;
    used_ += n;
    return true;
  }
  void Release(std::size_t n) {
    std::lock_guard l(mu_);
    used_ -= n;
    cv_.notify_all();
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t used_ = 0;
};

void ReadLoop(const std::shared_ptr<Target>& t, utils::WorkerPool& pool,
              std::chrono::milliseconds read_timeout, std::size_t queue_bytes) {
  auto st = t->stop.get_token();
  // Shared with the release handles inside the queued tasks, which can outlive this function.
  auto budget = std::make_shared<ByteBudget>(std::max<std::size_t>(queue_bytes, 1));
  while (!st.stop_requested()) {
    t->conn->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
    auto m = t->conn->ReadMessage();
    if (!m) {
      if (!st.stop_requested() && !errors::Is(m.error(), http::ErrWebSocketConnectionClosed))
        ralog::Infof("ReadMessage returned an unexpected error: {}", m.error().Message());
      t->End(m.error());
      return;
    }
    // The pool is joined before the target goes away.
    const auto* handlers = &t->handlers;
    // Taken before the message is moved into the task below.
    const std::size_t size = m->size();
    if (!budget->Acquire(size, st)) break;
    // Given back when the message is handled, or dropped unhandled at the end.
    std::shared_ptr<void> held(nullptr, [budget, size](void*) { budget->Release(size); });
    // held carries only its deleter, which shared_ptr runs even for a null pointer; the last copy
    // to go, here or in the task, releases the bytes.
    if (!pool.SubmitWait(
            [handlers, held, msg = std::move(*m)](std::stop_token) { Dispatch(*handlers, msg); },
            st))
      break;
  }
  t->End(ErrCanceled);
}

void PingLoop(const std::shared_ptr<Target>& t, std::chrono::milliseconds interval) {
  auto st = t->stop.get_token();
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock l(m);
      // Nothing notifies cv and the condition is always false, so this sleeps the whole interval
      // unless the stop wakes it. The first ping therefore goes out one interval after the start.
      cv.wait_for(l, st, interval, [] { return false; });
    }
    if (st.stop_requested()) break;
    if (auto ok = t->conn->WritePing(); !ok) {
      t->End(errors::Error::Wrap(ok.error(), "ping failed"));
      break;
    }
  }
  // After a failed ping this changes nothing, since End keeps the first error.
  t->End(ErrCanceled);
  ralog::Debugf("Leaving ping");
}

}  // namespace

DialFunc SignalingDialer(signalingservice::DialSettings settings) {
  return [settings](const std::string& proxy, const std::string& url,
                    std::stop_token stop) -> errors::Result<std::unique_ptr<ReaderWriter>> {
    auto c = signalingservice::Dial(proxy, url, settings, stop);
    if (!c) return errors::Fail(c.error());
    return std::unique_ptr<ReaderWriter>(std::make_unique<ConnectionRW>(std::move(*c)));
  };
}

errors::Result<std::string> RegistrationURL(const Config& c) {
  if (!c.Signer)
    return errors::Wrap(errors::Error("private key missing"), "failed to generate JWT token");
  auto token = c.Signer->GenerateSignedToken(c.TargetID, c.OrgID);
  if (!token) return errors::Wrap(token.error(), "failed to generate JWT token");
  return fmt::format("{}?targetId={}&orgId={}&token={}", c.SignalingAddr, c.TargetID, c.OrgID,
                     *token);
}

errors::Status TargetConnect(const Config& config, std::function<void()> on_registered,
                             const std::vector<std::shared_ptr<MessageHandler>>& handlers,
                             std::stop_token stop) {
  // Held through the dial and every Setup, so a second caller waits here instead of dialing too. A
  // handler's Setup must not call TargetConnect or TargetDisconnect, which lock the same mutex.
  std::unique_lock reg(registration_mu);
  if (current) {
    ralog::Infof("Target already running, leaving...");
    return errors::Fail(ErrTargetAlreadyRunning);
  }
  if (stop.stop_requested()) return errors::Fail(ErrCanceled);
  auto url = RegistrationURL(config);
  if (!url) return errors::Fail(url.error());
  DialFunc dial = config.Dial ? config.Dial : SignalingDialer({});
  auto conn = dial(config.NetworkProxy, *url, stop);
  // Checked before the dial's own error, so a dial cut short by the stop is reported as
  // ErrCanceled.
  if (stop.stop_requested()) return errors::Fail(ErrCanceled);
  if (!conn) return errors::Fail(conn.error());

  auto t = std::make_shared<Target>();
  t->conn = std::move(*conn);
  t->target_id = config.TargetID;
  t->org_id = config.OrgID;
  t->registration_id = boost::uuids::to_string(boost::uuids::random_generator()());
  t->proxy = config.NetworkProxy;
  t->handlers = handlers;
  const auto read_timeout = config.Timing.read_timeout;
  // A raw pointer, because a shared_ptr to the target stored in its own connection would be a
  // cycle that keeps both alive.
  ReaderWriter* rw = t->conn.get();
  rw->SetPongHandler(
      [rw, read_timeout] { rw->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout); });

  // The read loop waits while the queue is full; messages still queued when the
  // registration ends are dropped.
  std::optional<utils::WorkerPool> pool;
  pool.emplace(utils::WorkerPool::Options{
      .threads = config.Timing.message_workers,
      .name = "signaling messages",
      .runQueuedAtStop = false,
      .idleTimeout = std::chrono::milliseconds::zero(),
      .queueCapacity = std::max<std::size_t>(config.Timing.message_queue, 1)});
  std::jthread reader;
  std::jthread pinger([t, interval = config.Timing.ping_interval] { PingLoop(t, interval); });
  // Ends the registration, wherever it stands, and waits for every task of it.
  auto finish = [&](std::size_t set_up) {
    t->End(ErrCanceled);
    // Closed before the join, so that a reader blocked in ReadMessage need not sit out its
    // deadline.
    t->conn->Close();
    if (reader.joinable()) reader.join();
    pinger.join();
    // The workers are gone before OnDisconnect is called, so no HandleMessage of this registration
    // is still running then.
    pool.reset();
    for (std::size_t i = 0; i < set_up; ++i) handlers[i]->OnDisconnect();
  };

  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (auto ok = handlers[i]->Setup(t->stop.get_token(), *t->conn, config.OrgID, config.TargetID);
        !ok) {
      // End locks registration_mu, which is not recursive, so it must be free before finish runs.
      // Passing i leaves out the handler that failed: if the second fails, only the first gets
      // OnDisconnect.
      reg.unlock();
      finish(i);
      return errors::Wrap(ok.error(), "failed to setup message handler");
    }
  }
  // Reading starts once every handler is set up: a message the service sent as soon as the
  // connection opened waits in the connection instead of reaching a handler that drops it.
  reader = std::jthread([t, &pool, read_timeout, bytes = config.Timing.message_queue_bytes] {
    ReadLoop(t, *pool, read_timeout, bytes);
  });
  {
    // A ping failure during the set-up has ended it already.
    std::lock_guard l(t->err_mu);
    // End stores its error before it asks for registration_mu, which is still held here. So either
    // the error is seen now, or End finds current set later and clears it.
    if (!t->first_error) current = t;
  }
  reg.unlock();
  if (!t->stop.stop_requested()) {
    if (on_registered) on_registered();
    ralog::Infof("Target {}, orgId: {} connected", config.TargetID, config.OrgID);
  }
  {
    // Built before wait_mu is locked: if stop was already requested, the callback runs right here,
    // and End takes wait_mu itself.
    std::stop_callback on_stop(stop, [&t] { t->End(ErrCanceled); });
    std::unique_lock l(t->wait_mu);
    t->ended.wait(l, [&] { return t->stop.stop_requested(); });
  }
  auto result = t->Result();
  finish(handlers.size());
  return result;
}

void TargetDisconnect() {
  ralog::Infof("Disconnecting target");
  std::shared_ptr<Target> t;
  {
    std::lock_guard l(registration_mu);
    t = current;
  }
  // Called on a copy after the unlock, because End locks registration_mu again. It does not wait
  // for TargetConnect to finish its teardown.
  if (t) t->End(ErrCanceled);
}

}  // namespace target
