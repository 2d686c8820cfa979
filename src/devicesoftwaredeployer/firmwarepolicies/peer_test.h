// Tests' reach into the firmware policies' steps.
#pragma once

#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"

namespace devicesoftwaredeployer {

// Holds a reference to a FirmwarePolicies and forwards to its private steps; that class names this
// struct a friend, which is what lets the calls compile. The referenced object must outlive the
// peer.
struct FirmwarePoliciesPeer {
  FirmwarePolicies& p;

  std::string addQIVRRecommendedPolicyIfMissing() { return p.addQIVRRecommendedPolicyIfMissing(); }
  void updateHasAvailableRecommendedUpgradeTx(eventsource::Transaction& tx,
                                              const types::Policy& policy,
                                              const types::DeviceWithModel& device,
                                              const types::RecommendedFirmwareRule& rule) {
    p.updateHasAvailableRecommendedUpgradeTx(tx, policy, device, rule);
  }
};

}  // namespace devicesoftwaredeployer
