// Applies the time zone, NTP mode and text overlay that a cloud task asks for to one device,
// through the device-operations library. A device lacking any of the three capabilities ends
// the task unsupported with nothing changed; failures of single settings do not stop the
// others and are reported together.
//
// Thread-safe: each task builds its own device clients; the worker keeps no state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "types/devicemodel.h"
#include "types/payloads.h"
#include "types/task.h"

namespace devices {
class Handler;
}

namespace configuredevice {

// A device lacking a capability; compared by identity.
inline const errors::Sentinel ErrUnsupported{"unsupported"};

class devicesHandler {
 public:
  virtual ~devicesHandler() = default;
  virtual std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) = 0;
};

// The device inventory as a devicesHandler.
std::shared_ptr<devicesHandler> FromInventory(std::shared_ptr<devices::Handler> inventory);

class Worker final : public types::TaskWorker<types::ConfigureDeviceTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<devicesHandler> devices,
                  std::chrono::milliseconds requestTimeout = std::chrono::seconds(40))
      : devices_(std::move(devices)), requestTimeout_(requestTimeout) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task) override;

 private:
  errors::Status configure(const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task);

  std::shared_ptr<devicesHandler> devices_;
  std::chrono::milliseconds requestTimeout_;
};

}  // namespace configuredevice
