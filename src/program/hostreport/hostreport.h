// Host reports for support: a block of facts about the service and its host at start, a
// one-off TLS check towards public object storage through the cloud HTTP client, and a
// periodic report (every 600 s by default) of memory, database, disk, CPU, devices, policies
// and network traffic that ends in one METRIC line.
//
// Nothing here changes any state. The functions are safe from any thread; a
// PeriodicReporter is used by one thread at a time (its timer never runs twice at once).
//
//   program::LogScInfo(*cfg, track.String(), site);
//   tasks.Spawn([client](std::stop_token st) { program::LogAWSPKIInfo(st, client); });
//   utils::Periodic report = program::LogPeriodicInfoRoutine(in);  // report.Stop() ends it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "base/utils/scheduler.h"
#include "config/config.h"
#include "database/sql/db.h"
#include "eventsource/handler.h"
#include "httpclient/client.h"
#include "program/cloudenv.h"
#include "provisioning/track/track.h"
#include "types/devicemodel.h"
#include "types/policy.h"
#include "types/site.h"

namespace program {

// One HTTP exchange through the cloud client (the one with the 230 s time-out and the proxy).
using HTTPDo = HTTPExchange;

// What the report reads of the device inventory.
class ReportDeviceInventory {
 public:
  virtual ~ReportDeviceInventory() = default;
  // A page of the reachable devices that are not part of the site, and the total count;
  // offset 0 and limit 0 give the whole list.
  virtual std::pair<std::vector<types::DeviceWithModel>, int64_t> DiscoveredReachableDevices(
      const std::string& sort, int64_t offset, int64_t limit) = 0;
  virtual std::vector<types::DeviceWithModel> AllDevicesPartOfSite() = 0;
};

// What the report reads of the policy engine: every policy not deleted, in no fixed order.
class ReportPolicyEngine {
 public:
  virtual ~ReportPolicyEngine() = default;
  virtual std::vector<types::Policy> AllPolicies() = 0;
};

inline constexpr const char* kDefaultAWSTLSCheckHost = "https://tarn-sc-tls-check.s3.amazonaws.com";
inline constexpr std::chrono::seconds kDefaultHostReportPeriod{600};

struct HostReportSettings {
  std::chrono::nanoseconds period = kDefaultHostReportPeriod;
  // Scheme and host (and port) of the object storage; the TLS check asks for "/test.jpg".
  std::string aws_tls_check_host = kDefaultAWSTLSCheckHost;
  // Where the figures come from; tests replace them.
  std::string netstat_path = "/proc/net/netstat";
  std::string proc_stat_path = "/proc/stat";
  std::string proc_self_status_path = "/proc/self/status";
  // The running executable's path; empty: /proc/self/exe.
  std::function<errors::Result<std::string>()> executable_path;
};

// The defaults, with TARN_SC_HOST_REPORT_PERIOD (a duration such as "30s"; one that does not
// parse ends the process) and TARN_SC_AWS_TLS_CHECK_HOST from the environment when set.
HostReportSettings HostReportSettingsFromEnvironment();

struct DiskStats {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes available
  double used_percent = 0;
};
// The file system that holds the running executable. Failures ("could not retrieve path of
// binary: %s", "could not retrieve disk information: %s") are also logged at WARN.
errors::Result<DiskStats> GetDiskStats(const HostReportSettings& settings = {});

// The start-up block of INFO lines.
void LogScInfo(const config::Handler& cfg, const std::string& track, const types::Site& site,
               const HostReportSettings& settings = {});

// The TLS check, for a task of its own: one request, which a stop on the token ends.
void LogAWSPKIInfo(std::stop_token stop, HTTPDo client, const HostReportSettings& settings = {});

// Logs "NetworkUsed: Received:%v Sent:%v" from the IpExt lines of the netstat file. The
// header's column positions are remembered from the first success for the process's life.
errors::Status LogNetworkUsage(const std::string& netstat_path = "/proc/net/netstat");

struct PeriodicInfoInputs {
  std::shared_ptr<sql::DB> db;
  std::shared_ptr<eventsource::Handler> eventSource;
  HTTPDo client;
  std::shared_ptr<ReportDeviceInventory> devices;
  std::shared_ptr<ReportPolicyEngine> policies;
  track::Track track;
  types::Site site;  // the copy taken at start
  HostReportSettings settings;
};

// The periodic report with what it keeps between reports: its start time, the host's boot
// time and the previous CPU sample.
class PeriodicReporter {
 public:
  explicit PeriodicReporter(PeriodicInfoInputs inputs);
  // One report, ending in the METRIC line; a stop ends its health probe.
  void Report(std::stop_token stop = {});

 private:
  struct CPUSample {
    uint64_t busy = 0;
    uint64_t total = 0;
  };
  std::optional<double> CPUPercent();

  PeriodicInfoInputs in_;
  timeutil::Time start_;
  int64_t boot_time_ = 0;
  std::optional<CPUSample> last_cpu_;
};

// A PeriodicReporter's reports as a timer of the scheduler: the first at once, then one a
// period after the end of the one before, until the handle is stopped. Between reports it
// holds no thread; Stop waits for a running report (its health probe ends on the stop).
utils::Periodic LogPeriodicInfoRoutine(PeriodicInfoInputs inputs,
                                       utils::Scheduler& scheduler = utils::Scheduler::Process());

}  // namespace program
