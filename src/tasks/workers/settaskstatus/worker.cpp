#include "tasks/workers/settaskstatus/worker.h"

#include <boost/uuid/uuid_io.hpp>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace settaskstatus {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::SetTaskStatusTaskPayload>& task) {
  if (auto st = task.Payload.Validate(); !st) {
    logging::Errorf("[Perform] task {} failed, {}", text::Quote(boost::uuids::to_string(task.ID)),
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  if (task.Payload.Async) std::this_thread::sleep_for(asyncPause_);
  return static_cast<types::TaskEndStatus>(task.Payload.Status);
}

}  // namespace settaskstatus
