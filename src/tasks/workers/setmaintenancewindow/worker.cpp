/*
 * Converts the payload's start date and weekday flags, then hands the window to the injected
 * setter. The conversions wait for validation to pass, because the optional start date is
 * dereferenced without a check of its own.
 */
#include "tasks/workers/setmaintenancewindow/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "tasks/workers/setupdatewindow/worker.h"

namespace setmaintenancewindow {

std::chrono::sys_seconds StartDate(const types::SetMaintenanceWindowTaskPayloadStartDate& d) {
  using namespace std::chrono;
  // Months counted from 0 so that floor division carries into the year.
  const std::int64_t m0 = static_cast<std::int64_t>(d.Month) - 1;
  // Division truncates toward zero, so negatives need the correction below: Month 0 gives m0 -1,
  // carry 0 and remainder -1, corrected to December (11) of the year before.
  std::int64_t yearCarry = m0 / 12;
  std::int64_t month0 = m0 % 12;
  if (month0 < 0) {
    month0 += 12;
    --yearCarry;
  }
  const year_month_day first{year{static_cast<int>(d.Year + yearCarry)},
                             month{static_cast<unsigned>(month0 + 1)}, day{1}};
  // The day is an offset from the first, so it rolls over: 30 February 2023 becomes 2 March.
  return sys_seconds(sys_days(first) + days(static_cast<std::int64_t>(d.Day) - 1));
}

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::SetMaintenanceWindowTaskPayload>& task) {
  const auto& p = task.Payload;
  errors::Status st = p.Validate();
  if (st) {
    st = scheduleSetter_->SetMaintenanceWindow(
        static_cast<unsigned>(p.StartHour), static_cast<unsigned>(p.Duration),
        StartDate(*p.StartDate), setupdatewindow::WeekdayNumbers(p.Weekdays),
        static_cast<int>(p.WeekInterval));
    if (!st && errors::Is(st.error(), ErrUnsupported)) return types::TaskEndStatus::kUnsupported;
  }
  if (!st) {
    logging::Errorf("[Perform] task {} failed: {}", text::Quote(boost::uuids::to_string(task.ID)),
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return types::TaskEndStatus::kDone;
}

}  // namespace setmaintenancewindow
