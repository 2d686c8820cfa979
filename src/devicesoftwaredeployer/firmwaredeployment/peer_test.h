// Tests' reach into the firmware deployment's steps.
#pragma once

#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"

namespace devicesoftwaredeployer {

// Forwards to the steps of a FirmwareDeployment, so that a test can run a single one, such as the
// progress wait, without a whole upgrade around it. The peer keeps a reference and no state of its
// own: the deployment must outlive it, and what a step changes stays changed there.
struct FirmwareDeploymentPeer {
  FirmwareDeployment& f;

  errors::Status shouldDeployFirmware(const types::Policy& p, const types::Device& d) {
    return f.shouldDeployFirmware(p, d);
  }
  errors::Status deployFirmware(const types::Policy& p, const types::Device& d) {
    return f.deployFirmware(p, d);
  }
  std::vector<types::SelectableFirmware> versionsToDeploy(
      const std::vector<types::SelectableFirmware>& candidates, const types::Device& d,
      const types::SelectableFirmware& target) const {
    return f.versionsToDeploy(candidates, d, target);
  }
  errors::Status checkFirmwareDeploymentComplete(const types::Device& d) {
    return f.checkFirmwareDeploymentComplete(d);
  }
  void purgeCache() { f.purgeCache(); }
  UpgradeOutcome pollProgress(const std::string& deviceID, const std::string& version) {
    return f.pollProgress(deviceID, version);
  }
};

}  // namespace devicesoftwaredeployer
