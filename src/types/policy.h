// Policy records: a named set of device settings (TarnSettings, whose present fields are the
// setting kinds the policy engine dispatches on), an optional interval schedule, manual and
// hidden flags, and the per-device connections with their status. The store writes one
// DevicePolicyConnectionSending row per changed connection beside each saved policy
// (policysplit.h).
//
// Plain values; methods never fail except PolicyTarget::Validate.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "eventsource/describe.h"
#include "types/device.h"
#include "types/firmware.h"
#include "types/texttype.h"

namespace types {

// ---- settings ----

// Video hosting connection mode ("OFF", "QUIKLINK", "ALWAYS" in the API).
enum class PRUMSetting : std::int64_t { kOff = 0, kQuikLink = 1, kAlways = 2 };

// "BASIC", "DIGEST", "BASIC_DIGEST" in the API.
enum class HTTPAuthentication : std::int64_t { kBasic = 0, kDigest = 1, kBasicDigest = 2 };

struct FirmwareDeploySetting {
  FirmwarePolicyType FirmwarePolicyRule;
};
BOOST_DESCRIBE_STRUCT(FirmwareDeploySetting, (), (FirmwarePolicyRule))

struct ApplicationDeploySetting {
  std::vector<std::int64_t> Applications;
  bool DisableAutoStart = false;
};
BOOST_DESCRIBE_STRUCT(ApplicationDeploySetting, (), (Applications, DisableAutoStart))

struct DeviceAccountSetting {
  std::map<std::string, std::string> AccountPasswords;  // device user name -> password
};
BOOST_DESCRIBE_STRUCT(DeviceAccountSetting, (), (AccountPasswords))

// The name of one TarnSettings field: a setting kind.
struct TarnSettingsEnum : std::string {
  TYPES_TEXT_TYPE_BODY(TarnSettingsEnum)
  static const TarnSettingsEnum kBonjour, kFtp, kSSH, kPrumV2, kUpnp, kUpnpNatTraversal, kZeroConf,
      kHTTPAuthentication, kAnonymousLogin, kSystemLog, kAudio, kRootPassword, kFirmwareDeploy,
      kApplicationDeploy, kDeviceAccounts;
};
inline const TarnSettingsEnum TarnSettingsEnum::kBonjour{"Bonjour"};
inline const TarnSettingsEnum TarnSettingsEnum::kFtp{"Ftp"};
inline const TarnSettingsEnum TarnSettingsEnum::kSSH{"SSH"};
inline const TarnSettingsEnum TarnSettingsEnum::kPrumV2{"PrumV2"};
inline const TarnSettingsEnum TarnSettingsEnum::kUpnp{"Upnp"};
inline const TarnSettingsEnum TarnSettingsEnum::kUpnpNatTraversal{"UpnpNatTraversal"};
inline const TarnSettingsEnum TarnSettingsEnum::kZeroConf{"ZeroConf"};
inline const TarnSettingsEnum TarnSettingsEnum::kHTTPAuthentication{"HTTPAuthentication"};
inline const TarnSettingsEnum TarnSettingsEnum::kAnonymousLogin{"AnonymousLogin"};
inline const TarnSettingsEnum TarnSettingsEnum::kSystemLog{"SystemLog"};
inline const TarnSettingsEnum TarnSettingsEnum::kAudio{"Audio"};
inline const TarnSettingsEnum TarnSettingsEnum::kRootPassword{"RootPassword"};
inline const TarnSettingsEnum TarnSettingsEnum::kFirmwareDeploy{"FirmwareDeploy"};
inline const TarnSettingsEnum TarnSettingsEnum::kApplicationDeploy{"ApplicationDeploy"};
inline const TarnSettingsEnum TarnSettingsEnum::kDeviceAccounts{"DeviceAccounts"};

// The settings a policy enforces; an absent field is a setting the policy leaves alone.
struct TarnSettings {
  std::optional<bool> Bonjour;
  std::optional<bool> Ftp;
  std::optional<bool> SSH;
  std::optional<PRUMSetting> PrumV2;
  std::optional<bool> Upnp;
  std::optional<bool> UpnpNatTraversal;
  std::optional<bool> ZeroConf;
  std::optional<types::HTTPAuthentication> HTTPAuthentication;
  std::optional<bool> AnonymousLogin;
  std::optional<bool> SystemLog;
  std::optional<bool> Audio;
  std::optional<std::string> RootPassword;
  std::optional<types::FirmwareDeploySetting> FirmwareDeploy;
  std::optional<types::ApplicationDeploySetting> ApplicationDeploy;
  std::optional<types::DeviceAccountSetting> DeviceAccounts;

