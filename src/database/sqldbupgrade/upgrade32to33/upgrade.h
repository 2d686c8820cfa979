// The database upgrade from version 32 to 33: the task type 13 REMOVE_DEVICE_FROM_SITE.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"

namespace upgrade32to33 {

// Adds the task type and sets the database version to target, in one transaction on a handle
// of its own.
errors::Status Upgrade(std::int64_t target);

}  // namespace upgrade32to33
