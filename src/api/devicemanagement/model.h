// The API model: one record per GraphQL object and input type the record conversions use,
// one member per field in schema order (nullable fields optional, lists vectors, Int as
// int64, ID as text). Enumeration values are held as their schema names. The executor reads
// these records through the field-reader tables of fields.h; no JSON document is built per
// record.
//
// Back-references: a device's policy connections point back at the device, and a policy's
// connections and site connection at the policy. They are non-owning pointers into the
// enclosing object, so keep converted objects in the shared_ptr the conversion returns and
// do not copy them out. Plain values otherwise; safe to read from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/devicemanagement/scalars/scalars.h"
#include "base/timeutil/time.h"

namespace devicemanagement {

// Devices and policies refer to each other through DevicePolicyConnection, which comes before both
// definitions. A shared_ptr member may name a type that is still incomplete.
struct Policy;
struct DeviceInterface;

// ---- devices ----

struct FirmwareTrack {
  std::string Name;
  bool IsLatest = false;
  std::string LatestVersion;
};

// The three optionals are independent of each other and of IsUnknown; nothing in the type ties
// them together, so a reader has to test each one.
struct FirmwareInformation {
  std::optional<FirmwareTrack> Track;
  std::optional<bool> IsLatest;
  std::optional<std::string> LatestVersion;
  bool IsUnknown = false;
};

struct FirmwarePolicy {
  std::string Rule;
  std::string DisplayName;
  bool HasSelectableFirmware = false;
};

struct SelectableFirmware {
  std::string Version;
  std::string Track;
  std::string Category;  // SelectableFirmwareCategory
  bool WillFactoryDefault = false;
  std::int64_t FirmwareID = 0;
  bool WillRollback = false;
};

// Selected and RollbackSelectable are values of their own, not references into Selectable, so
// changing an entry of the list does not change them.
struct Firmware {
  std::optional<FirmwarePolicy> Policy;
  std::optional<SelectableFirmware> Selected;
  std::optional<SelectableFirmware> RollbackSelectable;
  std::vector<SelectableFirmware> Selectable;
  bool HasAvailableRecommendedUpgrade = false;
  bool IsUnsupported = false;
  std::optional<timeutil::Time> LastUpgradeAt;
};

// State and StateChanged are plain members and exist in each record, while Status and
// StatusCategory can each be empty without the other.
struct FirmwareDeploy {
  std::string FromVersion;
  std::string ToVersion;
  std::string State;  // FirmwareDeployState
  timeutil::Time StateChanged;
  std::optional<std::string> Status;
  std::optional<std::string> StatusCategory;  // FirmwareDeployStatusCategory
};

struct InstalledApplication {
  std::int64_t AppID = 0;
  std::string Name;
  std::string NiceName;
  std::string Version;
  std::string Status;  // ApplicationState
  std::string ConfigurationPage;
  bool OperationsBlocked = false;
};

struct DesiredApplication {
  std::int64_t AppID = 0;
  std::string Version;
};

struct ApplicationDeploy {
  std::int64_t AppID = 0;
  std::optional<std::string> FromVersion;
  std::string ToVersion;
  std::string State;  // ApplicationDeployState
  timeutil::Time StateChanged;
  std::optional<std::string> Status;
};

// A default-built record already carries the state "PENDING" with all dates empty. The dates are
// text, not timeutil::Time, so the type itself does not check their form.
struct Warranty {
  std::optional<std::string> WarrantyStartDate;
  std::optional<std::string> WarrantyDate;
  std::optional<std::int64_t> WarrantyYears;
  std::optional<std::string> EndOfSupport;
  std::optional<std::string> EndOfLife;
  std::string State = "PENDING";  // WarrantyState
};

struct SignalingServerPayload {
  std::string URL;
  std::optional<std::string> FingerPrint;
};

// The defaults describe a device without remote access: Status is "DISABLED" and the other members
// are empty.
struct DeviceRemoteAccessStatusAndConfiguration {
  std::string Status = "DISABLED";  // RemoteAccessStatus
  std::optional<std::string> PubKey;
  // An empty optional and a present list with no entries are different values; keep them apart
  // when filling this.
  std::optional<std::vector<std::string>> AccessPermissions;  // RemoteAccessPermissions
  std::optional<SignalingServerPayload> SignalingServer;
};

struct DetailedPolicyStatus {
  std::string Setting;  // TarnSettingsEnum
  std::string Status;   // DetailedSettingStatus
  std::string StatusText;
};

// The shared_ptr type does not prove ownership. A back-reference does not keep its target alive,
// so a connection copied out of its device or policy can outlast what it points at.
struct DevicePolicyConnection {
  std::shared_ptr<const DeviceInterface> Device;           // may point back at the enclosing device
  // The type is qualified because the member has the same name, and inside this struct the bare
  // name would mean the member.
  std::shared_ptr<const devicemanagement::Policy> Policy;  // may point back at the enclosing policy
  std::string Status;                                      // PolicyStatusEnum
  std::vector<DetailedPolicyStatus> DetailedStatus;
  std::string StatusText;
  std::optional<timeutil::Time> StatusChanged;
};

// The fields every device has; TarnDevice and OnvifDevice are the two concrete types.
struct DeviceInterface {
  // Virtual so that a device deleted through a base pointer is destroyed completely. It also makes
  // the type polymorphic, so dynamic_cast can tell the concrete types apart.
  virtual ~DeviceInterface() = default;
  void IsDeviceInterface() const {}

