// Conversions between the stored records (src/types) and the API model (model.h): the
// newGQL... functions turn inventory devices, policies and system-log entries into API
// objects, the convert... functions turn policy inputs into records. The free functions hold
// no state; the few reads outside the records go through RecordSources. A Resolver keeps the
// policies it converted for devices' connections (one conversion per stored policy version
// serves every device of an answer): use one per answer, on one thread at a time.
//
// A record that cannot be converted (an unknown device type, HTTPS status, warranty state,
// policy status, setting name or setting status, a connected device missing from the
// inventory, an enumeration text outside the API's lists) throws ConversionError with the
// error's text. NewGQLDeviceInterfaces and newSystemLog skip such a record with a warning;
// newGQLPolicies lets it through, and the request fails ("internal system error: <text>").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/devicemanagement/model.h"
#include "base/errors/errors.h"
#include "config/config.h"
#include "graphql/error.h"
#include "types/devicemodel.h"
#include "types/logentry.h"
#include "types/policy.h"

namespace devicemanagement {

class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the conversions read outside the records (the resolver root's handlers).
class RecordSources {
 public:
  virtual ~RecordSources() = default;
  // The stored recommended firmware rule; "LTS" when none is stored.
  virtual types::RecommendedFirmwareRule GetRecommendedFirmwareRule() const = 0;
  // Whether the serial number is the site controller's own host device's.
  virtual bool IsDiduZazidozodeSerialNumber(const std::string& serial) const = 0;
  // The inventory's device with its model records; absent when it is not found.
  virtual std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) const = 0;
};

// One policy covering a device, with the device's connection in it. The policy is shared by
// every device of one answer.
struct AppliedPolicy {
  std::shared_ptr<const types::Policy> policy;
  types::DevicePolicyConnection connection;
};

// ---- devices ----

std::string newGQLDeviceStatus(const types::Device& device);
std::string newGQLHTTPSStatus(const std::optional<types::HTTPSStatus>& status);
DeviceRemoteAccessStatusAndConfiguration newGQLDeviceRemoteAccessStatus(
    const std::optional<types::DeviceRemoteAccessStatusAndConfig>& status);
std::string newGQLWarrantyState(types::WarrantyState state);
Warranty newGQLWarranty(const types::DeviceWithModel& device);
std::optional<FirmwareInformation> newGQLFirmwareInformation(
    const std::optional<types::FirmwareInformation>& info);
std::string newGQLApplicationState(std::string_view status);
std::vector<InstalledApplication> newGQLInstalledApplications(
    const std::optional<std::vector<types::InstalledApplication>>& apps);
std::vector<DesiredApplication> newGQLDesiredApplications(
    const std::optional<std::vector<types::DesiredApplication>>& apps);
std::string newGQLApplicationDeployState(std::string_view state);
// Entries without a state-change time are left out (the field is non-null) with a warning.
std::vector<ApplicationDeploy> newGQLApplicationDeployments(
    const std::optional<std::vector<types::ApplicationDeployment>>& deploys);
std::string newGQLFirmwareDeployState(const std::optional<types::FirmwareDeployState>& state);
std::optional<std::string> newGQLFirmwareDeployStatusCategory(
    const std::optional<types::FirmwareDeployStatusCategory>& category);
// Null for a record without a state-change time (the field is non-null), with a warning.
std::optional<FirmwareDeploy> newGQLFirmwareDeploy(
    const std::optional<types::FirmwareDeploy>& deploy);
std::optional<Firmware> NewGQLFirmware(const std::optional<types::Policy>& firmwarePolicy,
                                       bool skipOlder, const types::RecommendedFirmwareRule& rule,
                                       const types::DeviceWithModel& device);
// The site's connection addresses "host[:port],..." as items; bad ports fall back to the
// HTTP discovery port with a warning, malformed parts are dropped.
LocalIPList MakeLocalIPList(const config::FileConfig& fileConfig, std::string_view addresses);

// ---- policies and the system log ----

std::string newGQLPolicyStatusEnum(types::PolicyStatus status);
std::vector<DetailedPolicyStatus> newGQLDetailedPolicyStatus(
    const std::vector<types::DetailedPolicyStatus>& list);
std::optional<std::string> newPRUMV2(const std::optional<types::PRUMSetting>& v);
std::optional<std::string> newHTTPAuthentication(const std::optional<types::HTTPAuthentication>& v);
std::optional<ApplicationDeploySettings> convertApplicationDeploySetting(
    const std::optional<types::ApplicationDeploySetting>& v);
types::PRUMSetting convertPRUMEnum(std::string_view v);
types::HTTPAuthentication convertHTTPAuthenticationEnum(std::string_view v);
std::optional<types::ApplicationDeploySetting> convertApplicationDeployInput(
    const std::optional<ApplicationDeployInput>& v);

// The longest notes a policy input may carry, in bytes.
inline constexpr std::size_t kMaxPolicyNotes = 256;

// Plug-in request headers (the mutations that would use them are refused).
errors::Result<std::map<std::string, std::vector<std::string>>> ConvertSignPluginRequestInput(
    const graphql::Json& headers);
graphql::Json NewGQLSignedPluginHeaders(
    const std::map<std::string, std::vector<std::string>>& headers);

// The conversions that read outside the records.
class Resolver {
 public:
  explicit Resolver(const RecordSources& sources) : sources_(sources) {}

