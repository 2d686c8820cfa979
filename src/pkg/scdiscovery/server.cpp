/*
 * Announces the controller on the LAN and answers discover requests. Periodic announcements,
 * bursts and answers are timers that end in SendAnnouncement, which builds a packet, asks the
 * multicast bucket where it applies and leaves the writes to a further timer. One thread reads
 * requests in batches of up to a minute and passes them through a RequestGate before an answer is
 * scheduled. The HTTP route takes its body from the same GetAnnouncePacket. StartAnnouncing sets
 * all of this going once, and Stop takes it down from the sources of work to the timers they feed.
 */
#include "pkg/scdiscovery/server.h"

#include <fmt/format.h>

#include <optional>
#include <random>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"
#include "http/cors.h"
#include "http/limits.h"
#include "http/router.h"
#include "http/server.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/socket.h"
#include "pkg/network/uri.h"

namespace scdiscovery {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kFirstAnnouncement = seconds(3);
constexpr auto kAnnounceInterval = seconds(60);
constexpr auto kBurstDuration = seconds(10);
constexpr auto kBurstInterval = seconds(3);
constexpr auto kFirstBatch = seconds(2);
// Must not be shorter than the 60 s that the pacing bucket of ReceiveRequestPacketsRoutine needs
// for a token. With 30 s, Wait would see the token come after the deadline and return at once, and
// a socket that fails to open would be retried in a tight loop.
constexpr auto kBatchDuration = seconds(60);
constexpr auto kRepeatedRequest = seconds(5);
constexpr auto kWritePause = milliseconds(300);
constexpr int kWrites = 3;
constexpr auto kRestartDelay = seconds(300);
constexpr size_t kReceiveBuffer = 2048;

std::string BracketedList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// A whole number of milliseconds from 0 to 299, so that controllers do not answer at once.
milliseconds AnswerJitter() {
  // One generator serves every caller, and it is not safe to use from several threads without the
  // mutex. The random seed makes controllers that hear the same request pick different delays.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard l(mu);
  return milliseconds(static_cast<int>(std::uniform_real_distribution<double>(0, 1)(rng) * 300));
}

}  // namespace

// The listener is called under mu_, which is how Unlisten can promise that no call is still
// running when it returns.
void ChangeQueue::Notify() {
  std::lock_guard l(mu_);
  if (listener_) {
    listener_();
  } else {
    ++pending_;
  }
}

void ChangeQueue::Listen(std::function<void()> on_change) {
  std::lock_guard l(mu_);
  listener_ = std::move(on_change);
  if (!listener_) return;
  // Replays the kept changes one by one, so three missed changes give three calls. The lock is
  // held throughout, so a concurrent Notify comes after them.
  for (; pending_ > 0; --pending_) listener_();
}

void ChangeQueue::Unlisten() {
  // Declared before the lock and so destroyed after it is released: whatever the old listener
  // captured is not torn down under mu_.
  std::function<void()> gone;
  std::lock_guard l(mu_);
  gone.swap(listener_);
}

bool TimerSet::Start(std::chrono::nanoseconds first, utils::Scheduler::Run run) {
  std::list<utils::Periodic> ended;  // released after the lock
  std::lock_guard l(mu_);
  if (stopped_) return false;
  for (auto it = timers_.begin(); it != timers_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping on from it
    // afterwards would walk that list instead.
    auto next = std::next(it);
    if (!it->Active()) ended.splice(ended.end(), timers_, it);
    it = next;
  }
  // Started under the same lock that guards stopped_, so a concurrent Stop either finds this timer
  // in the list or has already caused the refusal above.
  timers_.push_back(scheduler_.Start(first, std::move(run)));
  return true;
}

void TimerSet::Stop() {
  std::list<utils::Periodic> all;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    all.swap(timers_);
  }
  // Outside the lock, because a run being waited for may itself call Start, which needs mu_. That
  // Start then sees stopped_ and returns false.
  for (auto& t : all) t.Stop();
}

