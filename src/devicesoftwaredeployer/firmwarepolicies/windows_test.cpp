/*
 * Checks the update windows by calling a started deployer and reading the policies back from the
 * store. The fixture stores two devices and the application policy before the start, and the start
 * makes the recommended firmware policy, so a test begins with both policies holding both devices
 * and neither having a window. The cases cover setting, clearing, the unsupported maintenance
 * window, and what is left written when one of the policies is missing.
 */
#include <gtest/gtest.h>

#include "devicesoftwaredeployer/fixture_test.h"
#include "types/unsupported.h"

namespace devicesoftwaredeployer::testing {
namespace {

using types::Weekday;

// The system-managed application policy as the deployer keeps it: automatic, hidden.
types::Policy SystemApplicationPolicy(const std::vector<std::string>& ids) {
  types::Policy p;
  p.ID = kSystemManagedApplicationPolicyID;
  p.Name = "System Managed DULO Policy";
  p.Manual = false;
  p.Hidden = true;
  p.Settings = types::TarnSettings{};
  p.Settings->ApplicationDeploy = types::ApplicationDeploySetting{{328106, 414839}, false};
  std::vector<types::DevicePolicyConnection> conns;
  for (const auto& id : ids) conns.push_back(types::NewDevicePolicyConnection(id));
  p.DeviceConnections = conns;
  return p;
}

class WindowsTest : public DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before the store is used.
    if (HasFatalFailure()) return;
    ids_ = SeedDevices(2);
    auto tx = store_->MustBegin(true);
    // Stored before the deployer starts, since the deployer's windows code updates this policy but
    // does not create it.
    tx.MustPut(SystemApplicationPolicy(ids_));
    tx.MustCommit();
    StartDeployer();
    // The firmware policy's ID is set during the start, so reading it earlier could give an empty
    // one.
    dsd_->WaitForStart();
  }
  // Reads the store on each call, so a test sees what was written and not an earlier copy.
  types::Policy Firmware() { return ReadPolicy(dsd_->QivrRecommendedPolicyID()); }
  types::Policy Applications() { return ReadPolicy(kSystemManagedApplicationPolicyID); }

  std::vector<std::string> ids_;
};

// Both policies get the same window and turn automatic; what else they hold stays.
TEST_F(WindowsTest, SetScheduleWritesBothPoliciesAutomatic) {
  ASSERT_TRUE(Firmware().Manual.value_or(false));  // as the deployer makes it
  // Cut to the whole second, so that a start date kept without fractions does not fall before it.
  const auto before = timeutil::Time::Now().Truncate(std::chrono::seconds(1));
  ASSERT_TRUE(dsd_->SetSchedule(2, 5, {6, 0}, 1));
  const auto after = timeutil::Time::Now();
  for (const auto& p : {Firmware(), Applications()}) {
    SCOPED_TRACE(p.ID);
    EXPECT_EQ(p.Manual, false);
    ASSERT_TRUE(p.IntervalSchedule);
    const auto& w = *p.IntervalSchedule;
    EXPECT_EQ(w.Start.Hour, 2u);
    EXPECT_EQ(w.Start.Minute, 0u);
    EXPECT_EQ(w.End.Hour, 5u);
    EXPECT_EQ(w.End.Minute, 0u);
    // Saturday comes first because the call passed {6, 0}; the weekdays are not sorted.
    EXPECT_EQ(w.Weekdays, (std::vector<Weekday>{Weekday::kSaturday, Weekday::kSunday}));
    EXPECT_EQ(w.WeekInterval, 1);
    EXPECT_FALSE(w.StartDate.Before(before));
    EXPECT_FALSE(w.StartDate.After(after));
    // The start date is taken in UTC, whatever the zone of the machine running the test.
    EXPECT_EQ(w.StartDate.OffsetSeconds(), 0);
    ASSERT_TRUE(p.DeviceConnections);
    EXPECT_EQ(p.DeviceConnections->size(), 2u);
    ASSERT_TRUE(p.Settings);
  }
  // The kind of each policy has to survive the update, which sends no settings.
  EXPECT_TRUE(Firmware().Settings->FirmwareDeploy);
  EXPECT_TRUE(Applications().Settings->ApplicationDeploy);
  EXPECT_EQ(Applications().Name, "System Managed DULO Policy");
}

