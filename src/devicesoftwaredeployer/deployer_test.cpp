/*
 * Runs a whole deployer over a seeded store and a test cloud, and checks the policies, desired
 * versions and flags it writes back. The usual path is to store devices and models, call
 * StartDeployer, wait for the start-up pass and then read the store. A second StartDeployer on the
 * same store plays a restart, so what the first one stored is still there. Reactions to store
 * changes run on their own, so tests that cause one poll with Eventually. The peer classes call
 * methods of the deployer and its policies directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "devicesoftwaredeployer/fixture_test.h"
#include "testing/logcapture/logcapture.h"

namespace devicesoftwaredeployer {
namespace {

using testing::DeployerTest;
using FPT = types::FirmwarePolicyType;
using logger::LogLevel;
using namespace std::chrono_literals;

// A user-managed policy that connects ids and lists only two applications. It carries the fixed
// ID, so the start-up takes it for the existing user-managed policy and repairs its list.
types::Policy ApplicationPolicy(const std::vector<std::string>& ids) {
  types::Policy p;
  p.ID = kUserManagedApplicationPolicyID;
  p.Name = "User Managed";
  p.Hidden = true;
  p.Settings = types::TarnSettings{};
  p.Settings->ApplicationDeploy = types::ApplicationDeploySetting{{46775, 8546}, false};
  std::vector<types::DevicePolicyConnection> conns;
  for (const auto& id : ids) conns.push_back(types::NewDevicePolicyConnection(id));
  p.DeviceConnections = conns;
  return p;
}

// One stored rule with the versions it must lead to. The two versions are separate because they
// can differ: LATEST_LTS wants 10.12.100 as the desired firmware while the recommended entry is
// 11.3.0.
struct RuleCase {
  const char* rule;
  std::string desired;
  std::string recommended;  // the selectable list's recommended entry
};
class PerRule : public DeployerTest, public ::testing::WithParamInterface<RuleCase> {};

// Twenty site devices of two models, the recommended policy made at the first start, desired
// firmware and firmware information under the stored rule, and the desired applications of
// all of them from one request.
TEST_P(PerRule, TwentySiteDevices) {
  const auto& c = GetParam();
  // Stored before the start, because the start-up pass already computes desired firmware from the
  // stored rule.
  dsddbsettings::SaveRecommendedFirmwareRule(*db_, c.rule);
  auto ids = SeedDevices(20);
  SeedModels();
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(ApplicationPolicy(ids));
    tx.MustCommit();
  }
  // Capturing begins before the start, or the message about the new policy would be missed.
  testing_support::LogCapture logs(LogLevel::kInfo);
  StartDeployer();
  dsd_->WaitForStart();

  auto policies = FirmwarePolicies();
  ASSERT_EQ(policies.size(), 1u);
  const auto& qivr = policies[0];
  EXPECT_EQ(qivr.ID, dsd_->QivrRecommendedPolicyID());
  EXPECT_EQ(qivr.Name, "QIVR Recommended");
  EXPECT_TRUE(qivr.Manual.value_or(false) && qivr.Hidden.value_or(false) &&
              qivr.SendToCloudDespiteHidden.value_or(false));
  ASSERT_EQ(qivr.DeviceConnections->size(), 20u);
  for (const auto& conn : *qivr.DeviceConnections)
    EXPECT_EQ(conn.Status, types::PolicyStatus::kPending);
  EXPECT_TRUE(logs.Contains(
      LogLevel::kInfo,
      "Created QIVR Recommended firmware policy and applied it to all 20 site devices"));

  for (const auto& id : ids) {
    auto d = Read(id);
    ASSERT_TRUE(d.DesiredFirmware) << id;
    EXPECT_EQ(d.DesiredFirmware->Version, c.desired);
    EXPECT_EQ(d.DesiredFirmware->URLToBin, "https://dl.tarn.com/fw/" + c.desired);
    ASSERT_TRUE(d.FirmwareInformation);
    EXPECT_FALSE(d.FirmwareInformation->IsUnknown);
    EXPECT_FALSE(d.FirmwareInformation->IsLatest);
    EXPECT_EQ(d.FirmwareInformation->LatestVersion, "11.3.0");
    ASSERT_TRUE(d.FirmwareInformation->Track);
    EXPECT_EQ(d.FirmwareInformation->Track->Name, "TARN OS LTS 2020");
    EXPECT_EQ(d.FirmwareInformation->Track->LatestVersion, "9.80.20");
    ASSERT_TRUE(d.Firmware && d.Firmware->RecommendedSelectable);
    EXPECT_EQ(d.Firmware->RecommendedSelectable->Version, c.recommended);
    EXPECT_TRUE(d.Firmware->HasAvailableRecommendedUpgrade);  // manual policy, other version
    EXPECT_TRUE(d.Firmware->IsUnsupported);  // 9.80.10 is not the latest of its track
  }

  // All twenty devices go in with one call, and the batch must turn them into a single cloud
  // request, which the count below checks.
  dsd_->Desired().addToDesiredApplicationBatch(ids);
  ASSERT_TRUE(Eventually([&] { return Read(ids.back()).DesiredApplications.has_value(); }));
  ASSERT_EQ(cloud_->Count(testing::kSwInfoPath), 1);
  // The JSON library writes object keys in sorted order but keeps arrays as sent. The text
  // comparison below is therefore stable, and it also fixes the order of the application IDs. The
  // request is grouped by model and firmware version, so twenty devices shrink to two entries.
  std::string asked;
  for (const auto& r : cloud_->Requests()) {
    if (r.path == testing::kSwInfoPath) asked = r.body["models"].dump();
  }
  // The start repairs the user-managed policy to its table and makes the system-managed one:
  // every site device asks for both tables' applications.
  const std::string apps =
      "[8546,46396,46775,47775,48170,143440,211490,211492,220303,333330,346005,412581,412806,"
      "328106,414262,414839]";
  EXPECT_EQ(asked, R"({"P3265":{"9.80.10":)" + apps + R"(},"Q1800":{"9.80.10":)" + apps + "}}");
  // The first and the last device are of different models, and the cloud's answer differs by
  // model: two applications for the one, only 46775 for the other.
  auto p = Read(ids.front()).DesiredApplications.value();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Name, "Kess Trivane 2");  // sorted by name
  EXPECT_EQ(p[1].Name, "Relm");
  EXPECT_EQ(p[1].Version, "2.0.0");
  auto q = Read(ids.back()).DesiredApplications.value();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].ID, 46775);
}

INSTANTIATE_TEST_SUITE_P(Rules, PerRule,
                         ::testing::Values(RuleCase{"LTS", "9.80.20", "9.80.20"},
                                           RuleCase{"LATEST", "11.3.0", "11.3.0"},
                                           RuleCase{"LATEST_LTS", "10.12.100", "11.3.0"}),
                         [](const auto& info) { return std::string(info.param.rule); });

// The rule is changed between two starts on the same store. The second start must find the policy
// by its stored record, keep its twenty connections and move the devices from 9.80.20 to 11.3.0.
TEST_F(DeployerTest, RestartWithTheLatestRuleChangesTheDesiredFirmware) {
  auto ids = SeedDevices(20);
  SeedModels();
  StartDeployer();
  dsd_->WaitForStart();
  const std::string qivr = dsd_->QivrRecommendedPolicyID();
  EXPECT_EQ(Read(ids[3]).DesiredFirmware->Version, "9.80.20");

  dsddbsettings::HandleCommandLineParameters(*db_, "LATEST", dsddbsettings::kNoValue);
  StartDeployer();
  dsd_->WaitForStart();
  EXPECT_EQ(dsd_->QivrRecommendedPolicyID(), qivr);  // found, not made again
  ASSERT_EQ(FirmwarePolicies().size(), 1u);
  EXPECT_EQ(ReadPolicy(qivr).DeviceConnections->size(), 20u);
  for (const auto& id : ids) {
    auto d = Read(id);
    EXPECT_EQ(d.DesiredFirmware->Version, "11.3.0") << id;
    EXPECT_EQ(d.Firmware->RecommendedSelectable->Version, "11.3.0");
  }
}

TEST_F(DeployerTest, ARestartAddsDevicesWithoutFirmwarePolicyAndKeepsOthers) {
  auto ids = SeedDevices(3);
  StartDeployer();
  dsd_->WaitForStart();
  auto more = SeedDevices(1, 50);
  StartDeployer();
  dsd_->WaitForStart();
  auto p = ReadPolicy(dsd_->QivrRecommendedPolicyID());
  // Three connections from the first start plus the new device, which is added at the end.
  ASSERT_EQ(p.DeviceConnections->size(), 4u);
  EXPECT_EQ(p.DeviceConnections->back().DeviceID, more[0]);
}

// What a release track offers: the number of firmware policy rules, and whether the recommended
// rule can be chosen by the user.
struct TrackCase {
  const char* track;
  std::size_t offered;
  bool recommendedSupported;
};
class Tracks : public DeployerTest, public ::testing::WithParamInterface<TrackCase> {};

TEST_P(Tracks, OfferedPolicyTypes) {
  const auto& c = GetParam();
  auto t = track::Track(c.track, std::string(c.track) == "experimental" ? "x" : "");
  // The second argument is true for exactly the four tracks that expect ten rules.
  StartDeployer(t, t.Alpha() || t.Development() || t.Nightly() || t.Experimental());
  EXPECT_EQ(dsd_->FirmwarePolicyRules().size(), c.offered);
  EXPECT_EQ(dsd_->IsSupportedFirmwarePolicyRule(FPT::kQivrRecommended), c.recommendedSupported);
  // The recommended policy is stored even when no rule is offered: stable offers 0 and has 1
  // policy, beta offers 3 and has 3. There is no WaitForStart here, so the policies must be in the
  // store when StartDeployer returns.
  EXPECT_EQ(FirmwarePolicies().size(), std::max<std::size_t>(1, c.offered));
}

INSTANTIATE_TEST_SUITE_P(Names, Tracks,
                         ::testing::Values(TrackCase{"stable", 0, false},
                                           TrackCase{"beta", 3, true}, TrackCase{"alpha", 10, true},
                                           TrackCase{"development", 10, true},
                                           TrackCase{"nightly", 10, true},
                                           TrackCase{"experimental", 10, true}),
                         [](const auto& info) { return std::string(info.param.track); });

// Beta stores three policies; the restart on stable must delete two, keep the recommended one and
// offer no rules.
TEST_F(DeployerTest, BetaOptOutRemovesTheEarlyFirmwarePolicies) {
  StartDeployer(track::Track("beta", ""));
  ASSERT_EQ(FirmwarePolicies().size(), 3u);
  StartDeployer(track::NewStable());
  EXPECT_EQ(FirmwarePolicies().size(), 1u);
  EXPECT_TRUE(dsd_->FirmwarePolicyRules().empty());
}

// One run of the flag's computation: the device's version, the policy's mode, whether the model
// has a recommended entry, the rule, and the flag expected from them.
struct FlagCase {
  const char* name;
  std::string current;
  bool manual;
  bool recommendedInModel;
  const char* rule;
  bool want;
};
class UpgradeFlag : public DeployerTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(UpgradeFlag, Case) {
  const auto& c = GetParam();
  auto dev = SiteDevice(1, "P3265.1", c.current);
  Put(dev);
  StartDeployer();
  dsd_->WaitForStart();
  // Written after the start-up pass has ended, so that the pass cannot overwrite the prepared
  // values.
  dev.Firmware = types::Firmware{};
  dev.Firmware->IsUnsupported = true;  // carried over
  Put(dev);
  types::DeviceWithModel dwm;
  static_cast<types::Device&>(dwm) = Read(dev.DeviceID);
  types::DeviceModel m;
  m.HardwareID = types::HardwareID("P3265.1");
  m.Firmware = types::DeviceModelFirmware{};
  // Both versions are marked latest when the model has a recommended entry. Otherwise neither is,
  // and the pop_back below leaves just 9.80.20, unmarked.
  for (auto [v, latest] : {std::pair{"9.80.20", true}, std::pair{"11.3.0", true}}) {
    types::FirmwareInfo f;
    f.Version = v;
    f.IsLatest = latest && c.recommendedInModel;
    m.Firmware->Final.push_back(f);
  }
  if (!c.recommendedInModel) m.Firmware->Final.pop_back();  // one old entry, nothing recommended
  dwm.Model = m;
  types::Policy p;
  p.Manual = c.manual;
  auto tx = store_->MustBegin(true);
  // Works inside the caller's transaction, so the flag shows in the Read below only after the
  // commit. The model comes from dwm; this test stores none.
  FirmwarePoliciesPeer{dsd_->Policies()}.updateHasAvailableRecommendedUpgradeTx(
      tx, p, dwm, types::RecommendedFirmwareRule(c.rule));
  tx.MustCommit();
  auto d = Read(dev.DeviceID);
  EXPECT_EQ(d.Firmware->HasAvailableRecommendedUpgrade, c.want);
  EXPECT_TRUE(d.Firmware->IsUnsupported);
}

// Under LTS the recommended version is 9.80.20, so a device on 9.80.10 gets the flag, but only
// with a manual policy. The last case shows that the check is for a different version, not a newer
// one: 11.4.0 is above the recommended 11.3.0 and still gets the flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeFlag,
    ::testing::Values(FlagCase{"RunsRecommended", "9.80.20", true, true, "LTS", false},
                      FlagCase{"OtherVersionManual", "9.80.10", true, true, "LTS", true},
                      FlagCase{"OtherVersionAutomatic", "9.80.10", false, true, "LTS", false},
                      FlagCase{"NoRecommendedEntry", "9.80.10", true, false, "LTS", false},
                      FlagCase{"NewerThanRecommended", "11.4.0", true, true, "LATEST", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag's pass may be handed devices read long before (the start-up reads its list before
// its slow steps): it changes the flag only, so a selection made meanwhile stays.
TEST_F(DeployerTest, TheUpgradeFlagKeepsASelectionMadeAfterTheDevicesWereRead) {
  auto ids = SeedDevices(2);
  SeedModels();
  StartDeployer();
  dsd_->WaitForStart();
  // A snapshot from before the selection, with no Selected in it; writing it back whole would wipe
  // out the selection.
  std::vector<types::DeviceWithModel> early;
  {
    auto tx = store_->MustBegin(false);
    for (const auto& id : ids) {
      types::DeviceWithModel d;
      static_cast<types::Device&>(d) = Read(id);
      types::DeviceModel m;
      tx.MustGet(*d.HardwareID, &m);
      d.Model = m;
      early.push_back(std::move(d));
    }
    tx.MustRollback();
  }
  for (const auto& id : ids) {
    auto d = Read(id);
    // Starts from the stored Firmware, so the flags set by the start-up pass are kept and only
    // Selected is new.
    types::Device patch;
    patch.DeviceID = id;
    patch.Firmware = d.Firmware.value_or(types::Firmware{});
    patch.Firmware->Selected = types::SelectableFirmware{.Version = "9.80.20"};
    Put(patch);
  }
  dsd_->Policies().updateHasAvailableRecommendedUpgradeForDevicesWithModel(early);
  for (const auto& id : ids) {
    auto d = Read(id);
    ASSERT_TRUE(d.Firmware && d.Firmware->Selected) << id;
    EXPECT_EQ(d.Firmware->Selected->Version, "9.80.20") << id;
  }
  // Selecting a version does not change the one the device runs, so the upgrade is still
  // available.
  EXPECT_TRUE(Read(ids[0]).Firmware->HasAvailableRecommendedUpgrade);
}

TEST_F(DeployerTest, TurningThePolicyAutomaticClearsTheFlags) {
  auto ids = SeedDevices(2);
  SeedModels();
  StartDeployer();
  dsd_->WaitForStart();
  // The start makes the policy manual, so the flag is set first; otherwise the check for its
  // clearing would prove nothing.
  ASSERT_TRUE(Read(ids[0]).Firmware->HasAvailableRecommendedUpgrade);
  types::Policy patch;
  patch.ID = dsd_->QivrRecommendedPolicyID();
  patch.Manual = false;
  auto tx = store_->MustBegin(true);
  tx.MustPut(patch);
  tx.MustCommit();
  EXPECT_TRUE(Eventually([&] {
    return !Read(ids[0]).Firmware->HasAvailableRecommendedUpgrade &&
           !Read(ids[1]).Firmware->HasAvailableRecommendedUpgrade;
  }));
}

// Two computations overlap for one device. The older takes request ID 1 and waits for a model; the
// newer takes ID 2 and finishes first. When the older wakes up, its ID is no longer the latest, so
// it must not write.
TEST_F(DeployerTest, AnOlderComputationDoesNotOverwriteANewerOne) {
  modelWait_ = 200ms;
  auto dev = SiteDevice(1, "Z9999", "9.80.10");  // no model stored: the first run waits for one
  Put(dev);
  // No start-up pass: after its wait in vain, the model would not be waited for again.
  StartDeployer(track::NewStable(), false, /*start=*/false);
  testing_support::LogCapture logs;
  // Keeps the older run inside its pause between model reads until the newer one has written its
  // result.
  HoldPauses(true);
  int before = pauses_;
  deviceinfoprovider::DeviceWithPolicies waiting;
  static_cast<types::Device&>(waiting.Info) = Read(dev.DeviceID);
  waiting.FirmwarePolicySettings = types::FirmwareDeploySetting{FPT::kQivrRecommended};
  std::thread older(
      [&] { dsd_->Desired().updateDesiredDeploymentsForFirmware("older", {waiting}); });
  // A new pause proves that the older run has its request ID and is waiting. Without this check
  // the newer run could come first and the IDs would be swapped.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(pauseMu_);
    return pauses_ > before;
  }));
  // Brings its own model with a recommended 9.80.20, so this run does not wait for the store and
  // can finish on this thread while pauses are held.
  auto newer = waiting;
  newer.Info.Model = types::DeviceModel{};
  newer.Info.Model->Firmware = types::DeviceModelFirmware{};
  types::FirmwareInfo f;
  f.Version = "9.80.20";
  f.IsLatest = true;
  newer.Info.Model->Firmware->Final.push_back(f);
  dsd_->Desired().updateDesiredDeploymentsForFirmware("newer", {newer});
  HoldPauses(false);
  older.join();
  EXPECT_EQ(Read(dev.DeviceID).DesiredFirmware->Version, "9.80.20");
  EXPECT_TRUE(logs.Contains(LogLevel::kDebug,
                            "[ACCC8E000001] Skipping setting desired FW since this request ID (1) "
                            "is not the same as the latest one (2)"));
}