  std::string ID;
  std::optional<std::string> Name;
  std::optional<std::string> BonjourName;
  std::optional<std::string> Moniker;
  std::optional<std::string> Comment;
  std::string Serial;
  std::string Address;
  std::string DeviceType;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ModelName;
  std::optional<std::string> ModelNumber;
  std::optional<std::string> ModelDescription;
  std::string PresentationURL;
  std::optional<std::string> Hostname;
  std::optional<std::string> FirmwareVersion;
  bool IsPartOfSite = false;
  // Three states: true, false and not set. Reading an empty optional as false would lose the
  // difference; the same goes for CredentialsStatus.
  std::optional<bool> IPViaDHCP;
  bool Present = false;
  bool IsManaged = false;
  std::optional<bool> CredentialsStatus;
  std::int64_t DailyNetworkLoss = 0;
  std::string Status;  // DeviceStatus

  // The getters of text members return references into the record, so the result must not be kept
  // longer than the device. Numbers, bools and optional bools come back by value.
  const std::string& GetID() const { return ID; }
  const std::optional<std::string>& GetName() const { return Name; }
  const std::optional<std::string>& GetBonjourName() const { return BonjourName; }
  const std::optional<std::string>& GetMoniker() const { return Moniker; }
  const std::optional<std::string>& GetComment() const { return Comment; }
  const std::string& GetSerial() const { return Serial; }
  const std::string& GetAddress() const { return Address; }
  const std::string& GetDeviceType() const { return DeviceType; }
  const std::optional<std::string>& GetManufacturer() const { return Manufacturer; }
  const std::optional<std::string>& GetModelName() const { return ModelName; }
  const std::optional<std::string>& GetModelNumber() const { return ModelNumber; }
  const std::optional<std::string>& GetModelDescription() const { return ModelDescription; }
  const std::string& GetPresentationURL() const { return PresentationURL; }
  const std::optional<std::string>& GetHostname() const { return Hostname; }
  const std::optional<std::string>& GetFirmwareVersion() const { return FirmwareVersion; }
  bool GetIsPartOfSite() const { return IsPartOfSite; }
  // Spelled Dhcp here but DHCP in the member, so a search for one misses the other.
  std::optional<bool> GetIPViaDhcp() const { return IPViaDHCP; }
  bool GetPresent() const { return Present; }
  bool GetIsManaged() const { return IsManaged; }
  std::optional<bool> GetCredentialsStatus() const { return CredentialsStatus; }
  std::int64_t GetDailyNetworkLoss() const { return DailyNetworkLoss; }
  const std::string& GetStatus() const { return Status; }
};

// Adds no fields; the separate type is what distinguishes such a device from a TarnDevice at run
// time.
struct OnvifDevice : DeviceInterface {};

// Several members, such as Firmware and Warranty, have the name of their own type. The
// devicemanagement:: prefix keeps the type reachable where the member name would hide it.
struct TarnDevice : DeviceInterface {
  std::optional<devicemanagement::FirmwareInformation> FirmwareInformation;
  std::vector<InstalledApplication> InstalledApplications;
  std::optional<std::string> DesiredFirmwareVersion;
  std::optional<devicemanagement::Firmware> Firmware;
  std::vector<DesiredApplication> DesiredApplications;
  std::optional<devicemanagement::FirmwareDeploy> FirmwareDeploy;
  std::vector<ApplicationDeploy> ApplicationDeploys;
  std::optional<devicemanagement::Warranty> Warranty;
  std::optional<bool> HasDefaultPassword;
  std::optional<std::string> Snapshot;  // base64
  // An entry's Device may point back at this object. A copy of the device would therefore hold
  // connections that still point at the original.
  std::vector<DevicePolicyConnection> PolicyConnections;
  bool IsSupported = false;
  std::optional<bool> FactoryDefaulted;
  std::optional<bool> IsRootPasswordNotSet;
  std::optional<DeviceRemoteAccessStatusAndConfiguration> RemoteAccessStatus;
  // Starts with a valid state name, unlike HTTPSStatus below and Status in the base, which are
  // empty text until they are set.
  std::string BlockDeviceInterfaceStatus = "NOT_BLOCKED";  // BlockDeviceInterfaceStatus
  std::string HTTPSStatus;                                 // HTTPSDeviceStatus
};

// TotalCount is stored separately and nothing here ties it to the size of Devices.
struct DevicesPayload {
  std::int64_t TotalCount = 0;
  // Pointers to the base let both concrete types share one list; storing DeviceInterface by value
  // would cut off the fields of TarnDevice.
  std::vector<std::shared_ptr<const DeviceInterface>> Devices;
  std::int64_t FactoryDefaultCount = 0;
};

// ---- policies ----

struct ApplicationDeploySettings {
  std::vector<std::int64_t> Applications;
};

struct IntervalSchedule {
  scalars::DayTime Start;
  scalars::DayTime End;
};

// Matches TarnSettingsInput member for member except for the password: the input carries the text
// in RootPassword, while this record has only the flag RootPasswordSet, so reading a policy cannot
// give the password back.
struct TarnSettings {
  std::optional<bool> Bonjour;
  std::optional<bool> Ftp;
  std::optional<bool> SSH;
  std::optional<std::string> PrumV2;  // PRUMEnum
  std::optional<bool> Upnp;
  std::optional<bool> UpnpNatTraversal;
  std::optional<bool> ZeroConf;
  std::optional<std::string> HTTPAuthentication;  // HTTPAuthenticationEnum
  std::optional<bool> AnonymousLogin;
  std::optional<bool> SystemLog;
  std::optional<bool> Audio;
  std::optional<bool> RootPasswordSet;
  std::optional<ApplicationDeploySettings> ApplicationDeploy;
};

struct SitePolicyConnection {
  std::shared_ptr<const devicemanagement::Policy> Policy;  // may point back at the enclosing policy
};

struct Policy {
  std::string ID;
  std::string Name;
  std::optional<std::string> Notes;
  // A plain list, whereas the inputs have an optional one: here no tags is simply an empty vector.
  std::vector<std::string> Tags;
  std::optional<bool> Manual;
  std::optional<devicemanagement::IntervalSchedule> IntervalSchedule;
  TarnSettings Settings;
  // Entries may point back at this policy by address. Copying or moving the policy after they are
  // set leaves them pointing at the old object.
  std::vector<DevicePolicyConnection> DeviceConnections;
  std::optional<SitePolicyConnection> SiteConnection;
};

// ---- site addresses ----

struct LocalIPItem {
  std::string IP;
  std::int64_t Port = 0;
};

// Count is a member of its own, not derived from Items, so whoever fills the list has to set both.
struct LocalIPList {
  std::vector<LocalIPItem> Items;
  std::int64_t Count = 0;
};

// ---- system log ----

struct SystemLogWhat {
  std::string Key;
  std::string Value;
};

struct SystemLog {
  std::string ID;
  std::optional<std::string> EntityTypeName;
  std::string Level;  // SystemLogLevelEnum
  std::string Why;    // SystemLogWhyEnum
  // A list of pairs rather than a map, so it keeps its order and can hold the same key twice.
  std::vector<SystemLogWhat> What;
  std::string Who;
  timeutil::Time When;
};

struct SystemLogsPayload {
  std::int64_t TotalCount = 0;
  std::vector<SystemLog> SystemLogs;
};

// ---- policy inputs ----

struct IntervalScheduleInput {
  scalars::DayTime Start;
  scalars::DayTime End;
};

struct ApplicationDeployInput {
  std::vector<std::int64_t> Applications;
};

// An empty optional means the caller left the member out or sent null; false is a value of its
// own. For example {"ssh": false} gives SSH = false, while Ftp stays empty.
struct TarnSettingsInput {
  std::optional<bool> Bonjour;
  std::optional<bool> Ftp;
  std::optional<bool> SSH;
  // Kept as text. The decoder accepts any string here, so the limit to the enum's names comes from
  // the schema validation before it.
  std::optional<std::string> PrumV2;  // PRUMEnum
  std::optional<bool> Upnp;
  std::optional<bool> UpnpNatTraversal;
  std::optional<bool> ZeroConf;
  std::optional<std::string> HTTPAuthentication;  // HTTPAuthenticationEnum
  std::optional<bool> AnonymousLogin;
  std::optional<bool> SystemLog;
  std::optional<bool> Audio;
  std::optional<std::string> RootPassword;
  std::optional<ApplicationDeployInput> ApplicationDeploy;
};

// Name and Settings are the two members a caller has to send; the decoder fails without either of
// them.
struct CreatePolicyInput {
  std::string Name;
  std::optional<std::string> Notes;
  std::optional<std::vector<std::string>> Tags;
  std::optional<bool> Manual;
  std::optional<IntervalScheduleInput> IntervalSchedule;
  TarnSettingsInput Settings;
};

// Only ID is mandatory. The rest is optional so that a member the caller left out can be told from
// one given a value: Tags can be empty as an optional, or present with an empty list.
struct UpdatePolicyInput {
  std::string ID;
  std::optional<std::string> Name;
  std::optional<std::string> Notes;
  std::optional<std::vector<std::string>> Tags;
  std::optional<bool> Manual;
  std::optional<IntervalScheduleInput> IntervalSchedule;
  std::optional<TarnSettingsInput> Settings;
};

}  // namespace devicemanagement
