// Bringing a database made by an older program up to this program's schema version, one step
// at a time, each step in a transaction of its own (an interrupted chain leaves the database
// at the last completed step). Databases before version 30 come from the former storage
// engine and are refused; newer ones than this program are refused.
//
// Everything here works on "rivizezozud.sqlite3" in the working directory, with handles of its
// own, and runs at start-up or in the one-shot upgrade command, while nothing else uses the
// database.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"

namespace sqldbupgrade {

// The version the upgrade steps lead to: the length of the upgrade table, whose entry i takes
// a database from version i to i + 1.
inline constexpr std::int64_t kProgramDBVersion = 34;

// Upgrades the database to CurrentProgramDBVersion (which must be set) or ends the process: on
// a version that cannot be read, a version above the program's, a failed or refused step, or
// a version after the chain other than the program's. A database without version is left
// alone.
void MustUpgradeDBIfNeeded();

// The one-shot command: upgrades the database to the requested version, reporting through the
// log. Returns the failure (already logged) when the request is above ProgramDBVersion, the
// database has no version, or a step fails; nothing to do is a success. A missing or
// unreadable file, or a database before version 30, ends the process.
errors::Status UpgradeDBToVersion(std::int64_t version);

}  // namespace sqldbupgrade
