/*
 * Collects figures about the host and its processes from the text files of the proc file system, a
 * few system calls and some fixed system files. Readers return an error when their main source
 * cannot be read or lacks its key entry; lesser values just keep their defaults. CPU load needs
 * two calls of ReadPerCPUTimes with time between them, whose results go to CPUPercents. Small
 * helpers shared by the readers load files and split "key: value" lines.
 */
#include "pkg/hoststats/host.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text/text.h"
#include "pkg/hoststats/procstats.h"

namespace hoststats {

namespace {

// Reads up to the end of the stream without asking for a size, as files under /proc commonly
// report 0.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing file and a blank first line both give "", so callers need only one test.
std::string FirstLine(const std::string& path) {
  auto s = ReadSmallFile(path);
  if (!s) return "";
  return std::string(text::TrimSpace(s->substr(0, s->find('\n'))));
}

// "Key:\t value" -> "value".
std::optional<std::string> ValueOf(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0) return std::nullopt;
  // Trimming before the colon test accepts the tab in "model name\t: x", while the key "model"
  // does not match that line, because "name" comes before the colon.
  std::string_view rest = text::TrimSpace(line.substr(key.size()));
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  return std::string(text::TrimSpace(rest.substr(1)));
}

// Fills p with whatever can be read. A process may end between two reads, so a missing file only
// leaves its fields unset. std::stod may throw on a malformed number; the caller catches that.
void ReadProcess(const std::string& dir, int64_t boot_time, long ticks, int64_t now_ms,
                 Process& p) {
  if (auto status = ReadSmallFile(dir + "/status")) {
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = ValueOf(line, "Name")) {
        p.name = *v;
        break;
      }
    }
  }
  std::vector<char> buf(4096);
  // readlink adds no terminating zero, so the string is built from the returned length; -1, as for
  // a link that may not be read, leaves exe empty.
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0) p.exe = std::string(buf.data(), static_cast<size_t>(n));
  if (auto statm = ReadSmallFile(dir + "/statm")) {
    std::istringstream in(*statm);
    uint64_t size = 0, resident = 0;
    // statm counts in pages: 100 resident pages of 4096 bytes are 409600 bytes.
    if (in >> size >> resident) p.rss = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  // The name in the stat line stands in parentheses and may hold blanks and parentheses.
  if (auto stat = ReadSmallFile(dir + "/stat"); stat && ticks > 0 && boot_time > 0) {
    // The last ')' ends the name: "7 (a) b) S 1" is cut after "b)", so the fields start at S.
    const auto close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat->substr(close + 1));
      std::vector<std::string> f;
      std::string x;
      while (f.size() < 20 && in >> x) f.push_back(x);
      // After the name: state(0) ... utime(11) stime(12) ... starttime(19).
      if (f.size() == 20) {
        // Both times are in clock ticks: at 100 per second, 150 + 50 ticks are 2 s.
        const double cpu_s = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
        // The start is counted in ticks since boot: a boot time of 1000 s and 500 ticks at 100 per
        // second give 1005000 ms.
        const int64_t start_ms =
            boot_time * 1000 +
            static_cast<int64_t>(std::stod(f[19]) * 1000 / static_cast<double>(ticks));
        p.create_time_ms = start_ms;
        // This is the average over the life of the process, not its present load: 2 s of CPU in 10
        // s give 20. Several threads can take it above 100.
        const double lived = static_cast<double>(now_ms - start_ms) / 1000;
        p.cpu_percent = lived > 0 ? cpu_s / lived * 100 : 0;
      }
    }
  }
}

}  // namespace

