#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>

#include "http/server_internal.h"

namespace http::detail {

namespace {

namespace websocket = beast::websocket;

// The TLS stream under a WebSocket. When the server shuts down, the session is over once the
// close frames are exchanged: the server then sends its close_notify and closes the connection,
// instead of waiting (up to the close time-out) for the peer's close_notify and its end of the
// stream, which a peer that waits for the server to close first never sends.
struct WsTLSStream : TLSStream {
  explicit WsTLSStream(TLSStream&& s) : TLSStream(std::move(s)) {}
  bool end_at_once = false;  // strand only
};

// Found by the WebSocket stream's teardown through the stream's type.
template <class Handler>
void async_teardown(beast::role_type role, WsTLSStream& s, Handler&& handler) {
  if (!s.end_at_once)
    return beast::async_teardown(role, static_cast<TLSStream&>(s), std::forward<Handler>(handler));
  SSL* ssl = s.native_handle();
  ::SSL_set_shutdown(ssl, ::SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);  // ours only
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  s.async_shutdown(asio::bind_executor(ex, [&s, h = std::decay_t<Handler>(std::forward<Handler>(
                                                    handler))](beast::error_code ec) mutable {
    auto& socket = beast::get_lowest_layer(s).socket();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::move(h)(ec);
  }));
}

template <class Stream>
using WsLayer = std::conditional_t<std::is_same_v<Stream, TLSStream>, WsTLSStream, Stream>;

template <class Stream>
class WsConn : public Connection,
               public WebSocket,
               public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  using Started = std::promise<std::shared_ptr<WebSocket>>;

  // A session of `handler`'s calls, or (handler empty) one that reads in a loop and learns the
  // handshake's end through `started`.
  WsConn(std::shared_ptr<Shared> sh, Registration reg, Stream&& stream, std::string subprotocol,
         BeastRequest req, std::shared_ptr<WebSocketHandler> handler,
         std::shared_ptr<Started> started)
      : sh_(std::move(sh)),
        reg_(std::move(reg)),
        ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        subprotocol_(std::move(subprotocol)),
        req_(std::move(req)),
        handler_(std::move(handler)),
        events_(handler_ != nullptr),
        started_(std::move(started)) {}

  auto Executor() { return ws_.get_executor(); }

  void Register() { reg_.Attach(this->weak_from_this()); }

