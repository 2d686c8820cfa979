// The site record as database version 34 stores it (the version-33 record and its onboarding
// state), written by the upgrade to version 34. Registered under the entity type name "Site",
// so it reads and writes the current record's table. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil/time.h"
#include "eventsource/describe.h"
#include "types/texttype.h"

namespace type34 {

// A named set of address ranges, held as plain text: nothing here parses the ranges or checks
// them.
struct IPRanges {
  std::string ID;
  std::string Name;
  std::vector<std::string> Ranges;
};
// The empty second argument says that there are no base classes. A member added to the struct must
// be added to this list too, or code that walks the description will not see it.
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

// One plugin on the site. Unlike the two structs above it has no EVENTSOURCE_FIELDS line, so no
// other names are declared for its members.
struct InstalledPlugins {
  std::string PluginID;
  std::string Name;
  std::string Version;
  std::string Track;
  // The enumeration names no values, so any 64-bit number fits and is kept as it is; the braces
  // start it at 0.
  PluginStatus Status{};
  std::string DetailedStatus;
};
BOOST_DESCRIBE_STRUCT(InstalledPlugins, (),
                      (PluginID, Name, Version, Track, Status, DetailedStatus))

enum class RemoteAccessStatus : std::int64_t {
  // The numbers are written out so that adding or moving an enumerator cannot shift the meaning of
  // a value already stored.
  kDisabled = 0,
  kEnabledOffline = 1,
  kEnabledOnline = 2,
};

// A string underneath, so it can hold any text and not just the constant below. The constant is
// only declared inside the struct, because the type is still incomplete there.
struct OnboardingStatus : std::string {
  TYPES_TEXT_TYPE_BODY(OnboardingStatus)
  static const OnboardingStatus kUnknown;
};
// inline lets this header be included in several source files without a duplicate definition at
// link time.
inline const OnboardingStatus OnboardingStatus::kUnknown{"UNKNOWN"};

// The onboarding part of a site. The upgrade writes it with an empty DeviceProfileID, which stands
// for no profile.
struct Onboarding {
  std::string DeviceProfileID;
  OnboardingStatus State;
};
BOOST_DESCRIBE_STRUCT(Onboarding, (), (DeviceProfileID, State))

struct Site {
  // Marked "key" in EVENTSOURCE_FIELDS below: the field that identifies the record.
  std::string ID;
  // Marked "version" below. Like ID it is not optional, so it has a value, 0, even in a record
  // that was never filled.
  std::uint64_t Version = 0;
  // From here on the members are optional, which keeps "not set" apart from an empty text, false
  // or 0.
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
  // The type needs its namespace here because the member has the same name: once declared, plain
  // IPRanges inside Site means the member. The same holds for the other members written with
  // type34:: below.
  std::optional<std::vector<type34::IPRanges>> IPRanges;
  std::optional<std::vector<type34::SupportedApplication>> SupportedApplications;
  std::optional<bool> MaxTotalDevicesReached;
  std::optional<std::int64_t> MaxNbrOfSiteDevices;
  std::optional<std::int64_t> MaxParallelFirmwareDeployments;
  std::optional<bool> DisableSupportedDevicesFilter;
  std::optional<bool> AllowBasicAuth;
  std::optional<std::vector<type34::InstalledPlugins>> PluginsInfo;
  std::optional<type34::RemoteAccessStatus> RemoteAccessStatus;
  std::optional<bool> AutomaticDeviceDiscovery;
  std::optional<bool> DULORuntime;
  std::optional<std::string> PublicIP;
  std::optional<std::string> TNOSFWVersion;
  std::optional<bool> KvxCompat;
  std::optional<bool> EarlyFirmwareOptIn;
  std::optional<std::string> DeploymentMode;
  // The one field the upgrade assigns; the rest of the record is written back as it was read.
  std::optional<type34::Onboarding> Onboarding;
};
// Lists the members of Site in declaration order. A member left out here still compiles but is
// missing for code that walks the description, so the struct and this list must change together.
BOOST_DESCRIBE_STRUCT(Site, (),
                      (ID, Version, Name, Comment, Connected, HasInternetConnection,
                       AutoAddFoundDevices, IsDisabledUpdates, OrganizationID, OrganizationName,
                       SiteVersion, GQLVersion, BuildTime, MachineID, Hostname, ConnectionURLs,
                       APIPort, LocalAPIPort, ProvisionTime, StartTime, StartCount,
                       PreviousLastAliveTime, OS, OSVersion, Architecture, GOARM,
                       NbrOfConnectedClients, IPRanges, SupportedApplications,
                       MaxTotalDevicesReached, MaxNbrOfSiteDevices, MaxParallelFirmwareDeployments,
                       DisableSupportedDevicesFilter, AllowBasicAuth, PluginsInfo,
                       RemoteAccessStatus, AutomaticDeviceDiscovery, DULORuntime, PublicIP,
                       TNOSFWVersion, KvxCompat, EarlyFirmwareOptIn, DeploymentMode, Onboarding))
EVENTSOURCE_FIELDS(Site, (ID, "key"), (Version, "version"))

}  // namespace type34
