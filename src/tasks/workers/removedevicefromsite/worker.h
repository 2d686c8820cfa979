// Removes one device from the site from a cloud task. A device that is not part of the site
// counts as removed. Built with a copy of the site record taken at start-up: a site in the
// "devicehost" deployment mode has no site devices to remove, and its tasks end unsupported.
//
// Thread-safe as far as the device handler is: the worker keeps no state of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/site.h"
#include "types/task.h"

namespace devices {
class Handler;
}

namespace removedevicefromsite {

class DeviceHandler {
 public:
  virtual ~DeviceHandler() = default;
  virtual std::vector<std::string> GetAllSiteDeviceIDs() = 0;
  virtual errors::Status RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& ids) = 0;
};

// The device inventory as a DeviceHandler.
std::shared_ptr<DeviceHandler> FromInventory(std::shared_ptr<devices::Handler> inventory);

class Worker final : public types::TaskWorker<types::RemoveDeviceFromSiteTaskPayload> {
 public:
  Worker(std::shared_ptr<DeviceHandler> deviceHandler, types::Site site)
      : deviceHandler_(std::move(deviceHandler)), site_(std::move(site)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::RemoveDeviceFromSiteTaskPayload>& task) override;

 private:
  std::shared_ptr<DeviceHandler> deviceHandler_;
  types::Site site_;
};

// A worker over the inventory (what start-up builds).
std::shared_ptr<Worker> NewWorker(std::shared_ptr<devices::Handler> inventory, types::Site site);

}  // namespace removedevicefromsite