  // On the connection's strand.
  void Start() {
    const ServerLimits& l = sh_->limits;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = l.websocket_close_timeout;
    t.idle_timeout = l.websocket_idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(l.websocket_max_message_bytes);
    std::string proto = subprotocol_;
    ws_.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(bhttp::field::sec_websocket_protocol, proto);
    }));
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        if (self->started_) self->started_->set_value(nullptr);
        self->AbortNow();
        {
          std::lock_guard lock(self->mu_);
          self->ws_closed_ = true;
          if (self->events_) {
            // Nothing was called: the session is over before it began.
            self->close_called_ = true;
            self->session_ended_ = true;
          }
        }
        if (self->events_) {
          self->handler_.reset();
          self->sh_->SessionEnded();
        }
        self->accepted_ = true;
        self->NextWrite();  // fails what was queued
        return;
      }
      if (self->started_) self->started_->set_value(self);
      if (self->events_) {
        std::lock_guard lock(self->mu_);
        self->opened_ = true;
        self->CallLocked();
      }
      self->accepted_ = true;
      self->ReadNext();
      // A close asked for during the handshake (a shutdown) goes out now: Beast fails one
      // asked for before the handshake has ended.
      if (!self->writing_) self->NextWrite();
    });
  }

  void Abort() override {
    asio::post(Executor(), [self = this->shared_from_this()] { self->AbortNow(); });
  }
  void GoingAway() override {
    if constexpr (std::is_same_v<WsLayer<Stream>, WsTLSStream>) {
      asio::post(Executor(),
                 [self = this->shared_from_this()] { self->ws_.next_layer().end_at_once = true; });
    }
    CloseAsync(1001, "server shutting down");
  }

  // The session has returned: what still arrives is dropped.
  void SessionEnded() {
    std::unique_lock lock(mu_);
    session_ended_ = true;
    inbox_.clear();
    ResumeLocked();
    EndedLocked(lock);
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  errors::Result<std::string> Read(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !inbox_.empty() || read_ended_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return errors::Fail(ErrWebSocketTimeout);
    } else {
      cv_.wait(lock, ready);
    }
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      ResumeLocked();
      return m;
    }
    return errors::Fail(errors::Error::Of(ErrWebSocketClosed, read_error_));
  }

  errors::Status Write(std::string_view text) override {
    return Submit(Op::kText, std::string(text), 0);
  }

  errors::Status Send(std::string text) override {
    {
      std::lock_guard lock(mu_);
      if ((read_ended_ && ws_closed_) || close_sent_ || dropped_)
        return errors::Fail(errors::Error::Of(
            ErrWebSocketClosed, read_error_.empty() ? "websocket: closed" : read_error_));
      if (queued_bytes_ > 0 &&
          queued_bytes_ + text.size() > sh_->limits.websocket_max_queued_bytes) {
        // The peer does not take what it is sent: it loses its connection, nobody waits.
        dropped_ = true;
        Abort();
        return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: peer too slow"));
      }
      queued_bytes_ += text.size();
    }
    asio::post(Executor(), [self = this->shared_from_this(),
                            op = Op{Op::kText, std::move(text), 0, nullptr, true}]() mutable {
      self->Enqueue(std::move(op));
    });
    return {};
  }

  bool Admit() override {
    std::lock_guard lock(mu_);
    return reg_.Admit();
  }
  errors::Status Ping(std::string_view payload) override {
    return Submit(Op::kPing, std::string(payload), 0);
  }
  errors::Status Close(uint16_t code, std::string_view reason) override {
    return Submit(Op::kClose, std::string(reason), code);
  }
  errors::Status WriteAndClose(std::string_view text, uint16_t code,
                               std::string_view reason) override {
    return Submit(Op::kTextThenClose, std::string(text), code, std::string(reason));
  }

  std::optional<WebSocketCloseStatus> PeerClose() const override {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

  void SetTimer(std::chrono::milliseconds after) override {
    if (!events_) return;
    asio::post(Executor(), [self = this->shared_from_this(), after] {
      if (self->ws_closed_) return;  // the timer would only keep the connection alive
      self->timer_.expires_after(after);
      self->timer_.async_wait([self](beast::error_code ec) {
        if (ec) return;
        std::lock_guard lock(self->mu_);
        self->timer_due_ = true;
        self->CallLocked();
      });
    });
  }

  bool CloseSent() const {
    std::lock_guard lock(mu_);
    return close_sent_;
  }

 private:
  struct Op {
    enum Kind { kText, kPing, kClose, kTextThenClose } kind;
    std::string data;  // the text, the ping's payload or the close reason
    uint16_t code;
    std::shared_ptr<std::promise<beast::error_code>> done;
    bool queued = false;  // from Send: counted in queued_bytes_
    std::string reason;   // kTextThenClose: the close reason
  };

  // mu_ held. Queues the handler's next call unless one is queued or running already.
  void CallLocked() {
    if (!events_ || calling_ || close_called_ || !opened_) return;
    if (open_called_ && inbox_.empty() && !timer_due_ && !read_ended_) return;
    calling_ = true;
    if (!sh_->websocket_calls->Submit(
            [self = this->shared_from_this()](std::stop_token) { self->Calls(); })) {
      calling_ = false;  // the server is going: it waits for no session then
    }
  }

  // The handler's calls, one after the other; after a few, the worker goes to the next
  // connection and this one queues again.
  void Calls() {
    for (int n = 0; n < 16; ++n) {
      std::unique_lock lock(mu_);
      std::string message;
      enum { kOpen, kMessage, kTimer, kClose } what;
      if (!open_called_) {
        open_called_ = true;
        what = kOpen;
      } else if (!inbox_.empty()) {
        message = std::move(inbox_.front());
        inbox_.pop_front();
        ResumeLocked();
        what = kMessage;
      } else if (timer_due_) {
        timer_due_ = false;
        what = kTimer;
      } else if (read_ended_) {
        close_called_ = true;
        what = kClose;
      } else {
        calling_ = false;
        return;
      }
      lock.unlock();
      try {
        switch (what) {
          case kOpen:
            handler_->OnOpen(this->shared_from_this());
            break;
          case kMessage:
            handler_->OnMessage(std::move(message));
            break;
          case kTimer:
            handler_->OnTimer();
            break;
          case kClose:
            handler_->OnClose();
            break;
        }
      } catch (const std::exception&) {
        Abort();  // a failed session takes its connection down
      }
      if (what == kClose) {
        handler_.reset();  // it may hold this connection
        SessionEnded();
        sh_->SessionEnded();
        return;
      }
    }
    std::lock_guard lock(mu_);
    calling_ = false;
    CallLocked();
  }

  void AbortNow() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // Close without waiting (server shutdown).
  void CloseAsync(uint16_t code, std::string reason) {
    std::lock_guard lock(mu_);
    if (close_sent_) return;
    asio::post(Executor(),
               [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
                 self->Enqueue(Op{Op::kClose, std::move(reason), code, nullptr});
               });
  }

  // mu_ held. The connection leaves the registry once both the session and the socket are
  // done, however long others keep this object.
  void EndedLocked(std::unique_lock<std::mutex>& lock) {
    if (!session_ended_ || !read_ended_) return;
    Registration gone = std::move(reg_);
    lock.unlock();
  }

  // mu_ held. Reading stopped at a full inbox goes on once there is room.
  void ResumeLocked() {
    if (!paused_ || (!session_ended_ && inbox_.size() >= sh_->limits.websocket_inbox_messages))
      return;
    paused_ = false;
    asio::post(Executor(), [self = this->shared_from_this()] { self->ReadNext(); });
  }

  errors::Status Submit(typename Op::Kind kind, std::string data, uint16_t code,
                        std::string reason = {}) {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    const bool closes = kind == Op::kClose || kind == Op::kTextThenClose;
    {
      std::lock_guard lock(mu_);
      if (read_ended_ && ws_closed_)
        return errors::Fail(errors::Error::Of(ErrWebSocketClosed, read_error_));
      if (close_sent_ && !closes) {
        return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: close sent"));
      }
      if (closes) {
        if (close_sent_) return {};
        close_sent_ = true;
      }
      asio::post(Executor(),
                 [self = this->shared_from_this(), op = Op{.kind = kind,
                                                           .data = std::move(data),
                                                           .code = code,
                                                           .done = p,
                                                           .reason = std::move(reason)}]() mutable {
                   self->Enqueue(std::move(op));
                 });
    }
    if (f.wait_for(sh_->limits.websocket_write_timeout) != std::future_status::ready) {
      // A peer that takes nothing must not hold the writer for ever.
      Abort();
      return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: write timeout"));
    }
    beast::error_code ec = f.get();
    if (ec)
      return errors::Fail(errors::Error::Of(ErrWebSocketClosed, "websocket: " + ec.message()));
    return {};
  }

  void Enqueue(Op op) {
    if (op.kind == Op::kClose || op.kind == Op::kTextThenClose) {
      std::lock_guard lock(mu_);
      close_sent_ = true;
    }
    outq_.push_back(std::move(op));
    if (!writing_ && accepted_) NextWrite();
  }

  void NextWrite() {
    // A closed socket fails everything queued in one loop: failing each through the
    // completion below would recurse once per queued message.
    while (ws_closed_ && !outq_.empty()) {
      Op finished = std::move(outq_.front());
      outq_.pop_front();
      if (finished.queued) {
        std::lock_guard lock(mu_);
        queued_bytes_ -= finished.data.size();
      }
      if (finished.done) finished.done->set_value(websocket::error::closed);
    }
    if (outq_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Op& op = outq_.front();
    auto self = this->shared_from_this();
    auto done = [self](beast::error_code ec, std::size_t = 0) {
      Op finished = std::move(self->outq_.front());
      self->outq_.pop_front();
      if (finished.queued) {
        std::lock_guard lock(self->mu_);
        self->queued_bytes_ -= finished.data.size();
      }
      if (finished.done) finished.done->set_value(ec);
      self->NextWrite();
    };
    switch (op.kind) {
      case Op::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(op.data), done);
        break;
      case Op::kPing:
        ws_.async_ping(websocket::ping_data(op.data.substr(0, 125)),
                       [done](beast::error_code ec) { done(ec); });
        break;
      case Op::kTextThenClose: {
        // The close starts while the text is still being written: Beast gives the write lock to
        // a waiting close before a read that would answer the peer's own close, so nothing can
        // come between the two frames.
        ws_.text(true);
        auto left = std::make_shared<int>(2);
        auto first = std::make_shared<beast::error_code>();
        auto both = [done, left, first](beast::error_code ec, std::size_t = 0) {
          if (ec && !*first) *first = ec;
          if (--*left == 0) done(*first);
        };
        ws_.async_write(asio::buffer(op.data), both);
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code),
                                                op.reason.substr(0, 123)),
                        [both](beast::error_code ec) { both(ec); });
        break;
      }
      case Op::kClose:
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code),
                                                op.data.substr(0, 123)),
                        [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  void ReadNext() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    std::unique_lock lock(mu_);
    if (ec) {
      ws_closed_ = true;
      read_ended_ = true;
      timer_.cancel();
      CallLocked();
      if (ec == websocket::error::closed) {
        const auto& r = ws_.reason();
        std::string reason(r.reason.data(), r.reason.size());
        peer_close_ = WebSocketCloseStatus{static_cast<uint16_t>(r.code), reason};
        read_error_ = fmt::format("websocket: close {} {}", static_cast<int>(r.code), reason);
      } else {
        read_error_ = "websocket: " + ec.message();
      }
      cv_.notify_all();
      // Beast has closed the socket after a close handshake; after a failure (time-out, a
      // message over the limit once its close frame is out) make sure.
      if (ec != websocket::error::closed && !writing_) AbortNow();
      EndedLocked(lock);
      return;
    }
    if (!session_ended_) inbox_.push_back(beast::buffers_to_string(rbuf_.data()));
    rbuf_.consume(rbuf_.size());
    cv_.notify_all();
    CallLocked();
    if (!session_ended_ && inbox_.size() >= sh_->limits.websocket_inbox_messages) {
      paused_ = true;  // the peer now waits for the session to catch up
      return;
    }
    lock.unlock();
    ReadNext();
  }

  std::shared_ptr<Shared> sh_;
  Registration reg_;
  websocket::stream<WsLayer<Stream>> ws_;
  asio::steady_timer timer_;  // strand only: the handler's timer
  std::string subprotocol_;
  BeastRequest req_;
  std::shared_ptr<WebSocketHandler> handler_;  // used by the running call only
  const bool events_;
  std::shared_ptr<Started> started_;
  beast::flat_buffer rbuf_;
  std::deque<Op> outq_;    // strand only
  bool writing_ = false;   // strand only
  bool accepted_ = false;  // strand only: the opening handshake has ended

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool paused_ = false;
  bool session_ended_ = false;
  bool ws_closed_ = false;
  bool read_ended_ = false;
  bool close_sent_ = false;
  bool dropped_ = false;  // Send found the peer too slow
  // The handler's calls (events_ only).
  bool opened_ = false;           // the handshake has ended
  bool open_called_ = false;      // OnOpen is past
  bool timer_due_ = false;        // OnTimer is to be called
  bool calling_ = false;          // a call is queued or running
  bool close_called_ = false;     // OnClose is called: nothing comes after it
  std::size_t queued_bytes_ = 0;  // of Send's messages not yet written
  std::string read_error_;
  std::optional<WebSocketCloseStatus> peer_close_;
};

}  // namespace

