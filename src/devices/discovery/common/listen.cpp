#include "devices/discovery/common/listen.h"

#include <algorithm>
#include <vector>

#include "pkg/log/log.h"

namespace common {

void ProbeAndReceive(
    network::DiscoverySocket& sock, const Timing& timing, std::stop_token stop,
    const std::vector<std::function<void()>>& probes,
    const std::function<void(const network::DiscoverySocket::Datagram&)>& on_datagram) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timing.window;
  std::stop_callback close_on_stop(stop, [&] { (void)sock.Close(); });
  std::size_t sent = 0;
  auto nextProbe = [&] { return start + timing.interval * static_cast<int>(sent + 1); };
  std::vector<char> buf(4096);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    while (sent < probes.size() && nextProbe() <= now && now <= deadline) probes[sent++]();
    const auto wake = sent < probes.size() ? std::min(nextProbe(), deadline) : deadline;
    auto d = sock.ReadIntoBuffer(buf, wake);
    if (std::chrono::steady_clock::now() - start > timing.window) break;
    if (!d) {
      if (d.error().Is(network::ErrDeadlineExceeded)) continue;
      if (!d.error().Is(network::ErrClosed)) {
        logging::Errorf("Could not read UDP packet from socket, {}", d.error().Message());
      }
      break;
    }
    on_datagram(*d);
  }
  if (stop.stop_requested()) logging::Debug("context canceled from the outside");
  (void)sock.Close();
}

}  // namespace common
