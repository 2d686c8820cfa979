/*
 * Connects firmware settings in policies to the deployer through the policy engine's check and
 * adjust calls. A check has the deployer refresh the device's desired deployments if the check
 * interval has passed, then reports a match; ExecuteAdjust does no work of its own. The deployer
 * is held weakly and locked per call, so this object does not keep it alive.
 */
#include "devicesoftwaredeployer/settingshandlers.h"

#include "devicesoftwaredeployer/handler.h"
#include "devicesoftwaredeployer/settingshandlers_internal.h"

namespace devicesoftwaredeployer {
namespace {

using policy::AdjustResult;
using policy::CheckResult;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;
using settingsdetail::ReadDevice;

class FirmwareSettingsHandler : public policy::SettingsHandler {
 public:
  FirmwareSettingsHandler(eventsource::Handler& events, std::weak_ptr<Handler> dsd)
      : events_(events), dsd_(std::move(dsd)) {}

  AdjustResult ExecuteAdjust(std::stop_token, const std::string&, const types::Policy&,
                             const CheckResult&) override {
    return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
  }
  CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                           const types::Policy&) override {
    auto dsd = dsd_.lock();
    auto device = ReadDevice(events_, device_id);
    // A deployer that is gone and a device that can't be read give the same answer.
    if (!dsd || !device) {
      return {DeviceCheckStatus::kDeviceSettingDeviceNotAvailable, "device not found"};
    }
    (void)dsd->updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(*device);
    // A match means only that the check ran: the refresh's result is discarded above.
    return {DeviceCheckStatus::kDeviceSettingMatch, ""};
  }
  policy::SettingsHandlerOptions Options() override {
    policy::SettingsHandlerOptions o;
    auto dsd = dsd_.lock();
    // Without a deployer the limit falls back to one job.
    o.MaxParallelJobs = static_cast<std::uint32_t>(dsd ? dsd->GetMaxParallelFirmwareDeployments() : 1);
    o.UtilizePolicyExecutionCategories = true;
    o.ExtraTriggerCondition = &Handler::firmwareVersionAndHardwareIDSet;
    return o;
  }
  // Two settings overlap as soon as both carry a firmware part, even if they name different
  // versions.
  bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) override {
    return a.FirmwareDeploy.has_value() && b.FirmwareDeploy.has_value();
  }
  std::string String() override { return "Firmware Setting"; }

 private:
  eventsource::Handler& events_;
  std::weak_ptr<Handler> dsd_;
};

}  // namespace

std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(eventsource::Handler& events,
                                                                    std::weak_ptr<Handler> dsd) {
  return std::make_shared<FirmwareSettingsHandler>(events, std::move(dsd));
}

}  // namespace devicesoftwaredeployer
