// The database upgrade from version 30 to 31: the task type 11 UPDATE_DEVICE_SOFTWARE.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"

namespace upgrade30to31 {

// Adds the task type and sets the database version to target, in one transaction on a handle
// of its own.
errors::Status Upgrade(std::int64_t target);

}  // namespace upgrade30to31