  // The names of the present fields, in declaration order.
  std::vector<TarnSettingsEnum> ActiveSettings() const;
};
BOOST_DESCRIBE_STRUCT(TarnSettings, (),
                      (Bonjour, Ftp, SSH, PrumV2, Upnp, UpnpNatTraversal, ZeroConf,
                       HTTPAuthentication, AnonymousLogin, SystemLog, Audio, RootPassword,
                       FirmwareDeploy, ApplicationDeploy, DeviceAccounts))
EVENTSOURCE_FIELDS(TarnSettings, (RootPassword, "GDPR"), (DeviceAccounts, "GDPR"))

// ---- schedule ----

struct DayTime {
  std::uint64_t Hour = 0;    // 0-23
  std::uint64_t Minute = 0;  // 0-59
};
BOOST_DESCRIBE_STRUCT(DayTime, (), (Hour, Minute))

// When automatic work of a policy may run: a daily span (passing midnight when End is
// before Start), on some weekdays, every WeekInterval weeks from StartDate.
struct IntervalSchedule {
  DayTime Start;
  DayTime End;
  std::vector<Weekday> Weekdays;  // empty: every day
  timeutil::Time StartDate;
  std::int64_t WeekInterval = 0;  // below 2: every week

  // Both ends inclusive at whole seconds.
  bool ActiveAtTime(const timeutil::Time& t) const;
};
BOOST_DESCRIBE_STRUCT(IntervalSchedule, (), (Start, End, Weekdays, StartDate, WeekInterval))

// An absent schedule is always active.
bool ActiveAtTime(const std::optional<IntervalSchedule>& s, const timeutil::Time& t);

// ---- status and connections ----

// The status of one device in one policy.
enum class PolicyStatus : std::int64_t {
  kPending = 0,
  kUnsatisfied = 1,
  kAppliedWithError = 2,
  kApplied = 3,
  kApplying = 4,
  kCanceled = 5,
  kChecking = 6,
};
// "PolicyStatusPending", ...; "PolicyStatusInvalid" for checking and unknown values.
std::string String(PolicyStatus s);

// "SUCCESS", "DEVICE_INTERNAL_ERROR", "DEVICE_NOT_AVAILABLE", "DEVICE_NOT_SUPPORTED" in the API.
enum class DetailedSettingStatus : std::int64_t {
  kSuccess = 0,
  kDeviceInternalError = 1,
  kDeviceNotAvailable = 2,
  kDeviceNotSupported = 3,
};

struct DetailedPolicyStatus {
  TarnSettingsEnum Setting;
  DetailedSettingStatus Status = DetailedSettingStatus::kSuccess;
  std::string StatusText;
};
BOOST_DESCRIBE_STRUCT(DetailedPolicyStatus, (), (Setting, Status, StatusText))

struct DevicePolicyConnectionSending;

// A device's membership in a policy, with its status.
struct DevicePolicyConnection {
  std::string DeviceID;
  PolicyStatus Status = PolicyStatus::kPending;
  std::vector<DetailedPolicyStatus> DetailedStatus;
  std::string StatusText;
  std::optional<timeutil::Time> StatusChanged;

