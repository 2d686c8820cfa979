#include "tasks/workers/updatedevicesoftware/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace updatedevicesoftware {

types::TaskEndStatus Worker::Perform(
    const types::DispatchedTask<types::UpdateDeviceSoftwareTaskPayload>& task) {
  auto status = softwareUpgrader_->UpdateDeviceSoftware(task.TargetID);
  if (!status) {
    logging::Errorf("Task {} failed to upgrade firmware on device {}: {}",
                    text::Quote(boost::uuids::to_string(task.ID)), task.TargetID,
                    status.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return *status;
}

}  // namespace updatedevicesoftware