// A move is all or nothing: one bad device in the list refuses the whole call, and the good device
// next to it keeps its policy.
TEST_F(DeployerTest, ARefusedMoveLeavesEveryDeviceInItsPolicy) {
  auto ids = SeedDevices(2);
  StartDeployer(track::Track("beta", ""));
  dsd_->WaitForStart();
  auto st = dsd_->SetFirmwarePolicyRule(FPT::kBetaChannel, {ids[0], "ACCC8EFFFFFF"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("for device ACCC8EFFFFFF. Device does not exist"),
            std::string::npos);
  EXPECT_EQ(ReadPolicy(dsd_->QivrRecommendedPolicyID()).DeviceConnections->size(), 2u);

  // Stored but not part of the site, which must be refused just like an unknown device.
  auto gone = SiteDevice(7, "Q1800", "9.80.10");
  gone.IsPartOfSite = false;
  Put(gone);
  EXPECT_FALSE(dsd_->SetFirmwarePolicyRule(FPT::kBetaChannel, {ids[0], gone.DeviceID}));
  EXPECT_EQ(ReadPolicy(dsd_->QivrRecommendedPolicyID()).DeviceConnections->size(), 2u);

  // The device is fine here; the rule is what fails, since it is not among those offered on this
  // track.
  auto unknown = dsd_->SetFirmwarePolicyRule(FPT::kYuxMaster, {ids[0]});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown policy \"YUX_MASTER\"");

  // A valid move takes the device out of its old policy as well: the recommended one goes from 2
  // connections to 1 and beta gets 1.
  ASSERT_TRUE(dsd_->SetFirmwarePolicyRule(FPT::kBetaChannel, {ids[0]}));
  auto qivr = ReadPolicy(dsd_->QivrRecommendedPolicyID());
  ASSERT_EQ(qivr.DeviceConnections->size(), 1u);
  EXPECT_EQ(qivr.DeviceConnections->at(0).DeviceID, ids[1]);
  auto [found, beta] = dsd_->policyExists(FPT::kBetaChannel);
  ASSERT_TRUE(found);
  ASSERT_EQ(beta.DeviceConnections->size(), 1u);
  EXPECT_EQ(beta.DeviceConnections->at(0).DeviceID, ids[0]);
}

