/*
 * Links the application part of a policy to the deployer. A check reads the device, takes the
 * policy's application list and passes both to the deployer's maybeUpdateDesiredDeploymentsDULO,
 * then reports a match, so the adjust step has nothing to do. The deployer is held weakly and may
 * be gone by the time a check runs.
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

class ApplicationSettingsHandler : public policy::SettingsHandler {
 public:
  ApplicationSettingsHandler(eventsource::Handler& events, std::weak_ptr<Handler> dsd)
      : events_(events), dsd_(std::move(dsd)) {}

  AdjustResult ExecuteAdjust(std::stop_token, const std::string&, const types::Policy&,
                             const CheckResult&) override {
    return {DeviceAdjustStatus::kDeviceAdjustSuccess, ""};
  }
  CheckResult ExecuteCheck(std::stop_token, const std::string& device_id,
                           const types::Policy& p) override {
    auto dsd = dsd_.lock();
    auto device = ReadDevice(events_, device_id);
    // Both are needed: a deployer already destroyed and a device that cannot be read give the same
    // status.
    if (!dsd || !device) {
      return {DeviceCheckStatus::kDeviceSettingDeviceNotAvailable, "device not found"};
    }
    std::vector<std::int64_t> apps;
    // apps stays empty when the policy has no application settings, and the update still runs with
    // that empty list.
    if (p.Settings && p.Settings->ApplicationDeploy) apps = p.Settings->ApplicationDeploy->Applications;
    (void)dsd->maybeUpdateDesiredDeploymentsDULO(apps, *device);
    return {DeviceCheckStatus::kDeviceSettingMatch, ""};
  }
  policy::SettingsHandlerOptions Options() override {
    policy::SettingsHandlerOptions o;
    o.MaxParallelJobs = 1;
    o.UtilizePolicyExecutionCategories = false;
    o.ExtraTriggerCondition = &Handler::firmwareVersionAndHardwareIDSet;
    return o;
  }
  bool SettingsHasOverlap(const types::TarnSettings&, const types::TarnSettings&) override {
    return false;
  }
  std::string String() override { return "Application Setting"; }

 private:
  // Held by reference, so it must outlive this handler.
  eventsource::Handler& events_;
  std::weak_ptr<Handler> dsd_;
};

}  // namespace

std::shared_ptr<policy::SettingsHandler> NewApplicationSettingsHandler(
    eventsource::Handler& events, std::weak_ptr<Handler> dsd) {
  return std::make_shared<ApplicationSettingsHandler>(events, std::move(dsd));
}

}  // namespace devicesoftwaredeployer
