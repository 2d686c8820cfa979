#include "pkg/scdiscovery/server.h"

#include <random>

#include <fmt/format.h>

#include "http/cors.h"
#include "http/limits.h"
#include "http/router.h"
#include "http/server.h"
#include "pkg/log/log.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/socket.h"
#include "pkg/network/uri.h"
#include "pkg/text/text.h"
#include "pkg/utils/utils.h"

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
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard l(mu);
  return milliseconds(static_cast<int>(std::uniform_real_distribution<double>(0, 1)(rng) * 300));
}

}  // namespace

void ChangeQueue::Notify() {
  {
    std::lock_guard l(mu_);
    ++pending_;
  }
  cv_.notify_all();
}

bool ChangeQueue::Next(std::stop_token stop) {
  std::unique_lock l(mu_);
  if (!cv_.wait(l, stop, [&] { return pending_ > 0; })) return false;
  --pending_;
  return true;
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
      provider_([] { return AnnounceInfo{}; }) {
  // The route: CORS headers on everything, preflights answered empty, then the announcement
  // on "/discovery" and every path below it, for any method.
  http::Router router;
  router.Use(http::Cors);
  router.Use(http::Options);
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

ServerHandler::~ServerHandler() {
  tasks_.Stop();
  if (http_server_) (void)http_server_->Shutdown(seconds(2));
  http_server_.reset();
}

void ServerHandler::SetAnnounceInfoProvider(std::function<AnnounceInfo()> provider) {
  std::lock_guard l(lock_);
  provider_ = std::move(provider);
}

std::string ServerHandler::GetAnnouncePacket() {
  AnnounceInfo info;
  {
    std::lock_guard l(lock_);
    info = provider_();
  }
  return EncodeAnnouncePacket(MakeAnnouncePacket(info, LocalTimeNow(), http_port_));
}

int ServerHandler::HTTPPort() const { return bound_port_.load(); }

void ServerHandler::StartAnnouncing() {
  std::call_once(started_, [this] {
    logging::Infof("Start announcing on {}", BracketedList(network::LocalAddresses()));
    tasks_.Spawn([this](std::stop_token st) { AnnounceRoutine(st); });
    tasks_.Spawn([this](std::stop_token st) { ReceiveRequestPacketsRoutine(st); });
    if (site_stream_) tasks_.Spawn([this](std::stop_token st) { MonitorSiteChanges(st); });
    StartHTTPServer();
  });
}

void ServerHandler::StartBurstAnnouncing() { TriggerAnnouncements(); }

void ServerHandler::TriggerAnnouncements() {
  tasks_.Spawn([this](std::stop_token st) { AnnounceBurstRoutine(st, kBurstDuration); });
}

void ServerHandler::SendAnnouncement(const std::string& address, int port) {
  std::string packet = GetAnnouncePacket();
  // Only multicast is limited: an answer to one requester always goes out.
  if (address == kMulticastGroup && !announcement_limiter_.Allow()) return;
  tasks_.Spawn([this, packet = std::move(packet), address, port](std::stop_token st) {
    SendAnnouncementPacket(st, packet, address, port);
  });
}

void ServerHandler::SendAnnouncementPacket(std::stop_token stop, const std::string& packet,
                                           const std::string& address, int port) {
  auto sock = network::NewDiscoverySocket(kMulticastGroup, "", 0);
  if (!sock) {
    logging::Warnf("Could not open socket: {}, {}", kMulticastGroup, sock.error());
    return;
  }
  for (int i = 0; i < kWrites; ++i) {
    (void)(*sock)->Write(address, port, packet);
    if (!utils::Sleep(stop, kWritePause)) break;
  }
  (void)(*sock)->Close();
}

void ServerHandler::AnnounceRoutine(std::stop_token stop) {
  if (!utils::Sleep(stop, kFirstAnnouncement)) return;
  SendAnnouncement(kMulticastGroup, options_.multicast_port);
  while (utils::Sleep(stop, kAnnounceInterval)) {
    SendAnnouncement(kMulticastGroup, options_.multicast_port);
  }
}

void ServerHandler::AnnounceBurstRoutine(std::stop_token stop, std::chrono::nanoseconds duration) {
  const auto start = Clock::now();
  SendAnnouncement(kMulticastGroup, options_.multicast_port);
  while (utils::Sleep(stop, kBurstInterval)) {
    if (Clock::now() - start > duration) return;
    SendAnnouncement(kMulticastGroup, options_.multicast_port);
  }
}

void ServerHandler::MonitorSiteChanges(std::stop_token stop) {
  const auto start = Clock::now();
  while (site_stream_->Next(stop)) {
    if (Clock::now() - start > options_.site_change_grace) TriggerAnnouncements();
  }
}

void ServerHandler::ReceiveRequestPacketsRoutine(std::stop_token stop) {
  if (!utils::Sleep(stop, kFirstBatch)) return;
  // Back-to-back batches while each runs its minute; about one a minute when they end early.
  TokenBucket pacing(1.0 / 60.0, 1);
  while (!stop.stop_requested()) {
    auto deadline = Clock::now() + kBatchDuration;
    ReceiveRequestPacketsBatch(stop, deadline);
    pacing.Wait(deadline, stop);
  }
}

void ServerHandler::ReceiveRequestPacketsBatch(std::stop_token stop, Clock::time_point deadline) {
  auto opened = network::NewDiscoverySocket(kMulticastGroup, "", options_.multicast_port);
  if (!opened) {
    logging::Warnf("Could not open socket: {}", opened.error());
    return;
  }
  auto& sock = *opened;
  std::stop_callback close_on_cancel(stop, [&] { (void)sock->Close(); });

  // Per batch: the last answered request of each sender (host and port).
  RequestGate gate(request_limiter_, kRepeatedRequest, options_.max_request_senders);
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    // The batch's end comes as the read deadline.
    auto d = sock->ReadIntoBuffer(buf, deadline);
    if (!d) {
      if (!d.error().Is(network::ErrClosed) && !d.error().Is(network::ErrDeadlineExceeded)) {
        logging::Errorf("Could not read UDP packet from socket, {}", d.error());
      }
      break;
    }
    if (!IsRequest(std::string_view(d->Data.data(), d->Data.size()))) continue;
    switch (gate.Admit(d->Sender)) {
      case RequestGate::Verdict::kAnswer:
        tasks_.Spawn([this, sender = d->Sender](std::stop_token st) {
          TriggerAnnouncementResponse(st, sender);
        });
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

void ServerHandler::TriggerAnnouncementResponse(std::stop_token stop, const std::string& sender) {
  if (!utils::Sleep(stop, AnswerJitter())) return;
  SendAnnouncement(kMulticastGroup, options_.multicast_port);
  auto [host, port] = network::ParseAddressHostAndPort(sender);
  SendAnnouncement(host, port);
}

void ServerHandler::StartHTTPServer() {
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
    logging::Warnf("ignoring the HTTP limits of the environment: {}", limits.error());
  }
  opts.on_serve_error = [this](const errors::Error& e) { ServeFailed(e.Message()); };
  auto server = http::Server::Listen(std::move(opts), route_->handler);
  if (!server) {
    ServeFailed(server.error().Message());
    return;
  }
  http_server_ = std::move(*server);
  bound_port_ = http_server_->Port();
}

void ServerHandler::ServeFailed(const std::string& error) {
  logging::Errorf("Failed to start discovery http server {} restart in ({}), err: {}", http_port_,
                  text::FormatDuration(kRestartDelay), error);
  if (!options_.restart) return;
  tasks_.Spawn([restart = options_.restart](std::stop_token st) { restart(st, kRestartDelay); });
}

std::unique_ptr<ServerHandler> NewServerHandler(int http_port,
                                                std::shared_ptr<ChangeStream> site_stream,
                                                RestartAction restart) {
  ServerOptions options;
  options.restart = std::move(restart);
  return std::make_unique<ServerHandler>(http_port, std::move(site_stream), std::move(options));
}

}  // namespace scdiscovery
