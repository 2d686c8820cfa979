/*
 * Runs firmware deployment against simulated devices and checks what the device, its stored
 * record, the image cache and the download counters show afterwards. A typical test serves an
 * image, lists it in the device model, stores a device record that wants it and calls a private
 * step through FirmwareDeploymentPeer. The deployment learns of a restart into a new version from
 * the stored record, so a mirror thread copies the simulated device's version into the store.
 * Settings have to be in place before the deployer is built, and a mirror has to end before its
 * device goes away.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployrecord.h"
#include "devicesoftwaredeployer/fixture_test.h"
#include "devicesoftwaredeployer/settingshandlers.h"
#include "pkg/httpnet/observer.h"
#include "testing/firmwareimage/firmwareimage.h"
#include "testing/sanitizer/sanitizer.h"
#include "testing/simcloud/files.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"

namespace devicesoftwaredeployer {
namespace {

using namespace std::chrono_literals;
using types::FirmwareDeployState;
using Cat = types::FirmwareDeployStatusCategory;

// Leaves the URL and hash unset, which is enough for planning and due checks; a test that
// downloads has to fill them in.
types::SelectableFirmware Step(const std::string& v, const std::string& category = "SUPPORTED") {
  types::SelectableFirmware s;
  s.Version = v;
  s.Category = types::FirmwareSelectionCategory(category);
  return s;
}

// Keeps the order, so a comparison checks the sequence of installs and not just which versions are
// in it.
std::vector<std::string> Versions(const std::vector<types::SelectableFirmware>& plan) {
  std::vector<std::string> v;
  for (const auto& s : plan) v.push_back(s.Version);
  return v;
}

// Holds one simulated device at a time, with an optional thread mirroring it. Tests that go
// through a table replace the device for each row, while the store, the cache and the file
// server's counters usually carry over from row to row.
class FirmwareDeploymentTest : public testing::DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    // A fatal assertion returns only from the function it is in, so a failure in the base set-up
    // has to be looked for here before going on.
    if (HasFatalFailure()) return;
    ServeFirmwareDownloads();
    if (HasFatalFailure()) return;
    // A sanitizer build is several times slower to see a device's change.
    constexpr int kSlower = testing_support::kUnderSanitizer ? 5 : 1;
    // 5 s normally and 25 s under a sanitizer; the start-up wait below is 2 s or 10 s. Tests that
    // expect a timeout wait this long for real.
    firmware_.deviceChangeTimeout = kSlower * 5s;
    firmware_.startupVersionChangeTimeout = kSlower * 2s;
    // With 20 attempts 50 ms apart the commit is tried for about a second, which outlasts the 300
    // ms restart used by one of the deployment rows.
    firmware_.deviceFirmware.commitRetryDuration = 50ms;
    firmware_.deviceFirmware.maxCommitAttempts = 20;
    // The entry is for P3265 and applies to the devices here, whose hardware ID is P3265.1. It
    // makes 10.10.69 a stop on the way up even where its category alone would leave it out.
    firmware_.intermediateFirmwareVersions["P3265"] = {"10.10.69"};
    deviceHTTP_ = cgi::New(std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    factoryDefault_ = std::make_shared<const factorydefault::Handler>(deviceHTTP_);
    NewSim("ACCC8E00A000");
  }
  void TearDown() override {
    // Assigning an empty jthread asks the running one to stop and joins it. The thread writes
    // through store_, so it has to be over before the base class tears down.
    mirror_ = {};
    DeployerTest::TearDown();
  }
  // The deployer built, not started, with its cache folders made.
  void Built() {
    StartDeployer(track::NewStable(), false, false);
    // The deployer's own start-up does not run here, so the folders are made by hand; several
    // tests look at files in them.
    dsd_->Firmware().initializeCache();
  }
  void NewSim(const std::string& serial) {
    // The mirror thread holds a reference to the current device, so it is stopped and joined
    // before sim_ is replaced.
    mirror_ = {};
    auto sim = simdevice::SimDevice::Start({.serial = serial});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  // An image the simulated device installs as version v; served at /fw/<v>.
  types::SelectableFirmware Image(const std::string& v, const std::string& category = "SUPPORTED") {
    const auto served = ServeFirmwareImage(v);
    auto s = Step(v, category);
    s.URLToBin = served.url;
    // The cache names an image's file by this hash, which is how tests find the cached copy.
    s.Hash = served.hash;
    return s;
  }
  // The model P3265.1 whose released list is these versions, oldest first.
  void Model(const std::vector<types::SelectableFirmware>& list) {
    types::DeviceModel m;
    m.HardwareID = types::HardwareID("P3265.1");
    m.Firmware.emplace();
    // Only the version, URL and hash are carried over; a category given to Step or Image does not
    // reach the stored model. A stepping version is installed from its entry here, so it needs a
    // real image too.
    for (const auto& s : list) {
      types::FirmwareInfo f;
      f.Version = s.Version;
      f.URLToBin = s.URLToBin;
      f.Hash = s.Hash;
      f.Track = "active";
      f.BuildStage = "final";
      m.Firmware->Final.push_back(f);
    }
    auto tx = store_->MustBegin(true);
    tx.MustPut(m);
    tx.MustCommit();
  }
  // The simulated device's record (not part of the site: the engine leaves it alone).
  types::Device Device() { return simdevice::Record(*sim_, "P3265.1"); }
  // Writes what the device runs into its record, as the inventory does once it sees the
  // device again; a factory-defaulted record is cleared once the device is back.
  void Reflect(simdevice::SimDevice& sim) {
    // Reads the device before the write transaction is opened, so the store's writer is not held
    // while the device is asked.
    const auto fw = sim.Firmware();
    types::Device stored;
    auto tx = store_->MustBegin(true);
    // Writes only on a difference. A missing record is not created, and an unchanged version
    // causes no stored update that a waiting deployment would have to look at.
    if (tx.TryGet(sim.Serial(), &stored) && stored.FirmwareVersion != fw.active) {
      // A patch with just these fields set leaves the rest of the record alone, above all the
      // FirmwareDeploy state that the deployment is writing at the same time.
      types::Device patch;
      patch.DeviceID = stored.DeviceID;
      patch.FirmwareVersion = fw.active;
      patch.InactiveFirmwareVersion = fw.inactive;
      patch.FactoryDefaulted = false;
      tx.MustPut(patch);
      tx.MustCommit();
    } else {
      // The transaction was opened for writing, so it has to be ended on this path as well or
      // later writers would be held up.
      tx.MustRollback();
    }
  }
  void MirrorDevice() { mirror_ = Mirror(*sim_); }
  // Reflects the device's version at once and again each time it changes.
  std::jthread Mirror(simdevice::SimDevice& sim) {
    // The thread keeps a reference to sim, so the caller must let the returned jthread end before
    // the device is destroyed.
    return std::jthread([this, &sim](std::stop_token st) {
      while (!st.stop_requested()) {
        // Read before Reflect so that no change is lost. If the device goes from 9.80.3 to
        // 10.10.69 while Reflect runs, the wait still compares with 9.80.3 and returns at once for
        // another round.
        const auto seen = sim.Firmware().active;
        Reflect(sim);
        sim.WaitFirmwareChange(seen, st);
      }
    });
  }
  // A manual policy deploys the version selected on the device, any other the desired version, so
  // a test has to fill the matching field of the record. The empty FirmwareDeploy setting is what
  // makes this a firmware policy.
  static types::Policy FirmwarePolicy(bool manual) {
    types::Policy p;
    p.ID = "fw-policy";
    p.Manual = manual;
    p.Settings.emplace();
    p.Settings->FirmwareDeploy = types::FirmwareDeploySetting{};
    return p;
  }

  // Declared before mirror_, so it is destroyed after it: members go in reverse order and the
  // thread must end before its device.
  std::unique_ptr<simdevice::SimDevice> sim_;
  std::jthread mirror_;
};

// From 9.80.3 to 11.0.2 the plan drops the version already running, keeps 10.10.69 because it is a
// stepping version despite being NOT_SUPPORTED, keeps 10.12.5 for its category and ends with the
// target. 10.10.70 is on no stepping list and is skipped. A downgrade goes straight to the target,
// without stops.
TEST_F(FirmwareDeploymentTest, PlansPassThroughSupportedAndSteppingVersions) {
  Built();
  struct Case {
    std::string name, current;
    std::vector<types::SelectableFirmware> candidates;
    std::string target;
    std::vector<std::string> plan;
  } cases[] = {
      {"stepping list and categories",
       "9.80.3",
       {Step("9.80.3", "SUPPORTED"), Step("10.10.69", "NOT_SUPPORTED"),
        Step("10.12.5", "SUPPORTED"), Step("11.0.2", "RECOMMENDED")},
       "11.0.2",
       {"10.10.69", "10.12.5", "11.0.2"}},
      {"not supported and not stepping",
       "9.80.3",
       {Step("10.10.70", "NOT_SUPPORTED"), Step("10.12.5", "UNKNOWN")},
       "11.0.2",
       {"11.0.2"}},
      {"target below current", "11.0.2", {Step("10.12.5"), Step("10.10.69")}, "9.80.3", {"9.80.3"}},
      {"no candidates", "9.80.3", {}, "10.12.5", {"10.12.5"}},
  };
  for (const auto& c : cases) {
    types::Device d;
    d.HardwareID = "P3265.1";
    d.FirmwareVersion = c.current;
    EXPECT_EQ(Versions(FirmwareDeploymentPeer{dsd_->Firmware()}.versionsToDeploy(c.candidates, d,
                                                                                 Step(c.target))),
              c.plan)
        << c.name;
  }
}

// Makes one serial number count as the device that hosts the system, which the due check treats
// more strictly on downgrades.
struct HostConfig : policy::DiduZazidozodeConfig {
  bool IsDiduZazidozodeSerialNumber(const std::string& s) const override {
    return s == "ACCC8E00A001";
  }
};

TEST_F(FirmwareDeploymentTest, DueCheckRefusesWithItsReason) {
  // Set before the deployer is built, so that it is built with this configuration.
  config_ = std::make_shared<HostConfig>();
  Built();
  auto policy = FirmwarePolicy(true);
  // Every device made here has the hosting device's serial number; the row for another device
  // changes it afterwards.
  auto selecting = [](std::string current, std::string target, bool hwid = true) {
    types::Device d;
    d.DeviceID = "ACCC8E00A001";
    if (hwid) d.HardwareID = "P3265.1";
    d.FirmwareVersion = current;
    d.Firmware.emplace();
    d.Firmware->Selected = Step(target);
    return d;
  };
  // Going from 10.12.5 down to 9.80.3 is due for this serial number, while the hosting device is
  // refused its step from 11.0.2 to 10.12.5.
  auto other = selecting("10.12.5", "11.0.2");
  other.DeviceID = "ACCC8E00B002";
  struct Case {
    std::string name;
    types::Device device;
    bool onboarding;
    std::string error;  // "" = due
  } cases[] = {
      {"no hardware ID", selecting("10.12.5", "11.0.2", false), false,
       "device does not have HardwareID set"},
      {"already there", selecting("11.0.2", "11.0.2"), false, "device has no upgrade to do"},
      {"onboarding", selecting("10.12.5", "11.0.2"), true,
       "onboarding in process, won't upgrade until done"},
      {"hosting device downgrade", selecting("11.0.2", "10.12.5"), false,
       "current FW:\"11.0.2\" <= target FW: \"10.12.5\". FW not deployed"},
      {"hosting device upgrade", selecting("10.12.5", "11.0.2"), false, ""},
      {"other device downgrade",
       [&] {
         auto d = other;
         d.Firmware->Selected = Step("9.80.3");
         return d;
       }(),
       false, ""},
  };
  for (const auto& c : cases) {
    // The flag lives in the deployer, which all rows share, so each row sets it and none inherits
    // it from the one before.
    dsd_->SetOnboardingRunning(c.onboarding);
    auto st = FirmwareDeploymentPeer{dsd_->Firmware()}.shouldDeployFirmware(policy, c.device);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
  }
}

// Each row deploys to a fresh simulated device and reads what it and the record show.
TEST_F(FirmwareDeploymentTest, DeploymentsEndAsTheDeviceAnswers) {
  Built();
  struct Case {
    std::string name;
    std::string active, inactive;
    bool firmwareManagement;
    std::string refusal;
    std::string target;
    bool manual;
    // expectations
    std::string error;  // "" = success; else a part of the run's error
    std::string version;
    FirmwareDeployState state;
    std::optional<Cat> category;
    // One upgrade is counted for each version installed: 9.80.3 to 11.0.2 by way of 10.10.69 makes
    // 2. Going back to the inactive version is a rollback with no upgrade, and a downgrade without
    // firmware management costs a factory default.
    int upgrades, rollbacks, factoryDefaults;
    // Without a value the row does not check the commit.
    std::optional<bool> committed;
    std::chrono::milliseconds restart;  // the device's restart after an accepted upgrade
  } cases[] = {
      {"upgrade through a stepping version with commit", "9.80.3", "9.80.1", true, "", "11.0.2",
       false, "", "11.0.2", FirmwareDeployState::kCompleted, std::nullopt, 2, 0, 0, true, 0ms},
      {"selected upgrade through a stepping version", "9.80.3", "9.80.1", true, "", "11.0.2", true,
       "", "11.0.2", FirmwareDeployState::kCompleted, std::nullopt, 2, 0, 0, true, 0ms},
      {"rollback", "11.0.2", "10.10.69", true, "", "10.10.69", false, "", "10.10.69",
       FirmwareDeployState::kCompleted, std::nullopt, 0, 1, 0, std::nullopt, 0ms},
      {"downgrade through firmware management", "11.0.2", "9.80.1", true, "", "10.10.69", false, "",
       "10.10.69", FirmwareDeployState::kCompleted, std::nullopt, 1, 0, 0, std::nullopt, 0ms},
      {"downgrade without firmware management", "11.0.2", "9.80.1", false, "", "10.10.69", false,
       "", "10.10.69", FirmwareDeployState::kCompleted, std::nullopt, 1, 0, 1, std::nullopt, 0ms},
      {"image refused as not matching", "10.10.69", "9.80.1", true,
       "Firmware image does not match this device.", "11.0.2", false,
       "Firmware image does not match this device.", "10.10.69", FirmwareDeployState::kFailed,
       Cat::kNotDelivered, 0, 0, 0, std::nullopt, 0ms},
      {"selected image refused as not matching", "10.10.69", "9.80.1", true,
       "Firmware image does not match this device.", "11.0.2", true,
       "failed to deploy version 11.0.2 after 2 attempts: ", "10.10.69",
       FirmwareDeployState::kFailed, Cat::kNotDelivered, 0, 0, 0, std::nullopt, 0ms},
      {"inactive firmware answered with a commit", "10.10.69", "9.80.1", true,
       "Current firmware is not active.", "11.0.2", false, "Current firmware is not active.",
       "10.10.69", FirmwareDeployState::kFailed, Cat::kNotDelivered, 0, 0, 0, true, 0ms},
      {"upgrade with a restart before the commit", "10.10.69", "9.80.1", true, "", "11.0.2", false,
       "", "11.0.2", FirmwareDeployState::kCompleted, std::nullopt, 1, 0, 0, true, 300ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A serial number of its own gives each row a fresh record, since the store is shared by all
    // of them.
    NewSim(fmt::format("ACCC8E00A{:03X}", ++n));
    auto target = Image(c.target);
    Model({Image("9.80.3"), Image("10.10.69"), Image("11.0.2")});
    sim_->RefuseUpgrade(c.refusal);
    sim_->SetFirmwareManagement(c.firmwareManagement);
    sim_->SetFirmwareVersions(c.active, c.inactive);
    sim_->SetRebootTime(c.restart);
    auto d = Device();
    d.FactoryDefaulted = false;
    if (c.manual) {
      d.Firmware.emplace();
      d.Firmware->Selected = target;
    } else {
      d.DesiredFirmware = target.DesiredFirmware();
    }
    Put(d);
    // Started once the record is stored, because Reflect leaves a missing record alone. From here
    // each version the device restarts into becomes the stored update that the deployment waits
    // for.
    MirrorDevice();
    // Counters and cache carry over between rows that share a target, so the checks below compare
    // with the values from just before the run.
    const int downloads = files_->Count("/fw/" + c.target);
    const auto cacheFile = cacheDir_ / "device_deploy_cache" / "firmware" / target.Hash;
    const bool wasCached = std::filesystem::exists(cacheFile);
    auto st = FirmwareDeploymentPeer{dsd_->Firmware()}.deployFirmware(FirmwarePolicy(c.manual),
                                                                      Read(d.DeviceID));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
    auto after = Read(d.DeviceID);
    EXPECT_EQ(after.FirmwareVersion, c.version);
    ASSERT_TRUE(after.FirmwareDeploy);
    EXPECT_EQ(after.FirmwareDeploy->State, c.state);
    EXPECT_EQ(after.FirmwareDeploy->StatusCategory, c.category);
    // The record names the final target even when the run went through a stepping version.
    EXPECT_EQ(after.FirmwareDeploy->ToVersion, c.target);
    auto fw = sim_->Firmware();
    EXPECT_EQ(fw.upgrades, c.upgrades);
    EXPECT_EQ(fw.rollbacks, c.rollbacks);
    EXPECT_EQ(sim_->FactoryDefaultCount(), c.factoryDefaults);
    if (c.committed) {
      EXPECT_EQ(fw.committed, *c.committed);
    }
    if (c.rollbacks > 0) {
      // The inactive version is already on the device, so a rollback needs no image.
      EXPECT_EQ(files_->Count("/fw/" + c.target), downloads);
    }
    // A refused image is dropped so that the next attempt downloads it again.
    const bool cached = std::filesystem::exists(cacheFile);
    if (c.refusal.find("does not match") != std::string::npos) {
      EXPECT_FALSE(cached);
      // Every attempt after the refusal fetches the image again.
      EXPECT_EQ(files_->Count("/fw/" + c.target), downloads + (wasCached ? 1 : 2));
    } else if (c.upgrades > 0 || !c.refusal.empty()) {
      // An image that was installed, or refused for a reason other than not matching the device,
      // stays in the cache for later use.
      EXPECT_TRUE(cached);
    }
  }
}

// A stop during the image download ends the deployment at once: no further attempt, no
// RETRY or FAILED, and the record goes back to what it was, so that the next start deploys again.
TEST_F(FirmwareDeploymentTest, AStopDuringTheDownloadLeavesTheRecordAsItWas) {
  struct Case {
    std::string name;
    bool manual;
    std::optional<FirmwareDeployState> earlier;  // the record before the deployment
    FirmwareDeployState after;
  } cases[] = {
      {"desired version, no earlier record", false, std::nullopt, FirmwareDeployState::kPending},
      {"selected version after a completed one", true, FirmwareDeployState::kCompleted,
       FirmwareDeployState::kCompleted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built();  // a deployer of its own: the case stops it
    NewSim(fmt::format("ACCC8E00D{:03X}", ++n));
    sim_->SetFirmwareVersions("10.10.69", "9.80.1");
    auto target = Image("11.0.2");
    Model({Image("10.10.69"), target});
    // Holds back the answer, so that the download is still under way when the stop comes.
    files_->Hold("/fw/11.0.2");
    auto d = Device();
    d.FactoryDefaulted = false;
    if (c.manual) {
      d.Firmware.emplace();
      d.Firmware->Selected = target;
    } else {
      d.DesiredFirmware = target.DesiredFirmware();
    }
    if (c.earlier) {
      d.FirmwareDeploy.emplace();
      d.FirmwareDeploy->FromVersion = "9.80.1";
      d.FirmwareDeploy->ToVersion = "10.10.69";
      d.FirmwareDeploy->State = *c.earlier;
      d.FirmwareDeploy->StateChanged = timeutil::Time::Now();
    }
    Put(d);
    const int downloads = files_->Count("/fw/11.0.2");
    errors::Status st;
    // deployFirmware blocks until the deployment ends, so it runs beside the test, which has to
    // stop it halfway.
    std::thread run([&] {
      st = FirmwareDeploymentPeer{dsd_->Firmware()}.deployFirmware(FirmwarePolicy(c.manual),
                                                                   Read(d.DeviceID));
    });
    // The result is kept and asserted only after the join: a fatal assertion here would return
    // with the thread still joinable, and destroying it then ends the process.
    const bool downloading = Eventually([&] { return files_->Count("/fw/11.0.2") > downloads; });
    dsd_->Stop();
    run.join();
    ASSERT_TRUE(downloading);
    EXPECT_FALSE(st);
    // Exactly one request: the stop is not taken for a failed download that deserves another
    // attempt.
    EXPECT_EQ(files_->Count("/fw/11.0.2"), downloads + 1);
    auto after = Read(d.DeviceID);
    ASSERT_TRUE(after.FirmwareDeploy);
    EXPECT_EQ(after.FirmwareDeploy->State, c.after);
    // A record left as ongoing would make the next start wait for a version change that was never
    // set off.
    EXPECT_FALSE(after.FirmwareDeploy->IsOngoing());
    EXPECT_EQ(sim_->Firmware().upgrades, 0);
  }
}

// Images of the signed range reach the device only with a valid signature.
TEST_F(FirmwareDeploymentTest, SignedRangeImagesAreVerifiedBeforeSending) {
  // With one attempt per version the device sees at most one upgrade, so the count below says
  // directly whether the image was sent.
  firmware_.attemptsPerVersion = 1;
  // Every row that sends its image ends in this timeout, because the image carries no version for
  // the device to report; a short one keeps the test quick.
  firmware_.deviceChangeTimeout = 300ms;
  Built();
  auto key = firmwareimage::NewKey();
  ASSERT_TRUE(key);
  cloud_->SetFirmwareKey("camera-group", key->PublicPEM());
  // The rows sit around the edges of the signed range. A damaged image is held back for 8.30 and
  // 9.19.9 but sent for 8.20.1 and 9.20.0, which lie outside, and an intact 8.30.1 passes the
  // check and is sent.
  struct Case {
    std::string version;
    bool flipped;
    bool sent;
  } cases[] = {
      {"8.30", true, false},  {"9.19.9", true, false}, {"8.30.1", false, true},
      {"9.20.0", true, true}, {"8.20.1", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.flipped ? " flipped" : ""));
    NewSim(fmt::format("ACCC8E00B{:03X}", ++n));
    sim_->SetFirmwareVersions("8.10.0", "8.0.0");
    firmwareimage::Spec spec;
    // One changed byte is enough to make the signature wrong.
    if (c.flipped) spec.flipByte = 1000;
    const auto path = cacheDir_ / fmt::format("image-{}", n);
    ASSERT_TRUE(firmwareimage::Write(path.string(), spec, *key));
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files_->SetFile(fmt::format("/img/{}", n), image);
    auto step = Step(c.version);
    step.URLToBin = files_->URL(fmt::format("/img/{}", n));
    // Taken over the bytes as served, damage included, so the hash check passes and only the
    // signature can hold the image back.
    step.Hash = Sha256Hex(image);
    Model({step});
    auto d = Device();
    d.DesiredFirmware = step.DesiredFirmware();
    Put(d);
    auto st = FirmwareDeploymentPeer{dsd_->Firmware()}.deployFirmware(FirmwarePolicy(false),
                                                                      Read(d.DeviceID));
    ASSERT_FALSE(st);  // the device never reports the version: the image carries none
    EXPECT_EQ(sim_->Firmware().upgrades, c.sent ? 1 : 0) << st.error().Message();
    // find gives 0 only when the error begins with this text. Comparing that with !c.sent checks
    // both ways: a held-back image reports the failed verification, and a sent one fails for
    // another reason.
    EXPECT_EQ(st.error().Message().find("firmware binary failed verification") == 0, !c.sent)
        << st.error().Message();
  }
}

TEST_F(FirmwareDeploymentTest, StartUpConcludesDeploymentsLeftInProgress) {
  Built();
  struct Case {
    std::string name;
    // stored is the version in the record when the start-up reads it; deviceRuns is what the
    // device really has. Where they differ, the mirror supplies the change that the check waits
    // for.
    std::string stored, from, to;
    std::string deviceRuns;  // the mirror writes it once running
    std::string error;
    FirmwareDeployState state;
    std::optional<Cat> category;
    // A deployment that started from 7.30 is completed without a commit; the other rows that reach
    // the target commit once, and the failed ones not at all.
    int commits;
  } cases[] = {
      {"already on the version", "11.0.2", "10.10.69", "11.0.2", "11.0.2", "",
       FirmwareDeployState::kCompleted, std::nullopt, 1},
      {"reaches the version while waiting", "10.10.69", "10.10.69", "11.0.2", "11.0.2", "",
       FirmwareDeployState::kCompleted, std::nullopt, 1},
      {"from a version that is not committed", "11.0.2", "7.30", "11.0.2", "11.0.2", "",
       FirmwareDeployState::kCompleted, std::nullopt, 0},
      {"never changes", "10.10.69", "10.10.69", "11.0.2", "10.10.69",
       "error when waiting for firmware version to change: timed out waiting for firmware "
       "version to change",
       FirmwareDeployState::kFailed, Cat::kNotApplied, 0},
      {"reaches another version", "10.10.69", "10.10.69", "11.0.2", "10.12.5",
       "has version \"10.12.5\" after firmware version change, expected to have \"11.0.2\"",
       FirmwareDeployState::kFailed, Cat::kNotApplied, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSim(fmt::format("ACCC8E00C{:03X}", ++n));
    sim_->SetFirmwareVersions(c.deviceRuns, c.from);
    auto d = Device();
    d.FirmwareVersion = c.stored;
    d.FirmwareDeploy.emplace();
    d.FirmwareDeploy->FromVersion = c.from;
    d.FirmwareDeploy->ToVersion = c.to;
    // An ongoing state, as a process that ended in the middle of a deployment leaves behind.
    d.FirmwareDeploy->State = FirmwareDeployState::kSending;
    Put(d);
    // The record as the start-up read it, before the device's own version reaches the store:
    // read after the mirror started, it could already hold the change to wait for.
    const auto start = Read(d.DeviceID);
    MirrorDevice();
    // The wait ends with the first change of version, whichever it is, and the result is then
    // compared with the target: 10.12.5 instead of 11.0.2 fails at once, while no change at all
    // fails after the start-up timeout.
    auto st = FirmwareDeploymentPeer{dsd_->Firmware()}.checkFirmwareDeploymentComplete(start);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    auto after = Read(d.DeviceID);
    EXPECT_EQ(after.FirmwareDeploy->State, c.state);
    EXPECT_EQ(after.FirmwareDeploy->StatusCategory, c.category);
    EXPECT_EQ(sim_->Firmware().commits, c.commits);
  }
}

TEST_F(FirmwareDeploymentTest, SettingsHandlerAnswersAndAdjusts) {
  Built();
  NewSim("ACCC8E00D001");
  auto handler = NewFirmwareSettingsHandler(*store_, dsd_);
  EXPECT_EQ(handler->String(), "Firmware Setting");
  // The cap set on the deployer is what the handler passes to the policy engine as its number of
  // parallel jobs.
  dsd_->SetMaxParallelFirmwareDeployments(4);
  const auto options = handler->Options();
  EXPECT_EQ(options.MaxParallelJobs, 4u);
  EXPECT_TRUE(options.UtilizePolicyExecutionCategories);
  types::TarnSettings firmware, other;
  firmware.FirmwareDeploy = types::FirmwareDeploySetting{};
  other.ApplicationDeploy = types::ApplicationDeploySetting{};
  EXPECT_TRUE(handler->SettingsHasOverlap(firmware, firmware));
  EXPECT_FALSE(handler->SettingsHasOverlap(firmware, other));
  auto target = Image("11.0.2");
  Model({Image("10.10.69"), target});
  sim_->SetFirmwareVersions("10.10.69", "9.80.1");
  auto d = Device();
  // A record that passes every check, so that each row below can spoil one thing in a copy of it.
  d.IsPartOfSite = true;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.IsRootPasswordNotSet = false;
  // Given a value on purpose: storing a record changes only the fields that are set, so without it
  // the later Put(d) could not undo the row that leaves a deployment in progress.
  d.FirmwareDeploy.emplace();
  d.FirmwareDeploy->State = FirmwareDeployState::kCompleted;
  d.Firmware.emplace();
  d.Firmware->Selected = target;
  Put(d);
  const auto policy = FirmwarePolicy(true);
  using S = policy::DeviceCheckStatus;
  // During onboarding the check reports a match, so nothing is adjusted and no error shows. A
  // deployment in progress is a mismatch that must not be adjusted, or a second one would be
  // started over the first.
  struct Case {
    std::string name;
    std::function<void(types::Device&)> change;
    bool onboarding;
    S status;
    std::string error;
  } cases[] = {
      {"due", [](types::Device&) {}, false, S::kDeviceSettingMismatchAdjust, ""},
      {"onboarding", [](types::Device&) {}, true, S::kDeviceSettingMatch, ""},
      {"unreachable",
       [](types::Device& x) { x.NetworkStatus = types::NetworkStatus::kDisconnected; }, false,
       S::kDeviceSettingDeviceNotAvailable, "Device not accessible"},
      {"no root password", [](types::Device& x) { x.IsRootPasswordNotSet = true; }, false,
       S::kDeviceSettingDeviceNotAvailable, "Device not accessible"},
      {"deployment in progress",
       [](types::Device& x) {
         x.FirmwareDeploy.emplace();
         x.FirmwareDeploy->State = FirmwareDeployState::kSending;
       },
       false, S::kDeviceSettingMismatchNoAdjust, ""},
  };
  for (const auto& c : cases) {
    auto x = d;
    c.change(x);
    Put(x);
    dsd_->SetOnboardingRunning(c.onboarding);
    auto r = handler->ExecuteCheck({}, x.DeviceID, policy);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
  }
  dsd_->SetOnboardingRunning(false);
  auto missing = handler->ExecuteCheck({}, "ACCC8E0FFFFF", policy);
  EXPECT_EQ(missing.Status, S::kDeviceSettingCheckFailed);
  EXPECT_EQ(missing.Error, "Device not found in database");

  // The adjust runs the deployment in its own thread, to the end.
  Put(d);
  MirrorDevice();
  auto ok = handler->ExecuteAdjust({}, d.DeviceID, policy, {});
  EXPECT_EQ(ok.Status, policy::DeviceAdjustStatus::kDeviceAdjustSuccess) << ok.Error;
  EXPECT_EQ(Read(d.DeviceID).FirmwareVersion, "11.0.2");
  // The device now runs the selected version and the mirror has stored it, so the same request is
  // refused by the due check.
  auto nothing = handler->ExecuteAdjust({}, d.DeviceID, policy, {});
  EXPECT_EQ(nothing.Status, policy::DeviceAdjustStatus::kDeviceAdjustFailed);
  EXPECT_EQ(nothing.Error, "device has no upgrade to do");
}

TEST_F(FirmwareDeploymentTest, FirmwareManagementStatusIsStored) {
  firmware_.statusAttempts = 3;
  Built();
  struct Case {
    std::string name;
    std::string lastUpgrade;
    bool offline;
    std::optional<std::string> inactive;
    bool hasLastUpgrade;
    // The device that never answers costs one pause for each of its 3 attempts, the last one
    // included.
    int pauses;
  } cases[] = {
      {"with a last upgrade", "2026-11-02T10:00:00Z", false, "10.10.69", true, 0},
      {"never upgraded", "", false, "10.10.69", false, 0},
      {"never answers", "", true, std::nullopt, false, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSim(fmt::format("ACCC8E00E{:03X}", ++n));
    sim_->SetFirmwareVersions("11.0.2", "10.10.69", c.lastUpgrade);
    sim_->SetOffline(c.offline);
    auto d = Device();
    // Cleared so that a value found afterwards can only have come from the device.
    d.InactiveFirmwareVersion.reset();
    Put(d);
    {
      // The inner block lets go of the lock before the update runs, since the pauses it makes are
      // counted under the same mutex.
      std::lock_guard l(pauseMu_);
      pauses_ = 0;
    }
    dsd_->Firmware().updateFirmwareManagementStatus(Read(d.DeviceID));
    auto after = Read(d.DeviceID);
    EXPECT_EQ(after.InactiveFirmwareVersion, c.inactive);
    EXPECT_EQ(after.Firmware && after.Firmware->LastUpgradeAt, c.hasLastUpgrade);
    std::lock_guard l(pauseMu_);
    EXPECT_EQ(pauses_, c.pauses);
  }
}

TEST_F(FirmwareDeploymentTest, AutomatedUpgradesSwitchTheRecommendedPolicy) {
  Built();
  // With no recommended policy in the store there is nothing to switch, and the call reports that
  // instead of making one.
  auto none = dsd_->SetAutomatedFirmwareUpgrades(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no QIVR Recommended policy");
  const std::string id = FirmwarePoliciesPeer{dsd_->Policies()}.addQIVRRecommendedPolicyIfMissing();
  struct Case {
    bool on;
    // Asking for the setting already in force must leave the policy's version as it is; only a
    // real switch writes.
    bool writes;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}, {true, true}};
  for (const auto& c : cases) {
    const auto before = ReadPolicy(id);
    ASSERT_TRUE(dsd_->SetAutomatedFirmwareUpgrades(c.on));
    const auto after = ReadPolicy(id);
    EXPECT_EQ(after.Version != before.Version, c.writes) << c.on;
    // A policy without a Manual value counts as automatic.
    EXPECT_EQ(after.Manual.value_or(false), !c.on);
    if (c.on) {
      EXPECT_TRUE(after.IsAsapScheduled());
    }
    // Nothing is left holding the writer.
    Put(Device());
  }
}

TEST_F(FirmwareDeploymentTest, PurgeKeepsWhatSiteDevicesWant) {
  Built();
  // 63 letters and a digit give 64 characters, the length of a SHA-256 hash in hex, which is how
  // cached images are named.
  auto wanted = [](int n) { return std::string(63, 'a') + char('0' + n); };
  auto d = Device();
  d.IsPartOfSite = true;
  d.DesiredFirmware = Step("11.0.2").DesiredFirmware();
  d.DesiredFirmware->Hash = wanted(1);
  d.Firmware.emplace();
  d.Firmware->Selected = Step("10.10.69");
  d.Firmware->Selected->Hash = wanted(2);
  Put(d);
  // Another serial number that is not part of the site, so the hash it wants does not protect a
  // file.
  auto gone = Device();
  gone.DeviceID = "ACCC8E00F0FF";
  gone.DesiredFirmware = Step("11.0.2").DesiredFirmware();
  gone.DesiredFirmware->Hash = wanted(3);
  Put(gone);
  const auto folder = cacheDir_ / "device_deploy_cache" / "firmware";
  // File 1 is desired and file 2 selected by the site device, file 3 is wanted only by the device
  // outside the site and file 4 by nobody, so 1 and 2 stay. Each temporary stream closes its file
  // before the purge runs.
  for (int i = 1; i <= 4; ++i) std::ofstream(folder / wanted(i)) << "x";
  FirmwareDeploymentPeer{dsd_->Firmware()}.purgeCache();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(std::filesystem::exists(folder / wanted(i)), i <= 2) << i;
}

// Five devices of the recommended policy (manual), the real policy engine, parallel jobs:
// each one asked for goes through the stepping version and ends committed on the target.
TEST_F(FirmwareDeploymentTest, EngineUpgradesFiveDevicesThroughASteppingVersion) {
  site_.MaxParallelFirmwareDeployments = 5;
  auto target = Image("11.0.2");
  Model({Image("9.80.3"), Image("10.10.69"), target});
  std::vector<std::unique_ptr<simdevice::SimDevice>> sims;
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    NewSim(fmt::format("ACCC8E00F{:03X}", i));
    sim_->SetFirmwareVersions("9.80.3", "9.80.1");
    auto d = Device();
    d.IsPartOfSite = false;  // they join once the deployer runs
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IsRootPasswordNotSet = false;
    Put(d);
    ids.push_back(d.DeviceID);
    // Leaves sim_ empty until the next NewSim. The devices are held by pointer, so references to
    // them stay good while the vector grows.
    sims.push_back(std::move(sim_));
  }
  // Declared after sims and so destroyed first: the threads stop before the devices they refer to
  // are gone.
  std::vector<std::jthread> mirrors;
  for (auto& sim : sims) mirrors.push_back(Mirror(*sim));
  StartDeployer();
  dsd_->WaitForStart();
  const auto policy = dsd_->QivrRecommendedPolicyID();
  ASSERT_FALSE(policy.empty());
  // Makes the recommended policy manual, so a device is upgraded to the version selected on it and
  // only when asked.
  ASSERT_TRUE(dsd_->SetAutomatedFirmwareUpgrades(false));
  for (const auto& id : ids) {
    types::Device join;
    join.DeviceID = id;
    join.IsPartOfSite = true;
    Put(join);
  }
  // The check below is asked for by policy and device, so all five have to be connected to the
  // policy first.
  ASSERT_TRUE(Eventually([&] { return ReadPolicy(policy).NbrConnectedDevices() == 5; }));
  // As a user's request does: select the version, then ask for the check.
  for (const auto& id : ids) {
    types::Device sel;
    sel.DeviceID = id;
    sel.Firmware.emplace();
    sel.Firmware->Selected = target;
    Put(sel);
  }
  // Asked again until the last device's deployment has begun.
  EXPECT_TRUE(Eventually([&] {
    engine_->CheckPolicies({policy}, ids);
    return Read(ids.back()).FirmwareDeploy.has_value();
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_TRUE(Eventually([&] {
      auto d = Read(ids[i]);
      return d.FirmwareDeploy && d.FirmwareDeploy->State == FirmwareDeployState::kCompleted;
    }));
    auto d = Read(ids[i]);
    EXPECT_EQ(d.FirmwareVersion, "11.0.2");
    // The record keeps the version the whole deployment began from, not the stepping version in
    // between.
    EXPECT_EQ(d.FirmwareDeploy->FromVersion, "9.80.3");
    auto fw = sims[i]->Firmware();
    EXPECT_EQ(fw.upgrades, 2);
    EXPECT_TRUE(fw.committed);
    // At least one commit for each of the two versions installed.
    EXPECT_GE(fw.commits, 2);
  }
  // Both images were fetched once for all five devices.
  EXPECT_EQ(files_->Count("/fw/10.10.69"), 1);
  // The parallel jobs want the same images at about the same time, so a count of 1 shows that they
  // share a download and do not each start their own.
  EXPECT_EQ(files_->Count("/fw/11.0.2"), 1);
  // Ends the deployer while the devices still exist; the mirrors and sims are locals and go at the
  // end of this function, before TearDown.
  dsd_.reset();
}

}  // namespace
}  // namespace devicesoftwaredeployer
