// Benchmarks whose peers (devices, download hosts, the cloud) run in a child process, so that
// the benchmark process's peak resident set size (its high-water mark) is its own alone.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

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
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    serve([&](const nlohmann::json& j) {
      const std::string text = j.dump() + "\n";
      if (write(up[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::_Exit(1);
      char c;
      while (read(down[0], &c, 1) > 0) {
      }
      std::_Exit(0);
    });
    std::_Exit(1);
  }
  close(up[1]);
  close(down[0]);
  std::string line;
  char c;
  while (read(up[0], &c, 1) == 1 && c != '\n') line += c;
  peer = nlohmann::json::parse(line, nullptr, false);
  int rc = 1;
  if (!peer.is_discarded()) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  close(down[1]);
  waitpid(child, nullptr, 0);
  return rc;
}

}  // namespace benchsupport
