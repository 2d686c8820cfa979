/*
 * Validates a cloud task's payload, has the clearer drop the schedule for its policy target, and
 * turns the resulting status into done or failed.
 */
#include "tasks/workers/clearupdatewindow/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"

namespace clearupdatewindow {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::ClearUpdateWindowTaskPayload>& task) {
  errors::Status st = task.Payload.Validate();
  // Skipped for an invalid payload, whose error then shares the log line below.
  if (st) st = scheduleClearer_->ClearSchedule(task.Payload.PolicyTarget);
  if (!st) {
    logging::Errorf("[Perform] task {} failed: {}", text::Quote(boost::uuids::to_string(task.ID)),
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return types::TaskEndStatus::kDone;
}

}  // namespace clearupdatewindow
