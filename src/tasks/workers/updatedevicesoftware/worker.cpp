/*
 * Passes the target device ID to the injected upgrader and translates its result into a task
 * outcome. The payload itself is not read.
 */
#include "tasks/workers/updatedevicesoftware/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"

namespace updatedevicesoftware {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::UpdateDeviceSoftwareTaskPayload>& task) {
  auto status = softwareUpgrader_->UpdateDeviceSoftware(task.TargetID);
  // Comes before the general failure test, which would also match an interruption and end the task
  // as failed.
  if (!status && errors::Is(status.error(), types::ErrInterrupted)) {
    logging::Infof("Task {} to update software on device {} broken off: {}",
                   text::Quote(boost::uuids::to_string(task.ID)), task.TargetID,
                   status.error().what());
    return types::TaskOutcome::Interrupted();
  }
  if (!status) {
    logging::Errorf("Task {} failed to upgrade firmware on device {}: {}",
                    text::Quote(boost::uuids::to_string(task.ID)), task.TargetID,
                    status.error().what());
    return types::TaskEndStatus::kFailed;
  }
  // Success carries a status of the upgrader's choosing, so it need not be done.
  return *status;
}

}  // namespace updatedevicesoftware
