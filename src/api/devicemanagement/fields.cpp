// The field-reader tables of the API model records: each object type reads its fields
// straight from its record.
#include "api/devicemanagement/model.h"
#include "api/devicemanagement/schema.h"
#include "graphql/record.h"

namespace devicemanagement {
namespace {

using graphql::Cell;
using graphql::RecordFields;

// The zero time is null: in a non-null place, an error of the executor.
Cell TimeCell(const timeutil::Time& t) {
  // IsZero is tested before any formatting, so a time that was never set does not reach the client
  // as a date.
  return t.IsZero() ? Cell() : Cell::Text(scalars::TimeText(t));
}
// Null has two sources here: an empty optional, and a present but zero time, which the overload
// above turns into null. Readers can therefore call TimeCell alike for plain and optional members.
Cell TimeCell(const std::optional<timeutil::Time>& t) { return t ? TimeCell(*t) : Cell(); }
// Unlike TimeCell this has no null case: each DayTime is written as text, whatever its value.
Cell DayTimeCell(scalars::DayTime t) { return Cell::Text(scalars::DayTimeText(t)); }

// One table for two record types. D is deduced from the argument, and each member named below must
// exist in D under that name, or the instantiation fails to compile. The readers name the member
// through an object, so it may be declared in D or inherited. A field added here appears for both
// device types and must exist in both records.
template <class D>
RecordFields<D>& DeviceFields(RecordFields<D>& f) {
  // The "const auto&" return type hands out a reference into the record; without it the lambda
  // would return a copy of each string. Such a reference is good only while the record lives. The
  // few readers without it return their value by copy. Field() is chained, and the chain's result
  // goes back to the caller, so more fields can follow.
  return f
      .Field(
          "id", [](const D& d) -> const auto& { return d.ID; })
      .Field(
          "name", [](const D& d) -> const auto& { return d.Name; })
      .Field(
          "bonjourName", [](const D& d) -> const auto& { return d.BonjourName; })
      .Field(
          "moniker", [](const D& d) -> const auto& { return d.Moniker; })
      .Field(
          "comment", [](const D& d) -> const auto& { return d.Comment; })
      .Field(
          "serial", [](const D& d) -> const auto& { return d.Serial; })
      .Field(
          "address", [](const D& d) -> const auto& { return d.Address; })
      .Field(
          "deviceType", [](const D& d) -> const auto& { return d.DeviceType; })
      .Field(
          "manufacturer", [](const D& d) -> const auto& { return d.Manufacturer; })
      .Field(
          "modelName", [](const D& d) -> const auto& { return d.ModelName; })
      .Field(
          "modelNumber", [](const D& d) -> const auto& { return d.ModelNumber; })
      .Field(
          "modelDescription", [](const D& d) -> const auto& { return d.ModelDescription; })
      .Field(
          "presentationUrl", [](const D& d) -> const auto& { return d.PresentationURL; })
      .Field(
          "hostname", [](const D& d) -> const auto& { return d.Hostname; })
      .Field(
          "firmwareVersion", [](const D& d) -> const auto& { return d.FirmwareVersion; })
      .Field("isPartOfSite", [](const D& d) { return d.IsPartOfSite; })
      .Field(
          "ipViaDHCP", [](const D& d) -> const auto& { return d.IPViaDHCP; })
      .Field("present", [](const D& d) { return d.Present; })
      .Field("isManaged", [](const D& d) { return d.IsManaged; })
      .Field(
          "credentialsStatus", [](const D& d) -> const auto& { return d.CredentialsStatus; })
      .Field("dailyNetworkLoss", [](const D& d) { return d.DailyNetworkLoss; })
      .Field(
          "status", [](const D& d) -> const auto& { return d.Status; });
}

// Registers the device records and those nested in them. The type and field names are plain
// strings, which the compiler cannot check against the schema; the member pointers beside them it
// does check. A renamed member breaks the build, a misspelled field name does not.
void DeviceTypes(graphql::Schema& s) {
  // A named variable, because DeviceFields takes a non-const reference and a temporary cannot bind
  // to it. The tables below that use no helper chain straight from a temporary.
  RecordFields<OnvifDevice> onvif(s, "OnvifDevice");
  DeviceFields(onvif);
  RecordFields<TarnDevice> tarn(s, "TarnDevice");
  // DeviceFields returns the same table it was given, so these fields join the shared ones: 22
  // common readers and 17 that only TarnDevice has. OnvifDevice stops at the 22.
  DeviceFields(tarn)
      .Field("firmwareInformation", &TarnDevice::FirmwareInformation)
      .Field("installedApplications", &TarnDevice::InstalledApplications)
      .Field("desiredFirmwareVersion", &TarnDevice::DesiredFirmwareVersion)
      .Field("firmware", &TarnDevice::Firmware)
      .Field("desiredApplications", &TarnDevice::DesiredApplications)
      .Field("firmwareDeploy", &TarnDevice::FirmwareDeploy)
      .Field("applicationDeploys", &TarnDevice::ApplicationDeploys)
      .Field("warranty", &TarnDevice::Warranty)
      .Field("hasDefaultPassword", &TarnDevice::HasDefaultPassword)
      .Field("snapshot", &TarnDevice::Snapshot)
      .Field("policyConnections", &TarnDevice::PolicyConnections)
      .Field("isSupported", &TarnDevice::IsSupported)
      .Field("factoryDefaulted", &TarnDevice::FactoryDefaulted)
      .Field("isRootPasswordNotSet", &TarnDevice::IsRootPasswordNotSet)
      .Field("remoteAccessStatus", &TarnDevice::RemoteAccessStatus)
      .Field("blockDeviceInterfaceStatus", &TarnDevice::BlockDeviceInterfaceStatus)
      .Field("httpsStatus", &TarnDevice::HTTPSStatus);
  RecordFields<FirmwareInformation>(s, "FirmwareInformation")
      .Field("track", &FirmwareInformation::Track)
      .Field("isLatest", &FirmwareInformation::IsLatest)
      .Field("latestVersion", &FirmwareInformation::LatestVersion)
      .Field("isUnknown", &FirmwareInformation::IsUnknown);
  // isLatest and latestVersion appear here and in FirmwareInformation. Each is read from its own
  // record, and nothing here keeps the two in step.
  RecordFields<FirmwareTrack>(s, "FirmwareTrack")
      .Field("name", &FirmwareTrack::Name)
      .Field("isLatest", &FirmwareTrack::IsLatest)
      .Field("latestVersion", &FirmwareTrack::LatestVersion);
  // lastUpgradeAt needs a lambda: a member pointer would pass the stored time by without TimeCell,
  // and the rule that a zero time is null would not be applied by this table.
  RecordFields<Firmware>(s, "Firmware")
      .Field("policy", &Firmware::Policy)
      .Field("selected", &Firmware::Selected)
      .Field("rollbackSelectable", &Firmware::RollbackSelectable)
      .Field("selectable", &Firmware::Selectable)
      .Field("hasAvailableRecommendedUpgrade", &Firmware::HasAvailableRecommendedUpgrade)
      .Field("isUnsupported", &Firmware::IsUnsupported)
      .Field("lastUpgradeAt", [](const Firmware& f) { return TimeCell(f.LastUpgradeAt); });
  // The field is firmwareId while the member is FirmwareID. The strings follow the schema's
  // spelling, the pointers the record's, so neither can be derived from the other by copying.
  RecordFields<SelectableFirmware>(s, "SelectableFirmware")
      .Field("version", &SelectableFirmware::Version)
      .Field("track", &SelectableFirmware::Track)
      .Field("category", &SelectableFirmware::Category)
      .Field("willFactoryDefault", &SelectableFirmware::WillFactoryDefault)
      .Field("firmwareId", &SelectableFirmware::FirmwareID)
      .Field("willRollback", &SelectableFirmware::WillRollback);
  RecordFields<FirmwarePolicy>(s, "FirmwarePolicy")
      .Field("rule", &FirmwarePolicy::Rule)
      .Field("displayName", &FirmwarePolicy::DisplayName)
      .Field("hasSelectableFirmware", &FirmwarePolicy::HasSelectableFirmware);
  // stateChanged goes through TimeCell, so a deploy whose state change has no time answers null
  // there, while its state and versions are still read as stored.
  RecordFields<FirmwareDeploy>(s, "FirmwareDeploy")
      .Field("fromVersion", &FirmwareDeploy::FromVersion)
      .Field("toVersion", &FirmwareDeploy::ToVersion)
      .Field("state", &FirmwareDeploy::State)
      .Field("stateChanged", [](const FirmwareDeploy& d) { return TimeCell(d.StateChanged); })
      .Field("status", &FirmwareDeploy::Status)
      .Field("statusCategory", &FirmwareDeploy::StatusCategory);
  RecordFields<InstalledApplication>(s, "InstalledApplication")
      .Field("appId", &InstalledApplication::AppID)
      .Field("name", &InstalledApplication::Name)
      .Field("niceName", &InstalledApplication::NiceName)
      .Field("version", &InstalledApplication::Version)
      .Field("status", &InstalledApplication::Status)
      .Field("configurationPage", &InstalledApplication::ConfigurationPage)
      .Field("operationsBlocked", &InstalledApplication::OperationsBlocked);
  // Holds an application ID and a version only; name and status can be read from
  // InstalledApplication, which has an appId as well.
  RecordFields<DesiredApplication>(s, "DesiredApplication")
      .Field("appId", &DesiredApplication::AppID)
      .Field("version", &DesiredApplication::Version);
  // Close to FirmwareDeploy, but with an appId to tell the entries apart and without a
  // statusCategory. A change to the shared fields has to be made in both tables.
  RecordFields<ApplicationDeploy>(s, "ApplicationDeploy")
      .Field("appId", &ApplicationDeploy::AppID)
      .Field("fromVersion", &ApplicationDeploy::FromVersion)
      .Field("toVersion", &ApplicationDeploy::ToVersion)
      .Field("state", &ApplicationDeploy::State)
      .Field("stateChanged", [](const ApplicationDeploy& d) { return TimeCell(d.StateChanged); })
      .Field("status", &ApplicationDeploy::Status);
  // The dates here are read by member pointer and not through TimeCell, so this table adds no null
  // rule of its own to them.
  RecordFields<Warranty>(s, "Warranty")
      .Field("warrantyStartDate", &Warranty::WarrantyStartDate)
      .Field("warrantyDate", &Warranty::WarrantyDate)
      .Field("warrantyYears", &Warranty::WarrantyYears)
      .Field("endOfSupport", &Warranty::EndOfSupport)
      .Field("endOfLife", &Warranty::EndOfLife)
      .Field("state", &Warranty::State);
  // signalingServer is an object of its own, and its fields are read by the table that follows. A
  // nested record needs its own table, since the outer one only hands over the member.
  RecordFields<DeviceRemoteAccessStatusAndConfiguration>(s,
                                                         "DeviceRemoteAccessStatusAndConfiguration")
      .Field("status", &DeviceRemoteAccessStatusAndConfiguration::Status)
      .Field("pubKey", &DeviceRemoteAccessStatusAndConfiguration::PubKey)
      .Field("accessPermissions", &DeviceRemoteAccessStatusAndConfiguration::AccessPermissions)
      .Field("signalingServer", &DeviceRemoteAccessStatusAndConfiguration::SignalingServer);
  RecordFields<SignalingServerPayload>(s, "SignalingServerPayload")
      .Field("url", &SignalingServerPayload::URL)
      .Field("fingerPrint", &SignalingServerPayload::FingerPrint);
  // The type name begins with a small letter, unlike the C++ record. Both counts are read as
  // stored and not worked out from devices, so the code that fills the record has to set them. A
  // totalCount of 120 beside a list of 50 is answered just so.
  RecordFields<DevicesPayload>(s, "devicesPayload")
      .Field("totalCount", &DevicesPayload::TotalCount)
      .Field("devices", &DevicesPayload::Devices)
      .Field("factoryDefaultCount", &DevicesPayload::FactoryDefaultCount);
}

// Registers the policy records. They refer to one another: a policy reads its device connections,
// and a connection reads its device and its policy. That does no harm to registration, because
// each table names only its own type and reads no record yet.
void PolicyTypes(graphql::Schema& s) {
  RecordFields<Policy>(s, "Policy")
      .Field("id", &Policy::ID)
      .Field("name", &Policy::Name)
      .Field("notes", &Policy::Notes)
      .Field("tags", &Policy::Tags)
      .Field("manual", &Policy::Manual)
      .Field("intervalSchedule", &Policy::IntervalSchedule)
      .Field("settings", &Policy::Settings)
      .Field("deviceConnections", &Policy::DeviceConnections)
      .Field("siteConnection", &Policy::SiteConnection);
  // One reader per setting, each handing over the member as it stands, so no default is filled in
  // here for a setting that a policy leaves out.
  RecordFields<TarnSettings>(s, "TarnSettings")
      .Field("bonjour", &TarnSettings::Bonjour)
      .Field("ftp", &TarnSettings::Ftp)
      .Field("ssh", &TarnSettings::SSH)
      .Field("prumV2", &TarnSettings::PrumV2)
      .Field("upnp", &TarnSettings::Upnp)
      .Field("upnpNatTraversal", &TarnSettings::UpnpNatTraversal)
      .Field("zeroConf", &TarnSettings::ZeroConf)
      .Field("httpAuthentication", &TarnSettings::HTTPAuthentication)
      .Field("anonymousLogin", &TarnSettings::AnonymousLogin)
      .Field("systemLog", &TarnSettings::SystemLog)
      .Field("audio", &TarnSettings::Audio)
      .Field("rootPasswordSet", &TarnSettings::RootPasswordSet)
      .Field("applicationDeploy", &TarnSettings::ApplicationDeploy);
  RecordFields<ApplicationDeploySettings>(s, "ApplicationDeploySettings")
      .Field("applications", &ApplicationDeploySettings::Applications);
  // Both ends go through DayTimeCell, which turns them into text. They are not compared, so an
  // interval whose end lies before its start is answered as stored.
  RecordFields<IntervalSchedule>(s, "IntervalSchedule")
      .Field("start", [](const IntervalSchedule& i) { return DayTimeCell(i.Start); })
      .Field("end", [](const IntervalSchedule& i) { return DayTimeCell(i.End); });
  // Carries both an overall status and detailedStatus. statusChanged is null when the stored time
  // is zero, as in the deploy tables.
  RecordFields<DevicePolicyConnection>(s, "DevicePolicyConnection")
      .Field("device", &DevicePolicyConnection::Device)
      .Field("policy", &DevicePolicyConnection::Policy)
      .Field("status", &DevicePolicyConnection::Status)
      .Field("detailedStatus", &DevicePolicyConnection::DetailedStatus)
      .Field("statusText", &DevicePolicyConnection::StatusText)
      .Field("statusChanged",
             [](const DevicePolicyConnection& c) { return TimeCell(c.StatusChanged); });
  // Offers only the policy: unlike DevicePolicyConnection it has no status fields to read.
  RecordFields<SitePolicyConnection>(s, "SitePolicyConnection")
      .Field("policy", &SitePolicyConnection::Policy);
  RecordFields<DetailedPolicyStatus>(s, "DetailedPolicyStatus")
      .Field("setting", &DetailedPolicyStatus::Setting)
      .Field("status", &DetailedPolicyStatus::Status)
      .Field("statusText", &DetailedPolicyStatus::StatusText);
}

// Registers the local address and system log records, which share no type with the two functions
// above.
void OtherTypes(graphql::Schema& s) {
  // count is a member of its own and is not taken from the size of items, so the two agree only if
  // the record was filled that way.
  RecordFields<LocalIPList>(s, "LocalIPList")
      .Field("items", &LocalIPList::Items)
      .Field("count", &LocalIPList::Count);
  RecordFields<LocalIPItem>(s, "LocalIPItem")
      .Field("ip", &LocalIPItem::IP)
      .Field("port", &LocalIPItem::Port);
  // when is the one field here that needs a lambda, for TimeCell's null rule; the others are
  // handed over as stored.
  RecordFields<SystemLog>(s, "SystemLog")
      .Field("id", &SystemLog::ID)
      .Field("entityTypeName", &SystemLog::EntityTypeName)
      .Field("level", &SystemLog::Level)
      .Field("why", &SystemLog::Why)
      .Field("what", &SystemLog::What)
      .Field("who", &SystemLog::Who)
      .Field("when", [](const SystemLog& l) { return TimeCell(l.When); });
  RecordFields<SystemLogWhat>(s, "SystemLogWhat")
      .Field("key", &SystemLogWhat::Key)
      .Field("value", &SystemLogWhat::Value);
  // Spelled with a small first letter, like devicesPayload. totalCount is again read from the
  // record and does not follow the length of systemLogs.
  RecordFields<SystemLogsPayload>(s, "systemLogsPayload")
      .Field("totalCount", &SystemLogsPayload::TotalCount)
      .Field("systemLogs", &SystemLogsPayload::SystemLogs);
}

}  // namespace

// Each type is registered by just one of the three calls, and none of them uses what another has
// set up, so their order carries no meaning. A new record type belongs in the group it is nearest
// to, with its own RecordFields table.
void RegisterRecordFields(graphql::Schema& schema) {
  DeviceTypes(schema);
  PolicyTypes(schema);
  OtherTypes(schema);
}

}  // namespace devicemanagement
