// The waits and bounds of the core-dump collector, each a setting (README "Limits").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utils/settings.h"

namespace metrics::corecollector {

struct Limits {
  std::chrono::milliseconds coordination_period{
      std::chrono::minutes(20)};  // ..._COORDINATION_PERIOD
  std::chrono::milliseconds active_listeners_period{std::chrono::hours(1)};
  std::chrono::milliseconds listen_tick{std::chrono::hours(1)};       // ..._LISTEN_TICK
  std::chrono::milliseconds https_poll{std::chrono::seconds(172)};    // ..._HTTPS_POLL
  std::chrono::milliseconds http_poll{std::chrono::seconds(1200)};    // ..._HTTP_POLL
  std::chrono::milliseconds wait_after_504{std::chrono::minutes(2)};  // ..._504_WAIT
  int metadata_attempts = 5;
  std::chrono::milliseconds metadata_first_wait{std::chrono::seconds(5)};
  int upload_attempts = 3;
  std::chrono::milliseconds upload_first_wait{100};
  std::chrono::milliseconds upload_timeout{std::chrono::hours(1)};  // ..._UPLOAD_TIMEOUT
  std::chrono::milliseconds dump_stall{std::chrono::minutes(5)};    // ..._STALL_TIMEOUT
  size_t buffer_bytes = 1 << 20;                                    // ..._BUFFER_BYTES
  size_t max_listeners = 256;                                       // ..._MAX_LISTENERS
  // Threads the listeners' long polls take turns on; beyond them, polls wait for a turn.
  size_t listen_threads = 32;  // ..._LISTEN_THREADS
  // The CC service metrics' flush, the same setting as the device metrics'
  // (TARN_SC_METRICS_STATS_FLUSH).
  std::chrono::milliseconds stats_flush{std::chrono::seconds(60)};
  size_t max_answer_bytes = 1 << 20;  // a metadata or upload answer, ..._MAX_ANSWER_BYTES
  // A dump beyond it is not uploaded (real ones are far smaller), ..._MAX_DUMP_BYTES.
  uint64_t max_dump_bytes = uint64_t{1} << 30;
  size_t max_error_body = 4096;
  // IP literals an upload may go to although they are loopback, private or link-local.
  std::vector<std::string> upload_allow_hosts;  // ..._UPLOAD_ALLOW_HOSTS, comma separated

  // TARN_SC_COREDUMP_<name> replaces a default (a value that does not parse is logged).
  static Limits FromSettings(const utils::SettingLookup& lookup);
};

}  // namespace metrics::corecollector
