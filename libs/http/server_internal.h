// Internals of the HTTP server, shared by server.cpp, http_connection.cpp and
// websocket_connection.cpp only: it brings Beast and Asio, so no other file includes it.
//
// The server keeps a registry of its connections (Shared); each connection object owns a
// Registration that removes its entry when the connection is over. Connection objects run on
// a strand of their own; the registry is guarded by Shared::mu.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/pool.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/websocket.h"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// A connection the registry can reach from other threads.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the socket at once.
  virtual void Abort() = 0;
  // Server shutdown: idle connections close, WebSockets are asked to close.
  virtual void GoingAway() = 0;
};

// kPendingWebSocket: a WebSocket its session has not admitted yet (counted per address).
enum class ConnState { kIdle, kBusy, kWebSocket, kPendingWebSocket, kRejecting };

// What the server shares with its connections; they keep it alive.
struct Shared {
  ServerLimits limits;
  std::size_t max_connections = 0;
  Handler handler;
  std::optional<ssl::context> tls;
  utils::WorkerPool* workers = nullptr;  // outlives every I/O thread
  // Requests running on a worker or waiting for one: at worker_threads + max_queued_requests
  // a further one is answered 503 instead of waiting without bound.
  std::atomic<std::size_t> requests{0};

  bool TakeRequestPlace() {
    const std::size_t cap =
        std::max<std::size_t>(1, limits.worker_threads) + limits.max_queued_requests;
    std::size_t n = requests.load();
    while (n < cap) {
      if (requests.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void LeaveRequestPlace() { --requests; }

  struct Entry {
    std::weak_ptr<Connection> conn;
    std::string key;
    ConnState state = ConnState::kIdle;
    Clock::time_point idle_since;
    bool evicted = false;
  };

  std::mutex mu;
  std::condition_variable cv;  // an entry was removed
  bool closing = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Entry> conns;
  std::map<std::string, std::size_t> per_address;
  std::size_t counted = 0;  // entries that are not kRejecting
  std::size_t rejecting = 0;
  std::size_t evicting = 0;
  std::size_t websockets = 0;
  std::map<std::string, std::size_t> pending_websockets;  // per address
  // WebSocket sessions not yet over (their last call made); the server waits for them to end
  // before its pools go.
  std::size_t live_sessions = 0;
  utils::WorkerPool* websocket_calls = nullptr;     // WebSocketHandler calls
  utils::WorkerPool* websocket_sessions = nullptr;  // sessions that read in a loop

  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }

  void LeavePendingLocked(const Entry& e) {
    if (e.state == ConnState::kPendingWebSocket && --pending_websockets[e.key] == 0)
      pending_websockets.erase(e.key);
  }

  void SetStateLocked(Entry& e, ConnState st) {
    if (e.state == ConnState::kWebSocket) --websockets;
    if (st == ConnState::kWebSocket) ++websockets;
    LeavePendingLocked(e);
    if (st == ConnState::kPendingWebSocket) ++pending_websockets[e.key];
    e.state = st;
    if (st == ConnState::kIdle) e.idle_since = Clock::now();
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Entry& e = it->second;
    if (e.state == ConnState::kRejecting) {
      --rejecting;
    } else {
      --counted;
      if (--per_address[e.key] == 0) per_address.erase(e.key);
    }
    if (e.state == ConnState::kWebSocket) --websockets;
    LeavePendingLocked(e);
    if (e.evicted) --evicting;
    conns.erase(it);
    cv.notify_all();
  }

  void SessionEnded() {
    std::lock_guard lock(mu);
    --live_sessions;
    cv.notify_all();
  }
};

// A connection's entry in the registry, removed when the owner goes. Move-only.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<Shared> sh, uint64_t id) : sh_(std::move(sh)), id_(id) {}
  Registration(Registration&& o) noexcept : sh_(std::move(o.sh_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Release();
      sh_ = std::move(o.sh_);
      id_ = o.id_;
    }
    return *this;
  }
  ~Registration() { Release(); }

  void Attach(std::weak_ptr<Connection> c) {
    std::lock_guard lock(sh_->mu);
    if (auto it = sh_->conns.find(id_); it != sh_->conns.end()) it->second.conn = std::move(c);
  }
  void Set(ConnState st) {
    std::lock_guard lock(sh_->mu);
    if (auto it = sh_->conns.find(id_);
        it != sh_->conns.end() && it->second.state != ConnState::kRejecting) {
      sh_->SetStateLocked(it->second, st);
    }
  }
  // Takes a WebSocket place (a pending one of its address unless admitted); false at the cap
  // or while shutting down.
  bool TakeWebSocket(bool admitted) {
    std::lock_guard lock(sh_->mu);
    auto it = sh_->conns.find(id_);
    if (sh_->closing || it == sh_->conns.end()) return false;
    if (admitted) {
      if (sh_->websockets >= sh_->limits.max_websockets) return false;
      sh_->SetStateLocked(it->second, ConnState::kWebSocket);
      return true;
    }
    auto p = sh_->pending_websockets.find(it->second.key);
    if (p != sh_->pending_websockets.end() &&
        p->second >= sh_->limits.max_pending_websockets_per_address)
      return false;
    sh_->SetStateLocked(it->second, ConnState::kPendingWebSocket);
    return true;
  }
  // A pending WebSocket takes a shared place; false when they are all taken.
  bool Admit() {
    if (!sh_) return false;
    std::lock_guard lock(sh_->mu);
    auto it = sh_->conns.find(id_);
    if (it == sh_->conns.end()) return false;
    if (it->second.state == ConnState::kWebSocket) return true;
    if (it->second.state != ConnState::kPendingWebSocket || sh_->closing ||
        sh_->websockets >= sh_->limits.max_websockets)
      return false;
    sh_->SetStateLocked(it->second, ConnState::kWebSocket);
    return true;
  }

 private:
  void Release() {
    if (sh_) sh_->Remove(id_);
    sh_.reset();
  }
  std::shared_ptr<Shared> sh_;
  uint64_t id_ = 0;
};

struct Peer {
  std::string address;
  uint16_t port = 0;
};

// Serves an accepted connection: `reject` answers 503 (after the TLS handshake) and closes.
void StartHttpConnection(std::shared_ptr<Shared> sh, Registration reg, tcp::socket socket,
                         Peer peer, bool reject);

// Takes the connection over for the WebSocket of an upgrade request. A session that reads in a
// loop is queued for its worker first: when it cannot be, the error comes back and reg, stream
// and req are left as they were (the caller answers 503); otherwise they have been moved from.
template <class Stream>
errors::Status StartWebSocket(const std::shared_ptr<Shared>& sh, Registration& reg, Stream& stream,
                              const WebSocketAccept& accept, BeastRequest& req);

extern template errors::Status StartWebSocket<beast::tcp_stream>(const std::shared_ptr<Shared>&,
                                                                 Registration&, beast::tcp_stream&,
                                                                 const WebSocketAccept&,
                                                                 BeastRequest&);
extern template errors::Status StartWebSocket<TLSStream>(const std::shared_ptr<Shared>&,
                                                         Registration&, TLSStream&,
                                                         const WebSocketAccept&, BeastRequest&);

}  // namespace http::detail
