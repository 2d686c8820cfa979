#include "devices/discovery/bonjour/bonjour.h"

#include <optional>
#include <thread>

#include "devices/discovery/bonjour/packet.h"
#include "devices/discovery/common/listen.h"
#include "pkg/log/log.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "pkg/network/socket.h"
#include "pkg/utils/threadname.h"

namespace bonjour {
namespace {

constexpr const char* kGroup = "224.0.0.251";
constexpr int kPort = 5353;

// Four cycles of the queries, one send an interval: the first, the second, the last two.
std::vector<std::function<void()>> Probes(network::DiscoverySocket& sock) {
  auto send = [&sock](const Query& query) {
    std::string_view bytes(reinterpret_cast<const char*>(query.bytes.data()), query.bytes.size());
    if (auto s = sock.Write(kGroup, kPort, bytes); !s) {
      logging::Debugf("Error when sending Bonjour {} probe message: {}", query.name,
                      s.error().Message());
    }
  };
  const auto& q = Queries();
  std::vector<std::function<void()>> probes;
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

errors::Status DiscoverOnInterface(const std::string& group, const std::string& local, int port,
                                   const common::DiscoverCallback& cb, const Timing& t,
                                   std::stop_token stop) {
  auto sock = network::NewDiscoverySocket(group, local, port);
  if (!sock) return tl::unexpected(sock.error());
  network::DiscoverySocket& s = **sock;
  common::ProbeAndReceive(s, t, stop, Probes(s), [&](const network::DiscoverySocket::Datagram& d) {
    auto p = ParsePacket(
        std::span(reinterpret_cast<const std::uint8_t*>(d.Data.data()), d.Data.size()), d.Sender);
    if (!p) return;
    if (auto hit = HitFromPacket(*p)) cb(*hit);
  });
  return errors::Ok();
}

}  // namespace

errors::Status Discover(const common::DiscoverCallback& callback, std::stop_token stop) {
  return Discover(callback, network::LocalAddresses(), Timing{}, stop);
}

errors::Status Discover(const common::DiscoverCallback& callback,
                        const std::vector<std::string>& local_addresses, const Timing& timing,
                        std::stop_token stop) {
  std::vector<std::optional<errors::Status>> results(local_addresses.size() * 2);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < local_addresses.size(); ++i) {
      const std::string& a = local_addresses[i];
      const int free_port = network::GetFreeUDPV4Port();
      tasks.emplace_back([&, i, free_port] {
        utils::SetThreadName("bonjour");
        results[2 * i] = DiscoverOnInterface(a, a, free_port, callback, timing, stop);
      });
      tasks.emplace_back([&, i] {
        utils::SetThreadName("bonjour");
        results[2 * i + 1] = DiscoverOnInterface(kGroup, a, kPort, callback, timing, stop);
      });
    }
  }
  for (const auto& r : results) {
    if (r && !*r) return *r;
  }
  return errors::Ok();
}

}  // namespace bonjour
