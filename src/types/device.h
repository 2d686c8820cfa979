// The entity-store record of one device, keyed by its serial number, with the small records
// nested in it, the enumerations stored in it and its read-only predicates.
//
// Nearly every field is optional: a write carries only the fields that are set, and absent
// fields keep their stored values, so a record with DeviceID and NetworkStatus alone changes
// only the network status. Methods accept absent fields. Plain values; a copy is
// independent of the record it came from.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "eventsource/describe.h"
#include "types/firmware.h"
#include "types/texttype.h"

namespace types {

struct Policy;

// ---- enumerations ----

// Reachability; any value other than the two reads as unknown.
enum class NetworkStatus : std::int64_t { kReachable = 0, kDisconnected = 1 };

enum class HTTPSStatus : std::int64_t { kUnknown = 0, kNotSupported = 1, kSupported = 2 };

// Computed from a record, never stored; the API shows the names of String().
enum class DeviceStatus : std::int64_t {
  kDisconnected = 0,
  kUnknown = 1,
  kNoRootCredentials = 2,
  kNoCredentials = 3,
  kOK = 4,
};
// "DISCONNECTED", "UNKNOWN", "NO_ROOT_CREDENTIALS", "NO_CREDENTIALS", "OK".
std::string String(DeviceStatus s);

// Remote-access state of a device or the site.
enum class RemoteAccessStatus : std::int64_t {
  kDisabled = 0,
  kEnabledOffline = 1,
  kEnabledOnline = 2,
};

enum class WarrantyState : std::int64_t {
  kNotDetermined = 0,
  kPending = 1,
  kSuccess = 2,
  kErrorIncompleteInformation = 3,
  kErrorNoAccess = 4,
  kErrorNoInformation = 5,
};

// A day of the week, 0 Sunday to 6 Saturday.
enum class Weekday : std::int64_t {
  kSunday = 0,
  kMonday = 1,
  kTuesday = 2,
  kWednesday = 3,
  kThursday = 4,
  kFriday = 5,
  kSaturday = 6,
};

struct UserRole : std::string {
  TYPES_TEXT_TYPE_BODY(UserRole)
  static const UserRole kAdministrator, kOperator, kViewer;
  const std::string& String() const { return *this; }
};
inline const UserRole UserRole::kAdministrator{"Administrator"};
inline const UserRole UserRole::kOperator{"Operator"};
inline const UserRole UserRole::kViewer{"Viewer"};

// As the device reports it.
struct ApplicationStatus : std::string {
  TYPES_TEXT_TYPE_BODY(ApplicationStatus)
  static const ApplicationStatus kRunning, kStopped, kIdle;
};
inline const ApplicationStatus ApplicationStatus::kRunning{"Running"};
inline const ApplicationStatus ApplicationStatus::kStopped{"Stopped"};
inline const ApplicationStatus ApplicationStatus::kIdle{"Idle"};

struct ApplicationDeploymentState : std::string {
  TYPES_TEXT_TYPE_BODY(ApplicationDeploymentState)
  static const ApplicationDeploymentState kPending, kOngoing, kCompleted, kFailed;
};
inline const ApplicationDeploymentState ApplicationDeploymentState::kPending{"PENDING"};
inline const ApplicationDeploymentState ApplicationDeploymentState::kOngoing{"ONGOING"};
inline const ApplicationDeploymentState ApplicationDeploymentState::kCompleted{"COMPLETED"};
inline const ApplicationDeploymentState ApplicationDeploymentState::kFailed{"FAILED"};

// ---- nested records ----

// The package name of the scene provider, an application users never see or touch.
inline constexpr const char* kSceneProviderApplication = "tarn-video-scene-provider";
bool InstalledAppCanBePubliclyExposed(std::string_view name);

struct InstalledApplication {
  std::string Name;      // package name
  std::string NiceName;  // display name
  std::string Version;
  std::int64_t ID = 0;
  ApplicationStatus Status;
  std::string ConfigurationPage;
  bool OperationsBlocked = false;

  // "NiceName (ID)", Name when NiceName is empty.
  std::string String() const;
  bool CanBePubliclyExposed() const { return InstalledAppCanBePubliclyExposed(Name); }
};
BOOST_DESCRIBE_STRUCT(InstalledApplication, (),
                      (Name, NiceName, Version, ID, Status, ConfigurationPage, OperationsBlocked))

struct SelectedApplication {
  std::int64_t ID = 0;
};
BOOST_DESCRIBE_STRUCT(SelectedApplication, (), (ID))

struct DesiredApplication {
  std::int64_t ID = 0;
  std::string Name;
  std::string Version;
  std::string URLToBin;
  std::string APIKeyToBin;
  std::string Hash;

  // Every field by name; APIKeyToBin "***" when set.
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(DesiredApplication, (), (ID, Name, Version, URLToBin, APIKeyToBin, Hash))

struct ApplicationDeployment {
  std::int64_t ID = 0;
  std::string Name;
  std::optional<std::string> FromVersion;
  std::string ToVersion;
  ApplicationDeploymentState State;
  timeutil::Time StateChanged;
  std::optional<timeutil::Time> StartTime;
  std::int64_t Duration = 0;
  std::optional<std::string> Status;

