/*
 * Turns lines of the proc file system and a few libc calls into numbers and a path. Each reader
 * opens its file anew and scans it line by line for a key at the line's start, so nothing is
 * shared between calls. ReadMemory has no error path and leaves unread figures at their defaults,
 * while the readers that return a Result fail when their line is absent or unusable.
 */
#include "pkg/hoststats/procstats.h"

#include <malloc.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace hoststats {

namespace {

// "VmRSS:\t  1234 kB" -> 1234 * 1024; "Threads:\t7" -> 7.
std::optional<uint64_t> StatusValue(const std::string& line, std::string_view key) {
  // The length test comes first so that indexing the colon stays in range. The colon makes the
  // match exact: a longer key with the same beginning is refused.
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
      line[key.size()] != ':') {
    return std::nullopt;
  }
  std::istringstream in(line.substr(key.size() + 1));
  uint64_t v = 0;
  std::string unit;
  if (!(in >> v)) return std::nullopt;
  in >> unit;
  return unit == "kB" ? v * 1024 : v;
}

}  // namespace

Memory ReadMemory(const std::string& status_path) {
  Memory m;
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = StatusValue(line, "VmRSS")) m.rss = *v;
    if (auto v = StatusValue(line, "RssFile")) m.rss_file = *v;
    if (auto v = StatusValue(line, "VmStk")) m.stack = *v;
    if (auto v = StatusValue(line, "Threads")) m.threads = static_cast<int64_t>(*v);
  }
  // A missing file leaves the default of 1; this line matters when a Threads line was read but
  // gave less than 1.
  if (m.threads < 1) m.threads = 1;
  struct mallinfo2 mi = mallinfo2();
  // Memory-mapped blocks (hblkhd) are counted in neither arena nor uordblks, so they are added to
  // both. With arena 1000, hblkhd 500, uordblks 700 and fordblks 300, 1500 is obtained, 1200 in
  // use and 300 free.
  m.heap_obtained = mi.arena + mi.hblkhd;
  m.heap_in_use = mi.uordblks + mi.hblkhd;
  m.heap_free = mi.fordblks;
  return m;
}

errors::Result<CPUTimes> ReadCPUTimes(const std::string& stat_path) {
  std::ifstream in(stat_path);
  if (!in) return errors::Failf("open {}: {}", stat_path, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    // The trailing space keeps out the per-processor lines such as "cpu0".
    if (line.rfind("cpu ", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    // user nice system idle iowait irq softirq steal (guest time is inside user already).
    std::vector<uint64_t> v;
    uint64_t x = 0;
    while (v.size() < 8 && fields >> x) v.push_back(x);
    if (v.size() < 4) return errors::Failf("unexpected cpu line in {}", stat_path);
    // Kernels that report fewer columns leave the rest at zero, so v[4] exists below.
    v.resize(8, 0);
    CPUTimes t;
    for (uint64_t n : v) t.total += n;
    // Idle and iowait are not busy: "cpu 10 0 5 80 5" gives total 100 and busy 15.
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return errors::Failf("no cpu line in {}", stat_path);
}

errors::Result<int64_t> ReadBootTime(const std::string& stat_path) {
  std::ifstream in(stat_path);
  if (!in) return errors::Failf("open {}: {}", stat_path, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    std::istringstream f(line.substr(6));
    int64_t v = 0;
    if (f >> v) return v;
    break;
  }
  return errors::Failf("could not find btime in {}", stat_path);
}

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then serves instead.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

uint64_t TotalMemory() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

errors::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return errors::Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  std::string p(buf.data(), static_cast<size_t>(n));
  // The kernel marks a replaced executable; the path is still the one to report.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() &&
      p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    p.resize(p.size() - kDeleted.size());
  }
  return p;
}

int64_t LocalOffsetSeconds(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace hoststats
