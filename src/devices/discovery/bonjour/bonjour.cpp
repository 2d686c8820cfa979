/*
 * Opens two UDP sockets per local address, sends PTR queries from them on a schedule and turns the
 * datagrams that come back into hits. Open adds each socket with its probes and datagram handler
 * to a SocketLoop, and nothing is sent or read until that loop runs. Discover is Open plus Run on
 * a loop of its own. A datagram passes through ParsePacket, then HitFromPacket, then the callback,
 * and drops out where either parser step gives nothing.
 */
#include "devices/discovery/bonjour/bonjour.h"

#include <optional>
#include <utility>

#include "base/log/log.h"
#include "devices/discovery/bonjour/packet.h"
#include "devices/discovery/common/listen.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "pkg/network/socket.h"

namespace bonjour {
namespace {

constexpr const char* kGroup = "224.0.0.251";
constexpr int kPort = 5353;

// Four cycles of the queries, one send an interval: the first, the second, the last two.
std::vector<std::function<void()>> Probes(network::DiscoverySocket& sock) {
  // Captures the socket by reference, so the probes must not outlive it; the loop keeps both in
  // one entry. A failed send is logged and the schedule goes on.
  auto send = [&sock](const Query& query) {
    std::string_view bytes(reinterpret_cast<const char*>(query.bytes.data()), query.bytes.size());
    if (auto s = sock.Write(kGroup, kPort, bytes); !s) {
      logging::Debugf("Error when sending Bonjour {} probe message: {}", query.name,
                      s.error().Message());
    }
  };
  const auto& q = Queries();
  std::vector<std::function<void()>> probes;
  // Twelve probes in all: with an interval of 500 ms the last is due 6 s after the start.
  for (int cycle = 0; cycle < 4; ++cycle) {
    probes.push_back([send, &q] { send(q[0]); });
    probes.push_back([send, &q] { send(q[1]); });
    probes.push_back([send, &q] {
      send(q[2]);
      send(q[3]);
    });
  }
  return probes;
}

void AddSocket(common::SocketLoop& loop, std::unique_ptr<network::DiscoverySocket> sock,
               const common::DiscoverCallback& cb, const Timing& t) {
  // Built before the move empties sock; the socket object itself stays put, so the captured
  // reference holds.
  auto probes = Probes(*sock);
  loop.Add(std::move(sock), t, std::move(probes),
           [cb](const network::DiscoverySocket::Datagram& d) {
             auto p = ParsePacket(
                 std::span(reinterpret_cast<const std::uint8_t*>(d.Data.data()), d.Data.size()),
                 d.Sender);
             if (!p) return;
             if (auto hit = HitFromPacket(*p)) cb(*hit);
           });
}

}  // namespace

errors::Status Open(common::SocketLoop& loop, const common::DiscoverCallback& callback,
                    const std::vector<std::string>& local_addresses, const Timing& timing) {
  std::optional<errors::Status> failed;
  for (const std::string& a : local_addresses) {
    const int free_port = network::GetFreeUDPV4Port();
    for (const auto& [group, port] : {std::pair<std::string, int>{a, free_port}, {kGroup, kPort}}) {
      auto sock = network::NewDiscoverySocket(group, a, port);
      if (!sock) {
        // Keeps the first error and goes on, so one unusable address does not silence the others.
        if (!failed) failed = tl::unexpected(sock.error());
        continue;
      }
      AddSocket(loop, std::move(*sock), callback, timing);
    }
  }
  return failed ? *failed : errors::Ok();
}

errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        std::stop_token stop) {
  common::SocketLoop loop;
  auto opened = Open(loop, callback, local_addresses, timing);
  // Runs even after a failed open; with no socket added it returns at once.
  loop.Run(stop);
  return opened;
}

}  // namespace bonjour
