// How the inventory's drivers hand a device to inspection. The inspection job handler
// implements it; the inventory only calls it.
#pragma once

#include "devices/discovery/common/discovered.h"

namespace devices {

class InspectionStarter {
 public:
  virtual ~InspectionStarter() = default;
  // Starts an inspection job for the device unless one runs (force: cancel a running one and
  // start anew). discovered: the request comes from a discovery result.
  virtual void StartInspectJob(const common::DiscoveredDevice& device, bool force,
                               bool discovered) = 0;
};

}  // namespace devices