struct ServerHandler::Route {
  http::Handler handler;
};

ServerHandler::ServerHandler(int http_port, std::shared_ptr<ChangeStream> site_stream,
                             ServerOptions options)
    : http_port_(http_port),
      options_(std::move(options)),
      site_stream_(std::move(site_stream)),
      request_limiter_(1.0, 50),
      announcement_limiter_(0.2, 3),
      provider_([] { return AnnounceInfo{}; }),
      timers_(options_.scheduler ? *options_.scheduler : utils::Scheduler::Process()) {
  // The route: CORS headers on everything, preflights answered empty, then the announcement
  // on "/discovery" and every path below it, for any method.
  http::Router router;
  router.Use(http::Cors);
  router.Use(http::Options);
  // The handler uses this announcer, so the HTTP server has to be shut down before the announcer's
  // members go away; Stop does that.
  router.Mount("/discovery", [this](http::Request&) {
    http::Response res;
    res.status = 200;
    res.headers.Set("Content-Type", "application/json");
    res.body = GetAnnouncePacket();
    return res;
  });
  route_ = std::make_unique<Route>(Route{router});
  logging::Infof("Start discovery http server on port {}...", http_port_);
}

ServerHandler::~ServerHandler() { Stop(); }

// Sources go before what they feed: the site listener starts bursts and the receiver starts
// answers, both as timers, so these two end before the timers do. The server is null if
// StartAnnouncing never ran or listening failed.
void ServerHandler::Stop() {
  if (site_stream_) site_stream_->Unlisten();
  tasks_.Stop();
  timers_.Stop();
  if (http_server_) (void)http_server_->Shutdown(seconds(2));
  http_server_.reset();
}

// The provider must not be empty, since GetAnnouncePacket calls it without a check.
void ServerHandler::SetAnnounceInfoProvider(std::function<AnnounceInfo()> provider) {
  std::lock_guard l(lock_);
  provider_ = std::move(provider);
}

std::string ServerHandler::GetAnnouncePacket() {
  AnnounceInfo info;
  {
    // The lock covers just the provider call; encoding works on the local copy.
    std::lock_guard l(lock_);
    info = provider_();
  }
  return EncodeAnnouncePacket(MakeAnnouncePacket(info, LocalTimeNow(), http_port_));
}

int ServerHandler::HTTPPort() const { return bound_port_.load(); }

void ServerHandler::StartAnnouncing() {
  std::call_once(started_, [this] {
    logging::Infof("Start announcing on {}", BracketedList(network::LocalAddresses()));
    AnnounceRoutine();
    tasks_.Spawn([this](std::stop_token st) {
      utils::SetThreadName("lan requests");
      ReceiveRequestPacketsRoutine(st);
    });
    if (site_stream_) MonitorSiteChanges();
    // A port that cannot be served does not undo the steps above: announcements and answers go on.
    StartHTTPServer();
  });
}

void ServerHandler::StartBurstAnnouncing() { TriggerAnnouncements(); }

void ServerHandler::TriggerAnnouncements() { AnnounceBurstRoutine(kBurstDuration); }

void ServerHandler::SendAnnouncement(const std::string& address, int port) {
  // Encoded once per announcement, so its repeated writes carry the same content and time.
  std::string packet = GetAnnouncePacket();
  // Only multicast is limited: an answer to one requester always goes out.
  if (address == kMulticastGroup && !announcement_limiter_.Allow()) return;
  SendAnnouncementPacket(std::move(packet), address, port);
}

