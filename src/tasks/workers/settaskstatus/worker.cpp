/*
 * Validates the payload, waits if it asks for asynchronous running, and returns the requested
 * status as the task's own outcome.
 */
#include "tasks/workers/settaskstatus/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"

namespace settaskstatus {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::SetTaskStatusTaskPayload>& task) {
  if (auto st = task.Payload.Validate(); !st) {
    logging::Errorf("[Perform] task {} failed, {}", text::Quote(boost::uuids::to_string(task.ID)),
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  // A false result from the sleep means the stop cut it short. Synchronous tasks skip the wait, so
  // they cannot be interrupted here.
  if (task.Payload.Async && !utils::Sleep(stop_, asyncPause_)) {
    logging::Infof("[Perform] task {} broken off by the stop",
                   text::Quote(boost::uuids::to_string(task.ID)));
    return types::TaskOutcome::Interrupted();
  }
  return static_cast<types::TaskEndStatus>(task.Payload.Status);
}

}  // namespace settaskstatus
