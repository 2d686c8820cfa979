// The management API's firmware and application operations on the device software deployer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/devicemanagement/mutations.h"
#include "api/onboarding/bindings.h"
#include "database/sql/db.h"
#include "devicesoftwaredeployer/handler.h"

namespace revozoro {

// The deployer's answer as the API's: how many deployments started, which devices refused.
inline errors::Result<devicemanagement::SoftwareDeployer::Deployed> DeployOnDeployer(
    devicesoftwaredeployer::Handler& d,
    const std::vector<devicesoftwaredeployer::DeviceApplications>& apps, bool add_all) {
  // An error from the call itself ends here. Refusals of single devices do not: they arrive inside
  // a successful answer, in r->errors, so callers have two kinds of failure to check.
  auto r = d.DeployApplications({.DeviceApps = apps}, add_all);
  if (!r) return tl::unexpected(r.error());
  // The started count is the deployer's pending figure, not the number of devices asked for. With
  // pending at 3 and errors for devices A and B, the result is started 3 and failedDeviceIDs {A,
  // B}, in the deployer's order.
  devicemanagement::SoftwareDeployer::Deployed out{.started = r->pending, .failedDeviceIDs = {}};
  for (const auto& e : r->errors) out.failedDeviceIDs.push_back(e.DeviceID);
  return out;
}

class DeployerSoftware
    : public devicemanagement::SoftwareDeployerOf<devicesoftwaredeployer::Handler> {
 public:
  // The base takes a copy of d and is initialised before the member, so the move into d_ comes
  // last and leaves both holding the same handler.
  explicit DeployerSoftware(std::shared_ptr<devicesoftwaredeployer::Handler> d)
      : SoftwareDeployerOf(d), d_(std::move(d)) {}

  errors::Status SetAutomatedFirmwareUpgrades(bool automated) override {
    return d_->SetAutomatedFirmwareUpgrades(automated);
  }
  errors::Result<Deployed> DeployApplications(
      const std::vector<devicemanagement::DeviceApplicationIDs>& apps,
      bool addAllToSystemManaged) override {
    std::vector<devicesoftwaredeployer::DeviceApplications> in;
    // Order is kept and duplicate devices are not merged. An empty request still reaches the
    // deployer, as an empty list.
    for (const auto& a : apps) in.push_back({.DeviceID = a.DeviceID, .AppIDs = a.AppIDs});
    return DeployOnDeployer(*d_, in, addAllToSystemManaged);
  }
  errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id,
                                   bool force) override {
    return d_->RemoveApplication(device_id, app_id, force);
  }
  errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                     const std::string& state) override {
    return d_->SetApplicationState(device_id, app_id, types::ApplicationStatus(state));
  }
  errors::Status AddDULOsToSystemManagedDULOPolicy(
      const std::vector<std::int64_t>& app_ids) override {
    return d_->AddDULOsToSystemManagedDULOPolicy(app_ids);
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> d_;
};

// Onboarding's deployer: the stored settings through the package's binding, application
// deployment and the automated-upgrade switch on the deployer itself.
class OnboardingDeployer : public onboarding::DeployerOf<devicesoftwaredeployer::Handler, sql::DB> {
 public:
  OnboardingDeployer(std::shared_ptr<devicesoftwaredeployer::Handler> d,
                     std::shared_ptr<sql::DB> db)
      : DeployerOf(d, std::move(db)), d_(std::move(d)) {}

  errors::Status DeployApplications(const std::string& device_id,
                                    const std::vector<std::int64_t>& ids, bool add_all) override {
    // One device is sent as a list of one, so the shared helper serves this path too.
    auto r = DeployOnDeployer(*d_, {{.DeviceID = device_id, .AppIDs = ids}}, add_all);
    if (!r) return tl::unexpected(r.error());
    // Onboarding gets a plain status, so a refusal reported inside a successful answer has to
    // become an error here. The emptiness check also makes front() valid.
    if (!r->failedDeviceIDs.empty())
      return errors::Fail("application deployment refused for device " +
                          r->failedDeviceIDs.front());
    // The started count is dropped: success means that no device was refused, even if nothing was
    // started.
    return {};
  }
  errors::Status SetAutomatedFirmwareUpgrades(bool on) override {
    return d_->SetAutomatedFirmwareUpgrades(on);
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> d_;
};

}  // namespace revozoro
