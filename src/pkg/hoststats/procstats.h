// Figures of this process and its host read from the proc file system and the allocator,
// for the host reports and the system report. Pure readers; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"

namespace hoststats {

// Memory of this process in bytes. The reports' layout comes from a collected runtime; its
// figures map onto these: Sys = resident set, HeapSys = heap obtained by the allocator,
// HeapAlloc = heap in use, HeapIdle = free heap kept by the allocator, OtherSys = resident
// file-backed pages (code, libraries), StackSys/StackInuse = the main stack.
struct Memory {
  uint64_t rss = 0;
  uint64_t heap_obtained = 0;
  uint64_t heap_in_use = 0;
  uint64_t heap_free = 0;
  uint64_t rss_file = 0;
  uint64_t stack = 0;
  int64_t threads = 1;
};
// Reads the status file (VmRSS, RssFile, VmStk, Threads) and the allocator's statistics.
Memory ReadMemory(const std::string& status_path = "/proc/self/status");

// The "cpu" line of /proc/stat: busy and total jiffies over all CPUs.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
errors::Result<CPUTimes> ReadCPUTimes(const std::string& stat_path = "/proc/stat");
// The "btime" line of /proc/stat: boot time in seconds since the epoch.
errors::Result<int64_t> ReadBootTime(const std::string& stat_path = "/proc/stat");

// Logical CPUs this process may run on; host's physical memory in bytes.
int NumCPU();
uint64_t TotalMemory();

// The running executable's path (/proc/self/exe).
errors::Result<std::string> ExecutablePath();

// The offset of local time from UTC at the given instant, in seconds.
int64_t LocalOffsetSeconds(int64_t unix_seconds);

}  // namespace hoststats