  // A TarnDevice for type "TARN" or none, an OnvifDevice for "ONVIF"; with policies, the
  // applied policies (in the caller's order) give the connections and the firmware policy.
  std::shared_ptr<const DeviceInterface> newGQLDeviceInterface(
      bool withPolicies, const std::vector<AppliedPolicy>& appliedPolicies,
      const types::DeviceWithModel& device) const;
  std::shared_ptr<const TarnDevice> newGQLTarnDevice(
      bool withPolicies, const std::vector<AppliedPolicy>& appliedPolicies,
      const types::DeviceWithModel& device) const;
  std::shared_ptr<const OnvifDevice> newGQLOnvifDevice(const types::DeviceWithModel& device) const;
  // Devices without policies; a device that cannot be converted is left out with a warning.
  std::vector<std::shared_ptr<const DeviceInterface>> NewGQLDeviceInterfaces(
      const std::vector<types::DeviceWithModel>& devices) const;

  std::shared_ptr<const Policy> newGQLPolicy(const types::Policy& policy,
                                             bool withConnections) const;
  // Policies; one that cannot be converted is left out with a warning.
  std::vector<std::shared_ptr<const Policy>> newGQLPolicies(
      const std::vector<types::Policy>& policies, bool withConnections) const;
  // Entries in the given order; one that cannot be shown (no time) is left out with a warning.
  std::vector<SystemLog> newSystemLog(const std::vector<types::LogEntry>& entries) const;

  // The record of a new policy; fails when notes exceed kMaxPolicyNotes bytes.
  // The policy of a device's connection (no connections of its own): converted once per
  // stored policy ID and version, then shared.
  std::shared_ptr<const Policy> connectedPolicy(const types::Policy& policy) const;

  errors::Result<types::Policy> convertPolicyInput(
      const std::string& name, const std::optional<std::string>& notes,
      const std::optional<std::vector<std::string>>& tags, const std::optional<bool>& manual,
      const std::optional<IntervalScheduleInput>& intervalSchedule,
      const std::optional<TarnSettingsInput>& settings) const;
  std::optional<types::TarnSettings> convertTarnSettingsInput(
      const std::optional<TarnSettingsInput>& input) const;

 private:
  const RecordSources& sources_;
  struct Converted {
    std::string id;
    std::uint64_t version = 0;
    std::shared_ptr<const Policy> policy;
  };
  mutable std::vector<Converted> policies_;  // few: the policies of one answer
};

}  // namespace devicemanagement
