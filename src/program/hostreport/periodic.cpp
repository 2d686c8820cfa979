/*
 * Measures the process and its host and writes the figures as log lines, closing with one metric
 * built from the same values. The constructor takes the boot time and a first CPU sample; each
 * Report then reads its sources afresh, and CPUPercent compares the CPU counters with the stored
 * sample before replacing it. That sample is changed without a lock, so reports of one reporter
 * must not overlap. A source that fails or is absent costs its own figure, and the report carries
 * on.
 */
#include <fmt/format.h>

#include <map>
#include <memory>

#include "base/log/log.h"
#include "base/text/text.h"
#include "pkg/hoststats/procstats.h"
#include "program/cloudenv.h"
#include "program/hostreport/hostreport.h"

namespace program {

namespace {

// Rounds down, so anything below 1 MiB shows as 0.
int64_t ToMiB(uint64_t bytes) { return static_cast<int64_t>(bytes / 1024 / 1024); }

}  // namespace

// A failed read does not stop construction: boot_time_ stays 0, and without a first sample the
// first report has no CPU figure.
PeriodicReporter::PeriodicReporter(PeriodicInfoInputs inputs)
    : in_(std::move(inputs)), start_(timeutil::Time::Now()) {
  if (auto b = hoststats::ReadBootTime(in_.settings.proc_stat_path)) {
    boot_time_ = *b;
  } else {
    logging::Warnf("Could not extract boot time from host OS: {}", b.error());
  }
  // The first report's CPU figure covers the time since this sample.
  if (auto t = hoststats::ReadCPUTimes(in_.settings.proc_stat_path)) {
    last_cpu_ = CPUSample{t->busy, t->total};
  }
}

// Gives the busy share of the jiffies since the previous sample: from 200 busy of 1000 to 400 of
// 2000 is 200 / 1000, or 20 %.
std::optional<double> PeriodicReporter::CPUPercent() {
  auto t = hoststats::ReadCPUTimes(in_.settings.proc_stat_path);
  if (!t) return std::nullopt;
  std::optional<double> out;
  // Without an earlier sample there is nothing to compare. The two comparisons rule out a division
  // by zero and unsigned differences that wrap when a counter has gone back.
  if (last_cpu_ && t->total > last_cpu_->total && t->busy >= last_cpu_->busy) {
    out = static_cast<double>(t->busy - last_cpu_->busy) /
          static_cast<double>(t->total - last_cpu_->total) * 100;
  }
  // Stored even when no figure came out, so the next call compares with the new counters. A failed
  // read returns earlier and keeps the old sample; the next figure then spans both periods.
  last_cpu_ = CPUSample{t->busy, t->total};
  return out;
}

void PeriodicReporter::Report(std::stop_token stop) {
  std::map<std::string, std::string> metric;

  // Memory: the figures of a collected runtime mapped onto this process (hoststats); it
  // has no collector, so its count and CPU share are 0.
  const hoststats::Memory mem = hoststats::ReadMemory(in_.settings.proc_self_status_path);
  const int64_t num_gc = 0;
  const double gc_cpu_fraction = 0;

  const int64_t db_allocated = in_.db ? ToMiB(in_.db->Size()) : 0;
  // Negative sizes are raised to 0 first, as the conversion to unsigned would turn them into huge
  // numbers.
  const int64_t db_size = ToMiB(static_cast<uint64_t>(std::max<int64_t>(sql::BaseFileSize(), 0)));
  const int64_t db_wal = ToMiB(static_cast<uint64_t>(std::max<int64_t>(sql::WALFileSize(), 0)));
  const std::string events = in_.eventSource ? in_.eventSource->LoadString() : "0:0:0";
  // The probe runs before the first line is logged, so a slow endpoint delays the whole report;
  // the token lets a stop cut it short.
  const int cep = ConsolidatedEndpointReachable(in_.client, stop);
  const timeutil::Time boot =
      timeutil::Time::FromUnix(boot_time_)
          .In(std::chrono::seconds(hoststats::LocalOffsetSeconds(boot_time_)));

  logging::Infof(
      "MemoryUsed: Sys:{}MB HeapSys:{}MB HeapAlloc:{}MB HeapIdle:{}MB HeapReleased:{}MB "
      "OtherSys:{}MB StackSys:{}MB StackInuse:{}MB Threads:{} NumGC:{} GCCPUFraction:{:.2f}% "
      "DB_allocated:{}MB DB:{}MB DB-WAL:{}MB Events:{} CEP:{} HostBoot:'{}' SCTime:{}",
      ToMiB(mem.rss), ToMiB(mem.heap_obtained), ToMiB(mem.heap_in_use), ToMiB(mem.heap_free), 0,
      ToMiB(mem.rss_file), ToMiB(mem.stack), ToMiB(mem.stack), mem.threads, num_gc, gc_cpu_fraction,
      db_allocated, db_size, db_wal, events, cep, boot.String(),
      text::FormatDuration(timeutil::Time::Now() - start_));

  if (auto d = GetDiskStats(in_.settings)) {
    logging::Infof("TotalDisk:{} FreeDisk:{} UsedDisk:{:.2f}%", d->total, d->free, d->used_percent);
  } else {
    logging::Infof("TotalDisk:N/A FreeDisk:N/A UsedDisk:N/A");
  }

  if (auto cpu = CPUPercent()) {
    logging::Infof("Avg CPU:{:.2f}%", *cpu);
    metric["CPU"] = fmt::format("{:.2f}", *cpu);
  } else {
    logging::Infof("Avg CPU:N/A");
  }

  int64_t discovered = 0, site_count = 0, reachable = 0, access = 0;
  if (in_.devices) {
    discovered = in_.devices->DiscoveredReachableDevices("", 0, 0).second;
    const auto site_devices = in_.devices->AllDevicesPartOfSite();
    site_count = static_cast<int64_t>(site_devices.size());
    for (const auto& d : site_devices) {
      if (d.IsReachable()) ++reachable;
      if (d.IsAccessOk()) ++access;
    }
  }
  logging::Infof(
      "{} total devices, {} of them added to the SC, {} of added devices currently reachable, "
      "have access to {} devices",
      discovered + site_count, site_count, reachable, access);

  if (in_.policies) {
    const auto policies = in_.policies->AllPolicies();
    if (!policies.empty()) {
      std::string line = "Policies and device connections: ";
      for (const auto& p : policies) {
        // Policies without a name or connections are left out, but the line is logged even if no
        // entry remains.
        if (!p.Name || !p.DeviceConnections || p.DeviceConnections->empty()) continue;
        line += fmt::format("{}, {} devices connected. ", *p.Name, p.DeviceConnections->size());
      }
      logging::Infof("{}", line);
    }
  }

  if (auto s = LogNetworkUsage(in_.settings.netstat_path); !s) {
    logging::Warnf("could not log network usage:{}", s.error());
  }

  if (in_.db && (in_.track.Nightly() || in_.track.Development())) {
    if (auto v = in_.db->JournalSizeLimit()) logging::Infof("Sqlite journal_size_limit = {}", *v);
    if (auto v = in_.db->WALAutoCheckpoint()) logging::Infof("Sqlite wal_autocheckpoint = {}", *v);
  }

  // This is the heap in use, not the resident size that the log line shows as Sys.
  metric["RAM_MB"] = std::to_string(ToMiB(mem.heap_in_use));
  metric["DiscoveredDevices"] = std::to_string(discovered);
  metric["DevicesPartOfSite"] = std::to_string(site_count);
  metric["ReachableDevices"] = std::to_string(reachable);
  metric["DevicesWithValidCredentials"] = std::to_string(access);
  metric["DatabaseSize_MB"] = std::to_string(db_size);
  metric["OS_Name"] = in_.site.OS.value_or("");
  metric["OS_Version"] = in_.site.OSVersion.value_or("");
  metric["Architecture"] = in_.site.Architecture.value_or("");
  metric["GOARM"] = in_.site.GOARM.value_or("");
  logging::Metric(metric);
}

utils::Periodic LogPeriodicInfoRoutine(PeriodicInfoInputs inputs, utils::Scheduler& scheduler) {
  // Copied out before inputs is moved from.
  const auto period = inputs.settings.period;
  // Shared with the timer's function, which keeps the reporter, and with it the last CPU sample,
  // alive from one report to the next.
  auto reporter = std::make_shared<PeriodicReporter>(std::move(inputs));
  return scheduler.Every(std::chrono::nanoseconds::zero(), period,
                         [reporter](std::stop_token st) { reporter->Report(st); });
}

}  // namespace program
