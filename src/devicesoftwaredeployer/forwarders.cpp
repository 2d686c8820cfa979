// The callers' operations, each answered by the component that owns it.
#include "devicesoftwaredeployer/handler.h"

namespace devicesoftwaredeployer {

// Needs a Handler made by New: the constructor leaves firmware_ null and New fills it in. The same
// holds for the other component pointers used here.
UpgradeOutcome Handler::UpgradeFirmware(const std::string& deviceID, const std::string& version,
                                        types::UpgradeFirmwareTaskPayloadTrack track) {
  return firmware_->UpgradeFirmware(deviceID, version, track);
}

void Handler::SetOnboardingRunning(bool running) { firmware_->SetOnboardingRunning(running); }

bool Handler::IsOnboardingRunning() const { return firmware_->IsOnboardingRunning(); }

// FirmwareSettingsHandler::Options casts this to std::uint32_t for the engine's job limit, so a
// negative count would turn into a huge one.
int Handler::GetMaxParallelFirmwareDeployments() {
  return firmware_->GetMaxParallelFirmwareDeployments();
}

// The count is handed on as it is; any limit on it is up to the component.
void Handler::SetMaxParallelFirmwareDeployments(int count) {
  firmware_->SetMaxParallelFirmwareDeployments(count);
}

// The namespace in the call is needed: inside the class the plain name finds this member, which
// hides the free function of the same name.
std::vector<deviceinfoprovider::DeviceWithPolicies> Handler::DevicesWithPolicies(
    const std::vector<types::DeviceWithModel>& devices) {
  return devicesoftwaredeployer::DevicesWithPolicies(*context_, devices);
}

// The observer is moved on, so the caller has to keep its own shared_ptr if it still needs the
// object.
void Handler::RegisterAppStartedObserver(std::int64_t application_id,
                                         std::shared_ptr<AppStartedObserver> observer) {
  applications_->RegisterAppStartedObserver(application_id, std::move(observer));
}

// The reference, like those from the accessors below, points into an object this Handler owns and
// must not be used after the Handler is gone.
deviceinfoprovider::Handler& Handler::DeviceInfoProvider() { return *deviceInfoProvider_; }

FirmwarePolicies& Handler::Policies() { return *policies_; }

DesiredVersions& Handler::Desired() { return *desired_; }

// NewFirmwareSettingsHandler takes the address of this object and pairs it with the Handler's
// ownership, so it has to remain the same object for the Handler's whole life.
FirmwareDeployment& Handler::Firmware() { return *firmware_; }

// Returns a reference into policies_; copy the string if it has to outlast the Handler.
const std::string& Handler::QivrRecommendedPolicyID() const {
  return policies_->QivrRecommendedPolicyID();
}

std::pair<bool, types::Policy> Handler::policyExists(const types::FirmwarePolicyType& type) {
  return policies_->policyExists(type);
}

std::pair<bool, types::Policy> Handler::QivrRecommendedPolicyExists() {
  return policies_->QivrRecommendedPolicyExists();
}

std::vector<types::FirmwarePolicyType> Handler::FirmwarePolicyRules() {
  return policies_->FirmwarePolicyRules();
}

bool Handler::IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& type) {
  return policies_->IsSupportedFirmwarePolicyRule(type);
}

// At start-up in devicehost mode, startSynchronous makes the same call on policies_ with the IDs
// of all site devices.
errors::Status Handler::SetFirmwarePolicyRule(const types::FirmwarePolicyType& type,
                                              const std::vector<std::string>& device_ids) {
  return policies_->SetFirmwarePolicyRule(type, device_ids);
}

// Hours, weekdays and interval pass through unchecked here, so the returned status is the only
// sign that they were refused.
errors::Status Handler::SetSchedule(unsigned startHour, unsigned stopHour,
                                    const std::vector<int>& weekdays, int weekInterval) {
  return policies_->SetSchedule(startHour, stopHour, weekdays, weekInterval);
}

errors::Status Handler::ClearSchedule(const types::PolicyTarget& target) {
  return policies_->ClearSchedule(target);
}

// Differs from SetSchedule in taking a start hour with a duration, not a stop hour. startDate
// counts whole seconds of Unix time, so a local date must be converted first.
errors::Status Handler::SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                             std::chrono::sys_seconds startDate,
                                             const std::vector<int>& weekdays, int weekInterval) {
  return policies_->SetMaintenanceWindow(startHour, duration, startDate, weekdays, weekInterval);
}

errors::Status Handler::SetAutomatedFirmwareUpgrades(bool on) {
  return policies_->SetAutomatedFirmwareUpgrades(on);
}

std::vector<types::DeviceWithModel> Handler::allSiteDevicesWithModels() {
  return devicesoftwaredeployer::allSiteDevicesWithModels(*context_);
}

// The optional can be empty, so callers have to test it before use.
std::optional<types::DeviceWithModel> Handler::getDeviceWithModel(const std::string& id) {
  return devicesoftwaredeployer::getDeviceWithModel(*context_, id);
}

// NewApplicationSettingsHandler relies on this in the same way as its firmware counterpart relies
// on Firmware().
Applications& Handler::Apps() { return *applications_; }

errors::Result<DeployApplicationsResult> Handler::DeployApplications(
    const DeployApplicationsInput& in, bool add_all) {
  return applications_->DeployApplications(in, add_all);
}

// Check the Result before reading the list, as an error is not the same as an empty list.
errors::Result<std::vector<std::string>> Handler::InstallableDULOForDevices(
    const std::vector<std::string>& device_ids, std::int64_t app_id) {
  return applications_->InstallableDULOForDevices(device_ids, app_id);
}

std::pair<bool, types::Policy> Handler::UserManagedDULOPolicyExists() {
  return applications_->UserManagedDULOPolicyExists();
}

std::pair<bool, types::Policy> Handler::SystemManagedDULOPolicyExists() {
  return applications_->SystemManagedDULOPolicyExists();
}

errors::Status Handler::AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>& ids) {
  return applications_->AddDULOsToSystemManagedDULOPolicy(ids);
}

// force is passed through untouched; its effect is decided in the component.
errors::Status Handler::RemoveApplication(const std::string& device_id, std::int64_t app_id,
                                          bool force) {
  return applications_->RemoveApplication(device_id, app_id, force);
}

errors::Status Handler::SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                            const types::ApplicationStatus& state) {
  return applications_->SetApplicationState(device_id, app_id, state);
}

errors::Status Handler::RestartApplication(const std::string& device_id, std::int64_t app_id) {
  return applications_->RestartApplication(device_id, app_id);
}

// The error of the Result and the TaskEndStatus are separate outcomes, and a caller has to look at
// both.
errors::Result<types::TaskEndStatus> Handler::UpdateDeviceSoftware(const std::string& device_id) {
  return applications_->UpdateDeviceSoftware(device_id);
}

}  // namespace devicesoftwaredeployer
