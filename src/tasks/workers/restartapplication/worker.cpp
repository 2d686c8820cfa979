/*
 * Validates the payload, then passes the target and application IDs to the injected restarter.
 * Both steps share one status, so a refused payload never reaches the restarter and ends like a
 * failed restart.
 */
#include "tasks/workers/restartapplication/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"

namespace restartapplication {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::RestartApplicationTaskPayload>& task) {
  errors::Status st = task.Payload.Validate();
  if (st) st = applicationRestarter_->RestartApplication(task.TargetID, task.Payload.ApplicationID);
  // Tested before the general failure branch, since an interruption is also an error status and
  // would otherwise end as failed.
  if (!st && errors::Is(st.error(), types::ErrInterrupted)) {
    logging::Infof("[Perform] task {} broken off, {}",
                   text::Quote(boost::uuids::to_string(task.ID)), st.error().what());
    return types::TaskOutcome::Interrupted();
  }
  if (!st) {
    logging::Errorf("[Perform] task {} failed, {}", text::Quote(boost::uuids::to_string(task.ID)),
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return types::TaskEndStatus::kDone;
}

}  // namespace restartapplication