  // Canceled now; the detailed status stays.
  void SetStatusCanceled();
  // The row sent to the cloud: ID "<policyID>_<DeviceID>", every field present.
  types::DevicePolicyConnectionSending ToSendingEntity(const std::string& policy_id,
                                                       bool removed_from_policy) const;
};
BOOST_DESCRIBE_STRUCT(DevicePolicyConnection, (),
                      (DeviceID, Status, DetailedStatus, StatusText, StatusChanged))
EVENTSOURCE_FIELDS(DevicePolicyConnection, (DetailedStatus, "GDPR"))

// Pending since now.
DevicePolicyConnection NewDevicePolicyConnection(const std::string& device_id);

// One connection of a saved policy as the cloud reads it; never published as an event.
struct DevicePolicyConnectionSending {
  std::string ID;  // "<policyID>_<deviceID>"
  std::uint64_t Version = 0;
  std::optional<std::string> DeviceID;
  std::optional<PolicyStatus> Status;
  std::optional<std::vector<DetailedPolicyStatus>> DetailedStatus;
  std::optional<std::string> StatusText;
  std::optional<timeutil::Time> StatusChanged;
  std::optional<bool> RemovedFromPolicy;
};
BOOST_DESCRIBE_STRUCT(DevicePolicyConnectionSending, (),
                      (ID, Version, DeviceID, Status, DetailedStatus, StatusText, StatusChanged,
                       RemovedFromPolicy))
EVENTSOURCE_FIELDS(DevicePolicyConnectionSending, (ID, "key, deletable"), (Version, "version"))

// Present as a policy's SiteConnection when the policy applies to the whole site.
struct SitePolicyConnection {};
BOOST_DESCRIBE_STRUCT(SitePolicyConnection, (), ())

// Which update windows a task addresses.
struct PolicyTarget {
  bool DULO = false;
  bool Firmware = false;

  // "no valid policy target(s)" when neither is set.
  errors::Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(PolicyTarget, (), (DULO, Firmware))
EVENTSOURCE_FIELDS(PolicyTarget, (DULO, "", "dulo"), (Firmware, "", "firmware"))

// ---- the record ----

struct Policy {
  std::string ID;
  std::uint64_t Version = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Notes;
  std::optional<std::vector<std::string>> Tags;
  std::optional<bool> Manual;
  std::optional<bool> Hidden;
  std::optional<types::IntervalSchedule> IntervalSchedule;
  std::optional<TarnSettings> Settings;
  std::optional<std::vector<DevicePolicyConnection>> DeviceConnections;
  std::optional<SitePolicyConnection> SiteConnection;
  std::optional<bool> SendToCloudDespiteHidden;

  // "Name (ID)".
  std::string String() const;
  std::string PolicyName() const { return Name.value_or(""); }
  // Every given tag is one of the policy's; true for none.
  bool HasAllTags(const std::vector<std::string>& tags) const;
  std::int64_t NbrConnectedDevices() const;
  // Automatic with a 00:00-23:59 schedule.
  bool IsAsapScheduled() const;
  // No root password setting.
  bool HasKvxCompatibleSettings() const;
};
BOOST_DESCRIBE_STRUCT(Policy, (),
                      (ID, Version, Name, Notes, Tags, Manual, Hidden, IntervalSchedule, Settings,
                       DeviceConnections, SiteConnection, SendToCloudDespiteHidden))
EVENTSOURCE_FIELDS(Policy, (ID, "key, deletable"), (Version, "version"), (Name, "mandatory"),
                   (Settings, "mandatory, follow"), (DeviceConnections, "mandatory, follow"))

// A policy with one device's connection in it.
struct AppliedDevicePolicy {
  Policy* policy = nullptr;
  DevicePolicyConnection* connection = nullptr;
  Policy* operator->() const { return policy; }
};

// A policy that applies to the whole site.
struct AppliedSitePolicy {
  Policy* policy = nullptr;
  SitePolicyConnection* connection = nullptr;
  Policy* operator->() const { return policy; }
};

}  // namespace types

TYPES_FORMAT_AS_STRING(types::Policy);

template <>
struct fmt::formatter<types::PolicyStatus> : fmt::formatter<std::string_view> {
  auto format(types::PolicyStatus s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(types::String(s), ctx);
  }
};
