#include "remoteaccess/deviceports/deviceports.h"

#include <gtest/gtest.h>

#include "devices/handler.h"
#include "types/store_test.h"

namespace remoteaccess {
namespace {

// The set-up store over a real entity store, policy engine (not started) and inventory.
class DeviceSetupStoreTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    inventory_ = std::make_shared<devices::Handler>(deps, devices::Settings{});
    engine_ = std::make_shared<policy::Handler>(*store_, policy::Options{});
    setup_ = NewDeviceSetupStore(*store_, engine_, inventory_);
    auto tx = store_->MustBegin(true);
    types::Device d;
    d.DeviceID = kDevice;
    d.IsPartOfSite = true;
    d.Name = "gate";
    d.IP = "127.0.0.9";
    d.PresentationURL = "http://127.0.0.9/";
    tx.MustPut(d);
    tx.MustCommit();
  }
  void TearDown() override {
    setup_.reset();
    engine_.reset();
    inventory_.reset();
  }
  types::Policy Policy() { return engine_->Get(kDevicePolicyID).value_or(types::Policy{}); }

  static constexpr const char* kDevice = "ACCC8E0000D1";
  std::shared_ptr<devices::Handler> inventory_;
  std::shared_ptr<policy::Handler> engine_;
  std::shared_ptr<DeviceSetupStore> setup_;
};

TEST_F(DeviceSetupStoreTest, ThePolicyIsMadeOnceAndFollowsTheAutoupdateChoice) {
  EXPECT_FALSE(setup_->PolicyExists());
  setup_->CreatePolicy(NewDevicePolicy());
  ASSERT_TRUE(setup_->PolicyExists());
  const auto made = Policy();
  setup_->CreatePolicy(NewDevicePolicy());
  EXPECT_EQ(Policy().Version, made.Version);
  EXPECT_EQ(made.Hidden, true);

  // (autoupdate, Manual afterwards, whether the policy was written)
  const std::tuple<bool, bool, bool> steps[] = {
      {true, false, false}, {false, true, true}, {false, true, false}, {true, false, true}};
  for (auto [autoupdate, manual, written] : steps) {
    SCOPED_TRACE(::testing::Message() << "autoupdate " << autoupdate);
    const auto before = Policy().Version;
    setup_->ApplyAutoupdate(autoupdate);
    EXPECT_EQ(Policy().Manual, manual);
    EXPECT_EQ(Policy().Version != before, written);
  }
}

TEST_F(DeviceSetupStoreTest, DevicesJoinOnceAndTheirStatusIsStoredAndCleared) {
  setup_->CreatePolicy(NewDevicePolicy());
  EXPECT_FALSE(setup_->DeviceInPolicy(kDevice));
  ASSERT_TRUE(setup_->AddDevice(kDevice));
  ASSERT_TRUE(setup_->AddDevice(kDevice));
  EXPECT_TRUE(setup_->DeviceInPolicy(kDevice));
  EXPECT_EQ(Policy().DeviceConnections->size(), 1u);
  auto unknown = setup_->AddDevice("ACCC8E0000FF");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("Device does not exist"), std::string::npos)
      << unknown.error().Message();

  types::DeviceRemoteAccessStatusAndConfig c;
  c.RemoteAccessID = "ra-1";
  c.Status = types::RemoteAccessStatus::kEnabledOnline;
  c.PubKey = "a2V5";
  ASSERT_TRUE(setup_->StoreRemoteAccess(kDevice, c));
  auto stored = setup_->GetDevice(kDevice);
  ASSERT_TRUE(stored && stored->RemoteAccessStatus);
  EXPECT_EQ(stored->RemoteAccessStatus->PubKey, "a2V5");

  // Cleared, the rest of the record kept; clearing again is no error.
  ASSERT_TRUE(setup_->ClearRemoteAccess(kDevice));
  ASSERT_TRUE(setup_->ClearRemoteAccess(kDevice));
  stored = setup_->GetDevice(kDevice);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->RemoteAccessStatus.has_value());
  EXPECT_EQ(stored->Name, "gate");
  EXPECT_FALSE(setup_->ClearRemoteAccess("ACCC8E0000FF"));

  ASSERT_TRUE(setup_->RemoveDevice(kDevice));
  EXPECT_FALSE(setup_->DeviceInPolicy(kDevice));
}

}  // namespace
}  // namespace remoteaccess
