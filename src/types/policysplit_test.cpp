/*
 * Tests the connection split twice over: DpcDiff on plain lists, and the rows that reach the
 * database when a policy goes through the store. In SplitTest, SplitIDs asks SplitPolicy what a
 * value would write and lets the transaction go uncommitted, Put and Remove do the real write, and
 * Rows reads what is stored afterwards. SplitPolicy compares with the policy as stored, so
 * SplitIDs has to run before the Put of the same value; afterwards there would be no difference
 * left to see.
 */
#include "types/policysplit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "types/store_test.h"

namespace types {
namespace {

using testing::StoreTest;

// The change time is fixed because connections are compared field by field: two calls with the
// same device and status must give equal values, which a clock reading would prevent.
DevicePolicyConnection Conn(const std::string& device, PolicyStatus s = PolicyStatus::kPending) {
  DevicePolicyConnection c;
  c.DeviceID = device;
  c.Status = s;
  c.StatusChanged = timeutil::Time::Date(2024, 1, 1);
  return c;
}

// Sets Name, Settings and DeviceConnections, the three fields the Policy description marks as
// mandatory, so the value is complete as a first write. Later partial updates in these tests build
// a bare Policy instead.
Policy MakePolicy(std::vector<DevicePolicyConnection> conns) {
  Policy p;
  p.ID = "p1";
  p.Name = "Cameras";
  p.Settings = TarnSettings{};
  p.Settings->Ftp = false;
  p.DeviceConnections = std::move(conns);
  return p;
}

TEST(DpcDiff, ChangedAddedRemoved) {
  auto changed = Conn("D1", PolicyStatus::kApplied);
  auto moved_time = Conn("D4");
  moved_time.StatusChanged = timeutil::Time::Date(2024, 1, 2);
  // D1 differs in status, D4 only in its time, D2 is equal and D3 has no counterpart. The new list
  // holds D4 before D1, so a result starting D1, D4 shows that the stored list sets the order of
  // the changed ones.
  auto r = DpcDiff({Conn("D1"), Conn("D2"), Conn("D3"), Conn("D4")},
                   {Conn("D5"), moved_time, changed, Conn("D2"), Conn("D6")});
  std::vector<std::string> ch, rm;
  for (const auto& c : r.changed) ch.push_back(c.DeviceID);
  for (const auto& c : r.removed) rm.push_back(c.DeviceID);
  // Changed in stored order (the status change time counts), then added in new order.
  EXPECT_EQ(ch, (std::vector<std::string>{"D1", "D4", "D5", "D6"}));
  EXPECT_EQ(r.changed[0].Status, PolicyStatus::kApplied);  // the new connection
  EXPECT_EQ(rm, (std::vector<std::string>{"D3"}));
}

class SplitTest : public StoreTest {
 protected:
  // Each call commits its own transaction, so the next split finds this policy as the stored one.
  void Put(const Policy& p) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(p);
    tx.MustCommit();
  }
  void Remove(const Policy& p) {
    auto tx = store_->MustBegin(true);
    tx.MustRemove(p);
    tx.MustCommit();
  }
  // Every connection row, removed ones included.
  std::map<std::string, eventsource::ValueMapAllEntity<DevicePolicyConnectionSending>> Rows() {
    auto tx = store_->MustBegin(false);
    auto rows = tx.ValueMapAll<DevicePolicyConnectionSending>();
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    // EXPECT_TRUE does not leave the function, so a failed read still has to return something; the
    // empty map avoids dereferencing an error.
    return rows ? *rows : decltype(Rows()){};
  }
  // Renders each item as its row ID plus marks: "p1_D2 del removed" is a connection taken out of a
  // policy that stays, "p1_D1 del" one that goes together with its policy.
  std::vector<std::string> SplitIDs(const Policy& p, bool del) {
    auto tx = store_->MustBegin(true);
    auto items = SplitPolicy(tx, p, del);
    EXPECT_TRUE(items) << (items ? "" : items.error().Message());
    std::vector<std::string> ids;
    if (!items) return ids;
    for (const auto& i : *items) {
      EXPECT_EQ(i.type, std::type_index(typeid(DevicePolicyConnectionSending)));
      // static_cast checks nothing at run time; the type index compared just above is what tells
      // that the pointer really refers to this row type.
      const auto* s = static_cast<const DevicePolicyConnectionSending*>(i.value);
      ids.push_back(s->ID + (i.del ? " del" : "") +
                    (s->RemovedFromPolicy.value_or(false) ? " removed" : ""));
    }
    return ids;
  }
};

TEST_F(SplitTest, NewPolicyWritesOneRowPerConnectionInOrder) {
  auto p = MakePolicy({Conn("D1"), Conn("D2")});
  // A row ID joins policy ID and device ID with an underscore, so the same device can have a row
  // under several policies.
  EXPECT_EQ(SplitIDs(p, false), (std::vector<std::string>{"p1_D1", "p1_D2"}));
  Put(p);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const auto& r1 = rows.at("p1_D1");
  EXPECT_FALSE(r1.Deleted);
  EXPECT_EQ(r1.Entity.DeviceID, "D1");
  EXPECT_EQ(r1.Entity.Status, PolicyStatus::kPending);
  // An empty optional does not equal false, so this demands that the flag is written explicitly.
  EXPECT_EQ(r1.Entity.RemovedFromPolicy, false);
  EXPECT_EQ(r1.Entity.StatusChanged, timeutil::Time::Date(2024, 1, 1));
  EXPECT_EQ(r1.Entity.Version, 1u);
}

TEST_F(SplitTest, UpdatesWriteOnlyChangedAddedAndRemovedConnections) {
  Put(MakePolicy({Conn("D1"), Conn("D2")}));

  // D1 changed, D2 unchanged, D3 added.
  auto second = MakePolicy({Conn("D1", PolicyStatus::kApplied), Conn("D2"), Conn("D3")});
  EXPECT_EQ(SplitIDs(second, false), (std::vector<std::string>{"p1_D1", "p1_D3"}));
  Put(second);
  auto rows = Rows();
  EXPECT_EQ(rows.at("p1_D1").Entity.Version, 2u);
  EXPECT_EQ(rows.at("p1_D1").Entity.Status, PolicyStatus::kApplied);
  EXPECT_EQ(rows.at("p1_D2").Entity.Version, 1u);  // not touched
  EXPECT_EQ(rows.at("p1_D3").Entity.Version, 1u);

  // D2 taken out of the policy.
  auto third = MakePolicy({Conn("D1", PolicyStatus::kApplied), Conn("D3")});
  EXPECT_EQ(SplitIDs(third, false), (std::vector<std::string>{"p1_D2 del removed"}));
  Put(third);
  // Rows returns a copy, which has to be fetched again to see the latest Put.
  rows = Rows();
  EXPECT_TRUE(rows.at("p1_D2").Deleted);
  EXPECT_EQ(rows.at("p1_D2").Entity.RemovedFromPolicy, true);
  EXPECT_FALSE(rows.at("p1_D1").Deleted);

  // D2 comes back: its removed row is revived, the version continues.
  Put(MakePolicy({Conn("D1", PolicyStatus::kApplied), Conn("D3"), Conn("D2")}));
  rows = Rows();
  EXPECT_FALSE(rows.at("p1_D2").Deleted);
  EXPECT_EQ(rows.at("p1_D2").Entity.RemovedFromPolicy, false);
  // Version 1 came with the first Put, 2 with the removal and 3 with this write; the second Put
  // left D2 alone.
  EXPECT_EQ(rows.at("p1_D2").Entity.Version, 3u);
}

TEST_F(SplitTest, WriteWithoutConnectionListLeavesRows) {
  Put(MakePolicy({Conn("D1"), Conn("D2")}));
  Policy rename;
  rename.ID = "p1";
  rename.Name = "Renamed";
  // DeviceConnections is unset here, so the split yields nothing, and the write is merged into the
  // stored policy: the count of 2 below still comes from the first Put.
  EXPECT_TRUE(SplitIDs(rename, false).empty());
  Put(rename);
  auto rows = Rows();
  EXPECT_EQ(rows.at("p1_D1").Entity.Version, 1u);
  EXPECT_EQ(rows.at("p1_D2").Entity.Version, 1u);
  auto tx = store_->MustBegin(false);
  Policy stored;
  tx.MustGet("p1", &stored);
  EXPECT_EQ(stored.PolicyName(), "Renamed");
  EXPECT_EQ(stored.NbrConnectedDevices(), 2);
}

TEST_F(SplitTest, RemovingThePolicyMarksItsRowsDeleted) {
  Put(MakePolicy({Conn("D1"), Conn("D2")}));
  Policy key;
  key.ID = "p1";
  // The stored connections count, not the value's.
  EXPECT_EQ(SplitIDs(key, true), (std::vector<std::string>{"p1_D1 del", "p1_D2 del"}));
  Remove(key);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [id, r] : rows) {
    EXPECT_TRUE(r.Deleted) << id;
    // The flag stays false because the connections were not taken out of the policy; the policy
    // itself went.
    EXPECT_EQ(r.Entity.RemovedFromPolicy, false) << id;
    // Dropping the three characters of "p1_" from the key leaves the device ID.
    EXPECT_EQ(r.Entity.DeviceID, id.substr(3));  // merged content kept
  }
}

