// Facts about the host for support reports: processes, memory, disk, processors and host
// identity, read from /proc, /sys, statvfs and uname. Pure readers; safe from any thread. The
// proc root is a parameter so that tests can point the readers at a fixture tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace hoststats {

// One process; a field that could not be read stays empty.
struct Process {
  int32_t pid = 0;
  std::optional<std::string> name;        // the status file's Name
  std::optional<std::string> exe;         // the executable's path
  std::optional<uint64_t> rss;            // resident memory, bytes
  std::optional<double> cpu_percent;      // CPU time over the process's lifetime, percent
  std::optional<int64_t> create_time_ms;  // since the epoch
};
// Every numeric directory of the proc root. A process that ends while it is read keeps
// whatever was read of it. The error only when the root cannot be listed.
errors::Result<std::vector<Process>> Processes(const std::string& proc = "/proc");

struct VirtualMemory {
  uint64_t total = 0;
  uint64_t free = 0;        // MemFree
  double used_percent = 0;  // (total - available) / total
};
errors::Result<VirtualMemory> ReadVirtualMemory(const std::string& meminfo = "/proc/meminfo");

// As df reports it: used against used plus available, without the blocks kept for root.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;  // available to unprivileged users
  double used_percent = 0;
};
errors::Result<DiskUsage> ReadDiskUsage(const std::string& path);

// The first processor entry of cpuinfo.
struct CPUInfo {
  std::string vendor;
  std::string family;
  std::string model_name;
  double mhz = 0;
};
// An error also when cpuinfo lists no processor.
errors::Result<CPUInfo> ReadCPUInfo(const std::string& cpuinfo = "/proc/cpuinfo");

// Busy and total jiffies of each processor ("cpuN" lines), in order.
errors::Result<std::vector<std::pair<uint64_t, uint64_t>>> ReadPerCPUTimes(
    const std::string& stat = "/proc/stat");
// Busy share of each processor between two readings, in percent.
std::vector<double> CPUPercents(const std::vector<std::pair<uint64_t, uint64_t>>& before,
                                const std::vector<std::pair<uint64_t, uint64_t>>& after);

struct HostInfo {
  std::string hostname;
  std::string host_id;   // product UUID, else the machine ID as a UUID
  std::string platform;  // the os-release ID ("debian")
  std::chrono::seconds uptime{0};
  uint64_t procs = 0;
};
errors::Result<HostInfo> ReadHostInfo(const std::string& proc = "/proc");

}  // namespace hoststats
