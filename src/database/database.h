// The start-up opening of the site database: the one handle the whole process shares.
#pragma once

#include <cstdint>
#include <memory>

#include "database/sql/db.h"

namespace database {

// The schema version this program works with.
inline constexpr int64_t kProgramDBVersion = 34;

// Announces kProgramDBVersion, opens the database in the working directory (creating the
// base schema on a new file), runs the start-up maintenance on a handle of its own, upgrades a
// database of an older program step by step (refusing one before version 30 or newer than this
// program), and returns a fresh handle. Ends the process on any failure. Call once, at
// start-up, before anything else uses the database.
std::shared_ptr<sql::DB> New();

// The one-shot command "upgradedb": upgrades the database in the working directory to the
// version (see sqldbupgrade::UpgradeDBToVersion), reporting through the log. The process's
// exit code: 0 when done or nothing was to do, -1 when the upgrade was refused or failed.
int RunUpgradeDB(int64_t version);

}  // namespace database
