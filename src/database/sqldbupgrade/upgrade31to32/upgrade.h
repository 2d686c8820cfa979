// The database upgrade from version 31 to 32: the task type 12 SET_MAINTENANCE_WINDOW.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"

namespace upgrade31to32 {

// Adds the task type and sets the database version to target, in one transaction on a handle
// of its own.
errors::Status Upgrade(std::int64_t target);

}  // namespace upgrade31to32
