// Site membership against the policy engine's own store operations: the site's limit and the
// devices' policy connections change together.
#include <gtest/gtest.h>

#include "devices/fakes_test.h"
#include "devices/handler.h"
#include "devices/policies.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "policy/handler.h"

namespace devices {
namespace {

using testing::NewDevice;
using V = std::vector<std::string>;

class MembershipTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    engine_ = std::make_shared<policy::Handler>(*store_, policy::Options{});
    Dependencies deps;
    deps.eventSource = store_.get();
    deps.policies = std::make_shared<EnginePolicyConnections>(engine_);
    deps.warranty = warranty_;
    deps.refresher = refresher_;
    handler_ = std::make_unique<Handler>(deps, Settings{.maxNbrOfSiteDevices = 3});
    handler_->Start();

    types::Policy site;
    site.Name = "Site policy";
    site.Settings = types::TarnSettings{};
    sitePolicy_ = engine_->Create(site);
    ASSERT_TRUE(engine_->MarkAsSiteApplied(sitePolicy_));
    types::Policy other;
    other.Name = "Chosen devices";
    other.Settings = types::TarnSettings{};
    otherPolicy_ = engine_->Create(other);
  }
  void TearDown() override { handler_.reset(); }

  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  V Connected(const std::string& policy_id) {
    V out;
    for (const auto& c : engine_->Get(policy_id)->DeviceConnections.value_or(
             std::vector<types::DevicePolicyConnection>{})) {
      out.push_back(c.DeviceID);
    }
    return out;
  }

  std::shared_ptr<policy::Handler> engine_;
  std::shared_ptr<testing::FakeWarranty> warranty_ = std::make_shared<testing::FakeWarranty>();
  std::shared_ptr<testing::FakeRefresher> refresher_ = std::make_shared<testing::FakeRefresher>();
  std::unique_ptr<Handler> handler_;
  std::string sitePolicy_, otherPolicy_;
};

TEST_F(MembershipTest, LimitAndPolicyConnectionsChangeTogether) {
  // Already a site device, but not yet in the site policy: it keeps its place and is
  // connected when given again.
  auto in_site = NewDevice("ACCC8E000009");
  in_site.IsPartOfSite = true;
  in_site.DailyNetworkLoss = 4;
  Put(in_site);
  for (const char* id : {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}) Put(NewDevice(id));

  auto s = handler_->AddDevicesToSiteByDeviceIDs(
      {"ACCC8E000009", "ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}, "user-1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "reached max number 3 of added devices");
  EXPECT_EQ(Connected(sitePolicy_), (V{"ACCC8E000009", "ACCC8E000001", "ACCC8E000002"}));
  EXPECT_EQ(engine_->Get(sitePolicy_)->DeviceConnections->back().Status,
            types::PolicyStatus::kPending);
  EXPECT_FALSE(handler_->GetDevice("ACCC8E000003")->PartOfSite());
  EXPECT_EQ(handler_->GetDevice("ACCC8E000009")->DailyNetworkLoss, 0);
  // A second call at the maximum adds nothing and connects nothing.
  ASSERT_FALSE(handler_->AddDevicesToSiteByDeviceIDs({"ACCC8E000003"}, "user-1"));
  EXPECT_EQ(Connected(sitePolicy_).size(), 3u);

  handler_->WaitForBackgroundTasks();
  ASSERT_EQ(warranty_->calls.size(), 1u);
  EXPECT_EQ(warranty_->calls[0].first, (V{"ACCC8E000009", "ACCC8E000001", "ACCC8E000002"}));

  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(engine_->AddDeviceConnections(tx, otherPolicy_, {"ACCC8E000001"}, true));
    tx.MustCommit();
  }
  // Leaving drops the device from every policy, site-applied or not; a missing ID is skipped.
  ASSERT_TRUE(handler_->RemoveDevicesFromSiteByDeviceIDs({"ACCC8E000001", "ACCC8E00FFFF"}));
  EXPECT_EQ(Connected(sitePolicy_), (V{"ACCC8E000009", "ACCC8E000002"}));
  EXPECT_TRUE(Connected(otherPolicy_).empty());
  EXPECT_FALSE(handler_->GetDevice("ACCC8E000001")->PartOfSite());

  // The freed place is taken by the next addition, which joins the site policy.
  ASSERT_TRUE(handler_->AddDevicesToSiteByDeviceIDs({"ACCC8E000003"}, ""));
  EXPECT_EQ(Connected(sitePolicy_), (V{"ACCC8E000009", "ACCC8E000002", "ACCC8E000003"}));

  // An imported record is not held to the maximum and joins the site policy too.
  auto imported = NewDevice("ACCC8E000004");
  imported.IsPartOfSite = true;
  handler_->AddImportedDevice(imported, "user-2");
  EXPECT_EQ(handler_->GetAllSiteDeviceIDs().size(), 4u);
  EXPECT_EQ(Connected(sitePolicy_).back(), "ACCC8E000004");
  EXPECT_TRUE(Connected(otherPolicy_).empty());

  // Removing by filter disconnects the matched devices only.
  Filter f{.PropertyFilters = {{"serial", "=", "ACCC8E000002"}}, .LogicalOperator = "AND"};
  ASSERT_EQ(*handler_->RemoveDevicesFromSiteByFilter(f), V{"ACCC8E000002"});
  EXPECT_EQ(Connected(sitePolicy_), (V{"ACCC8E000009", "ACCC8E000003", "ACCC8E000004"}));
}

}  // namespace
}  // namespace devices
