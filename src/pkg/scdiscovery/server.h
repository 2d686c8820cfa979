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
// Every wait (between announcements, before an answer, between the writes of one announcement)
// is a timer of a scheduler, so that the announcer holds no thread while it waits; only the
// request receiver, which reads a socket, keeps a thread ("lan requests").
//
// Thread-safety: every method may be called from any thread. The content function is called
// with the announcer's lock held and must not call back into the announcer. The destructor
// stops every timer and task and the HTTP server, as Stop does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/utils/scheduler.h"
#include "base/utils/tasks.h"
#include "pkg/scdiscovery/packet.h"
#include "pkg/scdiscovery/ratelimit.h"

namespace http {
class Server;
}

namespace scdiscovery {

inline constexpr const char* kMulticastGroup = "239.255.255.21";
inline constexpr int kMulticastPort = 6801;

// Where the announcer learns of site record changes.
class ChangeStream {
 public:
  virtual ~ChangeStream() = default;
  // Calls on_change once for every change not yet taken and then once for every later change,
  // in the notifier's thread, until Unlisten. on_change must return soon and must not call
  // back into the stream. One listener at a time; a new one replaces the old.
  virtual void Listen(std::function<void()> on_change) = 0;
  // No call of the listener runs or follows once this returns. Not from inside the listener.
  virtual void Unlisten() = 0;
};

// A ChangeStream fed by hand: call Notify (from any thread, never blocking on anything but the
// listener) for every change, for example from an entity-store follower of the Site record.
// Changes notified while nobody listens are kept (as a count) for the next listener.
class ChangeQueue : public ChangeStream {
 public:
  void Notify();
  void Listen(std::function<void()> on_change) override;
  void Unlisten() override;

 private:
  std::mutex mu_;  // held while the listener runs
  std::function<void()> listener_;
  size_t pending_ = 0;
};

// Timers of one owner on a scheduler: each runs as its Run says (utils::Scheduler::Start);
// ended ones are released as new ones start, and Stop stops them all (waiting for running
// ones) and refuses new ones. Thread-safe; a run may start further timers.
class TimerSet {
 public:
  explicit TimerSet(utils::Scheduler& scheduler) : scheduler_(scheduler) {}
  ~TimerSet() { Stop(); }
  TimerSet(const TimerSet&) = delete;
  TimerSet& operator=(const TimerSet&) = delete;

  // False (the run dropped) once Stop has begun.
  bool Start(std::chrono::nanoseconds first, utils::Scheduler::Run run);
  // Not from inside a run.
  void Stop();

 private:
  utils::Scheduler& scheduler_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<utils::Periodic> timers_;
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
  // Where the announcer's timers run; null: the process's scheduler.
  utils::Scheduler* scheduler = nullptr;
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
  // the multicast bucket); returns at once. Nothing once stopped.
  void StartBurstAnnouncing();
  // Stops the announcements, the request receiver and the HTTP route, waiting for what runs;
  // not to be followed by StartAnnouncing. Idempotent; the destructor calls it.
  void Stop();

  // The announce packet as it would be sent now.
  std::string GetAnnouncePacket();
  // The port the HTTP route listens on (the configured one, or the system's choice for 0);
  // 0 before StartAnnouncing or when listening failed.
  int HTTPPort() const;

 private:
  void SendAnnouncement(const std::string& address, int port);
  void SendAnnouncementPacket(std::string packet, const std::string& address, int port);
  void AnnounceRoutine();
  void AnnounceBurstRoutine(std::chrono::nanoseconds duration);
  void ReceiveRequestPacketsRoutine(std::stop_token stop);
  void ReceiveRequestPacketsBatch(std::stop_token stop, TokenBucket::Clock::time_point deadline);
  void TriggerAnnouncementResponse(const std::string& sender);
  void TriggerAnnouncements();
  void MonitorSiteChanges();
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
  // Last: stopped first (the destructor stops them explicitly too, the listener before them),
  // before the members their runs use go away.
  TimerSet timers_;
  utils::TaskGroup tasks_;
};

// A ServerHandler on the multicast port 6801 and every local address.
std::unique_ptr<ServerHandler> NewServerHandler(int http_port,
                                                std::shared_ptr<ChangeStream> site_stream,
                                                RestartAction restart);

}  // namespace scdiscovery
