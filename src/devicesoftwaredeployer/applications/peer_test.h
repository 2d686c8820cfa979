// Tests' reach into the applications' steps.
#pragma once

#include "devicesoftwaredeployer/applications/applications.h"

namespace devicesoftwaredeployer {

// Gives tests access to private steps of Applications, which names this struct as a friend. Each
// method forwards its arguments unchanged to the method of the same name and returns its result,
// so a test exercises the real step with no logic added in between. To expose another step, add
// one more forwarder here; the friendship does not extend to the tests themselves.
struct ApplicationsPeer {
  // Held by reference, so the Applications under test must outlive the peer.
  Applications& a;

  errors::Result<std::vector<types::InstalledApplication>> updateInstalledApplications(
      const types::Device& d) {
    return a.updateInstalledApplications(d);
  }
  void updateAllDevicesInstalledApplications() { a.updateAllDevicesInstalledApplications(); }
  bool shouldApplicationBeBlockedFromBeingOperatedOn(std::int64_t id, const std::string& name,
                                                     const std::string& nice_name) {
    return a.shouldApplicationBeBlockedFromBeingOperatedOn(id, name, nice_name);
  }
  errors::Status startApplicationWithRetries(const types::Device* d,
                                             const types::InstalledApplication* e) {
    return a.startApplicationWithRetries(d, e);
  }
  // The device stays a mutable reference, so changes the step makes to it are visible to the test.
  errors::Status failOldOngoingAndPendingApplicationDeployments(types::Device& d) {
    return a.failOldOngoingAndPendingApplicationDeployments(d);
  }
  bool shouldDeployApplication(const types::Policy& p, const types::Device& d,
                               const types::DesiredApplication& app) {
    return a.shouldDeployApplication(p, d, app);
  }
  errors::Status deployAllApplications(const std::string& device_id, const types::Policy& p) {
    return a.deployAllApplications(device_id, p);
  }
  void setApplicationDeployState(types::ApplicationDeployment& record,
                                 const types::ApplicationDeploymentState& state,
                                 const std::string& device_id) {
    a.setApplicationDeployState(record, state, device_id);
  }
};

}  // namespace devicesoftwaredeployer
