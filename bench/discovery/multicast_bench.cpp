// The threads one multicast discovery run (mDNS and SSDP) takes, over more and more local
// addresses (the namespace's one address given several times stands for several interfaces):
//   BM_MulticastRun/<addresses>/<layout>
// layout 0: the two sources side by side, one thread each (the handler without a multicast
// source); layout 1: both on one socket loop on the calling thread (the handler's run).
// It runs on a private network namespace (needs root) with 20 simulated devices answering
// mDNS and SSDP. Fast timing (50 ms interval, 900 ms window) and the process's limits.
// Counters: threads (peak above the threads before the run, the sampler not counted),
// hits, fetch_threads (distinct threads that reported SSDP hits).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bench/discovery/lan.h"
#include "devices/discovery/bonjour/bonjour.h"
#include "devices/discovery/common/limits.h"
#include "devices/discovery/multicast.h"
#include "devices/discovery/ssdp/ssdp.h"
#include "testing/threadcount/threadcount.h"

namespace {

const common::Timing kFast{std::chrono::milliseconds(50), std::chrono::milliseconds(900)};

// The process's peak thread count while it lives, itself not counted.
class Sampler {
 public:
  Sampler()
      : thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            peak_ = std::max(peak_.load(), testing_support::ProcessThreads() - 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  int Peak() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<int> peak_{0};
  std::jthread thread_;
};

void BM_MulticastRun(benchmark::State& state) {
  const std::vector<std::string> addresses(static_cast<std::size_t>(state.range(0)), "10.99.0.1");
  const bool one_loop = state.range(1) == 1;
  int threads = 0;
  std::size_t hits = 0, fetch_threads = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::set<std::thread::id> ssdp_threads;
    std::size_t n = 0;
    common::DiscoverCallback cb = [&](const common::DiscoveredDevice& d) {
      std::lock_guard l(mu);
      ++n;
      if (d.Protocol == "SSDP") ssdp_threads.insert(std::this_thread::get_id());
    };
    const int before = testing_support::ProcessThreads();
    Sampler sampler;
    if (one_loop) {
      (void)discovery::DiscoverMulticast(cb, addresses, kFast, kFast, common::ProcessLimits());
    } else {
      std::jthread s([&] { (void)ssdp::Discover(cb, addresses, kFast, common::ProcessLimits()); });
      std::jthread b([&] { (void)bonjour::Discover(cb, addresses, kFast); });
    }
    threads = sampler.Peak() - before;
    hits = n;
    fetch_threads = ssdp_threads.size();
  }
  state.counters["threads"] = threads;
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["fetch_threads"] = static_cast<double>(fetch_threads);
}
BENCHMARK(BM_MulticastRun)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> devices;
  for (int i = 0; i < 20; ++i) {
    devices.emplace_back(fmt::format("ACCC8E0000{:02X}", i + 1), fmt::format("10.99.0.{}", 10 + i));
  }
  auto lan = discovery_bench::StartLan(devices, /*multicast=*/true);
  if (!lan) return 1;
  // The simulated devices start their serving threads at their first answers: before sampling.
  (void)discovery::DiscoverMulticast([](const common::DiscoveredDevice&) {}, {"10.99.0.1"}, kFast,
                                     kFast, common::ProcessLimits());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
