/*
 * Drives the workers that hand deployment tasks to a collaborator, checking how payload fields
 * become call arguments and how the collaborator's answer becomes a task outcome. One Fake stands
 * in for all the collaborators: a test sets err, status or siteIDs, calls Perform, then reads the
 * recorded calls and arguments. The Fake keeps its state between calls, so within a test the order
 * of steps matters and later checks may rely on earlier values being overwritten. Log captures are
 * opened just before the steps whose lines are checked, which keeps earlier output out of the
 * counts. The status-setting worker has no collaborator and is tested through its pause and stop
 * token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "tasks/workers/clearupdatewindow/worker.h"
#include "tasks/workers/removedevicefromsite/worker.h"
#include "tasks/workers/restartapplication/worker.h"
#include "tasks/workers/setmaintenancewindow/worker.h"
#include "tasks/workers/settaskstatus/worker.h"
#include "tasks/workers/setupdatewindow/worker.h"
#include "tasks/workers/updatedevicesoftware/worker.h"
#include "tasks/workers/upgradefirmware/worker.h"
#include "testing/logcapture/logcapture.h"

namespace {

using types::TaskEndStatus;
using Track = types::UpgradeFirmwareTaskPayloadTrack;

// Every collaborator of the family at once: records each call and answers what it is told.
struct Fake final : setupdatewindow::ScheduleSetter,
                    setmaintenancewindow::MaintenanceWindowSetter,
                    clearupdatewindow::ScheduleClearer,
                    upgradefirmware::FirmwareUpgrader,
                    updatedevicesoftware::SoftwareUpgrader,
                    restartapplication::ApplicationRestarter,
                    removedevicefromsite::DeviceHandler {
  // Method names in call order. Comparing the whole vector proves both the order and that nothing
  // else was called.
  std::vector<std::string> calls;
  // While set, every method that goes through answer() fails with a copy of this error; it stays
  // in force until a test replaces it.
  std::optional<errors::Error> err;
  TaskEndStatus status = TaskEndStatus::kDone;
  std::vector<std::string> siteIDs;

  // The last call's arguments.
  unsigned startHour = 0, stopOrDuration = 0;
  std::vector<int> weekdays;
  int weekInterval = 0;
  std::chrono::sys_seconds startDate{};
  std::string deviceID, version;
  Track track = Track::kUnspecified;
  std::int32_t appID = 0;
  std::vector<std::string> removed;

  // The call is recorded before the error is considered, so failed calls show up in calls as well.
  errors::Status answer(std::string call) {
    calls.push_back(std::move(call));
    if (err) return tl::unexpected(*err);
    return {};
  }
  errors::Status SetSchedule(unsigned s, unsigned e, const std::vector<int>& w, int i) override {
    // Arguments are stored before answer() runs, so a test can inspect them even when the call is
    // told to fail.
    startHour = s, stopOrDuration = e, weekdays = w, weekInterval = i;
    return answer("SetSchedule");
  }
  errors::Status SetMaintenanceWindow(unsigned s, unsigned d, std::chrono::sys_seconds date,
                                      const std::vector<int>& w, int i) override {
    startHour = s, stopOrDuration = d, startDate = date, weekdays = w, weekInterval = i;
    return answer("SetMaintenanceWindow");
  }
  errors::Status ClearSchedule(const types::PolicyTarget&) override {
    return answer("ClearSchedule");
  }
  errors::Result<TaskEndStatus> UpgradeFirmware(const std::string& id, const std::string& v,
                                                Track t) override {
    deviceID = id, version = v, track = t;
    // An error takes precedence over status: with err set, the configured status is never
    // returned.
    if (auto st = answer("UpgradeFirmware"); !st) return tl::unexpected(st.error());
    return status;
  }
  errors::Result<TaskEndStatus> UpdateDeviceSoftware(const std::string& id) override {
    deviceID = id;
    if (auto st = answer("UpdateDeviceSoftware"); !st) return tl::unexpected(st.error());
    return status;
  }
  errors::Status RestartApplication(const std::string& id, std::int32_t app) override {
    deviceID = id, appID = app;
    return answer("RestartApplication");
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override {
    // Bypasses answer() because the interface returns a plain list and has no way to report an
    // error. With err set, listing still works and only the removal fails.
    calls.push_back("GetAllSiteDeviceIDs");
    return siteIDs;
  }
  errors::Status RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& ids) override {
    removed = ids;
    return answer("RemoveDevicesFromSiteByDeviceIDs");
  }
};

template <class P>
types::DispatchedTask<P> Task(P payload, std::string target = "ACCC8E000001") {
  // The value-initialised UUID is all zeros, which is why the expected log lines contain
  // 00000000-0000-0000-0000-000000000000.
  return types::DispatchedTask<P>{types::UUID{}, std::move(target), std::move(payload)};
}

types::SetUpdateWindowTaskPayload Window(bool dulo, bool fw, std::int64_t start,
                                         std::int64_t stop) {
  types::SetUpdateWindowTaskPayload p;
  // The flags fill the policy target in order, dulo then fw; both false means that no target is
  // chosen. The hours are signed, so a test can pass -1.
  p.PolicyTarget = {dulo, fw};
  p.StartHour = start;
  p.StopHour = stop;
  return p;
}

types::SetMaintenanceWindowTaskPayload Maintenance(std::int64_t start, std::int64_t interval,
                                                   std::optional<std::array<int, 3>> date,
                                                   std::int64_t duration) {
  types::SetMaintenanceWindowTaskPayload p;
  p.StartHour = start;
  p.WeekInterval = interval;
  // Without a date StartDate stays unset, which is a separate case from a date of {0, 0, 0}; the
  // worker must reject both.
  if (date)
    p.StartDate =
        types::SetMaintenanceWindowTaskPayloadStartDate{(*date)[0], (*date)[1], (*date)[2]};
  p.Duration = duration;
  return p;
}

types::UpgradeFirmwareTaskPayload Upgrade(Track t, std::string v) { return {t, std::move(v)}; }

// A payload violation ends the task failed with one error line holding the violation, and no
// collaborator is called.
TEST(DeploymentFamily, PayloadChecksFailBeforeAnyCall) {
  struct Case {
    std::string name;
    // Takes the Fake by reference so that the table can be built once while each case runs against
    // its own instance.
    std::function<types::TaskOutcome(Fake&)> perform;
    std::string text;
  };
  // Turns a payload into a function that builds the worker and performs the task later. The
  // payload is captured by value because the temporary it comes from is gone by the time the case
  // runs.
  auto window = [](types::SetUpdateWindowTaskPayload p) {
    return [p](Fake& f) {
      // The Fake lives on the loop's stack, so the shared_ptr gets a deleter that does nothing;
      // the default one would delete an object that was not made with new.
      return setupdatewindow::Worker(std::shared_ptr<Fake>(&f, [](Fake*) {})).Perform(Task(p));
    };
  };
  auto maintenance = [](types::SetMaintenanceWindowTaskPayload p) {
    return [p](Fake& f) {
      return setmaintenancewindow::Worker(std::shared_ptr<Fake>(&f, [](Fake*) {})).Perform(Task(p));
    };
  };
  auto upgrade = [](types::UpgradeFirmwareTaskPayload p) {
    return [p](Fake& f) {
      return upgradefirmware::Worker(std::shared_ptr<Fake>(&f, [](Fake*) {})).Perform(Task(p));
    };
  };
  // The out-of-range values sit right at the limits where possible: hour 24 and -1 for 0-23,
  // interval 0 and 5 for 1-4, duration 25 for 0-24. The other fields of a case are valid, so the
  // expected text can come from one check alone.
  const std::vector<Case> cases = {
      {"window without target", window(Window(false, false, 1, 2)), "no valid policy target(s)"},
      {"window start 24", window(Window(false, true, 24, 2)), "start hour must be between 0-23"},
      {"window start -1", window(Window(true, false, -1, 2)), "start hour must be between 0-23"},
      {"window stop 24", window(Window(true, true, 1, 24)), "stop hour must be between 0-23"},
      {"maintenance start 24", maintenance(Maintenance(24, 1, {{2027, 1, 1}}, 2)),
       "start hour must be between 0-23"},
      {"maintenance interval 0", maintenance(Maintenance(1, 0, {{2027, 1, 1}}, 2)),
       "week interval must be between 1-4"},
      {"maintenance interval 5", maintenance(Maintenance(1, 5, {{2027, 1, 1}}, 2)),
       "week interval must be between 1-4"},
      {"maintenance date zero", maintenance(Maintenance(1, 1, {{0, 0, 0}}, 2)),
       "start date must be set"},
      {"maintenance date absent", maintenance(Maintenance(1, 1, std::nullopt, 2)),
       "start date must be set"},
      {"maintenance duration 25", maintenance(Maintenance(1, 1, {{2027, 1, 1}}, 25)),
       "duration must be between 0-24"},
      {"clear without target",
       [](Fake& f) {
         return clearupdatewindow::Worker(std::shared_ptr<Fake>(&f, [](Fake*) {}))
             .Perform(Task(types::ClearUpdateWindowTaskPayload{}));
       },
       "no valid policy target(s)"},
      {"upgrade neither", upgrade(Upgrade(Track::kUnspecified, "")),
       "one of track and version must be specified"},
      {"upgrade track 4 counts as none", upgrade(Upgrade(static_cast<Track>(4), "")),
       "one of track and version must be specified"},
      {"upgrade both", upgrade(Upgrade(Track::kLatest, "11.2.3")),
       "only one of track and version must be specified"},
      {"restart id 0",
       [](Fake& f) {
         return restartapplication::Worker(std::shared_ptr<Fake>(&f, [](Fake*) {}))
             .Perform(Task(types::RestartApplicationTaskPayload{0}));
       },
       "applicationID must be greater than 0"},
      {"test status 5",
       [](Fake&) {
         types::SetTaskStatusTaskPayload p;
         // The cast makes a value outside the accepted statuses, which must be rejected rather
         // than passed on as an outcome. This case ignores its Fake, as the worker takes none.
         p.Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(5);
         return settaskstatus::Worker().Perform(Task(p));
       },
       "invalid status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    testing_support::LogCapture log;
    EXPECT_EQ(c.perform(fake), TaskEndStatus::kFailed);
    EXPECT_TRUE(fake.calls.empty());
    const auto errs = log.Messages(logger::LogLevel::kError);
    // ASSERT stops the test here if the count is wrong, because errs[0] below would otherwise read
    // past an empty vector.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find(c.text), std::string::npos) << errs[0];
    EXPECT_NE(errs[0].find("[Perform] task \"00000000-0000-0000-0000-000000000000\" failed"),
              std::string::npos)
        << errs[0];
  }
}

// The test task's pause ends on the stop: broken off, not ended with its status.
TEST(DeploymentFamily, TheTestTasksPauseEndsOnTheStop) {
  std::stop_source stop;
  // The stop is requested before the task starts, so the pause has to end at once. If the token
  // were ignored, the test would hang for the full hour.
  stop.request_stop();
  types::SetTaskStatusTaskPayload p;
  p.Async = true;
  p.Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(TaskEndStatus::kDone);
  testing_support::LogCapture log;
  EXPECT_EQ(settaskstatus::Worker(std::chrono::hours(1), stop.get_token()).Perform(Task(p)),
            types::TaskOutcome::Interrupted());
  EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo, "broken off by the stop"));
  // Without Async the same stopped token and one-hour pause have no effect: the task ends directly
  // with the status from its payload.
  p.Async = false;
  EXPECT_EQ(settaskstatus::Worker(std::chrono::hours(1), stop.get_token()).Perform(Task(p)),
            TaskEndStatus::kDone);
}

TEST(DeploymentFamily, UpdateWindowPassesHoursWeekdaysAndIntervalFour) {
  auto fake = std::make_shared<Fake>();
  // A window from 22 to 4 runs past midnight, so a start hour greater than the stop hour must be
  // accepted and passed on unchanged.
  auto p = Window(false, true, 22, 4);
  p.Weekdays = types::TaskPayloadWeekdays{};
  p.Weekdays->Monday = p.Weekdays->Friday = true;
  EXPECT_EQ(setupdatewindow::Worker(fake).Perform(Task(p)), TaskEndStatus::kDone);
  EXPECT_EQ(fake->calls, std::vector<std::string>{"SetSchedule"});
  EXPECT_EQ(fake->startHour, 22u);
  EXPECT_EQ(fake->stopOrDuration, 4u);
  // Weekdays are numbered from Sunday as 0, so Monday and Friday become 1 and 5, in ascending
  // order.
  EXPECT_EQ(fake->weekdays, (std::vector<int>{1, 5}));
  // Window sets no interval, so the 4 is supplied by the worker.
  EXPECT_EQ(fake->weekInterval, 4);

  // No weekdays, and a setter error: failed with the setter's text.
  fake->err = errors::Error("policy store is read-only");
  testing_support::LogCapture log;
  EXPECT_EQ(setupdatewindow::Worker(fake).Perform(Task(Window(true, false, 0, 23))),
            TaskEndStatus::kFailed);
  // The Fake still held {1, 5} from the first call; an empty list shows that the worker passed no
  // days, not that the call was skipped.
  EXPECT_TRUE(fake->weekdays.empty());
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "failed: policy store is read-only"));
}

TEST(DeploymentFamily, MaintenanceWindowOutcomes) {
  auto fake = std::make_shared<Fake>();
  // Month 13 of 2027 is January 2028, and its day 0 is the day before the first, giving 31
  // December 2027. The worker must accept such a date, since only an absent or all-zero one counts
  // as not set.
  auto p = Maintenance(3, 2, {{2027, 13, 0}}, 5);
  p.Weekdays = types::TaskPayloadWeekdays{};
  p.Weekdays->Sunday = p.Weekdays->Saturday = true;
  setmaintenancewindow::Worker w(fake);

  EXPECT_EQ(w.Perform(Task(p)), TaskEndStatus::kDone);
  EXPECT_EQ(fake->startHour, 3u);
  EXPECT_EQ(fake->stopOrDuration, 5u);
  EXPECT_EQ(fake->weekInterval, 2);
  // Saturday is 6 and Sunday 0, so the list starts with Sunday.
  EXPECT_EQ(fake->weekdays, (std::vector<int>{0, 6}));
  // Month 13, day 0: the last day of December.
  EXPECT_EQ(fake->startDate, std::chrono::sys_days(std::chrono::year{2027} / 12 / 31));

  testing_support::LogCapture log;
  // The sentinel is wrapped in another message, so the worker has to recognise it by identity
  // inside the chain. It then ends unsupported without an error line, while the plain error after
  // it fails the task.
  fake->err = errors::Error::Wrap(setmaintenancewindow::ErrUnsupported, "maintenance window");
  EXPECT_EQ(w.Perform(Task(p)), TaskEndStatus::kUnsupported);
  EXPECT_TRUE(log.Messages(logger::LogLevel::kError).empty());
  fake->err = errors::Error("disk full");
  EXPECT_EQ(w.Perform(Task(p)), TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "failed: disk full"));
}

TEST(DeploymentFamily, StartDateIsNormalisedMidnightUTC) {
  using namespace std::chrono;
  struct Case {
    int y, m, d;
    sys_days want;
  };
  // Months overflow into years before days are counted: month 13 of 2027 is January 2028, month 0
  // is December 2026 and month -11 is January 2026. Day 0 is the last day of the previous month,
  // so March 0 gives 28 February in 2027 but 29 February in the leap year 2028, and January 32
  // gives 1 February.
  const Case cases[] = {
      {2027, 3, 15, sys_days(year{2027} / 3 / 15)}, {2027, 13, 1, sys_days(year{2028} / 1 / 1)},
      {2027, 3, 0, sys_days(year{2027} / 2 / 28)},  {2028, 3, 0, sys_days(year{2028} / 2 / 29)},
      {2027, 0, 1, sys_days(year{2026} / 12 / 1)},  {2027, 1, 32, sys_days(year{2027} / 2 / 1)},
      {2027, -11, 1, sys_days(year{2026} / 1 / 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    // Converting a sys_days to seconds gives 00:00:00 UTC of that day, so the comparison also
    // fails if a time of day or a local offset slips in.
    EXPECT_EQ(setmaintenancewindow::StartDate({c.y, c.m, c.d}), sys_seconds(c.want));
  }
}

TEST(DeploymentFamily, UpgradesReturnTheUpgradersStatusOrFail) {
  auto fake = std::make_shared<Fake>();
  upgradefirmware::Worker fw(fake);
  updatedevicesoftware::Worker sw(fake);

  // Unsupported is used first because it differs from the Fake's default of kDone, so the result
  // must have come from the upgrader.
  fake->status = TaskEndStatus::kUnsupported;
  EXPECT_EQ(fw.Perform(Task(Upgrade(Track::kUnspecified, "11.9.60"), "DEV1")),
            TaskEndStatus::kUnsupported);
  EXPECT_EQ(fake->deviceID, "DEV1");
  EXPECT_EQ(fake->version, "11.9.60");
  EXPECT_EQ(fake->track, Track::kUnspecified);
  // The opposite choice: a track with an empty version. Together with the call above it shows that
  // either one alone is enough.
  EXPECT_EQ(fw.Perform(Task(Upgrade(Track::kLatestLTS, ""))), TaskEndStatus::kUnsupported);
  EXPECT_EQ(fake->track, Track::kLatestLTS);
  fake->status = TaskEndStatus::kDone;
  EXPECT_EQ(sw.Perform(Task(types::UpdateDeviceSoftwareTaskPayload{}, "DEV2")),
            TaskEndStatus::kDone);
  EXPECT_EQ(fake->deviceID, "DEV2");

  // Opened after the successful calls, so the two lines counted below belong to the two failures.
  testing_support::LogCapture log;
  fake->err = errors::Error("device unreachable");
  EXPECT_EQ(fw.Perform(Task(Upgrade(Track::kLTS, ""), "DEV3")), TaskEndStatus::kFailed);
  EXPECT_EQ(sw.Perform(Task(types::UpdateDeviceSoftwareTaskPayload{}, "DEV4")),
            TaskEndStatus::kFailed);
  const auto errs = log.Messages(logger::LogLevel::kError);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0],
            "Task \"00000000-0000-0000-0000-000000000000\" failed to upgrade firmware on "
            "device DEV3: device unreachable");
  EXPECT_NE(errs[1].find("on device DEV4: device unreachable"), std::string::npos);
}

// A collaborator's error that carries the stop's identity interrupts the task (nothing is
// stored, no error line); any other error fails it, however it is worded.
TEST(DeploymentFamily, AStopsInterruptionIsNoFailure) {
  auto fake = std::make_shared<Fake>();
  upgradefirmware::Worker fw(fake);
  updatedevicesoftware::Worker sw(fake);
  restartapplication::Worker restart(fake);
  // Runs the three workers against the same Fake, so a single err decides how all of them end. The
  // closure refers to the workers and reads err at call time, which lets the loop change it
  // between runs.
  auto performAll = [&] {
    return std::vector<types::TaskOutcome>{
        fw.Perform(Task(Upgrade(Track::kUnspecified, "11.9.60"))),
        sw.Perform(Task(types::UpdateDeviceSoftwareTaskPayload{})),
        restart.Perform(Task(types::RestartApplicationTaskPayload{42}))};
  };
  struct Case {
    std::string name;
    errors::Error err;
    types::TaskOutcome want;
  };
  // The wrapped case keeps the identity of ErrInterrupted under a new message and still
  // interrupts. The last case has the same text as the first but no such identity, so it must
  // fail.
  const Case cases[] = {
      {"the stop's own", errors::Error::Of(types::ErrInterrupted, "[pollProgress] stopped"),
       types::TaskOutcome::Interrupted()},
      {"wrapped",
       errors::Error::Wrap(errors::Error::Of(types::ErrInterrupted, "stopped"),
                           "failed to upgrade firmware on device (DEV1)"),
       types::TaskOutcome::Interrupted()},
      {"a failure that only says stopped", errors::Error("[pollProgress] stopped"),
       TaskEndStatus::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    fake->err = c.err;
    for (const auto& got : performAll()) EXPECT_EQ(got, c.want);
    // Each of the three workers logs one error when it fails, hence 3 lines; an interruption logs
    // none.
    EXPECT_EQ(log.Messages(logger::LogLevel::kError).size(), c.want.IsInterrupted() ? 0u : 3u);
  }
  // Guards the loop's comparisons: if the two outcomes compared equal, the checks above could not
  // tell them apart.
  EXPECT_NE(types::TaskOutcome::Interrupted(), types::TaskOutcome(TaskEndStatus::kFailed));
}

TEST(DeploymentFamily, RestartAndClearCallOnce) {
  auto fake = std::make_shared<Fake>();
  EXPECT_EQ(restartapplication::Worker(fake).Perform(
                Task(types::RestartApplicationTaskPayload{42}, "DEV5")),
            TaskEndStatus::kDone);
  EXPECT_EQ(fake->deviceID, "DEV5");
  EXPECT_EQ(fake->appID, 42);
  types::ClearUpdateWindowTaskPayload clear;
  clear.PolicyTarget.DULO = true;
  EXPECT_EQ(clearupdatewindow::Worker(fake).Perform(Task(clear)), TaskEndStatus::kDone);
  // Both workers share the Fake, so this one list shows that each made a single call, in the order
  // performed.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"RestartApplication", "ClearSchedule"}));

  testing_support::LogCapture log;
  fake->err = errors::Error("application not installed");
  EXPECT_EQ(restartapplication::Worker(fake).Perform(Task(types::RestartApplicationTaskPayload{7})),
            TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "failed, application not installed"));
}

TEST(DeploymentFamily, RemovalOnlyOfASiteDevice) {
  auto fake = std::make_shared<Fake>();
  types::Site site;
  // The worker keeps its own copy of the site, so changing site later in this test does not reach
  // it.
  removedevicefromsite::Worker w(fake, site);

  // No site devices, or the target not among them: done without a removal.
  EXPECT_EQ(w.Perform(Task(types::RemoveDeviceFromSiteTaskPayload{}, "A")), TaskEndStatus::kDone);
  fake->siteIDs = {"B", "C"};
  EXPECT_EQ(w.Perform(Task(types::RemoveDeviceFromSiteTaskPayload{}, "A")), TaskEndStatus::kDone);
  // Only the removal method writes removed, so an empty list means neither task got that far.
  EXPECT_TRUE(fake->removed.empty());

  EXPECT_EQ(w.Perform(Task(types::RemoveDeviceFromSiteTaskPayload{}, "C")), TaskEndStatus::kDone);
  EXPECT_EQ(fake->removed, std::vector<std::string>{"C"});

  testing_support::LogCapture log;
  // The listing ignores err and still returns "B" and "C", so the target is found and the failure
  // comes from the removal itself.
  fake->err = errors::Error("store closed");
  EXPECT_EQ(w.Perform(Task(types::RemoveDeviceFromSiteTaskPayload{}, "B")), TaskEndStatus::kFailed);
  EXPECT_TRUE(
      log.Contains(logger::LogLevel::kError, "failed to remove device B from site: store closed"));

  // The deployment mode takes effect only through the new worker built below, since w holds the
  // earlier copy.
  site.DeploymentMode = "devicehost";
  fake->calls.clear();
  EXPECT_EQ(removedevicefromsite::Worker(fake, site)
                .Perform(Task(types::RemoveDeviceFromSiteTaskPayload{}, "B")),
            TaskEndStatus::kUnsupported);
  // Not even the listing may be called: the mode is checked before the inventory is touched,
  // although "B" is a site device and err is still set.
  EXPECT_TRUE(fake->calls.empty());
}

}  // namespace
