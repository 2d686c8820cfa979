// Two guards of the long-running service; both end in a restart (exit code 0, the service
// manager starts the process again).
//
// Wake-up: polls every second on CLOCK_BOOTTIME, which keeps counting while the host is
// suspended (CLOCK_MONOTONIC does not, so it could never see a wake-up); a gap of more than
// 60 s between two polls means the process did not run for that long. Setting the wall clock
// has no effect.
//
// Resources: every ten minutes checks heap and stack memory, the longest database transaction
// and the write-ahead log's size against their limits; over a limit it has profiles uploaded,
// then restarts.
//
// Each routine is a timer of the scheduler it is given, which holds no thread between its runs;
// the figures come in through functions so that the thresholds can be tested with any values.
// The limit functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"

namespace watchdog {

uint64_t calculateHeapLimit(uint64_t total_memory);
uint64_t calculateStackLimit(uint64_t total_memory);
uint64_t walFileWatchdogLimit(int64_t site_devices);
uint64_t oldWalFileWatchdogLimit(int64_t site_devices);
inline uint64_t toMiB(uint64_t bytes) { return bytes / 1048576; }

inline constexpr std::chrono::seconds kTransactionLimit{900};
inline constexpr std::chrono::seconds kWakeupGap{60};
inline constexpr std::chrono::seconds kWakeupPoll{1};
inline constexpr std::chrono::seconds kResourceCheckInterval{600};

// --- wake-up from sleep ---

// Time since boot, suspend included.
std::chrono::nanoseconds BootTime();

struct WakeupDeps {
  std::function<std::chrono::nanoseconds()> now = BootTime;
  std::function<void()> restart;  // default: restart::MustRestartService("")
};

// The polls of the wake-up watchdog. Not thread-safe: one timer runs it.
class WakeupDetection {
 public:
  // Logs "Started wake up detection routine" and takes the first reading.
  explicit WakeupDetection(WakeupDeps deps = {});
  // One poll: restarts (true) when more than the gap passed since the last one.
  bool Poll();

 private:
  WakeupDeps deps_;
  std::chrono::nanoseconds last_;
};

// The routine as the start-up runs it in service mode: a poll every second until a wake-up is
// seen (then it restarts) or the handle is stopped.
utils::Periodic RestartOnWakeupFromSleepRoutine(utils::Scheduler& scheduler, WakeupDeps deps = {});

// --- resource usage ---

struct ResourceFigures {
  uint64_t total_memory = 0;
  uint64_t heap = 0;         // bytes of allocated heap objects
  uint64_t stack = 0;        // stack bytes in use
  uint64_t wal = 0;          // size of the database's -wal file, 0 when unreadable
  int64_t site_devices = 0;  // Device records part of the site, 0 when they cannot be counted
  std::optional<std::chrono::nanoseconds> long_transaction;  // longest one over the limit
};

struct ResourceDeps {
  // The host's and the process's memory figures; defaults read the platform.
  std::function<uint64_t()> total_memory;
  std::function<uint64_t()> heap_in_use;
  std::function<uint64_t()> stack_in_use;
  // The database's figures: WALFileSize, TxRunningLong, and the count of Device records
  // with "ifnull(IsPartOfSite, false)" in a read transaction of the entity store.
  std::function<int64_t()> wal_file_size;
  std::function<std::optional<std::chrono::nanoseconds>()> tx_running_long;
  std::function<int64_t()> site_devices;
  // GenerateAndPublishProfiles of the cloud's profiling publisher.
  std::function<errors::Status(const std::string& reason)> publish_profiles;
  std::function<void()> restart;  // default: restart::MustRestartService("")
};

// Reads the figures through deps (missing functions count 0).
ResourceFigures ReadFigures(const ResourceDeps& deps);

// One check: logs what is over its limit; when something is, uploads profiles with the reason
// of the last condition found (heap, stack, transaction, WAL) and restarts. True when it
// restarted.
bool CheckResources(const ResourceFigures& f, const ResourceDeps& deps);

// One run of the routine: a check; the wait before the next (ten minutes), none after a restart.
utils::Scheduler::Next CheckResourcesRun(const ResourceDeps& deps);

// Logs "Started high resource usage detection routine", then checks every ten minutes, the
// first ten minutes on, until a restart or until the handle is stopped.
utils::Periodic RestartOnExcessiveResourceUsageRoutine(utils::Scheduler& scheduler,
                                                       ResourceDeps deps);

// Platform figures.
uint64_t TotalMemory();
uint64_t HeapInUse();
uint64_t StackInUse();

}  // namespace watchdog
