// The database upgrade steps that add one row to the task-type table: each opens a handle of
// its own, inserts the row and sets the new version in one write transaction, and closes the
// handle again. Runs at start-up or in the one-shot upgrade command, while nothing else uses
// the database.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/errors.h"

namespace tasktypestep {

// The texts put in front of a failure's own text, for each stage of the step. An empty
// BeginFailed returns the begin error unchanged.
struct Texts {
  std::string_view BeginFailed;
  std::string_view InsertFailed;
  std::string_view VersionFailed;
  std::string_view CommitFailed;
};

// Inserts row ("(11, 'UPDATE_DEVICE_SOFTWARE')") into task_type and sets the database version
// to target, all or nothing. A rollback that fails ends the process.
errors::Status AddTaskType(std::int64_t target, std::string_view row, const Texts& texts);

}  // namespace tasktypestep
