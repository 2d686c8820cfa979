/*
 * Adds task type 13 through the shared task-type step, which does the transaction work. The row is
 * a ready SQL tuple, number first and quoted name second, so its quotes belong to the text.
 */
#include "database/sqldbupgrade/upgrade32to33/upgrade.h"

#include "database/sqldbupgrade/tasktypestep/tasktypestep.h"

namespace upgrade32to33 {

errors::Status Upgrade(std::int64_t target) {
  return tasktypestep::AddTaskType(target, "(13, 'REMOVE_DEVICE_FROM_SITE')",
                                   {.BeginFailed = "failed to begin transaction: ",
                                    .InsertFailed = "failed to update task type table: ",
                                    .VersionFailed = "failed to set new db version: ",
                                    .CommitFailed = "failed to commit the transaction: "});
}

}  // namespace upgrade32to33
