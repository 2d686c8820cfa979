// The database upgrade from version 33 to 34: the site record's onboarding state starts as
// UNKNOWN with no device profile. A database without a site record only gets the new version.
// Runs on a handle and an entity store of its own, while nothing else uses the database.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"

namespace upgrade33to34 {

// Rewrites the site (when there is one) and sets the database version to target in one
// transaction. More than one site record ends the process with "Multiple site object
// encountered".
errors::Status Upgrade(std::int64_t target);

}  // namespace upgrade33to34
