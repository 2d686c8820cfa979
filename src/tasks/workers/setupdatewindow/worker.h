// Sets the site's update window (the window of its recommended firmware policy and of its
// system-managed application policy) from a cloud task. The window repeats every fourth week.
//
// Thread-safe as far as the setter is: the worker keeps no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/task.h"

namespace setupdatewindow {

class ScheduleSetter {
 public:
  virtual ~ScheduleSetter() = default;
  // Hours 0 to 23; weekdays 0 Sunday to 6 Saturday.
  virtual errors::Status SetSchedule(unsigned startHour, unsigned stopHour,
                                     const std::vector<int>& weekdays, int weekInterval) = 0;
};

// The numbers of the days set, Sunday (0) first; empty when absent or none is set.
template <class W>
std::vector<int> WeekdayNumbers(const std::optional<W>& w) {
  std::vector<int> out;
  if (!w) return out;
  const bool days[] = {w->Sunday,   w->Monday, w->Tuesday, w->Wednesday,
                       w->Thursday, w->Friday, w->Saturday};
  for (int i = 0; i < 7; ++i) {
    if (days[i]) out.push_back(i);
  }
  return out;
}

class Worker final : public types::TaskWorker<types::SetUpdateWindowTaskPayload> {
 public:
  static constexpr int kWeekInterval = 4;
  explicit Worker(std::shared_ptr<ScheduleSetter> scheduleSetter)
      : scheduleSetter_(std::move(scheduleSetter)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::SetUpdateWindowTaskPayload>& task) override;

 private:
  std::shared_ptr<ScheduleSetter> scheduleSetter_;
};

}  // namespace setupdatewindow
