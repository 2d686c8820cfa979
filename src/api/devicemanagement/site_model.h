// The API model of the site query: the Site object and the small types only it uses, one
// member per field in schema order (see model.h for the conventions). allPolicies has no
// member: its resolver reads the policies with the field's own argument.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/devicemanagement/model.h"

namespace devicemanagement {

struct IpRange {
  std::string ID;
  std::string Name;
  std::int64_t IPCount = 0;
};

struct SupportedApplication {
  std::int64_t ID = 0;
  std::string Name;
};

struct Plugin {
  std::string PluginID;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Track;
  std::string Status;  // PluginStatus
  std::optional<std::string> DetailedStatus;
};

struct RemoteAccess {
  std::string Status = "DISABLED";  // RemoteAccessStatus
};

struct DeviceUsersMaintainedByTheSystem {
  std::string Username;
  std::int64_t AppliedSuccessCount = 0;
  std::int64_t AppliedFailedCount = 0;
};

struct Site {
  std::string ID;
  std::string Name;
  std::string Comment;
  std::string Hostname;
  std::string OS;
  std::string Architecture;
  std::vector<SitePolicyConnection> SitePolicies;
  bool ConnectToCloud = false;
  bool IsConnectedToCloud = false;
  bool HasInternet = false;
  std::string Version;
  std::optional<std::vector<IpRange>> IPRanges;
  bool BasicAuthAllowed = false;
  std::string ProxyURL;
  std::string UpdateTrack;
  bool AutoAddFoundDevices = false;
  std::vector<SupportedApplication> SupportedApplications;
  std::int64_t MaxDevices = 0;
  std::int64_t MaxParallelFirmwareDeployments = 1;
  std::int64_t MaxConfigurableParallelFirmwareDeployments = 100;
  LocalIPList LocalIPs;
  std::vector<Plugin> Plugins;
  std::optional<std::string> OrganizationID;
  std::optional<std::string> OrganizationName;
  devicemanagement::RemoteAccess RemoteAccess;
  bool BlockDeviceInterface = false;
  std::optional<bool> BlockDeviceWebInterface;
  bool AutomaticDeviceDiscovery = false;
  bool IsDULO = false;
  bool KvxCompat = false;
  std::vector<devicemanagement::DeviceUsersMaintainedByTheSystem> DeviceUsersMaintainedByTheSystem;
};

}  // namespace devicemanagement