// Fails only when the directory cannot be opened. A process that ends during the walk may still be
// listed, with little more than its pid.
errors::Result<std::vector<Process>> Processes(const std::string& proc) {
  DIR* d = ::opendir(proc.c_str());
  if (!d) return errors::Failf("open {}: {}", proc, std::strerror(errno));
  const auto boot = ReadBootTime(proc + "/stat");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::vector<Process> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are a positive number as a whole are processes: "self" has no digits and
    // "12x" leaves a rest.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    Process p;
    p.pid = static_cast<int32_t>(pid);
    // Catching here, inside the loop, keeps one malformed entry from ending the walk.
    try {
      ReadProcess(proc + "/" + e->d_name, boot ? *boot : 0, ticks, now_ms, p);
    } catch (const std::exception&) {
      // a malformed number: keep what was read
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

errors::Result<VirtualMemory> ReadVirtualMemory(const std::string& meminfo) {
  std::ifstream in(meminfo);
  if (!in) return errors::Failf("open {}: {}", meminfo, std::strerror(errno));
  std::optional<uint64_t> total, free, available;
  std::string line;
  while (std::getline(in, line)) {
    auto kb = [&](std::string_view key) -> std::optional<uint64_t> {
      auto v = ValueOf(line, key);
      if (!v) return std::nullopt;
      // strtoull stops at the blank before the unit: "2048 kB" gives 2097152 bytes.
      return std::strtoull(v->c_str(), nullptr, 10) * 1024;
    };
    if (auto v = kb("MemTotal")) total = v;
    if (auto v = kb("MemFree")) free = v;
    if (auto v = kb("MemAvailable")) available = v;
  }
  if (!total) return errors::Failf("no MemTotal in {}", meminfo);
  VirtualMemory m;
  m.total = *total;
  m.free = free.value_or(0);
  // Without a MemAvailable line, MemFree stands in for it.
  const uint64_t avail = available.value_or(m.free);
  // The min keeps the unsigned subtraction from wrapping when more is available than the total. A
  // total of 1000 with 250 available gives 75.
  m.used_percent = m.total == 0 ? 0
                                : static_cast<double>(m.total - std::min(avail, m.total)) /
                                      static_cast<double>(m.total) * 100;
  return m;
}

errors::Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return errors::Failf("statvfs {}: {}", path, std::strerror(errno));
  // The block counts are in units of f_frsize; f_bsize serves only when that is 0.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  DiskUsage d;
  d.total = static_cast<uint64_t>(st.f_blocks) * unit;
  // f_bavail leaves out the blocks reserved for privileged users, while used is worked out from
  // f_bfree, which includes them. So used + free can be below total: of 100 blocks with 10 free
  // and 5 available, 90 are used and the share is 90 / 95, about 94.7 percent.
  d.free = static_cast<uint64_t>(st.f_bavail) * unit;
  d.used = (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * unit;
  d.used_percent = d.used + d.free == 0
                       ? 0
                       : static_cast<double>(d.used) / static_cast<double>(d.used + d.free) * 100;
  return d;
}

errors::Result<CPUInfo> ReadCPUInfo(const std::string& cpuinfo) {
  std::ifstream in(cpuinfo);
  if (!in) return errors::Failf("open {}: {}", cpuinfo, std::strerror(errno));
  CPUInfo c;
  bool seen = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (seen) break;  // the first entry ends here
      continue;
    }
    if (ValueOf(line, "processor")) seen = true;
    if (auto v = ValueOf(line, "vendor_id")) c.vendor = *v;
    if (auto v = ValueOf(line, "cpu family")) c.family = *v;
    if (auto v = ValueOf(line, "model name")) c.model_name = *v;
    if (auto v = ValueOf(line, "cpu MHz")) c.mhz = std::strtod(v->c_str(), nullptr);
  }
  if (!seen) return errors::Failf("no processor in {}", cpuinfo);
  return c;
}

