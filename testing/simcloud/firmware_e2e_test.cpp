// The built executable, provisioned by the simulated cloud, upgrades simulated devices on the
// cloud's upgrade-firmware tasks: the firmware list comes from the software functions of the
// cloud API host, the image from the file host over HTTPS, and the service learns each end.
#include <gtest/gtest.h>
#include <signal.h>

#include "database/database.h"
#include "eventsource/eventsource.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/digest.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/files.h"
#include "testing/simcloud/firmwarecloud.h"
#include "testing/simcloud/tms.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"
#include "types/device.h"
#include "types/devicemodel.h"
#include "types/register.h"

namespace simcloud {
namespace {

using testing_support::Process;

static auto* const kIsolatedFirmware = netns::IsolateTestProcess();

constexpr const char* kOrg = "0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40";
constexpr const char* kSite = "3b8e6d1f-2c4a-4f7e-9a5b-6c0d1e2f3a4b";
constexpr const char* kGroup = "9f0e1d2c-3b4a-4596-8877-665544332211";
constexpr const char* kStartupDone =
    "Done running update of desired firmware for devices at startup";
constexpr const char* kSnKey = "sn-key-fw";
constexpr const char* kSwKey = "sw_key_fw_e2e";
// The hardware ID the simulated devices report.
constexpr const char* kHardwareID = "7A5";

using Cloud = FirmwareCloud;

void Stop(Process& p) { EXPECT_EQ(p.Stop(std::chrono::seconds(30)), ""); }

// The start: the recommended policy over the site devices is created (and taken up by the
// running engine) and the catalogue stores the devices' model with its firmware list. The
// caller checks HasFatalFailure and goes on with the running executable p.
void FirstRun(const testing_support::TempDir& dir, const testing_support::TempDir& out,
              const Cloud& cloud, std::unique_ptr<Process>& p) {
  auto log = dir / "sitectrl.log";
  p = StartFirmwareRun(dir, out, cloud, kSnKey, kSwKey);
  ASSERT_TRUE(testing_support::WaitForText(log, kStartupDone, std::chrono::seconds(120)))
      << LogNote(log);
  ASSERT_TRUE(Eventually([&] { return cloud.dsd->Count("/get-device-sw-info-v1") > 0; },
                         std::chrono::seconds(60)))
      << LogNote(log);
  std::optional<types::DeviceModel> m;
  ASSERT_TRUE(Eventually([&] { return (m = StoredModel(dir.path(), kHardwareID)).has_value(); },
                         std::chrono::seconds(30)))
      << "no model stored";
  ASSERT_TRUE(m->Firmware && !m->Firmware->Final.empty()) << "the model has no firmware list\n"
                                                          << LogNote(log);
}

// The site devices as the inventory keeps them, with the credentials of the simulated ones.
void SeedDevices(const std::filesystem::path& dir,
                 const std::vector<const simdevice::SimDevice*>& sims) {
  WithStore(dir, [&](eventsource::Handler& store) {
    auto tx = store.MustBegin(true);
    for (const auto* sim : sims) {
      types::Device d = simdevice::SiteRecord(*sim, kHardwareID);
      d.ModelName = "TARN Q1615 Mk III";
      tx.MustPut(d);
    }
    tx.MustCommit();
  });
}

types::Device ReadDevice(const std::filesystem::path& dir, const std::string& id) {
  types::Device d;
  WithStore(dir, [&](eventsource::Handler& store) {
    auto tx = store.MustBegin(false);
    tx.MustGet(id, &d);
    tx.MustRollback();
  });
  return d;
}

task::GetWaitingTasksResponse::Ok::Task UpgradeTask(const std::string& id,
                                                    const std::string& device) {
  task::GetWaitingTasksResponse::Ok::Task t;
  t.set_id(id);
  t.set_group_id(kGroup);
  t.set_target_id(device);
  return t;
}

// A provisioned data directory, the cloud, and a model whose list has the devices' version and
// 11.3.0 (latest).
class FirmwareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kIsolatedFirmware->ok()) SC_SKIP_MISSING() << kIsolatedFirmware->why();
    site_.SetUp(kOrg, kSite, {.api = false});
    if (HasFatalFailure()) return;
    cloud_ = FirmwareCloud::Start(kSnKey, kSwKey);
    ASSERT_TRUE(cloud_.tms && cloud_.dsd && cloud_.files);
    DSDFunctions::Model model;
    model.final = {cloud_.Image(1, "10.12.100", false), cloud_.Image(2, "11.3.0", true)};
    cloud_.dsd->SetModel(kHardwareID, model);
  }
  // Simulated devices on 10.12.100, stored as site devices; then the first run.
  void StartDevicesAndFirstRun(const std::vector<std::string>& serials) {
    std::vector<const simdevice::SimDevice*> started;
    for (const auto& serial : serials) {
      auto sim = simdevice::SimDevice::Start({.serial = serial});
      ASSERT_TRUE(sim) << sim.error().Message();
      (*sim)->SetFirmwareVersions("10.12.100", "10.11.50");
      started.push_back(sim->get());
      sims_.push_back(std::move(*sim));
    }
    SeedDevices(dir_.path(), started);
    FirstRun(dir_, out_, cloud_, running_);
  }

  ProvisionedSite site_;
  testing_support::TempDir& dir_ = site_.dir;
  testing_support::TempDir& out_ = site_.out;
  Cloud cloud_;
  std::vector<std::unique_ptr<simdevice::SimDevice>> sims_;
  std::unique_ptr<Process> running_;  // the executable of the first run
};

