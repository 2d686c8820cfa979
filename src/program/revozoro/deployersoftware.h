// The management API's firmware and application operations on the device software deployer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/devicemanagement/mutations.h"
#include "devicesoftwaredeployer/handler.h"

namespace revozoro {

class DeployerSoftware : public devicemanagement::SoftwareDeployerOf<devicesoftwaredeployer::Handler> {
 public:
  explicit DeployerSoftware(std::shared_ptr<devicesoftwaredeployer::Handler> d)
      : SoftwareDeployerOf(d), d_(std::move(d)) {}

  errors::Status SetAutomatedFirmwareUpgrades(bool automated) override {
    return d_->SetAutomatedFirmwareUpgrades(automated);
  }
  errors::Result<Deployed> DeployApplications(const std::vector<devicemanagement::DeviceApplicationIDs>& apps,
                                              bool addAllToSystemManaged) override {
    devicesoftwaredeployer::DeployApplicationsInput in;
    for (const auto& a : apps) in.DeviceApps.push_back({.DeviceID = a.DeviceID, .AppIDs = a.AppIDs});
    auto r = d_->DeployApplications(in, addAllToSystemManaged);
    if (!r) return tl::unexpected(r.error());
    Deployed out{.started = r->pending, .failedDeviceIDs = {}};
    for (const auto& e : r->errors) out.failedDeviceIDs.push_back(e.DeviceID);
    return out;
  }
  errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id, bool force) override {
    return d_->RemoveApplication(device_id, app_id, force);
  }
  errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                     const std::string& state) override {
    return d_->SetApplicationState(device_id, app_id, types::ApplicationStatus(state));
  }
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>& app_ids) override {
    return d_->AddDULOsToSystemManagedDULOPolicy(app_ids);
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> d_;
};

}  // namespace revozoro