  // "Name (ID)".
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(ApplicationDeployment, (),
                      (ID, Name, FromVersion, ToVersion, State, StateChanged, StartTime, Duration,
                       Status))

struct Warranty {
  std::string WarrantyStartDate;
  std::string WarrantyDate;
  std::int64_t WarrantyYears = 0;
  WarrantyState State = WarrantyState::kNotDetermined;
  bool Registered = false;
  bool InfoMissing = false;

  // Both dates empty.
  bool NoData() const { return WarrantyStartDate.empty() && WarrantyDate.empty(); }
  // Pending with no dates, success with both, else incomplete information.
  WarrantyState FallbackState() const;
  // No information with no dates, success with both, else incomplete information.
  WarrantyState AppropriateState() const;

 private:
  bool completeData() const { return !WarrantyStartDate.empty() && !WarrantyDate.empty(); }
};
BOOST_DESCRIBE_STRUCT(Warranty, (),
                      (WarrantyStartDate, WarrantyDate, WarrantyYears, State, Registered,
                       InfoMissing))
EVENTSOURCE_FIELDS(Warranty, (WarrantyDate, "ifield", "warrantyDate"), (Registered, "ifield"))

struct LeaseAccount {
  std::string Username;
  PasswordString Password;
  std::string AccessRights;
  bool PTZAccess = false;
  timeutil::Time StartTime;
  timeutil::Time EndTime;
};
BOOST_DESCRIBE_STRUCT(LeaseAccount, (),
                      (Username, Password, AccessRights, PTZAccess, StartTime, EndTime))

struct User {
  std::string Username;
  UserRole Role;
};
BOOST_DESCRIBE_STRUCT(User, (), (Username, Role))

struct DeviceRemoteAccessPermissions {
  bool Video = false;
  bool Audio = false;
  bool HTTPTunneling = false;
};
BOOST_DESCRIBE_STRUCT(DeviceRemoteAccessPermissions, (), (Video, Audio, HTTPTunneling))
EVENTSOURCE_FIELDS(DeviceRemoteAccessPermissions, (Video, "", "allowVideo"),
                   (Audio, "", "allowAudio"), (HTTPTunneling, "", "allowHttpTunneling"))

struct RemoteAccessSignalingServer {
  std::string URL;
  std::optional<std::string> FingerPrint;
};
BOOST_DESCRIBE_STRUCT(RemoteAccessSignalingServer, (), (URL, FingerPrint))

struct DeviceRemoteAccessStatusAndConfig {
  std::optional<std::string> RemoteAccessID;
  types::RemoteAccessStatus Status = types::RemoteAccessStatus::kDisabled;
  std::optional<std::string> PubKey;
  std::optional<DeviceRemoteAccessPermissions> AccessPermissions;
  std::optional<RemoteAccessSignalingServer> SignalingServer;
  std::optional<bool> AutoupdateDulo;
};
BOOST_DESCRIBE_STRUCT(DeviceRemoteAccessStatusAndConfig, (),
                      (RemoteAccessID, Status, PubKey, AccessPermissions, SignalingServer,
                       AutoupdateDulo))

// A recurring window in which work on a device may run.
struct MaintenanceWindow {
  timeutil::Time StartDate;       // origin for counting weeks
  std::vector<Weekday> Weekdays;  // empty: every day
  std::int64_t StartHour = 0;
  std::int64_t Duration = 0;  // hours
  std::int64_t WeekInterval = 0;
  bool ASAP = false;

