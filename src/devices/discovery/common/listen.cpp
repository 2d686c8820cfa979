/*
 * Runs the probes and reads of several UDP sockets on one thread with poll. Add queues an entry
 * per socket; Run measures all schedules and windows from one start time, and each pass sends due
 * probes, closes entries whose window has ended, waits for a datagram or the nearest due time, and
 * reads. A stop request breaks in through an eventfd and by closing the sockets. Entries must be
 * added before Run, whose stop callback walks the same list.
 */
#include "devices/discovery/common/listen.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/log/log.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

// Datagrams read from one socket before the others get their turn: a flooded socket must not
// starve the rest of the run.
constexpr int kBurst = 64;
// Without an eventfd (descriptors exhausted) the loop looks at the stop request this often.
constexpr std::chrono::milliseconds kStopCheckWithoutWake{100};

}  // namespace

struct SocketLoop::Entry {
  // Empty when the caller keeps ownership; sock is set either way.
  std::unique_ptr<network::DiscoverySocket> owned;
  network::DiscoverySocket* sock = nullptr;
  Timing timing;
  std::vector<Probe> probes;
  OnDatagram on_datagram;
  std::size_t sent = 0;
  bool open = true;

  Clock::time_point Deadline(Clock::time_point start) const { return start + timing.window; }
  // The first probe goes out one interval after the start, not at once: with 500 ms, the third
  // (sent = 2) is due at 1500 ms.
  Clock::time_point NextProbe(Clock::time_point start) const {
    return start + timing.interval * static_cast<int>(sent + 1);
  }
  void Close() {
    if (!open) return;
    open = false;
    (void)sock->Close();
  }
};

SocketLoop::SocketLoop() = default;
// Covers a loop that was never run; borrowed sockets are closed too.
SocketLoop::~SocketLoop() {
  for (auto& e : entries_) e->Close();
}

void SocketLoop::Add(std::unique_ptr<network::DiscoverySocket> sock, const Timing& timing,
                     std::vector<Probe> probes, OnDatagram on_datagram) {
  auto& ref = *sock;
  Add(ref, timing, std::move(probes), std::move(on_datagram));
  // Ownership moves last: until the entry exists, the local pointer still frees the socket.
  entries_.back()->owned = std::move(sock);
}

void SocketLoop::Add(network::DiscoverySocket& sock, const Timing& timing,
                     std::vector<Probe> probes, OnDatagram on_datagram) {
  auto e = std::make_unique<Entry>();
  e->sock = &sock;
  e->timing = timing;
  e->probes = std::move(probes);
  e->on_datagram = std::move(on_datagram);
  entries_.push_back(std::move(e));
}

std::size_t SocketLoop::Size() const { return entries_.size(); }

void SocketLoop::Run(std::stop_token stop) {
  const auto start = Clock::now();
  // A stop wakes the poll and closes every socket, which also ends a probe's write blocked on
  // a full send buffer. The loop only reads through TryReadIntoBuffer, which sees the close,
  // so a descriptor number polled after its close costs at most a spurious wake-up.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    logging::Debugf("Discovery loop without wake-up: eventfd: {}", std::strerror(errno));
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, std::function<void()>([this, wake] {
                    if (wake >= 0) {
                      std::uint64_t one = 1;
                      (void)!::write(wake, &one, sizeof one);
                    }
                    // May run on the thread that requests the stop, so it leaves the entries' open
                    // flag to the loop thread.
                    for (auto& e : entries_) (void)e->sock->Close();
                  }));
  std::vector<char> buf(4096);
  std::vector<pollfd> fds;
  std::vector<Entry*> polled;
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    std::optional<Clock::time_point> wake_at;
    fds.clear();
    polled.clear();
    for (auto& entry : entries_) {
      Entry& e = *entry;
      if (!e.open) continue;
      const auto deadline = e.Deadline(start);
      // Catches up after a late pass: at 1600 ms with a 500 ms interval and one probe sent, the
      // second and third both go out now. None goes out once the window has passed.
      while (e.sent < e.probes.size() && e.NextProbe(start) <= now && now <= deadline &&
             !stop.stop_requested()) {
        e.probes[e.sent++]();
      }
      if (stop.stop_requested()) break;
      if (now >= deadline) {
        e.Close();
        continue;
      }
      auto at = e.sent < e.probes.size() ? std::min(e.NextProbe(start), deadline) : deadline;
      wake_at = wake_at ? std::min(*wake_at, at) : at;
      fds.push_back({e.sock->NativeHandle(), POLLIN, 0});
      polled.push_back(&e);
    }
    if (stop.stop_requested() || polled.empty()) break;
    // Added last, so that fds[i] and polled[i] keep naming the same socket.
    if (wake >= 0) fds.push_back({wake, POLLIN, 0});
    // Rounded up: a remainder below 1 ms cut to 0 would make poll return at once and spin until
    // the due time.
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - Clock::now());
    if (wake < 0) timeout = std::min(timeout, kStopCheckWithoutWake);
    // A negative timeout would make poll wait without end, so a due time already passed becomes 0.
    const int n = ::poll(fds.data(), fds.size(),
                         static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = fmt::format("poll: {}", std::strerror(errno));
      for (Entry* e : polled) {
        logging::Errorf("Could not read UDP packet from socket, {}", err);
        e->Close();
      }
      break;
    }
    for (std::size_t i = 0; i < polled.size() && !stop.stop_requested(); ++i) {
      if (fds[i].revents == 0) continue;
      Entry& e = *polled[i];
      for (int k = 0; k < kBurst && !stop.stop_requested(); ++k) {
        auto d = e.sock->TryReadIntoBuffer(buf);
        // Checked after the read, so a datagram taken at or past the deadline is dropped, not
        // reported.
        if (Clock::now() >= e.Deadline(start)) {
          e.Close();
          break;
        }
        if (!d) {
          if (!d.error().Is(network::ErrClosed)) {
            logging::Errorf("Could not read UDP packet from socket, {}", d.error().Message());
          }
          e.Close();
          break;
        }
        // Nothing left to read for now; the socket stays open for the next pass.
        if (!*d) break;
        e.on_datagram(**d);
      }
    }
  }
  for (auto& e : entries_) {
    if (!e->open) continue;
    if (stop.stop_requested()) logging::Debug("context canceled from the outside");
    e->Close();
  }
  on_stop.reset();  // waits for a callback in progress: it writes to wake
  if (wake >= 0) ::close(wake);
}

// The single-socket form: sock remains the caller's object but is closed when this returns. Blocks
// until the window ends, the socket fails or a stop is requested.
void ProbeAndReceive(
    network::DiscoverySocket& sock, const Timing& timing, std::stop_token stop,
    const std::vector<std::function<void()>>& probes,
    const std::function<void(const network::DiscoverySocket::Datagram&)>& on_datagram) {
  SocketLoop loop;
  loop.Add(sock, timing, probes, on_datagram);
  loop.Run(std::move(stop));
}

}  // namespace common
