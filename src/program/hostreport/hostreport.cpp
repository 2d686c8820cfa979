/*
 * Writes facts about the host, the site record and the network to the log, and reads the few
 * settings that steer this. The reports are independent of each other, and the site report uses
 * the disk figures of the volume that holds the executable. Missing facts are logged as
 * placeholders or empty text, so the site report runs to its end. Reading the network counters
 * instead returns an error to the caller, and the column positions it learns are kept in
 * mutex-guarded state shared by later calls.
 */
#include "program/hostreport/hostreport.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "pkg/hoststats/host.h"
#include "pkg/hoststats/procstats.h"
#include "pkg/network/interfaces.h"
#include "program/program.h"

namespace program {

HostReportSettings HostReportSettingsFromEnvironment() {
  HostReportSettings s;
  s.period = utils::MustEnvVarTime("TARN_SC_HOST_REPORT_PERIOD", kDefaultHostReportPeriod);
  // An empty variable counts as unset, so the default host in the settings stays.
  if (const char* host = std::getenv("TARN_SC_AWS_TLS_CHECK_HOST"); host && *host) {
    s.aws_tls_check_host = host;
  }
  return s;
}

namespace {

// A function in the settings takes precedence over the real lookup, which lets a caller supply a
// path or a failure of its own.
errors::Result<std::string> ExecutablePathOf(const HostReportSettings& settings) {
  return settings.executable_path ? settings.executable_path() : hoststats::ExecutablePath();
}

// An absent time is printed as a default-constructed Time, so the log line keeps its shape.
std::string TimeText(const std::optional<timeutil::Time>& t) {
  return t.value_or(timeutil::Time()).String();
}

}  // namespace

errors::Result<DiskStats> GetDiskStats(const HostReportSettings& settings) {
  auto exe = ExecutablePathOf(settings);
  if (!exe) {
    auto e = errors::Error::Wrap(exe.error(), "could not retrieve path of binary");
    logging::Warnf("{}", e);
    return tl::unexpected(e);
  }
  const std::string dir = std::filesystem::path(*exe).parent_path().string();
  // A bare file name such as "prog" has an empty parent path; the root directory is measured then.
  const std::string at = dir.empty() ? "/" : dir;
  auto usage = hoststats::ReadDiskUsage(at);
  if (!usage) {
    auto e =
        errors::Error(fmt::format("could not retrieve disk information: {}", usage.error().what()));
    logging::Warnf("{}", e);
    return tl::unexpected(e);
  }
  DiskStats d;
  d.total = usage->total;
  d.free = usage->free;
  d.used_percent = usage->used_percent;
  return d;
}

void LogScInfo(const config::Handler& cfg, const std::string& track, const types::Site& site,
               const HostReportSettings& settings) {
  logging::Infof("Starting ...");
  if (auto exe = ExecutablePathOf(settings)) {
    logging::Infof("ExecutablePath: {}", *exe);
  } else {
    logging::Infof("ExecutablePath: Could not retrieve");
  }
  // On failure GetDiskStats has already logged the cause as a warning, so only the three
  // placeholder lines follow here.
  if (auto d = GetDiskStats(settings)) {
    logging::Infof("Total disk: {}", d->total);
    logging::Infof("Free disk: {}", d->free);
    logging::Infof("Used disk: {:.2f}%", d->used_percent);
  } else {
    logging::Infof("Total disk: Could not retrieve");
    logging::Infof("Free disk: Could not retrieve");
    logging::Infof("Used disk: Could not retrieve");
  }
  logging::Infof("Update track: {}", text::Quote(track));
  logging::Infof("Running as service; {}", !IsInteractive());

  logging::Infof("ID: {}", site.ID);
  logging::Infof("Name: {}", site.Name.value_or(""));
  logging::Infof("Comment: {}", site.Comment.value_or(""));
  logging::Infof("OrgID: {}", site.OrganizationID.value_or(""));
  logging::Infof("Org name: {}", site.OrganizationName.value_or(""));
  logging::Infof("Version: {}", site.SiteVersion.value_or(""));
  logging::Infof("GQL Version: {}", site.GQLVersion.value_or(""));
  logging::Infof("Hostname: {}", site.Hostname.value_or(""));
  logging::Infof("MachineId: {}", site.MachineID.value_or(""));
  logging::Infof("OS: {}_{} v{} (GOARM={})", site.OS.value_or(""), site.Architecture.value_or(""),
                 site.OSVersion.value_or(""), text::Quote(site.GOARM.value_or("")));
  logging::Infof("NumCPU: {}", hoststats::NumCPU());
  logging::Infof("TotalMemory: {}", hoststats::TotalMemory());
  logging::Infof("BuildTime: {}", TimeText(site.BuildTime));

  std::string adapters;
  for (const auto& t : network::InterfaceTexts()) {
    // The log call below supplies the first "Adapter: ", so the loop adds the label only before
    // the second and later texts.
    if (!adapters.empty()) adapters += "Adapter: ";
    adapters += t;
  }
  logging::Infof("Adapter: {}", adapters);

  logging::Infof("ProvisionTime: {}", TimeText(site.ProvisionTime));
  logging::Infof("StartTime: {}", TimeText(site.StartTime));
  logging::Infof("StartCount: {}", site.StartCount.value_or(0));
  logging::Infof("PreviousLastAliveTime: {}", TimeText(site.PreviousLastAliveTime));
  logging::Infof("FileConfig: {}", config::DescribeSettings(cfg.GetFileConfig()->Snapshot()));

  // The error_code overload does not throw when the directory can't be read, for example after it
  // was removed; the line is then left out.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) logging::Infof("Current working directory : {}", cwd.string());
}

void LogAWSPKIInfo(std::stop_token stop, HTTPDo client, const HostReportSettings& settings) {
  std::string url = settings.aws_tls_check_host + "/test.jpg";
  if (auto u = boost::urls::parse_absolute_uri(url); !u) {
    logging::Infof("Could not build request for AWS TLS check: parse {}: {}", text::Quote(url),
                   u.error().message());
    return;
  }
  http::client::Request req;
  req.method = "GET";
  req.url = url;
  req.stop = stop;
  auto r = client(req);
  if (!r) {
    logging::Infof("AWS TLS check failed: {}", r.error());
    return;
  }
  // Getting a response at all means the exchange went through; a status other than 200 is still
  // reported as a failed check, with its code.
  if (r->status_code == 200) {
    logging::Infof("AWS TLS check was successful");
  } else {
    logging::Infof("AWS TLS check failed with error code {}", r->status_code);
  }
}

namespace {

// Splits at each single blank and keeps empty pieces, so "a  b" gives "a", "" and "b". Header and
// values are split by the same rule, which keeps their indexes aligned. An empty line gives one
// empty piece.
std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = line.find(' ', start);
    out.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// A signed decimal 64-bit integer; the error says whether the syntax or the range is wrong.
errors::Result<int64_t> ParseInt64(const std::string& s) {
  const auto syntax = [&] {
    return errors::Failf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(s));
  };
  if (s.empty()) return syntax();
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return syntax();
  // Checking the digits first is what makes the unchecked end pointer below sufficient: strtoll
  // alone would skip leading blanks and stop quietly at the x in "12x".
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return syntax();
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) {
    return errors::Failf("strconv.ParseInt: parsing {}: value out of range", text::Quote(s));
  }
  return static_cast<int64_t>(v);
}

