/*
 * Gathers facts about the host and turns them into the text, CSV and XML of the report.
 * GatherHardwareInfo fills a HardwareInformation from the proc directory, the root file system and
 * the network interfaces; the text and the sheet are then made from that structure without reading
 * the host again. The process table is made from a list that the caller supplies. The current time
 * is passed in as a parameter, so the layout can be reproduced with fixed values.
 */
#include "systemreport/facts.h"

#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "pkg/network/interfaces.h"
#include "systemreport/csv.h"

namespace systemreport {

namespace {

void Warn(const char* what, const errors::Error& e) { logging::Warnf("{}: {}", what, e); }

}  // namespace

// The sources are read independently, so one failure costs its own fields and the rest is still
// gathered. The proc parameter lets a caller point to another directory, but disk usage is read
// from "/" and the interfaces come from the network module regardless of it.
HardwareInformation GatherHardwareInfo(const std::string& proc,
                                       std::chrono::milliseconds cpuInterval,
                                       std::stop_token stop) {
  HardwareInformation h;
  if (auto m = hoststats::ReadVirtualMemory(proc + "/meminfo")) {
    h.TotalMem = m->total;
    h.FreeMem = m->free;
    h.PercentMemUsed = m->used_percent;
  } else {
    Warn("Unable to get system memory information", m.error());
  }
  if (auto d = hoststats::ReadDiskUsage("/")) {
    h.TotDiskSpace = d->total;
    h.UsedDiskSpace = d->used;
    h.FreeDiskSpace = d->free;
    h.PercentUsedDisk = d->used_percent;
  } else {
    Warn("Unable to get system disk information", d.error());
  }
  if (auto c = hoststats::ReadCPUInfo(proc + "/cpuinfo")) {
    h.CPUVendor = c->vendor;
    h.CPUFamily = c->family;
    h.CPUModel = c->model_name;
    h.CPUSpeed = c->mhz;
  } else {
    Warn("Unable to get system CPU information", c.error());
  }
  // The counters in stat grow from boot on, so utilization needs two samples with a pause between
  // them; a longer cpuInterval averages over more time.
  auto before = hoststats::ReadPerCPUTimes(proc + "/stat");
  // A stopped measurement is not worth its values: the caller drops the report.
  utils::Sleep(stop, cpuInterval);
  auto after = hoststats::ReadPerCPUTimes(proc + "/stat");
  // Both samples are needed. If the first failed its error is logged, even when the second failed
  // too.
  if (before && after) {
    h.CPUUtilization = hoststats::CPUPercents(*before, *after);
  } else {
    Warn("Unable to get system CPU utilization information",
         before ? after.error() : before.error());
  }
  if (auto i = hoststats::ReadHostInfo(proc)) {
    h.Hostname = i->hostname;
    h.HostID = i->host_id;
    h.Platform = i->platform;
    h.Uptime = i->uptime;
    h.NumProcs = i->procs;
  } else {
    Warn("Unable to get system host information", i.error());
  }
  if (auto ifs = network::AllInterfaces()) {
    for (const auto& ifi : *ifs) {
      NetworkInterface n{
          .name = ifi.Name, .hardwareAddr = ifi.HardwareAddr, .flags = ifi.Flags, .addresses = {}};
      // An interface whose addresses cannot be read is still listed, with an empty address list.
      if (auto addrs = network::InterfaceAddrs(ifi)) {
        for (const auto& a : *addrs)
          n.addresses.push_back(fmt::format("{}/{}", network::IPString(a.IP), a.PrefixLength()));
      }
      h.NetworkInterfaces.push_back(std::move(n));
    }
  } else {
    Warn("Unable to get system network interfaces information", ifs.error());
  }
  return h;
}

// Hours are not folded into days, and smaller units stay even when zero: 97449 seconds give
// "27h4m9s" and 3600 give "1h0m0s". A negative duration, as after a clock change, gives "0s".
std::string FormatUptime(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s <= 0) return "0s";
  const int64_t hours = s / 3600, minutes = s % 3600 / 60, seconds = s % 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

// Day and month names come from fixed tables, so the header does not depend on the process locale.
// With the zone set to UTC it reads, for example, "Generated Thu, 01 Jan 2026 00:00:00 UTC".
std::string HardwareInformationText(const HardwareInformation& h,
                                    std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's structure, whereas localtime shares a static buffer between
  // threads.
  localtime_r(&t, &local);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900, while tm_wday and tm_mon start at zero and index the tables
  // directly.
  std::string out =
      fmt::format("Generated {}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}\n\n",
                  kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec, local.tm_zone ? local.tm_zone : "UTC");
  out += fmt::format("OS : {}\n", h.OS);
  out += fmt::format("Platform: {}\n", h.Platform);
  out += fmt::format("Hostname: {}\n", h.Hostname);
  out += fmt::format("Uptime: {}\n", FormatUptime(h.Uptime));
  out += fmt::format("Number of processes running: {}\n", h.NumProcs);
  out += fmt::format("Host ID(uuid): {}\n", h.HostID);
  out += "\n-------- Memory information --------\n";
  out += fmt::format("Total memory: {} bytes \n", h.TotalMem);
  out += fmt::format("Free memory: {} bytes\n", h.FreeMem);
  out += fmt::format("Percentage used memory: {:.2f}%\n", h.PercentMemUsed);
  out += "\n-------- Disk information --------\n";
  out += fmt::format("Total disk space: {} bytes \n", h.TotDiskSpace);
  out += fmt::format("Used disk space: {} bytes\n", h.UsedDiskSpace);
  out += fmt::format("Free disk space: {} bytes\n", h.FreeDiskSpace);
  out += fmt::format("Percentage disk space usage: {:.2f}%\n", h.PercentUsedDisk);
  out += "\n-------- CPU information --------\n";
  out += fmt::format("Model Name: {}\n", h.CPUModel);
  out += fmt::format("VendorID: {}\n", h.CPUVendor);
  out += fmt::format("Family: {}\n", h.CPUFamily);
  out += fmt::format("Speed: {:.2f} MHz \n", h.CPUSpeed);
  for (size_t i = 0; i < h.CPUUtilization.size(); ++i) {
    out += fmt::format("Current CPU utilization: [{}] {:.2f}%\n", i, h.CPUUtilization[i]);
  }
  out += "\n-------- Network Interfaces --------\n";
  // The order of this table is the order in the output. Bits not listed here are left out of the
  // text.
  static const std::pair<unsigned, const char*> kFlags[] = {{IFF_UP, "up"},
                                                            {IFF_BROADCAST, "broadcast"},
                                                            {IFF_LOOPBACK, "loopback"},
                                                            {IFF_POINTOPOINT, "pointtopoint"},
                                                            {IFF_MULTICAST, "multicast"},
                                                            {IFF_RUNNING, "running"}};
  for (const auto& n : h.NetworkInterfaces) {
    out += fmt::format("\nInterface Name: {}\n", n.name);
    if (!n.hardwareAddr.empty()) {
      std::string mac;
      // The separator goes before each byte except the first, so the bytes ac, cc, 8e give
      // "ac:cc:8e".
      for (uint8_t b : n.hardwareAddr) mac += fmt::format("{}{:02x}", mac.empty() ? "" : ":", b);
      out += fmt::format("\tHardware(MAC) Address: {}\n", mac);
    }
    std::string flags;
    for (const auto& [bit, name] : kFlags) {
      // An interface that is up, loopback and running gives "up|loopback|running"; with none of
      // the listed bits the line shows "0".
      if (n.flags & bit) flags += (flags.empty() ? "" : "|") + std::string(name);
    }
    out += fmt::format("\tInterface behavior or flags: {}\n", flags.empty() ? "0" : flags);
    for (const auto& a : n.addresses) out += fmt::format("\tIPv6 or IPv4 addresses: {}\n", a);
  }
  return out;
}

// The list is taken by value because it is sorted here; the caller's order is not touched.
std::string ProcessInformationCSV(std::vector<hoststats::Process> processes, int64_t now_ms) {
  // std::string compares as unsigned bytes, so lowercase names come before uppercase ones in this
  // descending order. A missing name counts as empty and sorts to the end. Processes with equal
  // names have no fixed order, since std::sort is not stable.
  std::sort(processes.begin(), processes.end(),
            [](const auto& a, const auto& b) { return a.name.value_or("") > b.name.value_or(""); });
  std::string out = "PID,Process Name,Executable Path,Memory Usage (MiB),CPU Usage (%),Uptime\n";
  for (const auto& p : processes) {
    if (!p.name || p.name->empty()) continue;
    // A shift by 20 divides by 1048576 and drops the remainder, so 5.5 MiB is shown as 5. An
    // unknown value leaves its cell empty instead of claiming zero, here and in the next two
    // columns.
    const std::string memory = p.rss ? std::to_string(*p.rss >> 20) : "";
    const std::string cpu = p.cpu_percent ? fmt::format("{:.0f}", *p.cpu_percent) : "";
    // Milliseconds are cut to whole seconds: a difference of 61500 gives 61 seconds, "1m1s". A
    // start time after now_ms ends up as "0s".
    const std::string uptime =
        p.create_time_ms ? FormatUptime(std::chrono::seconds((now_ms - *p.create_time_ms) / 1000))
                         : "";
    out += fmt::format("{},{},{},{},{},{}\n", p.pid, CSVCell(*p.name, true),
                       CSVCell(p.exe.value_or(""), true), memory, cpu, uptime);
  }
  return out;
}

// Values are set as text nodes, so pugixml escapes characters such as "&" and "<" when it saves.
std::string ServerConfigurationSheet(const HardwareInformation& h, const std::string& version,
                                     const errors::Result<std::string>& installPath) {
  pugi::xml_document doc;
  auto root = doc.append_child("Document");
  auto head = root.append_child("Head");
  head.append_child("Title").text().set("Server configuration sheet for Diduzazidozode");
  head.append_child("Subtitle").text().set(h.Hostname.c_str());
  auto general = root.append_child("General");
  auto setting = [&](const char* name, const std::string& value) {
    auto s = general.append_child("Setting");
    s.append_child("Name").text().set(name);
    s.append_child("Value").text().set(value.c_str());
  };
  setting("Machine name", h.Hostname);
  setting("Operating system", h.Platform);
  setting("Diduzazidozode version", version);
  // A failure to find the path does not stop the sheet; the error text takes the place of the
  // value.
  setting("Install path",
          installPath ? *installPath : "Couldn't get install path: " + installPath.error().what());
  std::ostringstream xml;
  // The flags indent by two blanks, leave out the XML declaration and write an empty element as a
  // start and an end tag.
  doc.save(xml, "  ",
           pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  // Every line carries one leading blank; no line feed after the root element.
  std::string s = xml.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // The trailing line feeds had to go first, or the loop would add a last line holding a lone
  // blank. "<Document>" followed by an indented "<Head>" thus gets one blank before the first and
  // three before the second.
  std::string out = " ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

}  // namespace systemreport
