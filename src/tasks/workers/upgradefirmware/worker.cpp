/*
 * Validates the payload, then asks the injected upgrader to bring the target device to the
 * requested version or track. Its result becomes the task's outcome.
 */
#include "tasks/workers/upgradefirmware/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"

namespace upgradefirmware {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::UpgradeFirmwareTaskPayload>& task) {
  const std::string id = text::Quote(boost::uuids::to_string(task.ID));
  // Returns early, so the upgrader is never called with a refused version or track.
  if (auto st = task.Payload.Validate(); !st) {
    logging::Errorf("[Perform] task {} failed, {}", id, st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  auto status =
      firmwareUpgrader_->UpgradeFirmware(task.TargetID, task.Payload.Version, task.Payload.Track);
  // Interruption is picked out first because the next branch accepts every error and would report
  // a failure.
  if (!status && errors::Is(status.error(), types::ErrInterrupted)) {
    logging::Infof("Task {} to upgrade firmware on device {} broken off: {}", id, task.TargetID,
                   status.error().what());
    return types::TaskOutcome::Interrupted();
  }
  if (!status) {
    logging::Errorf("Task {} failed to upgrade firmware on device {}: {}", id, task.TargetID,
                    status.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return *status;
}

}  // namespace upgradefirmware