// Two devices on 10.12.100; one task asks for 11.3.0 by version, the other for the latest
// track. Both devices restart onto the image, the service learns DONE for each, and the image
// that both need is downloaded once.
TEST_F(FirmwareEndToEnd, UpgradeTasksByVersionAndByTrackEndDone) {
  StartDevicesAndFirstRun({"ACCC8E00F001", "ACCC8E00F002"});
  if (HasFatalFailure()) return;
  auto& cloud = cloud_;
  auto& sims = sims_;
  auto& dir = dir_;
  auto log = dir / "sitectrl.log";
  for (const auto& sim : sims) sim->SetRebootTime(std::chrono::seconds(1));

  const std::string byVersion = "00000000-0000-4000-8000-000000000301";
  const std::string byTrack = "00000000-0000-4000-8000-000000000302";
  auto v = UpgradeTask(byVersion, sims[0]->Serial());
  v.mutable_upgrade_firmware_payload()->set_version("11.3.0");
  cloud.tms->Offer(kSite, v);
  auto t = UpgradeTask(byTrack, sims[1]->Serial());
  t.mutable_upgrade_firmware_payload()->set_track(task::UpgradeFirmwarePayload::TRACK_LATEST);
  cloud.tms->Offer(kSite, t);

  auto p = std::move(running_);
  ASSERT_TRUE(Eventually([&] { return cloud.Ended(byVersion) && cloud.Ended(byTrack); },
                         std::chrono::seconds(240)))
      << LogNote(log);
  Stop(*p);
  EXPECT_EQ(cloud.Seen(byVersion), (std::vector<int>{2, 3})) << LogNote(log);
  EXPECT_EQ(cloud.Seen(byTrack), (std::vector<int>{2, 3}));
  for (const auto& sim : sims) {
    SCOPED_TRACE(sim->Serial());
    EXPECT_EQ(sim->Firmware().active, "11.3.0");
    EXPECT_EQ(sim->Firmware().upgrades, 1);
    EXPECT_TRUE(sim->Firmware().committed);
    auto d = ReadDevice(dir.path(), sim->Serial());
    EXPECT_EQ(d.FirmwareVersion, "11.3.0");
    ASSERT_TRUE(d.FirmwareDeploy);
    EXPECT_EQ(d.FirmwareDeploy->ToVersion, "11.3.0");
    EXPECT_EQ(d.FirmwareDeploy->State, types::FirmwareDeployState::kCompleted);
  }
  EXPECT_EQ(cloud.files->Count("/fw/11.3.0"), 1);  // the cached image served both
  EXPECT_GE(cloud.dsd->Count("/get-device-sw-info-v1"), 1);
  EXPECT_TRUE(cloud.tms->Refusals().empty()) << ::testing::PrintToString(cloud.tms->Refusals());
}

// The executable killed (SIGKILL) after the image went out, while the device restarts and the
// record still says SENDING: the next start waits for the device, finds it on the new version
// and concludes the record without sending the image again; the task ends DONE.
TEST_F(FirmwareEndToEnd, AKillDuringSendingIsConcludedAtRestart) {
  StartDevicesAndFirstRun({"ACCC8E00F003"});
  if (HasFatalFailure()) return;
  auto& cloud = cloud_;
  auto& sim = *sims_[0];
  auto& dir = dir_;
  auto& out = out_;
  auto log = dir / "sitectrl.log";

  // Long enough a restart that the kill comes while the executable waits for the device.
  sim.SetRebootTime(std::chrono::seconds(8));
  const std::string id = "00000000-0000-4000-8000-000000000303";
  auto t = UpgradeTask(id, sim.Serial());
  t.mutable_upgrade_firmware_payload()->set_version("11.3.0");
  cloud.tms->Offer(kSite, t);
  auto p = std::move(running_);
  ASSERT_TRUE(Eventually([&] { return sim.Firmware().upgrades == 1; }, std::chrono::seconds(120)))
      << LogNote(log);
  p->Signal(SIGKILL);
  p->Wait();
  const std::string killed = testing_support::ReadWholeFile(log);
  EXPECT_NE(killed.find("Deploy Firmware -> SENDING"), std::string::npos) << killed;
  ASSERT_EQ(killed.find("Deploy Firmware -> COMPLETED"), std::string::npos) << killed;
  std::filesystem::rename(log, dir / "killed-run.log");

  p = StartFirmwareRun(dir, out, cloud, kSnKey, kSwKey);
  ASSERT_TRUE(Eventually([&] { return cloud.Ended(id); }, std::chrono::seconds(240)))
      << LogNote(log);
  ASSERT_TRUE(Eventually(
      [&] {
        return testing_support::ReadWholeFile(log).find("Deploy Firmware -> COMPLETED") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << LogNote(log);
  Stop(*p);
  const std::string restarted = testing_support::ReadWholeFile(log);
  EXPECT_NE(restarted.find(fmt::format("for {} to change firmware version", sim.Serial())),
            std::string::npos)
      << restarted;
  EXPECT_EQ(cloud.Seen(id).back(), 3);
  EXPECT_EQ(sim.Firmware().active, "11.3.0");
  EXPECT_EQ(sim.Firmware().upgrades, 1);  // not sent again
  EXPECT_TRUE(sim.Firmware().committed);
  auto d = ReadDevice(dir.path(), sim.Serial());
  EXPECT_EQ(d.FirmwareVersion, "11.3.0");
  ASSERT_TRUE(d.FirmwareDeploy);
  EXPECT_EQ(d.FirmwareDeploy->State, types::FirmwareDeployState::kCompleted);
}

}  // namespace
}  // namespace simcloud
