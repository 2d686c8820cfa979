/*
 * Passes the row for task type 12 to the shared task-type step and returns its status as is; with
 * no text left empty, a failed begin is also told apart by its prefix.
 */
#include "database/sqldbupgrade/upgrade31to32/upgrade.h"

#include "database/sqldbupgrade/tasktypestep/tasktypestep.h"

namespace upgrade31to32 {

errors::Status Upgrade(std::int64_t target) {
  return tasktypestep::AddTaskType(target, "(12, 'SET_MAINTENANCE_WINDOW')",
                                   {.BeginFailed = "failed to begin transaction: ",
                                    .InsertFailed = "failed to update task type table: ",
                                    .VersionFailed = "failed to set new db version: ",
                                    .CommitFailed = "failed to commit the transaction: "});
}

}  // namespace upgrade31to32
