// The HTTP scan of the largest one-time scan, 25,600 addresses, almost all silent:
//   BM_Scan25600/<probe time-out ms>
// It runs on a private network namespace (needs root): 99 blocks of 256 addresses under a route
// over loopback that is not local, so every connection attempt is sent, dropped and left to
// time out (hosts gone from the network); plus one local block (10.99.0.0/24) where two
// simulated devices answer the probe and the other addresses refuse at once. The bound of the
// scan is the probe concurrency: ceil(25,600 / 200) rounds of one probe time-out each.
// Counters: probed, max_in_flight, found, bound_s (that bound in seconds), scan_threads (the
// most threads the process held during the scan beyond those it had before it, sampled every
// 10 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench/discovery/lan.h"
#include "devices/discovery/httpscan/httpscan.h"
#include "testing/netns/routes.h"
#include "testing/threadcount/threadcount.h"

namespace {

std::vector<std::string> Ranges() {
  std::vector<std::string> r;
  for (int i = 0; i < 99; ++i) r.push_back(fmt::format("10.200.{}.0/24", i));
  r.push_back("10.99.0.0/24");
  return r;
}

void BM_Scan25600(benchmark::State& state) {
  const auto timeout = std::chrono::milliseconds(state.range(0));
  const auto ranges = Ranges();
  httpscan::Stats stats;
  std::atomic<int> found{0};
  std::atomic<int> peak{0};
  for (auto _ : state) {
    found = 0;
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        peak = std::max(peak.load(), testing_support::ProcessThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const int before = testing_support::ProcessThreads();
    peak = before;
    auto s = httpscan::Discover(
        ranges, [&](const common::DiscoveredDevice&) { ++found; }, httpscan::Options{200, timeout},
        &stats);
    if (!s) state.SkipWithError(s.error().Message().c_str());
    sampler.request_stop();
    sampler.join();
    state.counters["scan_threads"] = peak.load() - before;
  }
  state.counters["probed"] = static_cast<double>(stats.probed);
  state.counters["max_in_flight"] = static_cast<double>(stats.max_in_flight);
  state.counters["found"] = found.load();
  state.counters["bound_s"] = (25600.0 / 200.0) * static_cast<double>(timeout.count()) / 1000.0;
}
BENCHMARK(BM_Scan25600)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto lan = discovery_bench::StartLan(
      {{"ACCC8E0000A1", "10.99.0.10"}, {"ACCC8E0000B2", "10.99.0.20"}}, /*multicast=*/false);
  if (!lan) return 1;
  if (auto r = netns::AddSilentRoute("10.200.0.0", 16); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
