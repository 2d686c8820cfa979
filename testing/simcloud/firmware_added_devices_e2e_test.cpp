// The built executable on a freshly provisioned site upgrades a device that was added through
// the API after the start: the catalogue learns the devices' model only then, and whatever
// order its records and the deployer's reactions come in, the cloud's upgrade task ends DONE.
#include <gtest/gtest.h>

#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/firmwarecloud.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"

namespace simcloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

static auto* const kIsolatedAdded = netns::IsolateTestProcess();

constexpr const char* kOrg = "5d2c8b1e-7a4f-4c3d-9e6b-1f0a2b3c4d5e";
constexpr const char* kSite = "8e7d6c5b-4a39-4281-9f0e-d1c2b3a49586";
constexpr const char* kGroup = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9";
constexpr const char* kStartupDone =
    "Done running update of desired firmware for devices at startup";
constexpr const char* kSnKey = "sn-key-added";
constexpr const char* kSwKey = "sw_key_added_e2e";
constexpr const char* kHardwareID = "7A3";

// A device as discovery leaves it: reachable, not on the site, no credentials, plain HTTP.
types::Device Discovered(const simdevice::SimDevice& sim) {
  types::Device d;
  d.DeviceID = sim.Serial();
  d.IP = "127.0.0.1";
  d.PresentationURL = sim.URL();
  d.HTTPPort = sim.Port();
  d.HTTPSStatus = types::HTTPSStatus::kNotSupported;
  d.ModelName = "TARN K3115";
  d.IsPartOfSite = false;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = false;
  return d;
}

class AddedDevicesFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kIsolatedAdded->ok()) SC_SKIP_MISSING() << kIsolatedAdded->why();
    site_.SetUp(kOrg, kSite, {.api = false});
    if (HasFatalFailure()) return;
    cloud_ = FirmwareCloud::Start(kSnKey, kSwKey);
    ASSERT_TRUE(cloud_.tms && cloud_.dsd && cloud_.files);
    DSDFunctions::Model model;
    model.final = {cloud_.Image(1, "11.8.64", false), cloud_.Image(2, "11.8.70", true)};
    cloud_.dsd->SetModel(kHardwareID, model);
    cloud_.dsd->SetModelInfo(3115, {{"productVariantName", "TARN K3115"},
                                    {"productVariantId", 3115},
                                    {"replacements", json::array()}});
    for (int i = 0; i < 3; ++i) {
      const std::string serial = fmt::format("ACCC8E0A3{:03}", i + 1);
      auto sim = simdevice::SimDevice::Start({.serial = serial});
      ASSERT_TRUE(sim) << sim.error().Message();
      simdevice::ProductInfo info;
      info.HardwareID = kHardwareID;
      info.ProdFullName = "TARN K3115 Network Camera";
      info.ProdShortName = "TARN K3115";
      info.ProdNbr = "K3115";
      (*sim)->SetProductInfo(info);
      (*sim)->SetFirmwareVersions("11.8.64", "11.8.50");
      (*sim)->SetRebootTime(1s);
      cloud_.dsd->SetSalesUnit(serial, 3115);
      sims_.push_back(std::move(*sim));
    }
    WithStore(site_.dir.path(), [&](eventsource::Handler& store) {
      auto tx = store.MustBegin(true);
      for (const auto& sim : sims_) tx.MustPut(Discovered(*sim));
      tx.MustCommit();
    });
  }

  std::filesystem::path Log() const { return site_.Log(); }

  ProvisionedSite site_;
  FirmwareCloud cloud_;
  std::vector<std::unique_ptr<simdevice::SimDevice>> sims_;
};

// How late the catalogue's answers come, and what the test waits for before the task.
struct LateCatalogue {
  const char* name;
  // Every answer of the sales-unit and model functions waits this long first.
  std::chrono::milliseconds modelAnswers;
  // Every answer of the firmware-list function waits this long first: longer than the
  // deployer's model wait (30 s), the wait gives up before the list is stored.
  std::chrono::milliseconds firmwareAnswers;
};