// Three writes 300 ms apart on a socket of its own, closed 300 ms after the last.
void ServerHandler::SendAnnouncementPacket(std::string packet, const std::string& address,
                                           int port) {
  // State carried from one run of the timer to the next; the run owns it, so it outlives this
  // call.
  struct Sending {
    std::string packet, address;
    int port = 0;
    std::unique_ptr<network::DiscoverySocket> sock;
    int writes = 0;
  };
  auto s = std::make_shared<Sending>(Sending{std::move(packet), address, port, nullptr, 0});
  // Each run returns the pause before the next one, or nullopt to end. The first run opens the
  // socket and writes, the next two write at about 300 and 600 ms, and the fourth closes at about
  // 900 ms. If the socket cannot be opened, this announcement is dropped without a retry.
  timers_.Start(std::chrono::nanoseconds::zero(), [s](std::stop_token) -> utils::Scheduler::Next {
    if (!s->sock) {
      auto sock = network::NewDiscoverySocket(kMulticastGroup, "", 0);
      if (!sock) {
        logging::Warnf("Could not open socket: {}, {}", kMulticastGroup, sock.error());
        return std::nullopt;
      }
      s->sock = std::move(*sock);
    }
    if (s->writes == kWrites) {
      (void)s->sock->Close();
      return std::nullopt;
    }
    (void)s->sock->Write(s->address, s->port, s->packet);
    ++s->writes;
    return kWritePause;
  });
}

void ServerHandler::AnnounceRoutine() {
  timers_.Start(kFirstAnnouncement, [this](std::stop_token) -> utils::Scheduler::Next {
    SendAnnouncement(kMulticastGroup, options_.multicast_port);
    // Returned even if the bucket refused the announcement, so the rhythm goes on until the timers
    // are stopped.
    return kAnnounceInterval;
  });
}

// Sends at once and then every 3 s while no more than the duration has passed since the start.
void ServerHandler::AnnounceBurstRoutine(std::chrono::nanoseconds duration) {
  timers_.Start(std::chrono::nanoseconds::zero(),
                [this, duration, start = std::optional<Clock::time_point>()](
                    std::stop_token) mutable -> utils::Scheduler::Next {
                  // The clock starts with the first run, not when the timer is set up. Runs at 0,
                  // 3, 6 and 9 s send; the one at 12 s is past the 10 s and ends the burst.
                  if (!start) {
                    start = Clock::now();
                  } else if (Clock::now() - *start > duration) {
                    return std::nullopt;
                  }
                  // A full multicast bucket just covers one burst: 3 tokens fall to 2, then 1.6,
                  // 1.2 and 0.8 as 0.6 comes back between sends. A second burst soon after is
                  // partly refused.
                  SendAnnouncement(kMulticastGroup, options_.multicast_port);
                  return kBurstInterval;
                });
}

// Changes in the grace time after the start are taken and ignored; every later one starts a
// burst of its own.
void ServerHandler::MonitorSiteChanges() {
  // Runs in the notifier's thread and must return soon, which holds because a burst is only a
  // timer being started. The grace time counts from this call.
  site_stream_->Listen([this, start = Clock::now()] {
    if (Clock::now() - start > options_.site_change_grace) TriggerAnnouncements();
  });
}

void ServerHandler::ReceiveRequestPacketsRoutine(std::stop_token stop) {
  if (!utils::Sleep(stop, kFirstBatch)) return;
  // Back-to-back batches while each runs its minute; about one a minute when they end early.
  TokenBucket pacing(1.0 / 60.0, 1);
  while (!stop.stop_requested()) {
    auto deadline = Clock::now() + kBatchDuration;
    ReceiveRequestPacketsBatch(stop, deadline);
    // The result does not matter, only the delay. After a full batch the deadline has passed and
    // Wait returns at once. After an early end it waits for a token; the bucket starts with one,
    // so the first early end is followed by a new batch immediately and later ones about a minute
    // apart.
    pacing.Wait(deadline, stop);
  }
}

