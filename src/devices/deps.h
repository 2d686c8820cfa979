// What the inventory needs of components that live elsewhere: the policy engine's site
// policy connections, warranty registration, and the inspection's forced refresh. The
// start-up hands in the real components; tests hand in fakes.
#pragma once

#include <string>
#include <vector>

#include "eventsource/eventsource.h"

namespace devices {

class PolicyConnections {
 public:
  virtual ~PolicyConnections() = default;
  // Connects the device to every site policy that does not list it yet, written in tx.
  virtual void CopySitePoliciesToDevice(const std::string& device_id,
                                        eventsource::Transaction& tx) = 0;
  // Removes the devices' connections from every policy, written in tx.
  virtual void RemovePoliciesFromDevices(const std::vector<std::string>& device_ids,
                                         eventsource::Transaction& tx) = 0;
};

class WarrantyRegistrar {
 public:
  virtual ~WarrantyRegistrar() = default;
  // Registers in the background for the user (nothing for an empty user); returns at once.
  virtual void RegisterDevices(const std::vector<std::string>& device_ids,
                               const std::string& user_id) = 0;
};

class Refresher {
 public:
  virtual ~Refresher() = default;
  // Starts an immediate inspection of each device; returns once the inspections are started.
  virtual void ForceRefreshDevices(const std::vector<std::string>& device_ids) = 0;
};

}  // namespace devices