  // Whether the window is open at the time (now when absent). For windows that Validate.
  bool IsActive(std::optional<timeutil::Time> at = std::nullopt) const;
  // The start (StartHour:00 UTC) of the day on which the window next opens after the
  // current opening; absent for ASAP windows and for windows that never close or never open
  // within the search bound.
  std::optional<timeutil::Time> GetNextOccurrence(
      std::optional<timeutil::Time> at = std::nullopt) const;
  errors::Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(MaintenanceWindow, (),
                      (StartDate, Weekdays, StartHour, Duration, WeekInterval, ASAP))
EVENTSOURCE_FIELDS(MaintenanceWindow, (StartDate, "", "start_date,omitempty"),
                   (Weekdays, "", "weekdays,omitempty"), (StartHour, "", "start_hour"),
                   (Duration, "", "duration"), (WeekInterval, "", "week_interval"),
                   (ASAP, "", "asap"))

// ---- the record ----

struct Device {
  std::string DeviceID;  // serial number: 12 characters 0-9, A-F
  std::uint64_t Version = 0;
  std::optional<std::string> IP;
  std::optional<std::string> PresentationURL;
  std::optional<std::int64_t> HTTPPort;
  std::optional<std::int64_t> HTTPSPort;
  std::optional<std::string> DeviceType;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ModelName;
  std::optional<std::string> ModelNumber;
  std::optional<std::string> HardwareID;
  std::optional<std::string> FirmwareVersion;
  std::optional<types::FirmwareInformation> FirmwareInformation;
  std::optional<bool> FirmwareLatestOnTrack;
  std::optional<std::string> InactiveFirmwareVersion;
  std::optional<std::string> ModelDescription;
  std::optional<std::string> SSDPFriendlyName;
  std::optional<std::string> BonjourFriendlyName;
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<std::string> Hostname;
  std::optional<types::NetworkStatus> NetworkStatus;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<bool> IsRootPasswordNotSet;
  std::optional<bool> CredentialsStatus;
  std::optional<bool> HasScSpecificCredentials;
  std::optional<bool> FactoryDefaulted;
  std::optional<bool> HasDefaultPassword;
  std::optional<std::vector<std::uint8_t>> Snapshot;
  std::optional<timeutil::Time> LastSnapshotTime;
  std::optional<std::int64_t> DailyNetworkLoss;
  std::optional<bool> IsPartOfSite;
  std::optional<bool> IPViaDHCP;
  std::optional<types::Firmware> Firmware;
  std::optional<types::DesiredFirmware> DesiredFirmware;
  std::optional<types::FirmwareDeploy> FirmwareDeploy;
  std::optional<types::MaintenanceWindow> MaintenanceWindow;
  std::optional<std::vector<types::InstalledApplication>> InstalledApplications;
  std::optional<std::vector<types::SelectedApplication>> SelectedApplications;
  std::optional<std::vector<types::DesiredApplication>> DesiredApplications;
  std::optional<std::vector<types::ApplicationDeployment>> ApplicationDeploys;
  std::optional<types::Warranty> Warranty;
  std::optional<std::int64_t> SalesUnitID;
  std::optional<types::HTTPSStatus> HTTPSStatus;
  std::optional<bool> IsSupported;
  std::optional<std::vector<types::LeaseAccount>> LeasedAccounts;
  std::optional<types::DeviceRemoteAccessStatusAndConfig> RemoteAccessStatus;
  std::optional<std::vector<types::User>> Users;  // sorted by user name

  bool IsReachable() const;
  // Part of the site, reachable and with working credentials: the test before talking to it.
  bool IsAccessOk() const;
  bool PartOfSite() const { return IsPartOfSite.value_or(false); }
  bool CredentialsStatusOK() const { return CredentialsStatus.value_or(false); }
  bool HTTPSSupported() const;
  bool HTTPSNotSupported() const;
  bool HTTPSUnknown() const;
  types::DeviceStatus Status() const;
  // "https://<host>/" ("http://" when HTTPS is not supported) with the port unless it is the
  // scheme's default; an IPv6 address always in brackets. Needs IP.
  std::string BaseURI() const;
  // "<DeviceID> <BaseURI>" for log texts; the DeviceID alone for a record without IP.
  std::string String() const;
  // IP is a loopback address.
  bool Localhost() const;
  // Snapshot in standard base64.
  std::optional<std::string> SnapshotString() const;
  // The installed application with the ID, changeable in place; nullptr when there is none.
  types::InstalledApplication* InstalledApplication(std::int64_t id);
  const types::InstalledApplication* InstalledApplication(std::int64_t id) const;
  bool IsDULOInstalled(std::int64_t id) const;
  bool IsDULOInstallable(std::int64_t id) const;
  bool AppIsSelected(std::int64_t id) const;
  // Position in ApplicationDeploys, -1 when there is none.
  std::int64_t GetApplicationDeployIndex(std::int64_t id) const;
  std::optional<types::ApplicationDeployment> ApplicationDeployment(std::int64_t id) const;
  // HardwareID before its first "."; empty when absent.
  std::string MajorHardwareID() const;

  bool HasDesiredFirmware() const;
  bool HasSelectedFirmware() const;
  bool HasOngoingFirmwareDeploy() const;
  // "TARN OS LTS 2020", ... by version prefix; empty when none matches or not numeric.
  std::string GetCurrentFirmwareTrack() const;
  static types::FirmwareDeploymentType AppropriateFirmwareDeploymentType(bool is_rollback,
                                                                         bool is_downgrade);

  // The version a policy's firmware setting makes the device run: the selected version under
  // a manual policy, else the desired one; empty without a firmware setting.
  std::string FirmwareVersionToBeDeployed(const Policy& p) const;
  bool ShouldDeployFirmware(const Policy& p) const;
};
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

}  // namespace types

TYPES_FORMAT_AS_STRING(types::Device);
TYPES_FORMAT_AS_STRING(types::InstalledApplication);
TYPES_FORMAT_AS_STRING(types::ApplicationDeployment);
TYPES_FORMAT_AS_STRING(types::DesiredApplication);

template <>
struct fmt::formatter<types::DeviceStatus> : fmt::formatter<std::string_view> {
  auto format(types::DeviceStatus s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(types::String(s), ctx);
  }
};
