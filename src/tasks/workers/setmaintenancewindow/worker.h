// Sets the site's maintenance window from a cloud task. A setter that cannot keep maintenance
// windows answers ErrUnsupported (or an error wrapping it), and the task ends unsupported.
//
// Thread-safe as far as the setter is: the worker keeps no state of its own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/task.h"
#include "types/unsupported.h"

namespace setmaintenancewindow {

// What a setter answers for a window it does not support.
inline const errors::Sentinel& ErrUnsupported = types::ErrUnsupported;

class MaintenanceWindowSetter {
 public:
  virtual ~MaintenanceWindowSetter() = default;
  // startDate is midnight UTC of the first day; weekdays 0 Sunday to 6 Saturday.
  virtual errors::Status SetMaintenanceWindow(unsigned startHour, unsigned duration,
                                              std::chrono::sys_seconds startDate,
                                              const std::vector<int>& weekdays,
                                              int weekInterval) = 0;
};

// Midnight UTC of the date, normalised as a calendar date: month 13 is January of the next
// year, day 0 the last day of the month before.
std::chrono::sys_seconds StartDate(const types::SetMaintenanceWindowTaskPayloadStartDate& d);

class Worker final : public types::TaskWorker<types::SetMaintenanceWindowTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<MaintenanceWindowSetter> scheduleSetter)
      : scheduleSetter_(std::move(scheduleSetter)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::SetMaintenanceWindowTaskPayload>& task) override;

 private:
  std::shared_ptr<MaintenanceWindowSetter> scheduleSetter_;
};

}  // namespace setmaintenancewindow
