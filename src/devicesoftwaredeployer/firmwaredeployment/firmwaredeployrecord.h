// The firmware deploy record's one state-changing operation and the process-wide set of
// devices that entered STARTED since the process began (memory only, never shrinks).
//
// Thread-safety: every function may be called from any thread; each state change is one
// write transaction of its own, and the started set has a lock of its own.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "base/timeutil/time.h"
#include "eventsource/handler.h"
#include "types/device.h"
#include "types/firmware.h"

namespace devicesoftwaredeployer {

// Stores the state change of the device's record and returns the new record; a device without
// a record is logged and left so (none is returned). A given "SUCCESS" clears the category;
// an absent status or category keeps the stored one.
std::optional<types::FirmwareDeploy> setFirmwareDeployState(
    eventsource::Handler& es, const types::FirmwareDeployState& state,
    const std::optional<std::string>& status,
    const std::optional<types::FirmwareDeployStatusCategory>& category, const types::Device& device,
    const std::function<timeutil::Time()>& now = nullptr,
    std::source_location caller = std::source_location::current());

// The record as the state change builds it (no store, no started set).
types::FirmwareDeploy updateFirmwareDeployState(
    const types::FirmwareDeploy& stored, const types::FirmwareDeployState& state,
    const std::optional<std::string>& status,
    const std::optional<types::FirmwareDeployStatusCategory>& category, timeutil::Time now);

bool isInDeployStartedState(const std::string& deviceID);

}  // namespace devicesoftwaredeployer
