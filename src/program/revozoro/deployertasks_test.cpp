// The road of one firmware upgrade task: stored as the pull loop stores a cloud task, run by
// its dispatcher through the deployer, deployed by the policy engine's adjust job on a
// simulated device, and reported done by the push loop.
#include "program/revozoro/deployertasks.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "database/sql/tasks/cloudtasks.h"
#include "database/sql/tasks/dispatch.h"
#include "devices/handler.h"
#include "devicesoftwaredeployer/fixture_test.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/users/users.h"
#include "tasks/engine/cloud.h"
#include "tasks/engine/dispatch.h"
#include "testing/simcloud/files.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"

namespace revozoro {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

types::UUID Id(int n) {
  types::UUID u{};
  u.data[15] = static_cast<std::uint8_t>(n);
  u.data[6] = 0x40;
  u.data[8] = 0x80;
  return u;
}

// Records the status updates the push loop sends.
struct Recorder final : types::TaskClient {
  std::mutex mu;
  std::vector<types::UpdateTask> updates;
  errors::Result<std::vector<types::CloudTask>> GetWaitingTasks(const types::UUID&,
                                                                const types::UUID&) override {
    return std::vector<types::CloudTask>{};
  }
  errors::Status PostExternalTask(const types::ExternalTask&) override { return errors::Ok(); }
  errors::Status UpdateTaskStatus(const types::UpdateTask& u) override {
    std::lock_guard l(mu);
    updates.push_back(u);
    return errors::Ok();
  }
};

class FirmwareTaskRoad : public devicesoftwaredeployer::testing::DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    if (HasFatalFailure()) return;
    ServeFirmwareDownloads();
    if (HasFatalFailure()) return;
    firmware_.deviceChangeTimeout = 5s;
    firmware_.deviceFirmware.commitRetryDuration = 10ms;
    firmware_.deviceFirmware.maxCommitAttempts = 2;
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    deviceHTTP_ = cgi::New(observer);
    factoryDefault_ = std::make_shared<const factorydefault::Handler>(deviceHTTP_);
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    deps.users = std::make_shared<users::Handler>(cgi::New(observer));
    deps.authenticationObserver = observer;
    devicesHandler_ = std::make_shared<devices::Handler>(deps, devices::Settings{});
    auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E00B001"});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }
  void TearDown() override {
    mirror_ = {};
    DeployerTest::TearDown();
  }
  // An image the simulated device installs as version v, listed in the model.
  types::FirmwareInfo Image(const std::string& v, bool latest) {
    const auto served = ServeFirmwareImage(v);
    types::FirmwareInfo f;
    f.Version = v;
    f.URLToBin = served.url;
    f.Hash = served.hash;
    f.Track = "active";
    f.BuildStage = "final";
    f.IsLatest = latest;
    return f;
  }
  // What the device runs goes into its record, as the inventory does when it sees it again.
  void MirrorDevice() {
    mirror_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        const auto fw = sim_->Firmware();
        types::Device stored;
        auto tx = store_->MustBegin(true);
        if (tx.TryGet(sim_->Serial(), &stored) && stored.FirmwareVersion != fw.active) {
          types::Device patch;
          patch.DeviceID = stored.DeviceID;
          patch.FirmwareVersion = fw.active;
          patch.InactiveFirmwareVersion = fw.inactive;
          tx.MustPut(patch);
          tx.MustCommit();
        } else {
          tx.MustRollback();
        }
        sim_->WaitFirmwareChange(fw.active, st);
      }
    });
  }

  std::unique_ptr<simdevice::SimDevice> sim_;
  std::jthread mirror_;
};

TEST_F(FirmwareTaskRoad, AnUpgradeTaskEndsDoneWithTheDeviceOnTheVersion) {
  sim_->SetFirmwareVersions("10.10.69", "9.80.1");
  types::DeviceModel m;
  m.HardwareID = types::HardwareID("P3265.1");
  m.Firmware.emplace();
  m.Firmware->Final = {Image("10.10.69", false), Image("11.0.2", true)};
  types::Device d = simdevice::SiteRecord(*sim_, "P3265.1");
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(m);
    tx.MustPut(d);
    tx.MustCommit();
  }
  pauseCap_ = 300ms;            // the upgrade request's progress checks come this far apart
  checkProgressRetries_ = 200;  // a minute of them: a loaded machine can take seconds to upgrade
  // The device serves no application lists: their retries would hold the device's policy jobs
  // past the upgrade request's checks.
  applicationTimings_.retryDelay = 1ms;
  applicationTimings_.listAttempts = 1;
  applicationTimings_.startAttempts = 1;
  StartDeployer();  // the recommended policy (manual) takes the site device
  dsd_->WaitForStart();
  MirrorDevice();

  using P = types::UpgradeFirmwareTaskPayload;
  types::CloudTask t{
      .TaskID = Id(1), .GroupID = Id(9), .TargetID = d.DeviceID, .Payload = P{.Version = "11.0.2"}};
  ASSERT_TRUE(sql::CloudTaskService(db_).AddTask(t));
  auto worker = std::make_shared<upgradefirmware::Worker>(std::make_shared<DeployerTasks>(dsd_));
  engine::Dispatch<P> dispatch(worker, std::make_shared<sql::DispatchTaskService<P>>(db_), 5, 10ms,
                               5);
  auto recorder = std::make_shared<Recorder>();
  engine::CloudPush push(Id(2), Id(3), recorder,
                         std::make_shared<sql::UnSynchronizedTaskService>(db_), 20ms, 1ms);
  dispatch.Start();
  push.Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(recorder->mu);
    return !recorder->updates.empty();
  }));
  push.Stop();
  dispatch.Stop();
  {
    std::lock_guard l(recorder->mu);
    ASSERT_EQ(recorder->updates.size(), 1u);
    EXPECT_EQ(recorder->updates[0].TaskID, Id(1));
    EXPECT_EQ(recorder->updates[0].TaskStatus, types::UpdateTaskStatus::kDone);
  }
  EXPECT_EQ(sim_->Firmware().active, "11.0.2");
  EXPECT_EQ(sim_->Firmware().upgrades, 1);
  // The task is done once the device runs the version; the deployment writes its record's
  // end on its own thread, right after the device's commit.
  ASSERT_TRUE(Eventually([&] {
    auto after = Read(d.DeviceID);
    return after.FirmwareDeploy &&
           after.FirmwareDeploy->State == types::FirmwareDeployState::kCompleted;
  }));
  EXPECT_EQ(Read(d.DeviceID).FirmwareVersion, "11.0.2");
}

}  // namespace
}  // namespace revozoro