TEST_F(SplitTest, HiddenPoliciesGetNoRowsUnlessSentDespiteHidden) {
  auto hidden = MakePolicy({Conn("D1")});
  hidden.Hidden = true;
  Put(hidden);
  EXPECT_TRUE(Rows().empty());

  auto despite = hidden;
  despite.ID = "p2";
  despite.SendToCloudDespiteHidden = true;
  Put(despite);
  EXPECT_EQ(Rows().count("p2_D1"), 1u);

  // Flags left absent in the value are taken from the stored policy.
  Policy update;
  update.ID = "p2";
  update.DeviceConnections = std::vector<DevicePolicyConnection>{Conn("D1"), Conn("D9")};
  // The stored p2 is hidden but sent regardless, and D1 equals its stored connection, so D9 alone
  // remains.
  EXPECT_EQ(SplitIDs(update, false), (std::vector<std::string>{"p2_D9"}));
  update.ID = "p1";
  EXPECT_TRUE(SplitIDs(update, false).empty());
  // An explicit value wins over the stored flag. D1 still yields no item, since the comparison is
  // with the stored policy's connections and not with existing rows.
  update.Hidden = false;
  EXPECT_EQ(SplitIDs(update, false), (std::vector<std::string>{"p1_D9"}));
}

TEST_F(SplitTest, ConnectionRowsPublishNoEvents) {
  // Both observers are opened before the Put so that its events can reach them.
  auto all = store_->ObserveRealtime();
  auto rows = store_->ObserveRealtime<DevicePolicyConnectionSending>();
  Put(MakePolicy({Conn("D1"), Conn("D2")}));
  ASSERT_TRUE(all.HasNext());
  const auto& e = all.Next();
  EXPECT_EQ(e.EntityTypeName, "Policy");
  // The Put wrote three records, the policy and two connection rows, yet one event appears: the
  // row type is registered as unpublished.
  EXPECT_FALSE(all.HasNext());
  EXPECT_FALSE(rows.HasNext());
}

}  // namespace
}  // namespace types
