/*
 * Sets and clears the schedule of two built-in policies, the recommended one and the one for
 * system managed applications. Both operations write through updatePolicy, one policy after the
 * other, and stop at the first error; a first policy already updated is not set back.
 */
#include <fmt/format.h>

#include "devicesoftwaredeployer/handler.h"
#include "types/unsupported.h"

namespace devicesoftwaredeployer {
namespace {

// Hours become full-hour times: 22 and 6 give 22:00 and 06:00. Weekday numbers are cast unchanged,
// so they must already be values of types::Weekday.
types::IntervalSchedule Window(unsigned startHour, unsigned stopHour,
                               const std::vector<int>& weekdays, timeutil::Time startDate,
                               int weekInterval) {
  types::IntervalSchedule w;
  w.Start = {.Hour = startHour, .Minute = 0};
  w.End = {.Hour = stopHour, .Minute = 0};
  for (int d : weekdays) w.Weekdays.push_back(static_cast<types::Weekday>(d));
  w.StartDate = startDate;
  w.WeekInterval = weekInterval;
  return w;
}

}  // namespace

errors::Status Handler::SetSchedule(unsigned startHour, unsigned stopHour,
                                    const std::vector<int>& weekdays, int weekInterval) {
  // Built once, so both policies share the same start date, the current time in UTC.
  const auto window =
      Window(startHour, stopHour, weekdays, timeutil::Time::Now().UTC(), weekInterval);
  if (auto st = updatePolicy(qivrRecommendedPolicyID_, false, window); !st)
    return errors::Wrap(st.error(), "failed to update QIVR Recommended policy");
  if (auto st = updatePolicy(kSystemManagedApplicationPolicyID, false, window); !st)
    return errors::Wrap(st.error(), "failed to update system managed DULOs policy");
  return errors::Ok();
}

// The recommended policy turns manual, while the application policy stays automatic with an empty
// window. The target is ignored.
errors::Status Handler::ClearSchedule(const types::PolicyTarget&) {
  const types::IntervalSchedule empty;
  if (auto st = updatePolicy(qivrRecommendedPolicyID_, true, empty); !st)
    return errors::Wrap(st.error(), "failed to update QIVR Recommended policy");
  if (auto st = updatePolicy(kSystemManagedApplicationPolicyID, false, empty); !st)
    return errors::Wrap(st.error(), "failed to update system managed DULOs policy");
  return errors::Ok();
}

// Ignores its arguments and fails with ErrUnsupported; schedules are set through SetSchedule.
errors::Status Handler::SetMaintenanceWindow(unsigned, unsigned, std::chrono::sys_seconds,
                                             const std::vector<int>&, int) {
  return errors::Fail(types::ErrUnsupported);
}

errors::Status Handler::updatePolicy(const std::string& policyID, bool manual,
                                     const types::IntervalSchedule& window) {
  // Only these three members are filled in; the rest keep their defaults.
  types::Policy p;
  p.ID = policyID;
  p.Manual = manual;
  p.IntervalSchedule = window;
  if (auto st = deps_.policyHandler->Update(p); !st)
    return errors::Wrapf(st.error(), "failed to update policy with id {:?}", policyID);
  return errors::Ok();
}

}  // namespace devicesoftwaredeployer
