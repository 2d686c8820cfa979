/*
 * Runs the state change against a test store and reads the device back to see what was really
 * saved. One test walks a single device through a chain of states on a hand-moved clock, so each
 * step starts from the record that the step before it stored. The other shows that a device
 * without a record gets none and is not counted as started.
 */
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployrecord.h"

#include <gtest/gtest.h>

#include "types/store_test.h"

namespace devicesoftwaredeployer {
namespace {

using namespace std::chrono_literals;
using types::FirmwareDeployState;
using Cat = types::FirmwareDeployStatusCategory;

class DeployRecordTest : public types::testing::StoreTest {
 protected:
  // Reads the device in a transaction of its own and rolls it back, as there is nothing to write.
  // Each call therefore sees what is committed at that moment.
  types::Device Stored(const std::string& id) {
    auto tx = store_->MustBegin(false);
    types::Device d;
    tx.MustGet(id, &d);
    tx.MustRollback();
    return d;
  }
  // Moves only when a test assigns it, which makes the expected durations exact.
  timeutil::Time clock = timeutil::Time::Date(2026, 3, 1, 12);
};

TEST_F(DeployRecordTest, StateChangesKeepDurationsStatusAndCategories) {
  types::Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.1";
  d.PresentationURL = "http://10.0.0.1/";
  d.FirmwareVersion = "9.80.10";
  d.FirmwareDeploy =
      types::FirmwareDeploy{.FromVersion = "9.80.10",
                            .ToVersion = "10.12.100",
                            .Type = types::FirmwareDeploymentType::kUpgrade,
                            .FirmwareCategory = types::FirmwareSelectionCategory::kRecommended,
                            .BuildStage = "final"};
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // Captures this, not the time, so each call sees the clock as the loop has moved it.
  auto now = [this] { return clock; };
  // The last row shows that a retry keeps the start time: the second start lies 125.7 + 30 + 4 =
  // 159.7 s before the failure, so 159 is expected. The rows build on each other, so changing the
  // pause or order of one shifts the later values.
  struct Step {
    FirmwareDeployState state;
    std::optional<std::string> status;
    std::optional<Cat> category;
    std::chrono::nanoseconds after;  // since the previous step
    std::int64_t duration;
    std::optional<std::string> wantStatus;
    std::optional<Cat> wantCategory;
  } steps[] = {
      {FirmwareDeployState::kStarted, std::nullopt, std::nullopt, 0s, 0, std::nullopt,
       std::nullopt},
      {FirmwareDeployState::kSending, std::nullopt, std::nullopt, 5s, 0, std::nullopt,
       std::nullopt},
      {FirmwareDeployState::kRetry, "upload failed", Cat::kNotDelivered, 10s, 0, "upload failed",
       Cat::kNotDelivered},
      {FirmwareDeployState::kStarted, std::nullopt, std::nullopt, 1s, 0, "upload failed",
       Cat::kNotDelivered},
      // 125.7 s after the second start: whole seconds, the fraction dropped.
      {FirmwareDeployState::kCompleted, std::nullopt, Cat::kSuccess, 125700ms, 125, "upload failed",
       std::nullopt},
      {FirmwareDeployState::kRetry, std::nullopt, std::nullopt, 30s, 125, "upload failed",
       std::nullopt},
      {FirmwareDeployState::kFailed, "gone", Cat::kNotApplied, 4s, 159, "gone", Cat::kNotApplied},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    // The clock must move before the call, because StateChanged is compared with this same value
    // below.
    clock = clock.Add(s.after);
    auto got =
        setFirmwareDeployState(*store_, s.state, s.status, s.category, Stored(d.DeviceID), now);
    ASSERT_TRUE(got);
    auto rec = *Stored(d.DeviceID).FirmwareDeploy;
    EXPECT_EQ(rec.State, s.state);
    EXPECT_EQ(rec.StateChanged, clock);
    EXPECT_EQ(rec.Duration, s.duration);
    EXPECT_EQ(rec.Status, s.wantStatus);
    EXPECT_EQ(rec.StatusCategory, s.wantCategory);
    EXPECT_EQ(rec.ToVersion, "10.12.100");
    EXPECT_EQ(rec.FirmwareCategory, types::FirmwareSelectionCategory::kRecommended);
    EXPECT_EQ(rec.BuildStage, "final");
  }
  // The device ended as failed, yet it still counts as having started.
  EXPECT_TRUE(isInDeployStartedState(d.DeviceID));
  EXPECT_EQ(Stored(d.DeviceID).FirmwareVersion, "9.80.10");  // other fields untouched
}

TEST_F(DeployRecordTest, ADeviceWithoutARecordStaysWithout) {
  types::Device d;
  d.DeviceID = "ACCC8E000002";
  d.IP = "10.0.0.2";
  d.PresentationURL = "http://10.0.0.2/";
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // No clock is passed: the call returns before it would need the time.
  EXPECT_FALSE(setFirmwareDeployState(*store_, FirmwareDeployState::kStarted, std::nullopt,
                                      std::nullopt, d));
  EXPECT_FALSE(Stored(d.DeviceID).FirmwareDeploy);
  EXPECT_FALSE(isInDeployStartedState(d.DeviceID));
}

}  // namespace
}  // namespace devicesoftwaredeployer
