// The profiling endpoint of SC_PROFILING: the profiling pages of libs/profiling/pages.h on a
// router of their own, over plain HTTP on port 6060 of every interface, with no login. Anyone
// who reaches the host on that port can read the process's command line and profiles, so it
// is only for a machine under a developer's hands; it is off unless SC_PROFILING is "true".
//
// When the port cannot be bound, or serving ends with an error, the process restarts after
// 300 s. Serve runs on the caller's thread until the stop token fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/utils/tasks.h"

namespace profilingendpoint {

inline constexpr std::uint16_t kPort = 6060;
inline constexpr std::chrono::seconds kRestartAfter{300};

struct Options {
  std::string host = "0.0.0.0";  // every interface
  std::uint16_t port = kPort;
  // The longest processor profile a request may ask for (TARN_SC_PROFILING_MAX_DURATION).
  std::chrono::seconds max_profile{300};
  // Default: restart::MustRestartServiceWithTimeout.
  std::function<void(std::chrono::nanoseconds, std::stop_token)> restart;
  // Called with the bound port once serving.
  std::function<void(std::uint16_t)> listening;
};

// SC_PROFILING, lower-cased, is "true".
bool Enabled();

void Serve(std::stop_token stop, Options options);

// When Enabled(): Serve on a task of the group, with the settings of the environment.
void StartIfEnabled(utils::TaskGroup& tasks);

}  // namespace profilingendpoint
