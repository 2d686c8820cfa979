/*
 * Runs a discovery client and prints what it finds until told to stop. In Discover a second thread
 * sends the periodic requests while the calling thread waits for announcements; both write through
 * one mutex, so lines do not mix. RunDiscover turns a signal into a stop request by way of a pipe
 * and a watcher thread.
 */
#include "pkg/scdiscovery/discover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/text/text.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"
#include "pkg/scdiscovery/client.h"

namespace scdiscovery {
namespace {

constexpr auto kFirstRequest = std::chrono::milliseconds(500);

std::string ParseSourceIP(const std::string& source) {
  auto colon = source.find(':');
  // Text without a colon, or with one at the very start, is returned unchanged.
  return colon != std::string::npos && colon > 0 ? source.substr(0, colon) : source;
}

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here; write is one, while stopping a stop_source is
// not, so the watcher thread does that.
void OnSignal(int) {
  char c = 1;
  (void)!::write(signal_pipe[1], &c, 1);
}

}  // namespace

void Discover(std::ostream& out, std::stop_token stop, const DiscoverOptions& options) {
  std::mutex out_mu;
  auto print = [&](const std::string& line) {
    std::lock_guard l(out_mu);
    out << line << '\n' << std::flush;
  };
  print(fmt::format("Discovering Site Controllers (every {}) ...",
                    text::FormatDuration(options.request_interval)));

  ClientHandler client(options.multicast_port);
  // Subscribing comes before listening, since an observer gets only what is published after it
  // subscribed.
  auto announcements = client.Observe();
  client.StartPassiveListen();

  std::jthread sender([&](std::stop_token own) {
    utils::SetThreadName("sc-discover-tx");
    if (!utils::Sleep(own, kFirstRequest)) return;
    do {
      print("Send discovery request ...");
      client.SendActiveDiscoveryRequest();
    } while (utils::Sleep(own, options.request_interval));
  });
  std::stop_callback end_sender(stop, [&] { sender.request_stop(); });

  while (auto a = announcements->Next(stop)) {
    print(fmt::format("Discovered: {}:{}:  \t{}, {} {} {}", ParseSourceIP(a->Source), a->APIPort,
                      a->Name, a->Version, a->SCTime, a->GQLVersion));
  }
  sender.request_stop();
  // Joined before the last line is printed, so no request message can follow "done".
  sender.join();
  print("done");
}

int RunDiscover() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return 0;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  std::stop_source stop;
  std::jthread watcher([&] {
    utils::SetThreadName("sc-discover-sig");
    char c;
    while (::read(signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    stop.request_stop();
  });
  Discover(std::cout, stop.get_token());

  // The old handlers return before the pipe is closed, so a later signal does not make OnSignal
  // write to a closed descriptor.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ::close(signal_pipe[1]);  // the watcher has returned already: only a signal ends Discover
  watcher.join();
  ::close(signal_pipe[0]);
  signal_pipe[0] = signal_pipe[1] = -1;
  return 0;
}

}  // namespace scdiscovery
