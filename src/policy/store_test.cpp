/*
 * Tests the policy store operations of the engine: connecting, updating, canceling, applying to
 * the site and listing. The table-driven part runs AddDeviceConnections on a fresh SSH policy,
 * after a setup step that arranges devices or rival policies. The other tests build their state
 * with the fixture's helpers, call one or more operations and compare results or stored records.
 * Where an operation takes a transaction, the test begins it, and commits it if the change is to
 * be seen afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "policy/fakes_test.h"
#include "policy/handler.h"

namespace policy {
namespace {

using testing::EngineTest;
using K = types::TarnSettingsEnum;
using PS = types::PolicyStatus;

const std::string kDev = "ACCC8E000001";
const std::string kDev2 = "ACCC8E000002";

// One call of AddDeviceConnections. In wantError, {} stands for the ID of the policy, which is
// known only once the test has created it.
struct ConnectCase {
  const char* name;
  std::function<void(EngineTest&)> setup;
  std::vector<std::string> devices;
  bool ignoreIsSupported;
  std::string wantError;                 // empty: success
  std::vector<std::string> wantDevices;  // the connection list afterwards
};
class Connect : public EngineTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(Connect, Case) {
  const auto& c = GetParam();
  AddDevice(kDev);
  if (c.setup) c.setup(*this);
  // Created after setup, so a rival SSH policy is in place by the time devices are added; the new
  // policy starts unconnected.
  auto id = AddPolicy({K::kSSH});
  auto tx = store_->MustBegin(true);
  auto got = engine_->AddDeviceConnections(tx, id, c.devices, c.ignoreIsSupported);
  if (!c.wantError.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.wantError), id));
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  tx.MustCommit();
  std::vector<std::string> devs;
  for (const auto& conn :
       Read(id).DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{})) {
    devs.push_back(conn.DeviceID);
    // Connections of this new policy must be pending, as nothing has been applied yet.
    EXPECT_EQ(conn.Status, PS::kPending);
  }
  EXPECT_EQ(devs, c.wantDevices);
}

void Unsupported(EngineTest& t) {
  t.AddDevice(kDev2);
  // Sets only the ID and IsSupported. The put merges, so the device stays part of the site,
  // without which the case that ignores support would end in the site error.
  types::Device d;
  d.DeviceID = kDev2;
  d.IsSupported = false;
  auto tx = t.Store().MustBegin(true);
  tx.MustPut(d);
  tx.MustCommit();
}

INSTANTIATE_TEST_SUITE_P(
    Store, Connect,
    ::testing::Values(
        ConnectCase{"twice_in_one_call", nullptr, {kDev, kDev}, false, "", {kDev}},
        ConnectCase{"unknown_device",
                    nullptr,
                    {"ACCC8E0000FF"},
                    false,
                    "cannot add policy connection for policy {} for device ACCC8E0000FF. Device "
                    "does not exist",
                    {}},
        ConnectCase{"not_part_of_site",
                    [](EngineTest& t) { t.AddDevice(kDev2, true, "", false); },
                    {kDev2},
                    false,
                    "cannot add policy connection for policy {} for device ACCC8E000002. Device "
                    "not part of site",
                    {}},
        ConnectCase{"unsupported_skipped", Unsupported, {kDev, kDev2}, false, "", {kDev}},
        ConnectCase{"unsupported_connected_when_ignored", Unsupported, {kDev2}, true, "", {kDev2}},
        ConnectCase{
            "overlapping_kind",
            [](EngineTest& t) { t.AddPolicy({K::kSSH}, {kDev}); },
            {kDev},
            false,
            "cannot add policy connection for policy {} for device ACCC8E000001. Settings overlap",
            {}},
        ConnectCase{"other_kind_does_not_overlap",
                    [](EngineTest& t) { t.AddPolicy({K::kFtp}, {kDev}); },
                    {kDev},
                    false,
                    "",
                    {kDev}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AddingAConnectedDeviceChangesNothing) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  auto tx = store_->MustBegin(true);
  auto got = engine_->AddDeviceConnections(tx, id, {kDev}, false);
  ASSERT_TRUE(got);
  // The result is the whole list, so 1 means the old connection is there and no second one was
  // added.
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(EngineTest, SitePoliciesMustNotOverlap) {
  auto a = AddPolicy({K::kAudio});
  auto b = AddPolicy({K::kAudio, K::kSSH});
  auto c = AddPolicy({K::kFtp});
  ASSERT_TRUE(engine_->MarkAsSiteApplied(a));
  ASSERT_TRUE(engine_->MarkAsSiteApplied(a));  // again: allowed
  // Audio is taken by policy a, so b fails on that kind alone although its SSH is free.
  auto r = engine_->MarkAsSiteApplied(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot apply site policy. It overlaps with existing policies");
  ASSERT_TRUE(engine_->MarkAsSiteApplied(c));
  EXPECT_EQ(engine_->AllSiteApplied().size(), 2u);
  ASSERT_TRUE(engine_->RemoveSiteApplied(a));
  EXPECT_FALSE(Read(a).SiteConnection);
  // With a off the site, Audio is free again and b passes.
  EXPECT_TRUE(engine_->MarkAsSiteApplied(b));
}

// Changed settings are held to the overlap rules of the connections they already have.
TEST_F(EngineTest, UpdatedSettingsAreCheckedForOverlap) {
  AddDevice(kDev);
  auto a = AddPolicy({K::kSSH}, {kDev});
  auto b = AddPolicy({K::kFtp}, {kDev});
  types::Policy u;
  u.ID = b;
  u.Settings = types::TarnSettings{};
  // Moves b from Ftp to SSH, the kind a already holds on the same device.
  u.Settings->SSH = false;
  auto tx = store_->MustBegin(true);
  auto s = engine_->UpdateTx(tx, u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            fmt::format("cannot update policy {} for device {}. Settings overlap", b, kDev));
  // UpdateTx leaves the transaction open on failure, so it is ended here before the next helpers
  // begin their own.
  tx.MustRollback();

  auto s1 = AddPolicy({K::kAudio});
  auto s2 = AddPolicy({K::kFtp});
  ASSERT_TRUE(engine_->MarkAsSiteApplied(s1));
  ASSERT_TRUE(engine_->MarkAsSiteApplied(s2));
  types::Policy v;
  v.ID = s2;
  v.Settings = types::TarnSettings{};
  // s2 has no devices, so only the site check can refuse this: it moves s2 from Ftp to Audio,
  // which s1 holds.
  v.Settings->Audio = false;
  EXPECT_FALSE(engine_->Update(v));
  (void)a;
}

TEST_F(EngineTest, UpdateWithSettingsResetsConnectionsAndKeepsRootPassword) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  // Gives the connection a status other than pending, so that the reset by a later update can be
  // seen.
  engine_->CancelPolicies(Read(id), {kDev});
  auto cancelled_at = Conn(id, kDev).StatusChanged;
  types::Policy set;
  set.ID = id;
  set.Settings = types::TarnSettings{};
  set.Settings->SSH = true;
  set.Settings->RootPassword = "secret";
  ASSERT_TRUE(engine_->Update(set));
  clock_->Advance(std::chrono::minutes(1));
  types::Policy u;
  u.ID = id;
  u.Settings = types::TarnSettings{};
  u.Settings->SSH = true;
  // The empty string asks for the stored password to be kept.
  u.Settings->RootPassword = "";
  ASSERT_TRUE(engine_->Update(u));
  auto p = Read(id);
  EXPECT_EQ(p.Settings->RootPassword, "secret");
  ASSERT_EQ(p.DeviceConnections->size(), 1u);
  EXPECT_EQ((*p.DeviceConnections)[0].Status, PS::kPending);
  EXPECT_NE((*p.DeviceConnections)[0].StatusChanged, cancelled_at);
  // Without settings the statuses stay.
  engine_->CancelPolicies(Read(id), {kDev});
  types::Policy n;
  n.ID = id;
  // Only Notes is set, so UpdateImpl skips its settings branch and the put leaves the stored
  // connections untouched.
  n.Notes = "n";
  ASSERT_TRUE(engine_->Update(n));
  EXPECT_EQ(Conn(id, kDev).Status, PS::kCanceled);
}

TEST_F(EngineTest, HiddenPoliciesAreRefusedToUsers) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH});
  types::Policy h;
  h.ID = id;
  h.Hidden = true;
  ASSERT_TRUE(engine_->Update(h));  // the system's form may change it
  types::Policy u;
  u.ID = id;
  u.Name = "renamed";
  // Each of these calls stops in ReadForUser before it writes, so the checks at the end still find
  // the name and the empty list.
  EXPECT_TRUE(engine_->Remove(id).error().Is(ErrHiddenPolicy));
  EXPECT_TRUE(engine_->MarkAsSiteApplied(id).error().Is(ErrHiddenPolicy));
  EXPECT_TRUE(engine_->RemoveSiteApplied(id).error().Is(ErrHiddenPolicy));
  EXPECT_TRUE(engine_->SetDeviceConnections({}, {id}, {kDev}).error().Is(ErrHiddenPolicy));
  EXPECT_EQ(Read(id).PolicyName(), "p");
  EXPECT_TRUE(Read(id).DeviceConnections->empty());
}

// A user's update refuses only a missing policy; a hidden one is changed like any other.
TEST_F(EngineTest, UserUpdateChangesHiddenPolicy) {
  auto id = AddPolicy({K::kSSH});
  types::Policy h;
  h.ID = id;
  h.Hidden = true;
  ASSERT_TRUE(engine_->Update(h));
  types::Policy u;
  u.ID = id;
  u.Name = "renamed";
  {
    auto tx = store_->MustBegin(true);
    auto s = engine_->UpdateTx(tx, u);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_EQ(Read(id).PolicyName(), "renamed");
  // No policy has this ID, so the read of the stored record fails before any put.
  u.ID = "00000000-0000-4000-8000-000000000000";
  auto tx = store_->MustBegin(true);
  auto s = engine_->UpdateTx(tx, u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "policy with ID \"00000000-0000-4000-8000-000000000000\" cannot be updated. It does "
            "not exist");
  tx.MustRollback();
}

TEST_F(EngineTest, CancelPoliciesReadsTheStoredConnections) {
  AddDevice(kDev);
  AddDevice(kDev2);
  auto id = AddPolicy({K::kSSH}, {kDev, kDev2});
  // A copy from before the job runs. Its connection for kDev2 does not say Applying, so working
  // from it would cancel a device in progress.
  auto stale = Read(id);
  // Since the caller's read: kDev2 Applying (left alone), kDev Applied.
  Queue1(kDev, id);
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(Idle());
  {
    auto p = Read(id);
    for (auto& c : *p.DeviceConnections) {
      // Written by hand: no job runs on kDev2, the test needs just the status.
      if (c.DeviceID == kDev2) c.Status = PS::kApplying;
    }
    auto tx = store_->MustBegin(true);
    tx.MustPut(p);
    tx.MustCommit();
  }
  engine_->CancelPolicies(stale, {kDev, kDev2});
  EXPECT_EQ(Conn(id, kDev).Status, PS::kCanceled);
  EXPECT_EQ(Conn(id, kDev2).Status, PS::kApplying);
  types::Device d1, d2;
  auto tx = store_->MustBegin(false);
  tx.MustGet(kDev, &d1);
  tx.MustGet(kDev2, &d2);
  ASSERT_TRUE(d1.FirmwareDeploy);
  EXPECT_EQ(d1.FirmwareDeploy->State, types::FirmwareDeployState::kCanceled);
  // Canceling touches the firmware state only of devices whose connection was canceled.
  EXPECT_FALSE(d2.FirmwareDeploy);
}

TEST_F(EngineTest, SetDeviceConnectionsAllOrNothing) {
  AddDevice(kDev);
  auto a = AddPolicy({K::kSSH}, {kDev});
  auto b = AddPolicy({K::kSSH});
  // Policy a gives up the device and b takes it before the unknown policy fails the call; the
  // rollback has to undo both.
  auto s = engine_->SetDeviceConnections({a}, {b, "no-such-policy"}, {kDev});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "non-existing policy: no-such-policy");
  EXPECT_EQ(Read(a).DeviceConnections->size(), 1u);
  // Leaving first makes room for the overlapping join.
  ASSERT_TRUE(engine_->SetDeviceConnections({a}, {b}, {kDev}));
  EXPECT_TRUE(Read(a).DeviceConnections->empty());
  EXPECT_EQ(Conn(b, kDev).Status, PS::kPending);
}

TEST_F(EngineTest, QueriesAndInventoryHooks) {
  AddDevice(kDev);
  auto site = AddPolicy({K::kAudio});
  ASSERT_TRUE(engine_->MarkAsSiteApplied(site));
  types::Policy tags;
  tags.ID = site;
  tags.Tags = std::vector<std::string>{"b", "c", "a"};
  ASSERT_TRUE(engine_->Update(tags));
  // Tags match in any order, but all of them are needed: a and b are among b, c, a, while d is
  // not.
  EXPECT_EQ(engine_->All(std::nullopt, {"a", "b"}).size(), 1u);
  EXPECT_EQ(engine_->All(std::nullopt, {"a", "d"}).size(), 0u);
  {
    auto tx = store_->MustBegin(true);
    engine_->CopySitePoliciesToDevice(kDev, tx);
    // The second call finds the device connected and adds nothing; a duplicate would make the
    // query below return two pairs.
    engine_->CopySitePoliciesToDevice(kDev, tx);
    tx.MustCommit();
  }
  EXPECT_EQ(engine_->GetPoliciesForDevice(kDev, false).size(), 1u);
  {
    auto tx = store_->MustBegin(true);
    engine_->RemovePoliciesFromDevices({kDev}, tx);
    tx.MustCommit();
  }
  EXPECT_TRUE(engine_->GetPoliciesForDevice(kDev, true).empty());
  EXPECT_TRUE(engine_->KVXCompatible());
  types::Policy root;
  root.ID = site;
  root.Settings = types::TarnSettings{};
  // The policy is not hidden, so this password alone turns the answer to false.
  root.Settings->RootPassword = "x";
  ASSERT_TRUE(engine_->Update(root));
  EXPECT_FALSE(engine_->KVXCompatible());
}

// Reads of every policy while policies are created: each commit lets the shared list be
// replaced, and a reader still walking the old one must keep it alive (it once walked freed
// memory: std::bad_alloc or a crash in the API's "policies" answer).
TEST_F(EngineTest, ListsStayWholeWhileCommitsReplaceThem) {
  constexpr int kPolicies = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Kept per reader: each list must be at least as long as that reader's previous one, for
      // instance 40 after 39 but never 38 after 39.
      std::size_t last = 0;
      while (writing.load()) {
        auto all = engine_->AllPolicies();
        for (const auto& p : all)
          if (p.Name != "listed") ++wrong;
        if (all.size() < last) ++wrong;  // lists only grow here
        last = all.size();
      }
    });
  }
  for (int i = 0; i < kPolicies; ++i) {
    types::Policy p;
    p.Name = "listed";
    p.Settings = types::TarnSettings{};
    engine_->Create(p);
  }
  // Must come before clear: destroying a jthread joins it, and the readers loop until the flag is
  // false. After clear no reader touches wrong, so the count is final.
  writing = false;
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(engine_->AllPolicies().size(), static_cast<std::size_t>(kPolicies));
}

}  // namespace
}  // namespace policy