// The table of senders starts empty with each batch, while request_limiter_ belongs to the
// announcer and keeps its count across batches.
void ServerHandler::ReceiveRequestPacketsBatch(std::stop_token stop, Clock::time_point deadline) {
  auto opened = network::NewDiscoverySocket(kMulticastGroup, "", options_.multicast_port);
  if (!opened) {
    logging::Warnf("Could not open socket: {}", opened.error());
    return;
  }
  auto& sock = *opened;
  // Closing the socket is what ends a blocked read on stop. Declared after the socket, the
  // callback is unregistered before the socket is destroyed.
  std::stop_callback close_on_cancel(stop, [&] { (void)sock->Close(); });

  // Per batch: the last answered request of each sender (host and port).
  RequestGate gate(request_limiter_, kRepeatedRequest, options_.max_request_senders);
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    // The batch's end comes as the read deadline.
    auto d = sock->ReadIntoBuffer(buf, deadline);
    if (!d) {
      // Closed means stop and deadline means the batch is over, so neither is logged. Any other
      // error ends the batch too, and the next one opens a new socket.
      if (!d.error().Is(network::ErrClosed) && !d.error().Is(network::ErrDeadlineExceeded)) {
        logging::Errorf("Could not read UDP packet from socket, {}", d.error());
      }
      break;
    }
    // Dropped before the gate, so other packets on the group cost no token and no place in the
    // table.
    if (!IsRequest(std::string_view(d->Data.data(), d->Data.size()))) continue;
    switch (gate.Admit(d->Sender)) {
      case RequestGate::Verdict::kAnswer:
        TriggerAnnouncementResponse(d->Sender);
        break;
      case RequestGate::Verdict::kRefused:
        logging::Warnf("Too many announcements requests");
        break;
      case RequestGate::Verdict::kRepeated:
        break;
    }
  }
  (void)sock->Close();
}

void ServerHandler::TriggerAnnouncementResponse(const std::string& sender) {
  // The sender is copied into the run, because the received packet is gone by the time the delay
  // ends.
  timers_.Start(AnswerJitter(), [this, sender](std::stop_token) -> utils::Scheduler::Next {
    SendAnnouncement(kMulticastGroup, options_.multicast_port);
    auto [host, port] = network::ParseAddressHostAndPort(sender);
    // Goes out even if the multicast bucket refused the announcement just before.
    SendAnnouncement(host, port);
    return std::nullopt;
  });
}

void ServerHandler::StartHTTPServer() {
  // Checked before the cast to 16 bits, which would turn 65536 into 0 and so into a port of the
  // system's choice.
  if (http_port_ < 0 || http_port_ > 65535) {
    ServeFailed(fmt::format("listen tcp :{}: address {}: invalid port", http_port_, http_port_));
    return;
  }
  http::ServerOptions opts;
  opts.host = options_.http_host;
  opts.port = static_cast<uint16_t>(http_port_);
  if (auto limits = http::LimitsFromEnvironment()) {
    opts.limits = *limits;
  } else {
    // Unusable limits do not keep the server from starting; the defaults of ServerOptions stay in
    // force.
    logging::Warnf("ignoring the HTTP limits of the environment: {}", limits.error());
  }
  opts.on_serve_error = [this](const errors::Error& e) { ServeFailed(e.Message()); };
  auto server = http::Server::Listen(std::move(opts), route_->handler);
  if (!server) {
    ServeFailed(server.error().Message());
    return;
  }
  http_server_ = std::move(*server);
  // Set only after listening succeeded, so HTTPPort stays 0 on the failure paths above.
  bound_port_ = http_server_->Port();
}

void ServerHandler::ServeFailed(const std::string& error) {
  logging::Errorf("Failed to start discovery http server {} restart in ({}), err: {}", http_port_,
                  text::FormatDuration(kRestartDelay), error);
  if (!options_.restart) return;
  // The wait is left to the action, so the caller of ServeFailed is not held up for the 5 minutes.
  tasks_.Spawn([restart = options_.restart](std::stop_token st) { restart(st, kRestartDelay); });
}

std::unique_ptr<ServerHandler> NewServerHandler(int http_port,
                                                std::shared_ptr<ChangeStream> site_stream,
                                                RestartAction restart) {
  ServerOptions options;
  // Has to be set before construction, as the handler keeps its options const.
  options.restart = std::move(restart);
  return std::make_unique<ServerHandler>(http_port, std::move(site_stream), std::move(options));
}

}  // namespace scdiscovery
