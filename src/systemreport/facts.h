// The report's working files made from host facts: the hardware text, the process table and the
// configuration sheet. Pure formatting over gathered values, so that the layout can be checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "pkg/hoststats/host.h"

namespace systemreport {

struct NetworkInterface {
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  unsigned flags = 0;                  // IFF_* bits
  std::vector<std::string> addresses;  // "10.0.0.2/24"
};

struct HardwareInformation {
  std::string OS = "linux";
  std::string Platform;
  uint64_t TotalMem = 0, FreeMem = 0;
  double PercentMemUsed = 0;
  uint64_t TotDiskSpace = 0, UsedDiskSpace = 0, FreeDiskSpace = 0;
  double PercentUsedDisk = 0;
  std::string CPUVendor, CPUFamily, CPUModel;
  double CPUSpeed = 0;
  std::vector<double> CPUUtilization;
  std::string Hostname, HostID;
  std::chrono::seconds Uptime{0};
  uint64_t NumProcs = 0;
  std::vector<NetworkInterface> NetworkInterfaces;
};

// Each source that fails is logged at WARN and leaves its fields empty. Takes cpuInterval.
HardwareInformation GatherHardwareInfo(const std::string& proc,
                                       std::chrono::milliseconds cpuInterval,
                                       std::stop_token stop = {});

// "27h4m9s"; "0s" for zero.
std::string FormatUptime(std::chrono::seconds d);

std::string HardwareInformationText(const HardwareInformation& h,
                                    std::chrono::system_clock::time_point now);

// The process table, by name from the highest byte value down; processes without a name are
// left out.
std::string ProcessInformationCSV(std::vector<hoststats::Process> processes, int64_t now_ms);

// The XML sheet; installPath is the executable's directory or the error in reading it.
std::string ServerConfigurationSheet(const HardwareInformation& h, const std::string& version,
                                     const errors::Result<std::string>& installPath);

}  // namespace systemreport