TEST_F(DeployerTest, AReactionWhoseDeviceIsGoneLogsAndStops) {
  StartDeployer();
  dsd_->WaitForStart();
  testing_support::LogCapture logs;
  // Never written to the store, so the handlers get a device they cannot read back. They are
  // called directly, for a version change, a joining and a leaving. Number 42 is 2A in
  // hexadecimal, hence the ID ending in 00002A in the log.
  types::Device gone = SiteDevice(42, "P3265.1", "9.80.10");
  DeployerPeer{*dsd_}.handleFirmwareVersionChanged(gone);
  DeployerPeer{*dsd_}.handleIsPartOfSiteChanged(gone);
  gone.IsPartOfSite = false;
  DeployerPeer{*dsd_}.handleIsPartOfSiteChanged(gone);
  EXPECT_TRUE(
      logs.Contains(LogLevel::kWarn, "[ACCC8E00002A] Failed to get device from database: "));
}

// Two of the three values are filled in by hand and the third, DesiredFirmware, by the start-up
// pass. Leaving the site must clear them all.
TEST_F(DeployerTest, ALeavingDeviceLosesItsDesiredValues) {
  auto dev = SiteDevice(1, "P3265.1", "9.80.10");
  dev.DesiredApplications =
      std::vector<types::DesiredApplication>{{46775, "Relm", "2.0.0", "", "", ""}};
  dev.FirmwareDeploy = types::FirmwareDeploy{};
  Put(dev);
  SeedModels();
  StartDeployer();
  dsd_->WaitForStart();
  ASSERT_TRUE(Read(dev.DeviceID).DesiredFirmware);
  types::Device patch;
  patch.DeviceID = dev.DeviceID;
  patch.IsPartOfSite = false;
  Put(patch);
  EXPECT_TRUE(Eventually([&] {
    auto d = Read(dev.DeviceID);
    return !d.DesiredFirmware && !d.DesiredApplications && !d.FirmwareDeploy;
  }));
}

