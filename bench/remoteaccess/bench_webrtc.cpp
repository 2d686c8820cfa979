// WebRTC sessions: the cost of live peer connections (resident memory, threads) for 1, 8 and
// 32 sessions; the set-up time of a session with aiortc on loopback; the data-channel
// throughput to a local TCP server in both directions (aiortc is the client, so its speed
// bounds the figures).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "remoteaccess/webrtcproxy/bridge.h"
#include "remoteaccess/webrtcproxy/fakes_test.h"
#include "remoteaccess/webrtcproxy/gst.h"
#include "remoteaccess/webrtcproxy/webrtcproxy.h"
#include "testing/webrtcpeer/webrtcpeer.h"

namespace {

using namespace webrtcproxy;
using nlohmann::json;

// Returns the number after the given key, which must include the colon, as in "VmRSS:" (in KiB) or
// "Threads:". A missing key gives 0.
long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// One API serves the whole process and is built on first use. The loopback address is added
// because the peer runs on this machine.
std::shared_ptr<API> Api() {
  static auto api = NewGstAPI({.extraLocalAddresses = {"127.0.0.1"}});
  return api;
}

void BM_LiveSessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bridges bridges;
  TcpServer echo(&TcpServer::Echo);
  for (auto _ : state) {
    // The starting values, taken before the sessions are made. The figures are the growth since
    // then divided by n: 8 sessions that add 16 threads give 2 per session.
    const long rss = Status("VmRSS:"), threads = Status("Threads:");
    std::vector<std::shared_ptr<PeerConnection>> pcs;
    std::stop_source stop;
    // Each session stops at the offer. No remote answer is set, so the figures are for connections
    // without a far side.
    for (int i = 0; i < n; ++i) {
      auto made = NewOfferer(
          *Api(), {}, [](std::optional<ICECandidate>) {}, "");
      if (!made) state.SkipWithError(made.error().Message().c_str());
      // A target per session: each has its own channel count.
      BridgeTarget target{.session = stop.get_token(), .localAddress = echo.Address()};
      (void)CreateDataChannel(bridges, target, *made->first);
      // Holds the connection open until the counters below have been read.
      pcs.push_back(made->first);
    }
    state.counters["rss_kib_per_session"] = double(Status("VmRSS:") - rss) / n;
    state.counters["threads_per_session"] = double(Status("Threads:") - threads) / n;
    stop.request_stop();
    for (auto& pc : pcs) (void)pc->Close();
  }
}
BENCHMARK(BM_LiveSessions)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// One session with aiortc on the far side, for a single call of Connect. This side makes the
// offer, the peer answers, and candidates are passed on as they are found. The caller must keep
// bridges alive for as long as this object.
struct Connected {
  webrtcpeer::Peer peer;
  std::shared_ptr<PeerConnection> pc;
  std::stop_source stop;
  double setup_ms = 0;
  bool Connect(Bridges& bridges, const std::string& address) {
    const auto start = std::chrono::steady_clock::now();
    std::mutex mu;
    std::vector<ICECandidate> local;
    auto made = NewOfferer(
        *Api(), {},
        [&](std::optional<ICECandidate> c) {
          // The lock is needed because candidates may be reported on another thread while the loop
          // below reads the list. An empty value carries no candidate and is left out.
          std::lock_guard l(mu);
          if (c) local.push_back(*c);
        },
        "");
    if (!made) return false;
    pc = made->first;
    std::atomic<bool> up{false};
    // Once set, up stays set, so a later change of state can't hide that the connection was made.
    pc->OnConnectionStateChange(
        [&](PeerConnectionState s) { up = up || s == PeerConnectionState::kConnected; });
    // Set before the offer goes out, so that a channel opened by the peer finds its handler in
    // place. Its data is bridged to the TCP server at address.
    pc->OnDataChannel(
        GenDataChannelProxyCb(bridges, {.session = stop.get_token(), .localAddress = address}));
    peer.Send({{"cmd", "offer"}, {"sdp", made->second}});
    auto answer = peer.WaitEvent("answer");
    if (!answer || !pc->SetRemoteAnswer((*answer)["sdp"])) return false;
    std::size_t sent = 0;
    // Up to 3000 passes of 5 ms, about 15 seconds. Each pass sends only the candidates added since
    // the last one, starting with those gathered before the answer came. The polling makes
    // setup_ms exact to about 5 ms.
    for (int i = 0; i < 3000 && !up; ++i) {
      {
        std::lock_guard l(mu);
        for (; sent < local.size(); ++sent)
          peer.Send({{"cmd", "candidate"},
                     {"candidate", local[sent].init.candidate},
                     {"sdpMid", local[sent].init.sdpMid.value_or("")},
                     {"sdpMLineIndex", 0}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The handler refers to the local variable up, so it has to be removed before this method
    // returns.
    pc->OnConnectionStateChange(nullptr);
    setup_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return up;
  }
  // Runs after a failed Connect too, when pc may still be null.
  ~Connected() {
    stop.request_stop();
    if (pc) (void)pc->Close();
  }
};

// 33,554,432 bytes, the amount for each transfer in both directions and for the direct comparison.
constexpr std::int64_t kBytes = 32 << 20;

void BM_SetupAndDownload(benchmark::State& state) {
  TcpServer api([](int fd) {
    char go[2];
    // The server holds back until the peer's "go" has arrived in full, so no data flows before the
    // clock starts. MSG_WAITALL prevents a return with only one of the two bytes.
    if (::recv(fd, go, 2, MSG_WAITALL) != 2) return;
    std::string block(32 * 1024, 'd');
    for (std::int64_t w = 0; w < kBytes;) {
      // send may take only part of the block, so the loop counts what was accepted. MSG_NOSIGNAL
      // turns a closed connection into an error return instead of a signal that would end the
      // process.
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      w += n;
    }
  });
  Bridges bridges;
  for (auto _ : state) {
    Connected c;
    if (!c.Connect(bridges, api.Address())) {
      state.SkipWithError("not connected");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    c.peer.Send({{"cmd", "rawread"}, {"label", "down"}, {"send", "go"}, {"bytes", kBytes}});
    auto r = c.peer.WaitEvent("result", std::chrono::seconds(120));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["setup_ms"] = c.setup_ms;
    // Uses the byte count reported by the peer, with 1 MB as 10^6 bytes: all 33,554,432 bytes in 2
    // s give about 16.8. It is 0 if no result comes within 120 seconds.
    state.counters["download_MBps"] = r ? (*r)["got"].get<double>() / 1e6 / s : 0;
  }
}
BENCHMARK(BM_SetupAndDownload)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
  // Written by the server's thread and read by the benchmark's. Declared before api, so it
  // outlives the server that refers to it.
  std::atomic<std::int64_t> got{0};
  TcpServer api([&](int fd) {
    char b[65536];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
      got += n;
    }
  });
  Bridges bridges;
  for (auto _ : state) {
    Connected c;
    if (!c.Connect(bridges, api.Address())) {
      state.SkipWithError("not connected");
      return;
    }
    // Reset after connecting and before the upload command, so that only this iteration's bytes
    // count.
    got = 0;
    const auto start = std::chrono::steady_clock::now();
    c.peer.Send({{"cmd", "upload"}, {"label", "up"}, {"bytes", kBytes}, {"wait", 0.01}});
    // The end is judged by what reached the TCP server, not by what the peer says it sent. After
    // 120 seconds the wait ends and the rate is worked out from the bytes that came.
    while (got < kBytes && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["upload_MBps"] = double(got.load()) / 1e6 / s;
  }
}
BENCHMARK(BM_Upload)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same bytes over a plain loopback TCP connection, for comparison.
void BM_DirectTCP(benchmark::State& state) {
  TcpServer api([](int fd) {
    std::string block(32 * 1024, 'd');
    for (std::int64_t w = 0; w < kBytes;) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      w += n;
    }
  });
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(api.Address().substr(10))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Started after connect, so the time to open the connection is left out, as it is in the
    // WebRTC figures.
    const auto start = std::chrono::steady_clock::now();
    char b[65536];
    std::int64_t got = 0;
    while (got < kBytes) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["direct_MBps"] = double(got) / 1e6 / s;
  }
}
BENCHMARK(BM_DirectTCP)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
