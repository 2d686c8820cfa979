// Opening the database for use, its base schema and its version number.
//
// The base schema holds the tables this layer owns: the legacy "snapshots" table, the
// key/value "bucket", the daily network-loss projection, the task tables with their fixed rows
// and the user-event queue; the entity store adds its own tables. The database version is the
// bucket entry "version" as decimal text. Safe from any thread; MustOpenCreateDB runs during
// start-up and in the one-shot upgrade command.
#pragma once

#include <cstdint>
#include <memory>

#include "database/sql/db.h"

namespace sql {

// Opens kConnectionString in the working directory, sets the file's mode to 0600 and creates
// the base schema when the file has none (the version entry is written by the next opening).
// Ends the process on any failure; never returns an empty handle.
std::shared_ptr<DB> MustOpenCreateDB();

// The stored version; -1 when there is none (no entry, no bucket table, or "-1").
errors::Result<int64_t> GetCurrentDBVersion(DB& db);
// Writes the version entry inside the caller's write transaction.
errors::Status SetCurrentDBVersion(Tx& tx, int64_t version);

// The version this program works with: set once per process (later calls are logged and
// ignored); CurrentProgramDBVersion ends the process while it is not set.
void SetCurrentProgramDBVersion(int64_t version);
int64_t CurrentProgramDBVersion();
// Forgets the program's version again (tests only).
void ResetProgramDBVersionForTesting();

}  // namespace sql
