/*
 * Tests upgrade requests at both ends of their course: those decided before a version is selected,
 * and those waiting for progress when the deployer stops. The first test goes through
 * UpgradeFirmware on a started deployer. The second calls pollProgress through the peer, on its
 * own thread, to stop the deployer at a known point of the wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "devicesoftwaredeployer/fixture_test.h"

namespace devicesoftwaredeployer::testing {
namespace {

using Track = types::UpgradeFirmwareTaskPayloadTrack;

// Each case ends in the policy lookup, the version resolution or the first progress check.
TEST_F(DeployerTest, UpgradeRequestsThatEndBeforeTheSelection) {
  auto ids = SeedDevices(2);
  SeedModels();
  // "nine" isn't a semantic version, so no track can be resolved against it.
  auto odd = SiteDevice(50, "P3265.1", "nine");
  Put(odd);
  auto outside = SiteDevice(60, "P3265.1", "9.80.10");
  // Keeps the device out of the recommended policy, so getPolicy finds no connection to it.
  outside.IsPartOfSite = false;
  Put(outside);
  StartDeployer();  // puts the site devices into the recommended policy
  dsd_->WaitForStart();
  struct Case {
    std::string name, device, version;
    Track track;
    types::TaskEndStatus want;
    std::string error;  // "" = none
  } cases[] = {
      {"already on the version", ids[0], "9.80.10", Track::kUnspecified,
       types::TaskEndStatus::kDone, ""},
      {"version wins over track", ids[0], "9.80.10", Track::kLatest, types::TaskEndStatus::kDone,
       ""},
      {"not in the policy", outside.DeviceID, "11.3.0", Track::kUnspecified,
       types::TaskEndStatus::kFailed,
       "failed to get policy: policy had no device connection to device"},
      {"unknown track", ids[1], "", static_cast<Track>(4), types::TaskEndStatus::kFailed,
       "failed to resolve version: [getVersionFromTrack] requested track '\\x04' is not supported"},
      {"no semantic version", odd.DeviceID, "", Track::kLTS, types::TaskEndStatus::kFailed,
       "failed to resolve version: [getVersionFromTrack] device \"" + odd.DeviceID +
           "\" does not contain a current semantic version \"nine\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dsd_->UpgradeFirmware(c.device, c.version, c.track);
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.error ? got.error->Message() : "", c.error);
  }
  // The first device was asked for the version it already had, so no deployment record may appear.
  EXPECT_FALSE(Read(ids[0]).FirmwareDeploy);  // nothing was selected
}

// The stop during the wait for the upgrade's progress is the stop's doing, not the upgrade's
// failure: the outcome says so (the task then stays for the next start). A deployment that
// failed is a failure still, stop or not.
TEST_F(DeployerTest, AStopDuringTheProgressWaitInterruptsTheUpgrade) {
  auto ids = SeedDevices(2);
  StartDeployer(track::NewStable(), false, /*start=*/false);
  // This record matches the version polled for below, so checkProgress can decide on it at once.
  auto failed = Read(ids[1]);
  failed.FirmwareDeploy.emplace();
  failed.FirmwareDeploy->FromVersion = "9.80.10";
  failed.FirmwareDeploy->ToVersion = "11.3.0";
  failed.FirmwareDeploy->State = types::FirmwareDeployState::kFailed;
  Put(failed);
  HoldPauses(true);
  UpgradeOutcome waiting, refused;
  std::thread run(
      [&] { waiting = FirmwareDeploymentPeer{dsd_->Firmware()}.pollProgress(ids[0], "11.3.0"); });
  // Waits until the poll has reached a pause, so that the stop falls into the wait and not before
  // it.
  const bool inTheWait = Eventually([&] {
    std::lock_guard l(pauseMu_);
    return pauses_ > 0;
  });
  dsd_->Stop();
  run.join();
  // The check precedes the sleep, so the recorded failure is found before the stop can matter.
  refused = FirmwareDeploymentPeer{dsd_->Firmware()}.pollProgress(ids[1], "11.3.0");
  // The assertions wait until the thread is joined: a failed ASSERT returns from the test, and
  // destroying a joinable std::thread terminates the program.
  ASSERT_TRUE(inTheWait);
  ASSERT_TRUE(waiting.error);
  EXPECT_TRUE(waiting.error->Is(types::ErrInterrupted)) << waiting.error->Message();
  EXPECT_EQ(waiting.error->Message(), "[pollProgress] stopped");
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.error->Is(types::ErrInterrupted)) << refused.error->Message();
  EXPECT_EQ(refused.status, types::TaskEndStatus::kFailed);
  EXPECT_FALSE(Read(ids[0]).FirmwareDeploy);  // the wait wrote nothing
}

}  // namespace
}  // namespace devicesoftwaredeployer::testing
