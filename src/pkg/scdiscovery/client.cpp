/*
 * Receives announcement datagrams on background tasks and publishes the accepted ones. The passive
 * and the active routine each open their own socket and block in ReceivePackets, which passes
 * datagrams through HandlePacket to HandleAnnouncement. That last step filters repeats under the
 * lock, so what one task has published also holds back the others. A blocked read is ended by
 * closing its socket from a stop callback.
 */
#include "pkg/scdiscovery/client.h"

#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"
#include "pkg/network/socket.h"
#include "pkg/scdiscovery/ratelimit.h"
#include "pkg/scdiscovery/server.h"

namespace scdiscovery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRepublish = std::chrono::seconds(5);
constexpr auto kActiveListen = std::chrono::seconds(5);
constexpr auto kRequestPause = std::chrono::milliseconds(300);
constexpr int kRequests = 3;
constexpr size_t kReceiveBuffer = 2048;

std::string ParseAddress(const std::string& sender) { return sender.substr(0, sender.find(':')); }

}  // namespace

ClientHandler::ClientHandler(int multicast_port) : multicast_port_(multicast_port) {}

ClientHandler::~ClientHandler() { tasks_.Stop(); }

std::shared_ptr<Stream<ScAnnouncement>> ClientHandler::Observe() { return observable_.Observe(); }

void ClientHandler::StartPassiveListen(std::stop_token ctx) {
  tasks_.Spawn([this, ctx](std::stop_token own) { PassiveDiscoverRoutine(own, ctx); });
}

void ClientHandler::SendActiveDiscoveryRequest(std::stop_token ctx) {
  tasks_.Spawn([this, ctx](std::stop_token own) { ActiveDiscoverRoutine(own, ctx); });
}

void ClientHandler::PassiveDiscoverRoutine(std::stop_token own, std::stop_token ctx) {
  auto sock = network::NewDiscoverySocket(kMulticastGroup, "", multicast_port_);
  if (!sock) {
    logging::Warnf("Could not open socket: {}", sock.error());
    return;
  }
  auto close = [&] { (void)(*sock)->Close(); };
  // A token that is already stopped runs its callback right here in the constructor, so the socket
  // is closed before the first read. Close can therefore be called more than once on the same
  // socket.
  std::stop_callback on_ctx(ctx, close);
  std::stop_callback on_own(own, close);
  ReceivePackets(**sock, std::nullopt);
  close();
}

void ClientHandler::ActiveDiscoverRoutine(std::stop_token own, std::stop_token ctx) {
  auto opened = network::NewDiscoverySocket(kMulticastGroup, "", 0);
  if (!opened) {
    logging::Warnf("Could not open socket: {}, {}", kMulticastGroup, opened.error());
    return;
  }
  auto& sock = *opened;
  // The request's own context: ends with ctx, with the client, or after 5 s (the read
  // deadline); ending it closes the socket.
  const auto deadline = Clock::now() + kActiveListen;
  std::stop_source derived;
  std::stop_callback close_on_cancel(derived.get_token(), [&] { (void)sock->Close(); });
  std::stop_callback on_ctx(ctx, [&] { derived.request_stop(); });
  std::stop_callback on_own(own, [&] { derived.request_stop(); });

  std::jthread sender([&, token = derived.get_token()] {
    utils::SetThreadName("sc-probe-send");
    for (int i = 0; i < kRequests; ++i) {
      // The pause comes before the write, so a request cancelled within its first 300 ms sends
      // nothing. A failed write is only logged, and the remaining requests are still tried.
      if (!utils::Sleep(token, kRequestPause)) return;
      if (auto st = sock->Write(kMulticastGroup, multicast_port_, DiscoverPacket()); !st) {
        logging::Warnf("Failed to send announce packet, {}", st.error());
      }
    }
  });
  ReceivePackets(*sock, deadline);
  // Listening can also end early on a read error; the stop then wakes the sender from its pause,
  // so the join need not wait for the remaining requests. The join must come before sock and
  // derived go out of scope, since the thread uses the socket.
  derived.request_stop();
  sender.join();
  (void)sock->Close();
}

void ClientHandler::ReceivePackets(network::DiscoverySocket& sock,
                                   std::optional<Clock::time_point> deadline) {
  // The bucket is local to the call, so each listening task has its own limit. A datagram over the
  // limit is dropped before any decoding.
  TokenBucket limiter(10, 200);
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    auto d = sock.ReadIntoBuffer(buf, deadline);
    if (!d) {
      // A closed socket and a passed deadline are the normal ways to end and are not logged. Any
      // other read error ends the loop too, without a retry.
      if (!d.error().Is(network::ErrClosed) && !d.error().Is(network::ErrDeadlineExceeded)) {
        logging::Errorf("Could not read UDP packet from socket, {}", d.error());
      }
      return;
    }
    if (!limiter.Allow()) continue;
    HandlePacket(std::string_view(d->Data.data(), d->Data.size()), d->Sender);
  }
}

void ClientHandler::HandlePacket(std::string_view data, const std::string& sender) {
  auto p = DecodeAnnouncePacket(data);
  if (!p) {
    logging::Warnf("Failed to parse packet: {}", p.error());
    return;
  }
  if (p->PacketType == kPacketTypeAnnounce) {
    HandleAnnouncement(*p, sender);
  } else if (p->PacketType != kPacketTypeDiscover) {
    // Discover requests from other clients are dropped silently; only a type that is neither of
    // the two known ones is worth a warning.
    logging::Warnf("Unknown package type: {}", PacketString(*p));
  }
}

void ClientHandler::HandleAnnouncement(const AnnouncePacket& p, const std::string& sender) {
  // Held over the check, the update and the publication: two tasks that hear the same announcement
  // at once cannot both pass the check.
  std::lock_guard l(lock_);
  auto now = Clock::now();
  auto it = last_published_.find(p.ID);
  // A dropped repeat leaves the stored time alone, so the interval runs from the last publication.
  // A controller heard at 0, 3 and 6 s is published at 0 and 6 s.
  if (it != last_published_.end() && now - it->second < kRepublish) return;
  last_published_[p.ID] = now;
  logging::Debugf("Announcement from {}, {}", sender, PacketString(p));
  observable_.Set(ScAnnouncement{p.ID, p.Name, p.Version, p.OrgID, p.OrgName, ParseAddress(sender),
                                 p.Port, p.SCTime, p.GQLVersion});
}

std::unique_ptr<ClientHandler> NewClientHandler() { return std::make_unique<ClientHandler>(6801); }

}  // namespace scdiscovery