class AddedDevicesUpgrade : public AddedDevicesFirmware,
                            public ::testing::WithParamInterface<LateCatalogue> {};

// The catalogue's answers come late, so that the deployer reacts to the joins, the firmware
// versions and the new, empty model record before the firmware list is stored. The task for
// one device, sent as soon as the list is stored, still ends DONE with the device on the new
// version, and every device's desired firmware is computed once the list is known.
TEST_P(AddedDevicesUpgrade, AnUpgradeTaskForADeviceAddedAfterTheStartEndsDone) {
  const LateCatalogue& c = GetParam();
  for (const char* f : {"/get-sn-info-v1", "/get-device-model-info-v2"})
    cloud_.dsd->DelayAnswers(f, c.modelAnswers);
  cloud_.dsd->DelayAnswers("/get-device-sw-info-v1", c.firmwareAnswers);
  auto p = StartFirmwareRun(site_.dir, site_.out, cloud_, kSnKey, kSwKey);
  const int port = APIPort(site_.dir.path());
  ASSERT_TRUE(testing_support::WaitForText(Log(), kStartupDone, 120s)) << LogNote(Log());
  ASSERT_TRUE(
      testing_support::WaitForText(Log(), fmt::format("serving TLS on port: {}", port), 60s))
      << LogNote(Log());
  APIClient api(*site_.cloud, port);

  json serials = json::array();
  for (const auto& sim : sims_) serials.push_back(sim->Serial());
  json r = api.Admin(
      R"(mutation A($ids: [ID!]) {
          addDevicesToSiteV2(input: {selection: {restrict: $ids}, username: "root", password: "pass"}) {
            groupId } })",
      {{"ids", serials}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();

  // The devices are on the site with their version, and the catalogue has stored the model's
  // firmware list.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& sim : sims_) {
          auto d = StoredDevice(site_.dir.path(), sim->Serial());
          if (!d || !d->PartOfSite() || d->FirmwareVersion != "11.8.64") return false;
        }
        auto m = StoredModel(site_.dir.path(), kHardwareID);
        return m && m->Firmware && !m->Firmware->Final.empty();
      },
      180s))
      << LogNote(Log());

  auto& sim = *sims_[0];
  const std::string id = "00000000-0000-4000-8000-000000000a31";
  auto t = UpgradeTask(id, kGroup, sim.Serial());
  t.mutable_upgrade_firmware_payload()->set_version("11.8.70");
  cloud_.tms->Offer(kSite, t);

  // Every added device gets its desired firmware once the list is known.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& sim : sims_) {
          auto d = StoredDevice(site_.dir.path(), sim->Serial());
          if (!d || !d->DesiredFirmware || d->DesiredFirmware->Version != "11.8.70") return false;
        }
        return true;
      },
      60s))
      << LogNote(Log());

  ASSERT_TRUE(Eventually([&] { return cloud_.Ended(id); }, 240s)) << LogNote(Log());
  EXPECT_EQ(p->Stop(30s), "");
  EXPECT_EQ(cloud_.Seen(id), (std::vector<int>{2, 3})) << LogNote(Log());
  EXPECT_EQ(sim.Firmware().active, "11.8.70");
  EXPECT_EQ(sim.Firmware().upgrades, 1);
  auto d = StoredDevice(site_.dir.path(), sim.Serial());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->FirmwareVersion, "11.8.70");
  ASSERT_TRUE(d->FirmwareDeploy);
  EXPECT_EQ(d->FirmwareDeploy->State, types::FirmwareDeployState::kCompleted);
  EXPECT_TRUE(cloud_.tms->Refusals().empty()) << ::testing::PrintToString(cloud_.tms->Refusals());
}

INSTANTIATE_TEST_SUITE_P(LateCatalogues, AddedDevicesUpgrade,
                         ::testing::Values(LateCatalogue{"WithinTheModelWait", 3s, 3s},
                                           LateCatalogue{"AfterTheModelWaitGaveUp", 3s, 35s}),
                         [](const ::testing::TestParamInfo<LateCatalogue>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace simcloud