// Clearing empties a window set before (not merged with it), whatever the target names, and
// turns automatic firmware upgrades off while applications stay automatic.
TEST_F(WindowsTest, ClearScheduleEmptiesBothWindows) {
  const types::PolicyTarget targets[] = {
      {.DULO = true}, {.Firmware = true}, {.DULO = true, .Firmware = true}};
  for (const auto& target : targets) {
    SCOPED_TRACE(fmt::format("dulo {} firmware {}", target.DULO, target.Firmware));
    // Set again in each round, so that every clear has a full window to empty and an automatic
    // firmware policy to turn manual. The hours 22 to 4 also pass midnight.
    ASSERT_TRUE(dsd_->SetSchedule(22, 4, {1, 5}, 4));
    ASSERT_TRUE(dsd_->ClearSchedule(target));
    EXPECT_EQ(Firmware().Manual, true);
    EXPECT_EQ(Applications().Manual, false);
    for (const auto& p : {Firmware(), Applications()}) {
      ASSERT_TRUE(p.IntervalSchedule) << p.ID;
      const auto& w = *p.IntervalSchedule;
      EXPECT_EQ(w.Start.Hour, 0u) << p.ID;
      EXPECT_EQ(w.End.Hour, 0u) << p.ID;
      EXPECT_TRUE(w.Weekdays.empty()) << p.ID;
      // A start date left over from the schedule would show that the empty window had been merged
      // into the old one.
      EXPECT_TRUE(w.StartDate.IsZero()) << p.ID;
      EXPECT_EQ(w.WeekInterval, 0) << p.ID;
    }
  }
}

TEST_F(WindowsTest, MaintenanceWindowsAreUnsupported) {
  struct Case {
    unsigned start, duration;
    std::chrono::sys_seconds date;
    std::vector<int> weekdays;
    int interval;
  } cases[] = {
      {0, 0, {}, {}, 1},
      {23,
       24,
       std::chrono::sys_days(std::chrono::year_month_day(
           std::chrono::year(2027), std::chrono::January, std::chrono::day(31))),
       {0, 1, 2, 3, 4, 5, 6},
       4},
  };
  // One case has nearly everything zero or empty, the other has large values and all weekdays, to
  // show that the refusal does not depend on the arguments.
  for (const auto& c : cases) {
    auto st = dsd_->SetMaintenanceWindow(c.start, c.duration, c.date, c.weekdays, c.interval);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), types::ErrUnsupported));
    EXPECT_EQ(st.error().Message(), "Unsupported");
  }
  // Neither policy had a window at the start, so one found here would mean that the refused call
  // had written something.
  EXPECT_FALSE(Firmware().IntervalSchedule);
  EXPECT_FALSE(Applications().IntervalSchedule);
}

// Without the application policy the firmware policy's update stays; without the firmware
// policy nothing is written.
TEST_F(WindowsTest, AMissingPolicyStopsAtItsUpdate) {
  const std::string app = kSystemManagedApplicationPolicyID;
  const std::string missingApp =
      "failed to update system managed DULOs policy: failed to update "
      "policy with id \"" +
      app + "\": policy with ID \"" + app + "\" cannot be updated. It does not exist";
  {
    auto tx = store_->MustBegin(true);
    types::Policy key;
    key.ID = app;
    tx.MustRemove(key);
    tx.MustCommit();
  }
  // The firmware policy is updated first and succeeds; the error comes from the application
  // policy, and the checks below find the firmware window in place.
  auto set = dsd_->SetSchedule(1, 2, {}, 4);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), missingApp);
  EXPECT_EQ(Firmware().Manual, false);
  EXPECT_EQ(Firmware().IntervalSchedule->Start.Hour, 1u);
  // The target names firmware alone, yet the call still fails on the application policy, because
  // the target is not consulted.
  auto clear = dsd_->ClearSchedule({.Firmware = true});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Message(), missingApp);
  EXPECT_EQ(Firmware().Manual, true);

  // A deployer that never started knows no firmware policy.
  auto idle = Handler::New(
      {.db = db_, .eventSource = store_.get(), .policyHandler = NewPolicyHandler(*engine_)},
      {.site = site_});
  // Its recommended policy ID is still empty, hence the empty quotes in the message. The call ends
  // at this first update.
  auto st = idle->SetSchedule(3, 4, {}, 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to update QIVR Recommended policy: failed to update policy with id \"\": "
            "policy with ID \"\" cannot be updated. It does not exist");
  EXPECT_EQ(Firmware().Manual, true);  // as the clear left it
  // The start hour is 0 from the clear and not 3, so the idle deployer changed nothing in the
  // store it shares.
  EXPECT_EQ(Firmware().IntervalSchedule->Start.Hour, 0u);
}

}  // namespace
}  // namespace devicesoftwaredeployer::testing
