// Stores a device that the user typed in (serial number, address, ports, credentials) as an
// imported site device. The address must be an IPv4 or IPv6 literal, the ports 1 to 65535 and
// the serial number non-empty: the stored credentials go to that address, and an empty key
// cannot be stored.
//
// Thread-safe: the worker keeps no state; the inventory takes its own locks.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "types/device.h"
#include "types/payloads.h"
#include "types/task.h"

namespace devices {
class Handler;
}

namespace discoverandadddevice {

// The record to import, or the payload's fault.
errors::Result<types::Device> DeviceRecord(const types::DiscoverAddDeviceTaskPayload& p);

class Worker final : public types::TaskWorker<types::DiscoverAddDeviceTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<devices::Handler> inventory) : inventory_(std::move(inventory)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::DiscoverAddDeviceTaskPayload>& task) override;

 private:
  std::shared_ptr<devices::Handler> inventory_;
};

}  // namespace discoverandadddevice
