// The single site record (identity, organisation, program facts, cloud connection state,
// user settings, address ranges to scan, limits, remote access, onboarding) and its address
// range operations. Plain values; the caller stores a changed site.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "eventsource/describe.h"
#include "types/device.h"
#include "types/texttype.h"

namespace types {

// The most addresses all of a site's ranges may cover together.
inline constexpr std::int64_t kMaxIPRangeCount = 25600;

inline const errors::Sentinel ErrIPRangeNotValid{"ip range not valid"};
inline const errors::Sentinel ErrIPRangeCountTooLarge{
    "ip range count is larger than allowed (25600)"};

// A named list of address ranges to scan ("10.0.0.0/24", "10.0.1.5-20").
struct IPRanges {
  std::string ID;  // random UUID
  std::string Name;
  std::vector<std::string> Ranges;

  // Addresses the ranges cover; 0 (and a warning) when they do not parse.
  std::int64_t IPCount() const;
};
BOOST_DESCRIBE_STRUCT(IPRanges, (), (ID, Name, Ranges))
EVENTSOURCE_FIELDS(IPRanges, (ID, "", "id"), (Name, "", "name"), (Ranges, "", "ranges"))

struct SupportedApplication {
  std::int64_t ID = 0;
  std::string Name;
  bool Hidden = false;
  bool AllowDowngrade = false;
};
BOOST_DESCRIBE_STRUCT(SupportedApplication, (), (ID, Name, Hidden, AllowDowngrade))
EVENTSOURCE_FIELDS(SupportedApplication, (ID, "", "id"), (Name, "", "name"), (Hidden, "", "hidden"),
                   (AllowDowngrade, "", "allowDowngrade"))

enum class PluginStatus : std::int64_t {};

struct InstalledPlugins {
  std::string PluginID;
  std::string Name;
  std::string Version;
  std::string Track;
  PluginStatus Status{};
  std::string DetailedStatus;
};
BOOST_DESCRIBE_STRUCT(InstalledPlugins, (),
                      (PluginID, Name, Version, Track, Status, DetailedStatus))

struct OnboardingStatus : std::string {
  TYPES_TEXT_TYPE_BODY(OnboardingStatus)
  static const OnboardingStatus kUnknown, kInProgress, kCompleted, kFailed;
};
inline const OnboardingStatus OnboardingStatus::kUnknown{"UNKNOWN"};
inline const OnboardingStatus OnboardingStatus::kInProgress{"IN_PROGRESS"};
inline const OnboardingStatus OnboardingStatus::kCompleted{"COMPLETED"};
inline const OnboardingStatus OnboardingStatus::kFailed{"FAILED"};

struct Onboarding {
  std::string DeviceProfileID;
  OnboardingStatus State;
};
BOOST_DESCRIBE_STRUCT(Onboarding, (), (DeviceProfileID, State))

struct Site {
  std::string ID;
  std::uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<bool> Connected;
  std::optional<bool> HasInternetConnection;
  std::optional<bool> AutoAddFoundDevices;
  std::optional<bool> IsDisabledUpdates;
  std::optional<std::string> OrganizationID;
  std::optional<std::string> OrganizationName;
  std::optional<std::string> SiteVersion;
  std::optional<std::string> GQLVersion;
  std::optional<timeutil::Time> BuildTime;
  std::optional<std::string> MachineID;
  std::optional<std::string> Hostname;
  std::optional<std::string> ConnectionURLs;
  std::optional<std::int64_t> APIPort;
  std::optional<std::int64_t> LocalAPIPort;
  std::optional<timeutil::Time> ProvisionTime;
  std::optional<timeutil::Time> StartTime;
  std::optional<std::int64_t> StartCount;
  std::optional<timeutil::Time> PreviousLastAliveTime;
  std::optional<std::string> OS;
  std::optional<std::string> OSVersion;
  std::optional<std::string> Architecture;
  std::optional<std::string> GOARM;
  std::optional<std::int64_t> NbrOfConnectedClients;
  std::optional<std::vector<types::IPRanges>> IPRanges;
  std::optional<std::vector<types::SupportedApplication>> SupportedApplications;
  std::optional<bool> MaxTotalDevicesReached;
  std::optional<std::int64_t> MaxNbrOfSiteDevices;
  std::optional<std::int64_t> MaxParallelFirmwareDeployments;
  std::optional<bool> DisableSupportedDevicesFilter;
  std::optional<bool> AllowBasicAuth;
  std::optional<std::vector<types::InstalledPlugins>> PluginsInfo;
  std::optional<types::RemoteAccessStatus> RemoteAccessStatus;
  std::optional<bool> AutomaticDeviceDiscovery;
  std::optional<bool> DULORuntime;
  std::optional<std::string> PublicIP;
  std::optional<std::string> TNOSFWVersion;
  std::optional<bool> KvxCompat;
  std::optional<bool> EarlyFirmwareOptIn;
  std::optional<std::string> DeploymentMode;
  std::optional<types::Onboarding> Onboarding;
  std::optional<bool> CommunicationAgentEnabled;

  // Appends a named range list. ErrIPRangeNotValid when a range does not parse;
  // ErrIPRangeCountTooLarge (with the total) when all ranges together would cover more than
  // kMaxIPRangeCount addresses. The record changes only on success.
  struct AddIPRangeResult {
    std::string ID;          // of the new entry
    std::int64_t Count = 0;  // addresses of the new entry; the total with the count error
    std::optional<errors::Error> Err;
  };
  AddIPRangeResult AddIPRange(const std::string& name, const std::vector<std::string>& ranges);
  // Removes the first entry with the ID; nothing when none matches.
  void DeleteIPRange(const std::string& id);
  // TNOSFWVersion begins with "6." or "1.6".
  bool IsTNOS6() const;
  bool IsComHostEnabled() const { return CommunicationAgentEnabled.value_or(false); }
};
BOOST_DESCRIBE_STRUCT(
    Site, (),
    (ID, Version, Name, Comment, Connected, HasInternetConnection, AutoAddFoundDevices,
     IsDisabledUpdates, OrganizationID, OrganizationName, SiteVersion, GQLVersion, BuildTime,
     MachineID, Hostname, ConnectionURLs, APIPort, LocalAPIPort, ProvisionTime, StartTime,
     StartCount, PreviousLastAliveTime, OS, OSVersion, Architecture, GOARM, NbrOfConnectedClients,
     IPRanges, SupportedApplications, MaxTotalDevicesReached, MaxNbrOfSiteDevices,
     MaxParallelFirmwareDeployments, DisableSupportedDevicesFilter, AllowBasicAuth, PluginsInfo,
     RemoteAccessStatus, AutomaticDeviceDiscovery, DULORuntime, PublicIP, TNOSFWVersion, KvxCompat,
     EarlyFirmwareOptIn, DeploymentMode, Onboarding, CommunicationAgentEnabled))
EVENTSOURCE_FIELDS(Site, (ID, "key"), (Version, "version"))

// The total number of addresses of range texts ("10.0.0.0/24", "10.0.0.5-20", with an
// optional ":port"), or "unable to parse subrange %s: %v" for the first that does not parse.
errors::Result<std::int64_t> CountRanges(const std::vector<std::string>& ranges);

}  // namespace types
