/*
 * Sets, clears and switches the update windows of the recommended firmware policy and the
 * system-managed application policy. SetSchedule and ClearSchedule prepare one window and pass it
 * through updatePolicy to each policy in turn, firmware first. No transaction spans the two, so a
 * failure on the second leaves the first written. SetAutomatedFirmwareUpgrades concerns the
 * firmware policy alone and reads and writes it in one transaction. The recommended policy's ID
 * must have been set at start; until then it is empty and the update fails.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"
#include "types/unsupported.h"

namespace devicesoftwaredeployer {
namespace {

types::IntervalSchedule Window(unsigned startHour, unsigned stopHour,
                               const std::vector<int>& weekdays, timeutil::Time startDate,
                               int weekInterval) {
  types::IntervalSchedule w;
  w.Start = {.Hour = startHour, .Minute = 0};
  w.End = {.Hour = stopHour, .Minute = 0};
  // The order given is kept: {6, 0} becomes Saturday, Sunday.
  for (int d : weekdays) w.Weekdays.push_back(static_cast<types::Weekday>(d));
  w.StartDate = startDate;
  w.WeekInterval = weekInterval;
  return w;
}

}  // namespace

errors::Status FirmwarePolicies::SetSchedule(unsigned startHour, unsigned stopHour,
                                             const std::vector<int>& weekdays, int weekInterval) {
  // Built once for both policies, so they count their weeks from the same moment.
  const auto window =
      Window(startHour, stopHour, weekdays, timeutil::Time::Now().UTC(), weekInterval);
  if (auto st = updatePolicy(qivrRecommendedPolicyID_, false, window); !st)
    return errors::Wrap(st.error(), "failed to update QIVR Recommended policy");
  if (auto st = updatePolicy(kSystemManagedApplicationPolicyID, false, window); !st)
    return errors::Wrap(st.error(), "failed to update system managed DULOs policy");
  return errors::Ok();
}

errors::Status FirmwarePolicies::ClearSchedule(const types::PolicyTarget&) {
  // An empty window is sent rather than none, because a field left unset in the update would leave
  // the old window in place.
  const types::IntervalSchedule empty;
  if (auto st = updatePolicy(qivrRecommendedPolicyID_, true, empty); !st)
    return errors::Wrap(st.error(), "failed to update QIVR Recommended policy");
  if (auto st = updatePolicy(kSystemManagedApplicationPolicyID, false, empty); !st)
    return errors::Wrap(st.error(), "failed to update system managed DULOs policy");
  return errors::Ok();
}

errors::Status FirmwarePolicies::SetMaintenanceWindow(unsigned, unsigned, std::chrono::sys_seconds,
                                                      const std::vector<int>&, int) {
  return errors::Fail(types::ErrUnsupported);
}

errors::Status FirmwarePolicies::updatePolicy(const std::string& policyID, bool manual,
                                              const types::IntervalSchedule& window) {
  // Just these fields are set; name, settings and connections stay as stored.
  types::Policy p;
  p.ID = policyID;
  p.Manual = manual;
  p.IntervalSchedule = window;
  if (auto st = ctx_.deps.policyHandler->Update(p); !st)
    return errors::Wrapf(st.error(), "failed to update policy with id {:?}", policyID);
  return errors::Ok();
}

errors::Status FirmwarePolicies::SetAutomatedFirmwareUpgrades(bool on) {
  auto tx = ctx_.es.Begin(true);
  if (!tx) return errors::Wrap(tx.error(), "unable to start transaction");
  auto [found, p] = qivrRecommendedPolicyTx(*tx);
  if (!found) {
    tx->MustRollback();
    return errors::Fail("no QIVR Recommended policy");
  }
  if (on) {
    // Already upgrading at any time, so nothing is written.
    if (p.IsAsapScheduled()) {
      tx->MustRollback();
      return errors::Ok();
    }
    p.Manual = false;
    // A fresh schedule, so weekdays and week interval from an earlier SetSchedule do not survive.
    types::IntervalSchedule s;
    s.Start = types::DayTime{.Hour = 0, .Minute = 0};
    s.End = types::DayTime{.Hour = 23, .Minute = 59};
    p.IntervalSchedule = s;
    logging::Infof("Setting QIVR Recommended policy schedule to ASAP");
  } else {
    if (p.Manual.value_or(false)) {
      tx->MustRollback();
      return errors::Ok();
    }
    // Only the mode changes; the stored window stays in the record.
    p.Manual = true;
    logging::Infof("Setting QIVR Recommended policy schedule to manual");
  }
  if (auto st = tx->Put(p); !st) {
    tx->MustRollback();
    return errors::Wrap(st.error(), "unable to put updated policy");
  }
  if (auto st = tx->Commit(); !st) return errors::Wrap(st.error(), "unable to commit transaction");
  return errors::Ok();
}

}  // namespace devicesoftwaredeployer
