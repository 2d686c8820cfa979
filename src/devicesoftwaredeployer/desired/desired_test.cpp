#include <gtest/gtest.h>

#include "devicesoftwaredeployer/fixture_test.h"

namespace devicesoftwaredeployer {
namespace {

using testing::DeployerTest;
using FPT = types::FirmwarePolicyType;
using namespace std::chrono_literals;

class DesiredTest : public DeployerTest {
 protected:
  // A device as a reaction read it before the catalogue stored the model's firmware: the
  // model record is there, its lists are not.
  deviceinfoprovider::DeviceWithPolicies ReadBeforeTheFirmware(const std::string& id) {
    deviceinfoprovider::DeviceWithPolicies d;
    static_cast<types::Device&>(d.Info) = Read(id);
    d.Info.Model = types::DeviceModel{};
    d.Info.Model->HardwareID = types::HardwareID(*d.Info.HardwareID);
    d.FirmwarePolicySettings = types::FirmwareDeploySetting{FPT::kQivrRecommended};
    return d;
  }
  // The catalogue's two writes: the model record first, its firmware lists later.
  void StoreModelsAsTheCatalogueDoes() {
    {
      auto tx = store_->MustBegin(true);
      for (const char* hwid : {"P3265.1", "Q1800"}) {
        types::DeviceModel m;
        m.HardwareID = types::HardwareID(hwid);
        tx.MustPut(m);
      }
      tx.MustCommit();
    }
    SeedModels();
  }
};

// The pass that runs last decides; one whose devices were read before the firmware was stored
// still finds it.
TEST_F(DesiredTest, APassReadBeforeTheModelsFirmwareUsesTheStoredFirmware) {
  auto ids = SeedDevices(2);
  StartDeployer(track::NewStable(), false, /*start=*/false);  // no reactions of its own
  std::vector<deviceinfoprovider::DeviceWithPolicies> early;
  for (const auto& id : ids) early.push_back(ReadBeforeTheFirmware(id));
  SeedModels();
  dsd_->Desired().updateDesiredDeploymentsForFirmware("DeviceModel firmware is changed", early);
  for (const auto& id : ids) {
    auto d = Read(id);
    ASSERT_TRUE(d.DesiredFirmware) << id;
    EXPECT_EQ(d.DesiredFirmware->Version, "9.80.20") << id;
  }
}

// Devices that came before their models get desired firmware once the catalogue has stored
// the lists, whichever of its writes the deployer's passes see first.
TEST_F(DesiredTest, DevicesStoredBeforeTheirModelsGetDesiredFirmware) {
  modelWait_ = 50ms;
  auto ids = SeedDevices(20);
  StartDeployer();
  dsd_->WaitForStart();  // the start-up pass found no models
  for (const auto& id : ids) EXPECT_FALSE(Read(id).DesiredFirmware) << id;
  StoreModelsAsTheCatalogueDoes();
  for (const auto& id : ids) {
    ASSERT_TRUE(Eventually([&] {
      auto d = Read(id);
      return d.DesiredFirmware && d.DesiredFirmware->Version == "9.80.20";
    })) << id;
  }
}

// Devices of models the catalogue has no firmware for: each model is waited for once, not once
// per device and pass (a site of 200 such devices waited 200 times the time-out at the start,
// and each device's first firmware check waited again, holding the site's one firmware job).
// The store is still read: firmware stored later is used.
TEST_F(DesiredTest, EachModelWithoutFirmwareIsWaitedForOnce) {
  // Each wait is one pause, which outlasts the time-out.
  modelWait_ = 200ms;
  modelPoll_ = 1s;
  pauseCap_ = 1s;
  auto ids = SeedDevices(6);  // three of each of two models, neither in the catalogue
  StartDeployer(track::NewStable(), false, /*start=*/false);
  auto pass = [&] {
    std::vector<deviceinfoprovider::DeviceWithPolicies> list;
    for (const auto& id : ids) {
      deviceinfoprovider::DeviceWithPolicies d;
      static_cast<types::Device&>(d.Info) = Read(id);
      d.FirmwarePolicySettings = types::FirmwareDeploySetting{FPT::kQivrRecommended};
      list.push_back(std::move(d));
    }
    dsd_->Desired().updateDesiredDeploymentsForFirmware("passed check interval", list);
  };
  pass();
  pass();
  {
    std::lock_guard l(pauseMu_);
    EXPECT_LE(pauses_, 2);
  }
  for (const auto& id : ids) EXPECT_FALSE(Read(id).DesiredFirmware) << id;
  SeedModels();
  pass();
  for (const auto& id : ids) {
    auto d = Read(id);
    ASSERT_TRUE(d.DesiredFirmware) << id;
    EXPECT_EQ(d.DesiredFirmware->Version, "9.80.20") << id;
  }
}

}  // namespace
}  // namespace devicesoftwaredeployer