template <class Stream>
errors::Status StartWebSocket(const std::shared_ptr<Shared>& sh, Registration& reg, Stream& stream,
                              const WebSocketAccept& accept, BeastRequest& req) {
  using Ws = WsConn<Stream>;
  std::shared_ptr<typename Ws::Started> started;
  if (!accept.handler) {
    started = std::make_shared<typename Ws::Started>();
    auto job = [sh, session = accept.session, f = started->get_future().share()](std::stop_token) {
      std::shared_ptr<WebSocket> ws = f.get();
      if (ws) {
        try {
          session(ws);
        } catch (const std::exception&) {
        }
        auto* impl = static_cast<Ws*>(ws.get());
        if (!impl->CloseSent()) (void)ws->Close(1000, "");
        impl->SessionEnded();
      }
      ws.reset();
      sh->SessionEnded();
    };
    std::lock_guard lock(sh->mu);
    if (!sh->websocket_sessions->Submit(std::move(job)))
      return errors::Fail("could not start a WebSocket session: the server is stopping");
    ++sh->live_sessions;
  } else {
    std::lock_guard lock(sh->mu);
    ++sh->live_sessions;
  }
  auto ws = std::make_shared<Ws>(sh, std::move(reg), std::move(stream), accept.subprotocol,
                                 std::move(req), accept.handler, std::move(started));
  ws->Register();
  ws->Start();
  return {};
}

template errors::Status StartWebSocket<beast::tcp_stream>(const std::shared_ptr<Shared>&,
                                                          Registration&, beast::tcp_stream&,
                                                          const WebSocketAccept&, BeastRequest&);
template errors::Status StartWebSocket<TLSStream>(const std::shared_ptr<Shared>&, Registration&,
                                                  TLSStream&, const WebSocketAccept&,
                                                  BeastRequest&);

}  // namespace http::detail
