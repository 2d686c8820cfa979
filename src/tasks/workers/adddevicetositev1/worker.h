// Adds a known device to the site without looking at its state or trying a login.
//
// Thread-safe: the worker keeps no state; the inventory takes its own locks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "types/device.h"
#include "types/payloads.h"
#include "types/task.h"

namespace devices {
class Handler;
}

namespace adddevicetositev1 {

// The stored device to add; absent (logged) when it already is part of the site, an error
// when there is no such device.
errors::Result<std::optional<types::Device>> DeviceToAdd(devices::Handler& inventory,
                                                         const std::string& id);

// "[Perform] task %q failed with err: %v" at error level, and failed.
types::TaskEndStatus Failed(const types::UUID& taskID, const errors::Error& err);

class Worker final : public types::TaskWorker<types::AddDeviceV1TaskPayload> {
 public:
  explicit Worker(std::shared_ptr<devices::Handler> inventory) : inventory_(std::move(inventory)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::AddDeviceV1TaskPayload>& task) override;

 private:
  std::shared_ptr<devices::Handler> inventory_;
};

}  // namespace adddevicetositev1