// Follows the cap through the site record: 1 when the site sets none, 5 once it is set, and 1
// again after the value is removed, all without a restart.
TEST_F(DeployerTest, TheSiteSetsTheParallelFirmwareDeployments) {
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(site_);
    tx.MustCommit();
  }
  StartDeployer();
  EXPECT_EQ(dsd_->GetMaxParallelFirmwareDeployments(), 1);
  types::Site s{.ID = site_.ID};
  s.MaxParallelFirmwareDeployments = 5;
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(s);
    tx.MustCommit();
  }
  EXPECT_TRUE(Eventually([&] { return dsd_->GetMaxParallelFirmwareDeployments() == 5; }));
  {
    auto tx = store_->MustBegin(true);
    // ReplaceOptimistic gets the whole record, so the current one is read first and only the cap
    // is taken out.
    types::Site cur;
    tx.MustGet(site_.ID, &cur);
    cur.MaxParallelFirmwareDeployments.reset();
    ASSERT_TRUE(tx.ReplaceOptimistic(cur));
    tx.MustCommit();
  }
  EXPECT_TRUE(Eventually([&] { return dsd_->GetMaxParallelFirmwareDeployments() == 1; }));
}

// The site record and the cloud's list are both in place before the start, which then has to copy
// the list into the record, including the downgrade flag.
TEST_F(DeployerTest, TheSupportedListReachesTheSiteRecord) {
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(site_);
    tx.MustCommit();
  }
  cloud_->SetSupportedApplications(nlohmann::json::array(
      {{{"id", 46775}, {"name", "Relm"}, {"hidden", false}, {"allowDowngrade", true}}}));
  StartDeployer();
  dsd_->WaitForStart();
  auto tx = store_->MustBegin(false);
  types::Site s;
  tx.MustGet(site_.ID, &s);
  tx.MustRollback();
  ASSERT_TRUE(s.SupportedApplications);
  ASSERT_EQ(s.SupportedApplications->size(), 1u);
  EXPECT_TRUE(s.SupportedApplications->at(0).AllowDowngrade);
}

}  // namespace
}  // namespace devicesoftwaredeployer
