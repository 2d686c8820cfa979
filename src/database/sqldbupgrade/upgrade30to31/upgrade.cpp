/*
 * Leaves the whole upgrade to the shared task-type step and supplies just the row and the failure
 * texts; each non-empty text ends in ", " to separate it from the failure that follows.
 */
#include "database/sqldbupgrade/upgrade30to31/upgrade.h"

#include "database/sqldbupgrade/tasktypestep/tasktypestep.h"

namespace upgrade30to31 {

errors::Status Upgrade(std::int64_t target) {
  return tasktypestep::AddTaskType(
      target, "(11, 'UPDATE_DEVICE_SOFTWARE')",
      {.BeginFailed = "",
       .InsertFailed = "[Upgrade] db migration failed to update task type table, ",
       .VersionFailed = "[Upgrade] db migration failed to set new db version, ",
       .CommitFailed = "[Upgrade] db migration failed to commit the transaction, "});
}

}  // namespace upgrade30to31
