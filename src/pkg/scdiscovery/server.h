// ServerHandler: the site controller's LAN announcer. It multicasts JSON announcements to
// 239.255.255.21:6801 (one 3 s after start, then every 60 s; a 10 s burst when asked and
// after site changes), answers every discover request heard on the group (on the group and
// straight to the requester), and serves the same announcement over plain HTTP at
// "/discovery" on the discovery port, with the CORS and OPTIONS middlewares.
//
// Two token buckets cap the traffic whatever triggers it: answers to requests (1/s, burst 50)
// and multicast announcements (one per 5 s, burst 3). A sender whose request was answered is
// ignored for 5 s; its table is bounded (RequestGate). Every announcement is built afresh from
// the content function, so "sctime" is the time of sending.
//
// Thread-safety: every method may be called from any thread. The content function is called
// with the announcer's lock held and must not call back into the announcer. The destructor
// stops every task and the HTTP server (the service itself never stops the announcer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "pkg/scdiscovery/packet.h"
#include "pkg/scdiscovery/ratelimit.h"
#include "pkg/utils/tasks.h"

namespace http {
class Server;
}

namespace scdiscovery {

inline constexpr const char* kMulticastGroup = "239.255.255.21";
inline constexpr int kMulticastPort = 6801;

// Where the announcer learns of site record changes: Next blocks until the next change (true)
// or until stop is requested (false).
class ChangeStream {
 public:
  virtual ~ChangeStream() = default;
  virtual bool Next(std::stop_token stop) = 0;
};

// A ChangeStream fed by hand: call Notify (from any thread, never blocking) for every change,
// for example from an entity-store observer of the Site record.
class ChangeQueue : public ChangeStream {
 public:
  void Notify();
  bool Next(std::stop_token stop) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t pending_ = 0;
};

// How the caller restarts the service: waits the duration (cut short by the token), then
// restarts.
using RestartAction = std::function<void(std::stop_token, std::chrono::nanoseconds)>;

struct ServerOptions {
  int multicast_port = kMulticastPort;
  // Address the discovery route listens on; "" for every local address.
  std::string http_host;
  // Senders remembered per request batch against repeated requests (see RequestGate).
  size_t max_request_senders = 1024;
  // Site changes this soon after StartAnnouncing start no burst.
  std::chrono::nanoseconds site_change_grace = std::chrono::seconds(20);
  // Called on a task of its own when the discovery port cannot be served, with the wait
  // before the restart (5 min); the token stops when the announcer goes. None: only logged.
  RestartAction restart;
};

class ServerHandler {
 public:
  // Builds the route's server (listening starts with StartAnnouncing) and logs
  // "Start discovery http server on port <port>...". site_stream may be null.
  ServerHandler(int http_port, std::shared_ptr<ChangeStream> site_stream,
                ServerOptions options = {});
  ~ServerHandler();
  ServerHandler(const ServerHandler&) = delete;
  ServerHandler& operator=(const ServerHandler&) = delete;

  // Replaces the content function; until one is set announcements carry only "pt", "sctime"
  // and "discoverport". May be called before and after StartAnnouncing.
  void SetAnnounceInfoProvider(std::function<AnnounceInfo()> provider);
  // Starts the periodic announcements, the request receiver, the site-change monitor and the
  // HTTP route; returns at once. Only the first call does anything.
  void StartAnnouncing();
  // Starts one 10 s burst of announcements at once (0, 3, 6 and 9 s; each needs a token of
  // the multicast bucket); returns at once.
  void StartBurstAnnouncing();

  // The announce packet as it would be sent now.
  std::string GetAnnouncePacket();
  // The port the HTTP route listens on (the configured one, or the system's choice for 0);
  // 0 before StartAnnouncing or when listening failed.
  int HTTPPort() const;

 private:
  void SendAnnouncement(const std::string& address, int port);
  void SendAnnouncementPacket(std::stop_token stop, const std::string& packet,
                              const std::string& address, int port);
  void AnnounceRoutine(std::stop_token stop);
  void AnnounceBurstRoutine(std::stop_token stop, std::chrono::nanoseconds duration);
  void ReceiveRequestPacketsRoutine(std::stop_token stop);
  void ReceiveRequestPacketsBatch(std::stop_token stop, TokenBucket::Clock::time_point deadline);
  void TriggerAnnouncementResponse(std::stop_token stop, const std::string& sender);
  void TriggerAnnouncements();
  void MonitorSiteChanges(std::stop_token stop);
  void StartHTTPServer();
  void ServeFailed(const std::string& error);

  const int http_port_;
  const ServerOptions options_;
  std::shared_ptr<ChangeStream> site_stream_;
  TokenBucket request_limiter_;
  TokenBucket announcement_limiter_;
  std::mutex lock_;  // guards provider_
  std::function<AnnounceInfo()> provider_;
  std::once_flag started_;
  std::unique_ptr<http::Server> http_server_;
  std::atomic<int> bound_port_{0};
  struct Route;
  std::unique_ptr<Route> route_;
  utils::TaskGroup tasks_;  // last: stopped first, before the members the tasks use go away
};

// A ServerHandler on the multicast port 6801 and every local address.
std::unique_ptr<ServerHandler> NewServerHandler(int http_port,
                                                std::shared_ptr<ChangeStream> site_stream,
                                                RestartAction restart);

}  // namespace scdiscovery
