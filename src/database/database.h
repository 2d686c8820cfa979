// The start-up opening of the site database: the one handle the whole process shares.
#pragma once

#include <cstdint>
#include <memory>

#include "database/sql/db.h"

namespace database {

// The schema version this program works with.
inline constexpr int64_t kProgramDBVersion = 34;

// Announces kProgramDBVersion, opens the database in the working directory (creating the
// base schema on a new file), runs the start-up maintenance on a handle of its own, and
// returns a fresh handle, on which the version entry is written. Ends the process on any
// failure. Call once, at start-up, before anything else uses the database.
std::shared_ptr<sql::DB> New();

}  // namespace database
