// Waiting for a device record to change, and the outcome of a firmware upgrade request.
//
// A wait subscribes to the device changes when it is made, so make it before the image,
// rollback or factory default goes out: a device that answers fast is then never missed.
// A DeviceChangeWait belongs to one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "eventsource/eventsource.h"
#include "types/device.h"
#include "types/task.h"

namespace devicesoftwaredeployer {

using DeviceChangePredicate = std::function<bool(const types::Device&, const types::Device&)>;

// The firmware versions of before and after differ (absent reads as "").
bool changedFirmwareVersion(const types::Device& before, const types::Device& after);
// The after-record's FactoryDefaulted is absent or false.
bool factoryDefaultFalse(const types::Device& before, const types::Device& after);

// Device changes from the moment of construction on.
class DeviceChangeWait {
 public:
  explicit DeviceChangeWait(eventsource::Handler& es)
      : stream_(es.ObserveRealtime<types::Device>()) {}
  // The after-record of the first update of the device that pred accepts; the time-out's
  // error otherwise ("timed out waiting for firmware version to change").
  errors::Result<types::Device> Wait(std::stop_token stop, const std::string& deviceID,
                                     const DeviceChangePredicate& pred,
                                     std::chrono::nanoseconds timeout);

 private:
  eventsource::Stream<eventsource::Event> stream_;
};

// The outcome of a firmware upgrade request: canceled, done or failed, and why.
struct UpgradeOutcome {
  types::TaskEndStatus status = types::TaskEndStatus::kFailed;
  std::optional<errors::Error> error;
};

}  // namespace devicesoftwaredeployer
