// Benchmarks whose peers (devices, download hosts, the cloud) run in a child process, so that
// the benchmark process's peak resident set size (its high-water mark) is its own alone.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "testing/peerchild/peerchild.h"

namespace benchsupport {

inline double PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Hands the parent what the child serves, then serves until the parent is done; never returns.
using Publish = std::function<void(const nlohmann::json&)>;

// The whole main of such a benchmark: forks before this process starts any thread; the child
// runs serve, which starts its peers and calls publish; the parent gets the published value
// in peer, runs the benchmarks and ends the child. 1 when the child published nothing.
inline int RunWithPeerChild(int argc, char** argv, nlohmann::json& peer,
                            const std::function<void(const Publish&)>& serve) {
  testsupport::PeerChild child([&](const testsupport::PeerChild::Publish& publish) {
    serve([&](const nlohmann::json& j) { publish(j, nullptr); });
  });
  if (!child.ok()) return 1;
  peer = child.peer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
