/*
 * Validates the payload and passes its hours and weekday numbers to the injected setter with the
 * fixed week interval. Both kinds of error share one status and end the task as failed.
 */
#include "tasks/workers/setupdatewindow/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"

namespace setupdatewindow {

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::SetUpdateWindowTaskPayload>& task) {
  const auto& p = task.Payload;
  errors::Status st = p.Validate();
  if (st) {
    // Conversion follows validation because a negative hour would wrap to a huge unsigned value.
    st = scheduleSetter_->SetSchedule(static_cast<unsigned>(p.StartHour),
                                      static_cast<unsigned>(p.StopHour), WeekdayNumbers(p.Weekdays),
                                      kWeekInterval);
  }
  if (!st) {
    logging::Errorf("[Perform] task {} failed: {}", text::Quote(boost::uuids::to_string(task.ID)),
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return types::TaskEndStatus::kDone;
}

}  // namespace setupdatewindow