// Guards the column map below, which the first call that finds a header fills in.
std::mutex g_netstat_mu;
std::optional<std::map<std::string, size_t>> g_netstat_columns;  // for the process's life

}  // namespace

// Finds the first line starting with "IpExt:", takes it as the header and the line after it as the
// values. With the header "IpExt: InNoRoutes InOctets" and the values "IpExt: 0 500", InOctets has
// index 2 and reads as "500". Later calls reuse the positions from the first header, even for
// another path, so the column order must not change while the process runs.
errors::Status LogNetworkUsage(const std::string& netstat_path) {
  std::ifstream in(netstat_path);
  if (!in) return errors::Failf("open {}: {}", netstat_path, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("IpExt:", 0) != 0) continue;
    std::map<std::string, size_t> columns;
    {
      std::lock_guard l(g_netstat_mu);
      if (!g_netstat_columns) {
        auto names = SplitBlanks(line);
        std::map<std::string, size_t> m;
        // Index 0 is the "IpExt:" label, which the values line carries too, so the positions need
        // no shift. If a name occurs twice, emplace keeps the first.
        for (size_t i = 1; i < names.size(); ++i) m.emplace(names[i], i);
        g_netstat_columns = std::move(m);
      }
      // Copied under the lock so that the lookups below run without holding it.
      columns = *g_netstat_columns;
    }
    std::string values_line;
    // If the file ends after the header, this line stays empty and the InOctets parse below
    // reports the error.
    std::getline(in, values_line);
    auto values = SplitBlanks(values_line);
    // A column the header lacks, or a short values line, reads as an empty value.
    const auto value = [&](const char* name) -> std::string {
      auto it = columns.find(name);
      if (it == columns.end() || it->second >= values.size()) return "";
      return values[it->second];
    };
    // An empty value fails the parse as invalid syntax, so a missing column ends in an error and
    // not in a count of zero.
    auto received = ParseInt64(value("InOctets"));
    if (!received) {
      return errors::Fail(errors::Error::WithText(
          received.error(), "could not parse InOctets:" + received.error().Message()));
    }
    auto sent = ParseInt64(value("OutOctets"));
    if (!sent) {
      return errors::Fail(errors::Error::WithText(
          sent.error(), "could not parse OutOctets:" + sent.error().Message()));
    }
    logging::Infof("NetworkUsed: Received:{} Sent:{}", *received, *sent);
    return {};
  }
  // Reached when the file opened but no line began with "IpExt:".
  return errors::Fail("could not find InOctets/OutOctets value");
}

}  // namespace program
