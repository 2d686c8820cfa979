// What the software queries ask of the device software deployer: the firmware policy rules
// that setFirmwarePolicy accepts, the applications the system can install, and which devices
// of a list can take one. DeployerSoftwareOf binds the deployer's handler; the operations it
// does not offer are answered from the device records it reads.
//
// Thread-safety: every operation may be called from several threads at once.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/text/text.h"
#include "types/devicemodel.h"
#include "types/firmware.h"

namespace devicemanagement {

// One device application the system can install.
struct InstallableDULO {
  std::int64_t AppID = 0;
  std::string NiceName;
};

class DeployerSoftware {
 public:
  virtual ~DeployerSoftware() = default;
  // None unless pre-release firmware rules are enabled or the track is beta.
  virtual std::vector<types::FirmwarePolicyType> FirmwarePolicyRules() = 0;
  // Sorted by nice name.
  virtual std::vector<InstallableDULO> InstallableDULOs() = 0;
  // The devices that do not have the application and want it, one per matching desired entry.
  virtual errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& ids, std::int64_t appID) = 0;
};

// Each device without the application that has it among its desired ones, once per such
// desired entry; lookup(id) reads one device (absent: it cannot be read).
template <class Lookup>
errors::Result<std::vector<std::string>> InstallableForDevices(const std::vector<std::string>& ids,
                                                               std::int64_t appID, Lookup lookup) {
  if (ids.empty()) return tl::unexpected(errors::Error("DeviceIDs input is empty"));
  if (appID == 0) return tl::unexpected(errors::Error("DULO ID is invalid"));
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::optional<types::DeviceWithModel> d = lookup(id);
    if (!d)
      return tl::unexpected(
          errors::Error(fmt::format("failed to get device {}: not found", text::Quote(id))));
    if (d->IsDULOInstalled(appID) || !d->DesiredApplications) continue;
    for (const auto& a : *d->DesiredApplications)
      if (a.ID == appID) out.push_back(d->DeviceID);
  }
  return out;
}

template <class D>
class DeployerSoftwareOf : public DeployerSoftware {
 public:
  explicit DeployerSoftwareOf(std::shared_ptr<D> d) : d_(std::move(d)) {}
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules() override {
    return d_->FirmwarePolicyRules();
  }
  std::vector<InstallableDULO> InstallableDULOs() override {
    if constexpr (requires { d_->InstallableDULOs(); }) {
      std::vector<InstallableDULO> out;
      for (const auto& a : d_->InstallableDULOs()) out.push_back({a.AppID, a.NiceName});
      return out;
    } else {
      return {};  // a deployer without an application table offers none
    }
  }
  errors::Result<std::vector<std::string>> InstallableDULOForDevices(
      const std::vector<std::string>& ids, std::int64_t appID) override {
    if constexpr (requires { d_->InstallableDULOForDevices(ids, appID); }) {
      return d_->InstallableDULOForDevices(ids, appID);
    } else {
      return InstallableForDevices(
          ids, appID, [this](const std::string& id) { return d_->getDeviceWithModel(id); });
    }
  }

 private:
  std::shared_ptr<D> d_;
};

}  // namespace devicemanagement
