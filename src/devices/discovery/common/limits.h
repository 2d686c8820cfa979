// The bounds of discovery against devices we do not control. Defaults stand here; the
// settings (environment variables, read once per process) change them:
//
//   TARN_SC_DISCOVERY_SCAN_TIMEOUT             one HTTP scan probe, whole exchange   3s
//   TARN_SC_DISCOVERY_SCAN_PROBES              scan probes in flight                 200
//   TARN_SC_DISCOVERY_DESCRIPTION_TASKS        SSDP description fetches in flight    4
//   TARN_SC_DISCOVERY_DESCRIPTION_QUEUE        SSDP answers waiting for a fetch      2048
//   TARN_SC_DISCOVERY_DESCRIPTION_TIMEOUT      one description fetch, whole exchange 10s
//   TARN_SC_DISCOVERY_DESCRIPTION_MAX_BYTES    a description document                65536
//
// A value that does not parse, or is not positive, keeps the default (with a warning).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace common {

struct Limits {
  std::chrono::milliseconds scan_timeout = std::chrono::seconds(3);
  std::size_t scan_probes = 200;
  std::size_t description_tasks = 4;     // per run, each a thread while it has work
  std::size_t description_queue = 2048;  // per run; an answer beyond it is dropped
  std::chrono::milliseconds description_timeout = std::chrono::seconds(10);
  std::size_t description_max_bytes = 64 * 1024;
};

// The defaults changed by the settings that lookup returns ("" = not set).
Limits LimitsFromSettings(const std::function<std::string(const char*)>& lookup);
// The process's limits, from the environment at the first call.
const Limits& ProcessLimits();

}  // namespace common
