/*
 * Decides when the process has to restart, and restarts it. The wake-up side carries one piece of
 * state, the reading of the last poll, from run to run. The resource side carries none:
 * ReadFigures collects the numbers, CheckResources judges them and acts, and CheckResourcesRun
 * turns the verdict into the scheduler's next wait. On both sides an empty next wait ends the
 * timer once the restart function has returned, and a restart function left empty falls back to
 * RestartNow.
 */
#include "program/watchdog/watchdog.h"

#include <malloc.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/timeutil/time.h"
#include "base/utils/utils.h"
#include "restart/restart.h"

namespace watchdog {

namespace {

void RestartNow() { restart::MustRestartService(""); }

// Decimal megabytes, unlike toMiB: 16777216 bytes print as 16.78MB here but are 16 MiB there.
double MB(uint64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }

}  // namespace

// Half the memory, capped at 2 GiB. The cap begins at 4 GiB, where half is exactly 2 GiB, so the
// limit has no jump: 1 GiB gives 512 MiB, 8 GiB gives 2 GiB.
uint64_t calculateHeapLimit(uint64_t total) {
  return total > 4294967296ULL ? 2147483648ULL : total / 2;
}

// The same shape with a cap of 300 MiB, reached at 600 MiB: 400 MiB of memory gives 200 MiB.
uint64_t calculateStackLimit(uint64_t total) {
  return total > 629145600ULL ? 314572800ULL : total / 2;
}

// 16 MiB plus 256 KiB for each device, a negative count taken as 0. For 100 devices that is
// 16777216 + 26214400 = 42991616 bytes. Going over it restarts the service.
uint64_t walFileWatchdogLimit(int64_t devices) {
  return 16777216ULL + static_cast<uint64_t>(std::max<int64_t>(devices, 0)) * 262144ULL;
}

// Only 64 KiB for each device: 100 devices give 23330816 bytes. It is never above
// walFileWatchdogLimit and equals it at 0 devices; CheckResources nests its two tests on that.
uint64_t oldWalFileWatchdogLimit(int64_t devices) {
  return 16777216ULL + static_cast<uint64_t>(std::max<int64_t>(devices, 0)) * 65536ULL;
}

std::chrono::nanoseconds BootTime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The first reading is taken in the body, since deps_.now may be empty until the fallback above it
// has been filled in.
WakeupDetection::WakeupDetection(WakeupDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = BootTime;
  if (!deps_.restart) deps_.restart = RestartNow;
  logging::Infof("Started wake up detection routine");
  last_ = deps_.now();
}

bool WakeupDetection::Poll() {
  const auto now = deps_.now();
  // The gap has to be exceeded: after a reading at 100 s, a poll at 160 s is still normal and one
  // at 161 s restarts.
  if (last_ + kWakeupGap < now) {
    logging::Infof("Detected wake up from sleep. {} has passed since last poll - Restarting",
                   text::FormatDuration(now - last_));
    deps_.restart();
    return true;
  }
  last_ = now;
  return false;
}

utils::Periodic RestartOnWakeupFromSleepRoutine(utils::Scheduler& scheduler, WakeupDeps deps) {
  // The timer waits on the monotonic clock, which stands still while the host is suspended:
  // the first poll after a wake-up comes within a second and reads the gap on the boot clock.
  auto detection = std::make_shared<WakeupDetection>(std::move(deps));
  // The callback outlives this function and needs last_ to persist between runs, so it shares
  // ownership of the detection.
  return scheduler.Start(kWakeupPoll, [detection](std::stop_token) -> utils::Scheduler::Next {
    if (detection->Poll()) return std::nullopt;
    return kWakeupPoll;
  });
}

ResourceFigures ReadFigures(const ResourceDeps& deps) {
  ResourceFigures f;
  f.total_memory = deps.total_memory ? deps.total_memory() : TotalMemory();
  f.heap = deps.heap_in_use ? deps.heap_in_use() : HeapInUse();
  f.stack = deps.stack_in_use ? deps.stack_in_use() : StackInUse();
  int64_t wal = deps.wal_file_size ? deps.wal_file_size() : 0;
  // A negative size must not reach the unsigned field: -1 would become 18446744073709551615 and
  // exceed every limit.
  f.wal = wal > 0 ? static_cast<uint64_t>(wal) : 0;
  int64_t devices = deps.site_devices ? deps.site_devices() : 0;
  f.site_devices = devices > 0 ? devices : 0;
  if (deps.tx_running_long) f.long_transaction = deps.tx_running_long();
  return f;
}

// No condition returns early, so each one over its limit is logged, while a later one overwrites
// the reason of an earlier one.
bool CheckResources(const ResourceFigures& f, const ResourceDeps& deps) {
  bool restart = false;
  std::string reason;

  uint64_t heap_limit = calculateHeapLimit(f.total_memory);
  if (f.heap > heap_limit) {
    logging::Warnf(
        "Detected high heap memory usage ({}MiB) - Will now pprof and then restart the service",
        toMiB(f.heap));
    reason =
        fmt::format("high heap memory usage detected, currently use ({}MiB), threshold is ({}MiB)",
                    toMiB(f.heap), toMiB(heap_limit));
    restart = true;
  }
  uint64_t stack_limit = calculateStackLimit(f.total_memory);
  if (f.stack > stack_limit) {
    logging::Warnf(
        "Detected high stack memory usage ({}MiB) - Will now pprof and then restart the service",
        toMiB(f.stack));
    reason =
        fmt::format("high stack memory usage detected, currently use ({}MiB), threshold is ({}MiB)",
                    toMiB(f.stack), toMiB(stack_limit));
    restart = true;
  }
  // The limit is not compared here: a value being present already means the transaction ran too
  // long, and kTransactionLimit only fills in the message.
  if (f.long_transaction) {
    std::string running = text::FormatDuration(*f.long_transaction);
    logging::Warnf(
        "Detected long running database transaction ({}) - Will now pprof and then restart the "
        "service",
        running);
    reason = fmt::format(
        "long database transaction detected, currently running time ({}), threshold is ({}), "
        "profile taken at ({})",
        running, text::FormatDuration(kTransactionLimit), timeutil::Time::Now().UTC().String());
    restart = true;
  }
  if (f.wal > oldWalFileWatchdogLimit(f.site_devices)) {
    uint64_t limit = walFileWatchdogLimit(f.site_devices);
    if (f.wal > limit) {
      logging::Warnf(
          "Detected large WAL file size ({:.2f}MB), threshold is ({:.2f}MB) with {} devices - "
          "Will now pprof and then restart the service",
          MB(f.wal), MB(limit), f.site_devices);
      reason = fmt::format(
          "large WAL file size detected, currently use ({:.2f}MB), threshold is ({:.2f}MB) with "
          "{} devices",
          MB(f.wal), MB(limit), f.site_devices);
      restart = true;
    } else {
      // Between the two limits there is only a warning; restart and reason stay as they were. With
      // 100 devices, a 30 MB file is over 23.33MB but under 42.99MB and ends up here.
      logging::Warnf(
          "Detected possibly large WAL file size ({:.2f}MB), old threshold is ({:.2f}MB) with {} "
          "devices",
          MB(f.wal), MB(oldWalFileWatchdogLimit(f.site_devices)), f.site_devices);
    }
  }
  if (!restart) return false;
  // The upload comes first because the restart ends the process whose profiles are wanted. A
  // failed upload is logged and does not hold the restart back.
  if (deps.publish_profiles) {
    if (auto st = deps.publish_profiles(reason); !st) logging::Warnf("{}", st.error().Message());
  }
  if (deps.restart) {
    deps.restart();
  } else {
    RestartNow();
  }
  return true;
}

utils::Scheduler::Next CheckResourcesRun(const ResourceDeps& deps) {
  if (CheckResources(ReadFigures(deps), deps)) return std::nullopt;
  return kResourceCheckInterval;
}

utils::Periodic RestartOnExcessiveResourceUsageRoutine(utils::Scheduler& scheduler,
                                                       ResourceDeps deps) {
  logging::Infof("Started high resource usage detection routine");
  // The functions move into the callback, which reads fresh figures through them on each run.
  return scheduler.Start(kResourceCheckInterval, [deps = std::move(deps)](std::stop_token) {
    return CheckResourcesRun(deps);
  });
}

uint64_t TotalMemory() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes, so it is not a byte count until multiplied; widening
  // first keeps the product in 64 bits.
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  // Bytes handed out by the allocator, from its arenas and from mmap.
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

uint64_t StackInUse() {
  // The kernel's figure for the stack in use ("VmStk", in kB).
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmStk:", 0) == 0) {
      // "VmStk:" is six characters long, so the rest starts with blanks, which >> skips, and the
      // number, where it stops before "kB". A value of 132 kB returns 135168.
      std::istringstream ss(line.substr(6));
      uint64_t kb = 0;
      ss >> kb;
      return kb * 1024;
    }
  }
  // Reached when the file cannot be read or has no such line; 0 is never over the stack limit, so
  // the check stays quiet.
  return 0;
}

}  // namespace watchdog
