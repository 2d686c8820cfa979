// A record shaped like the site's device record (49 top-level fields, nested records, lists
// and a thumbnail), for measuring the store with realistic rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventsource/describe.h"
#include "pkg/timeutil/time.h"

namespace benchrec {

using Str = std::optional<std::string>;
using Int = std::optional<std::int64_t>;
using Bool = std::optional<bool>;
using Time = std::optional<timeutil::Time>;

// The underlying type is fixed at 64 bits, the same width as the plain integer fields of the
// record.
enum class NetworkStatus : std::int64_t { kReachable = 0, kDisconnected = 1 };

// Plain members have no unset state: a default track holds empty strings and false. Absence is
// expressed one level up, where the whole track is optional.
struct FirmwareTrack {
  std::string Name;
  bool IsLatest = false;
  std::string LatestVersion;
};
// C++ cannot list a struct's members by itself, so this gives generic code the bases (none here)
// and the members. A member missing from the list still compiles but is invisible to code that
// walks the description; this holds for each description below.
BOOST_DESCRIBE_STRUCT(FirmwareTrack, (), (Name, IsLatest, LatestVersion))

struct FirmwareInformation {
  std::optional<benchrec::FirmwareTrack> Track;
  bool IsLatest = false;
  Str LatestVersion;
  bool IsUnknown = false;
};
// Track is itself a described struct, so walking this record leads one level further down.
BOOST_DESCRIBE_STRUCT(FirmwareInformation, (), (Track, IsLatest, LatestVersion, IsUnknown))

struct InstalledApplication {
  std::string Name, NiceName, Version;
  std::int64_t ID = 0;
  std::string Status, ConfigurationPage;
  bool OperationsBlocked = false;
};
// Device uses this type for two lists, the installed and the desired applications, so a member
// added here makes both larger.
BOOST_DESCRIBE_STRUCT(InstalledApplication, (),
                      (Name, NiceName, Version, ID, Status, ConfigurationPage, OperationsBlocked))

struct ApplicationDeployment {
  std::int64_t ID = 0;
  std::string Name;
  // FromVersion, StartTime and Status can be absent; the other members always hold a value, if
  // only an empty string or 0.
  Str FromVersion;
  std::string ToVersion, State;
  timeutil::Time StateChanged;
  Time StartTime;
  std::int64_t Duration = 0;
  Str Status;
};
BOOST_DESCRIBE_STRUCT(ApplicationDeployment, (),
                      (ID, Name, FromVersion, ToVersion, State, StateChanged, StartTime, Duration,
                       Status))

struct Warranty {
  // The dates are kept as text, unlike the time values elsewhere in the record.
  std::string WarrantyStartDate, WarrantyDate;
  std::int64_t WarrantyYears = 0, State = 0;
  bool Registered = false, InfoMissing = false;
};
// All six members are described, while the option list below names only WarrantyDate and
// Registered; the other four carry no options.
BOOST_DESCRIBE_STRUCT(Warranty, (),
                      (WarrantyStartDate, WarrantyDate, WarrantyYears, State, Registered,
                       InfoMissing))
EVENTSOURCE_FIELDS(Warranty, (WarrantyDate, "ifield", "warrantyDate"), (Registered, "ifield"))

struct User {
  std::string Username, Role;
};
BOOST_DESCRIBE_STRUCT(User, (), (Username, Role))

struct MaintenanceWindow {
  timeutil::Time StartDate;
  std::vector<std::int64_t> Weekdays;
  std::int64_t StartHour = 0, Duration = 0, WeekInterval = 0;
  bool ASAP = false;
};
// The option list below gives these members their snake_case names. StartHour, Duration,
// WeekInterval and ASAP have no omitempty there, so 0 and false are not marked for leaving out:
// hour 0 is a real start hour.
BOOST_DESCRIBE_STRUCT(MaintenanceWindow, (),
                      (StartDate, Weekdays, StartHour, Duration, WeekInterval, ASAP))
EVENTSOURCE_FIELDS(MaintenanceWindow, (StartDate, "", "start_date,omitempty"),
                   (Weekdays, "", "weekdays,omitempty"), (StartHour, "", "start_hour"),
                   (Duration, "", "duration"), (WeekInterval, "", "week_interval"),
                   (ASAP, "", "asap"))

struct Device {
  // The key, and with Version the only member that is not optional: a record must say which device
  // it is about even when it says nothing else.
  std::string DeviceID;
  std::uint64_t Version = 0;
  // From here on each field is optional, so a record can hold just a few of them. Unset differs
  // from an empty string, and a Bool has three states: unset, false and true.
  Str IP, PresentationURL;
  Int HTTPPort, HTTPSPort;
  Str DeviceType, Manufacturer, ModelName, ModelNumber, HardwareID, FirmwareVersion;
  // The member has the same name as its type. Without the benchrec:: qualifier the name would
  // change its meaning inside the class, which compilers may reject; NetworkStatus,
  // MaintenanceWindow and Warranty are qualified for the same reason.
  std::optional<benchrec::FirmwareInformation> FirmwareInformation;
  Bool FirmwareLatestOnTrack;
  Str InactiveFirmwareVersion, ModelDescription, SSDPFriendlyName, BonjourFriendlyName, Name,
      Comment, Hostname;
  std::optional<benchrec::NetworkStatus> NetworkStatus;
  Str Username, Password;
  Bool IsRootPasswordNotSet, CredentialsStatus, HasScSpecificCredentials, FactoryDefaulted,
      HasDefaultPassword;
  // Raw bytes, usually by far the largest part of a row when set. An unset snapshot is not the
  // same as an empty vector.
  std::optional<std::vector<std::uint8_t>> Snapshot;
  Time LastSnapshotTime;
  Int DailyNetworkLoss;
  Bool IsPartOfSite, IPViaDHCP;
  Str Firmware, DesiredFirmware, FirmwareDeploy;
  std::optional<benchrec::MaintenanceWindow> MaintenanceWindow;
  // For the lists too, unset and empty are two different values. This one is marked ifield_count
  // below, not ifield like the single-valued fields.
  std::optional<std::vector<InstalledApplication>> InstalledApplications;
  std::optional<std::vector<std::int64_t>> SelectedApplications;
  std::optional<std::vector<InstalledApplication>> DesiredApplications;
  std::optional<std::vector<ApplicationDeployment>> ApplicationDeploys;
  std::optional<benchrec::Warranty> Warranty;
  Int SalesUnitID, HTTPSStatus;
  Bool IsSupported;
  std::optional<std::vector<User>> LeasedAccounts;
  Str RemoteAccessStatus;
  std::optional<std::vector<User>> Users;
};
// Names all 49 members in the order of their declaration. A field added to the struct has to be
// added here as well, or code that works from the description passes over it and the rows are
// measured too small.
BOOST_DESCRIBE_STRUCT(Device, (),
                      (DeviceID, Version, IP, PresentationURL, HTTPPort, HTTPSPort, DeviceType,
                       Manufacturer, ModelName, ModelNumber, HardwareID, FirmwareVersion,
                       FirmwareInformation, FirmwareLatestOnTrack, InactiveFirmwareVersion,
                       ModelDescription, SSDPFriendlyName, BonjourFriendlyName, Name, Comment,
                       Hostname, NetworkStatus, Username, Password, IsRootPasswordNotSet,
                       CredentialsStatus, HasScSpecificCredentials, FactoryDefaulted,
                       HasDefaultPassword, Snapshot, LastSnapshotTime, DailyNetworkLoss,
                       IsPartOfSite, IPViaDHCP, Firmware, DesiredFirmware, FirmwareDeploy,
                       MaintenanceWindow, InstalledApplications, SelectedApplications,
                       DesiredApplications, ApplicationDeploys, Warranty, SalesUnitID, HTTPSStatus,
                       IsSupported, LeasedAccounts, RemoteAccessStatus, Users))
EVENTSOURCE_FIELDS(Device, (DeviceID, "key"), (Version, "version"), (IP, "mandatory,ifield"),
                   (PresentationURL, "mandatory"), (Manufacturer, "ifield"), (ModelName, "ifield"),
                   (HardwareID, "ifield"), (FirmwareVersion, "ifield"), (Name, "ifield"),
                   (Hostname, "ifield"), (NetworkStatus, "ifield"), (Password, "GDPR"),
                   (IsRootPasswordNotSet, "ifield"), (CredentialsStatus, "ifield"),
                   (Snapshot, "GDPR"), (LastSnapshotTime, "local"), (IsPartOfSite, "ifield"),
                   (InstalledApplications, "ifield_count"), (Warranty, "follow"),
                   (SalesUnitID, "ifield"), (LeasedAccounts, "GDPR"))

}  // namespace benchrec
