/*
 * Connects firmware deployment to the policy engine through a settings handler. A check reads the
 * device, refreshes its desired firmware and reports a match, a mismatch to adjust or a mismatch
 * to leave alone. An adjust reads the device anew, repeats the decision and starts the deployment.
 * The handler holds the deployment weakly, so each call first locks it and copes with its absence.
 */
#include "base/log/log.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/context/readdevice.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "pkg/zemra/zemra.h"

namespace devicesoftwaredeployer {
namespace {

using policy::AdjustResult;
using policy::CheckResult;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;
using settingsdetail::ReadDevice;

}  // namespace

class FirmwareSettingsHandler : public policy::SettingsHandler {
 public:
  FirmwareSettingsHandler(eventsource::Handler& events, std::weak_ptr<FirmwareDeployment> dsd)
      : events_(events), dsd_(std::move(dsd)) {}

  AdjustResult ExecuteAdjust(std::stop_token, const std::string& device_id,
                             const types::Policy& policy, const CheckResult&) override {
    // The locked pointer keeps the deployment alive until this call returns. If it is already
    // gone, the result is the same as for an unknown device.
    auto dsd = dsd_.lock();
    auto device = ReadDevice(events_, device_id);
    if (!dsd || !device) return {DeviceAdjustStatus::kDeviceAdjustFailed, "Device not found"};
    // Asked again although the check said yes, because the device may have changed since then.
    if (auto st = dsd->shouldDeployFirmware(policy, *device); !st)
      return {DeviceAdjustStatus::kDeviceAdjustFailed, st.error().Message()};
    auto run = dsd->deployFirmware(policy, *device);
    if (run) return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
    // Only a device error one level down means that the device did not answer.
    const errors::Error* cause = run.error().Cause();
    // An error without a cause counts as a plain failure, not as an unreachable device.
    const bool unreachable = cause && zemra::IsHTTPConnectionError(*cause);
    return {unreachable ? DeviceAdjustStatus::kDeviceAdjustDeviceNotAvailable
                        : DeviceAdjustStatus::kDeviceAdjustFailed,
            run.error().Message()};
  }
  CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                           const types::Policy& policy) override {
    auto dsd = dsd_.lock();
    auto device = ReadDevice(events_, device_id);
    if (!dsd || !device)
      return {DeviceCheckStatus::kDeviceSettingCheckFailed, "Device not found in database"};
    // An absent password flag counts as false, so it doesn't block the check.
    if (!device->IsAccessOk() || device->IsRootPasswordNotSet.value_or(false))
      return {DeviceCheckStatus::kDeviceSettingDeviceNotAvailable, "Device not accessible"};
    // Must come before the decisions below, which use the refreshed device and not the one read
    // above.
    auto refreshed =
        dsd->desired_.updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*device);
    // Tested before shouldDeployFirmware, so a running deployment is reported as a mismatch but no
    // second one is started on top of it.
    if (refreshed.FirmwareDeploy && refreshed.FirmwareDeploy->IsOngoing()) {
      logging::Infof(
          "[{}] Return DeviceSettingMismatchNoAdjust since device has ongoing firmware "
          "deployment",
          device_id);
      return {DeviceCheckStatus::kDeviceSettingMismatchNoAdjust, ""};
    }
    // Any refusal counts as a match here and its reason is dropped; ExecuteAdjust passes the
    // reason on.
    if (!dsd->shouldDeployFirmware(policy, refreshed))
      return {DeviceCheckStatus::kDeviceSettingMatch, ""};
    return {DeviceCheckStatus::kDeviceSettingMismatchAdjust, ""};
  }
  policy::SettingsHandlerOptions Options() override {
    policy::SettingsHandlerOptions o;
    auto dsd = dsd_.lock();
    // Read at each call, so a changed limit shows the next time the options are fetched. Without a
    // deployment it is 1.
    o.MaxParallelJobs =
        static_cast<std::uint32_t>(dsd ? dsd->GetMaxParallelFirmwareDeployments() : 1);
    o.UtilizePolicyExecutionCategories = true;
    o.ExtraTriggerCondition = &firmwareVersionAndHardwareIDSet;
    return o;
  }
  // Two policies overlap as soon as both set firmware, even if they ask for the same version.
  bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) override {
    return a.FirmwareDeploy.has_value() && b.FirmwareDeploy.has_value();
  }
  std::string String() override { return "Firmware Setting"; }

 private:
  eventsource::Handler& events_;
  std::weak_ptr<FirmwareDeployment> dsd_;
};

std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(
    eventsource::Handler& events, std::weak_ptr<FirmwareDeployment> dsd) {
  return std::make_shared<FirmwareSettingsHandler>(events, std::move(dsd));
}

}  // namespace devicesoftwaredeployer
