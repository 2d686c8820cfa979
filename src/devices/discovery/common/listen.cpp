#include "devices/discovery/common/listen.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/log/log.h"

namespace common {

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, stop, d, [] { return false; });
  if (stop.stop_requested()) {
    logging::Debug("context canceled from the outside");
    return false;
  }
  return true;
}

void ProbeAndReceive(network::DiscoverySocket& sock, std::chrono::milliseconds window,
                     std::stop_token stop,
                     const std::function<void(std::stop_token)>& send_probes,
                     const std::function<void(const network::DiscoverySocket::Datagram&)>& on_datagram) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + window;
  std::stop_callback close_on_stop(stop, [&] { (void)sock.Close(); });
  {
    std::jthread prober([&](std::stop_token st) { send_probes(st); });
    std::vector<char> buf(4096);
    while (true) {
      auto d = sock.ReadIntoBuffer(buf, deadline);
      if (std::chrono::steady_clock::now() - start > window) break;
      if (!d) {
        if (d.error().Is(network::ErrDeadlineExceeded)) continue;
        if (!d.error().Is(network::ErrClosed)) {
          logging::Errorf("Could not read UDP packet from socket, {}", d.error().Message());
        }
        break;
      }
      on_datagram(*d);
    }
  }  // stops and joins the prober
  (void)sock.Close();
}

}  // namespace common