// Returns a (busy, total) pair of ticks for each numbered cpu line. The counts only ever add up,
// so one sample alone says nothing about the present load.
errors::Result<std::vector<std::pair<uint64_t, uint64_t>>> ReadPerCPUTimes(
    const std::string& stat) {
  std::ifstream in(stat);
  if (!in) return errors::Failf("open {}: {}", stat, std::strerror(errno));
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    // The digit test takes "cpu0" and passes over the summary line, which has a blank after "cpu".
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
      continue;
    std::istringstream f(line.substr(line.find(' ')));
    // Reading stops after eight columns because the guest times that follow are already part of
    // the user times.
    std::vector<uint64_t> v;
    uint64_t x = 0;
    while (v.size() < 8 && f >> x) v.push_back(x);
    if (v.size() < 4) continue;
    // Columns that are absent count as 0, so v[4] exists even on a line with four.
    v.resize(8, 0);
    uint64_t total = 0;
    for (uint64_t n : v) total += n;
    // Idle (v[3]) and I/O wait (v[4]) are not busy: "cpu0 10 0 20 60 10 0 0 0" gives busy 30 of
    // total 100.
    out.emplace_back(total - v[3] - v[4], total);
  }
  if (out.empty()) return errors::Failf("no cpu lines in {}", stat);
  return out;
}

// Pairs the samples by position and ignores what the longer one has beyond the other. From (30,
// 100) to (80, 200), 50 of 100 ticks were busy, which gives 50.
std::vector<double> CPUPercents(const std::vector<std::pair<uint64_t, uint64_t>>& before,
                                const std::vector<std::pair<uint64_t, uint64_t>>& after) {
  std::vector<double> out;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const double busy = static_cast<double>(after[i].first) - static_cast<double>(before[i].first);
    const double total =
        static_cast<double>(after[i].second) - static_cast<double>(before[i].second);
    // No progress gives 0 instead of a division by zero; the clamp covers counters that ran
    // slightly backwards.
    out.push_back(total <= 0 ? 0 : std::clamp(busy / total * 100, 0.0, 100.0));
  }
  return out;
}

// Only a failing gethostname is an error; the other values are filled in when their sources can be
// read.
errors::Result<HostInfo> ReadHostInfo(const std::string& proc) {
  HostInfo h;
  char name[256] = {};
  // The buffer is zeroed and its last byte is never offered, so the name stays terminated even
  // when cut.
  if (::gethostname(name, sizeof name - 1) != 0)
    return errors::Failf("gethostname: {}", std::strerror(errno));
  h.hostname = name;
  if (auto up = ReadSmallFile(proc + "/uptime")) {
    // strtod reads the first number only and the cast drops the fraction: "350.75 1200.30" gives
    // 350 s.
    h.uptime = std::chrono::seconds(static_cast<int64_t>(std::strtod(up->c_str(), nullptr)));
  }
  if (DIR* d = ::opendir(proc.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && pid > 0) ++h.procs;
    }
    ::closedir(d);
  }
  h.host_id = text::ToLower(FirstLine("/sys/class/dmi/id/product_uuid"));
  // The product UUID is often readable by root only, and then the machine ID takes its place.
  if (h.host_id.empty()) {
    std::string m = FirstLine("/etc/machine-id");
    // 32 characters are grouped as 8-4-4-4-12, the usual form of a UUID; an ID of another length
    // is kept as it is.
    if (m.size() == 32) {
      m = m.substr(0, 8) + "-" + m.substr(8, 4) + "-" + m.substr(12, 4) + "-" + m.substr(16, 4) +
          "-" + m.substr(20);
    }
    h.host_id = m;
  }
  if (auto os = ReadSmallFile("/etc/os-release")) {
    std::istringstream in(*os);
    std::string line;
    while (std::getline(in, line)) {
      // rfind from position 0 tests the start of the line only, so VERSION_ID= and ID_LIKE= do not
      // match.
      if (line.rfind("ID=", 0) != 0) continue;
      std::string v = line.substr(3);
      // The value may be bare or quoted; an opening quote takes the last character off with it.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      h.platform = v;
      break;
    }
  }
  return h;
}

}  // namespace hoststats
