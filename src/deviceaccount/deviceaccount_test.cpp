/*
 * Tests the account handler against the real policy engine, device inventory and user API, with
 * simulated devices answering the requests. The fixture builds these parts over the test store; a
 * test adds devices and either starts everything and waits for the stored connections to settle,
 * or calls the handler directly with the engine at rest. Results are read from three places: the
 * policy in the store, the passwords in the simulators and the answers of the handler.
 */
#include "deviceaccount/deviceaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/handler.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simdevice/simdevice.h"
#include "types/store_test.h"

namespace deviceaccount {
namespace {

using namespace std::chrono_literals;
using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;
using ::testing::HasSubstr;

// The real engine, inventory and user API over simulated devices.
class AccountsTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before store_ is used.
    if (HasFatalFailure()) return;
    // Set before the engine is built and removed in TearDown, so it does not carry over to later
    // tests in the same process. The 1 replaces a value that is already there.
    setenv("TARN_SC_POLICY_WAKE_UP_TIME", "50ms", 1);
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
    users_ = std::make_shared<const users::Handler>(users::New(cgi));
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    deps.users = users_;
    deps.authenticationObserver = observer;
    devices_ = std::make_shared<devices::Handler>(deps, devices::Settings{});
    engine_ = std::make_unique<policy::Handler>(*store_, policy::Options{});
    accounts_ = std::make_shared<Handler>(*store_, NewPolicyHandler(*engine_),
                                          NewDevicesHandler(devices_), NewUsersHandler(users_));
  }
  // Releases the parts in the reverse of the order in which SetUp made them, starting with the
  // engine, which may hold and call the account handler.
  void TearDown() override {
    engine_.reset();
    accounts_.reset();
    devices_.reset();
    unsetenv("TARN_SC_POLICY_WAKE_UP_TIME");
  }
  // Kept out of SetUp so that tests which call the handler directly can do so without the engine
  // changing connections or sending requests.
  void StartAll() {
    accounts_->RegisterHandlers(*NewPolicyHandler(*engine_));
    accounts_->Start(stop_.get_token());
    engine_->Start();
  }
  // Starts a simulated device and stores a matching inventory record. The caller must keep the
  // returned pointer, since the simulator lives only as long as it does.
  std::unique_ptr<simdevice::SimDevice> AddSim(const std::string& serial, bool with_account,
                                               bool part_of_site = true) {
    simdevice::Options o;
    o.serial = serial;
    auto sim = simdevice::SimDevice::Start(o);
    EXPECT_TRUE(sim) << sim.error().Message();
    if (with_account) (*sim)->SetUser("ops", "old-pass", {"operator", "viewer"});
    types::Device d;
    d.DeviceID = serial;
    d.IP = "127.0.0.1";
    d.PresentationURL = (*sim)->URL();
    d.IsPartOfSite = part_of_site;
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IsSupported = true;
    // The login for the device itself, separate from the "ops" account whose password the tests
    // maintain.
    d.Username = "root";
    d.Password = "pass";
    Put(d);
    return std::move(*sim);
  }
  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // Any failed read gives nullopt, which the tests take to mean that the policy does not exist.
  std::optional<types::Policy> Policy() {
    types::Policy p;
    auto tx = store_->MustBegin(false);
    if (!tx.Get(kPolicyID, &p)) return std::nullopt;
    return p;
  }
  // Keyed by device ID for direct look-up. A missing policy and a policy without connections both
  // give an empty map.
  std::map<std::string, types::DevicePolicyConnection> Connections() {
    std::map<std::string, types::DevicePolicyConnection> out;
    if (auto p = Policy(); p && p->DeviceConnections) {
      for (const auto& c : *p->DeviceConnections) out[c.DeviceID] = c;
    }
    return out;
  }
  // Waits until the connections satisfy pred.
  bool WaitFor(
      const std::function<bool(const std::map<std::string, types::DevicePolicyConnection>&)>&
          pred) {
    // Reads the connections from the store again for each attempt, so pred does not see an
    // outdated copy.
    return testing_support::Eventually([&] { return pred(Connections()); });
  }
  // Counts both outcomes as finished: a device without the account ends in kAppliedWithError, and
  // waiting for kApplied alone would never succeed.
  static bool Settled(const types::DevicePolicyConnection& c) {
    return c.Status == types::PolicyStatus::kApplied ||
           c.Status == types::PolicyStatus::kAppliedWithError;
  }

  std::shared_ptr<const users::Handler> users_;
  std::shared_ptr<devices::Handler> devices_;
  std::unique_ptr<policy::Handler> engine_;
  std::shared_ptr<Handler> accounts_;
  std::stop_source stop_;
};

TEST_F(AccountsTest, KeepsTheUserSetPasswordOnEverySiteDevice) {
  auto a = AddSim("ACCC8E000001", true);
  auto b = AddSim("ACCC8E000002", true);
  // Four devices cover the cases: two with the account, one site device without it, and one that
  // has it but is outside the site.
  auto lacking = AddSim("ACCC8E000003", false);
  auto outside = AddSim("ACCC8E000004", true, false);
  StartAll();
  ASSERT_TRUE(accounts_->ListAccountsInPasswordPolicy({})->empty()) << "before any account";

  // Starts before the password is first used, so the search at the end of this part covers the log
  // lines of the whole roll-out.
  testing_support::LogCapture logs;
  ASSERT_TRUE(accounts_->SetAccountInPasswordPolicy({}, "ops", "n3w-pass"));
  ASSERT_TRUE(WaitFor([](const auto& m) {
    // The size must be tested too, because all_of is true for an empty map. Three of the four
    // devices belong to the site.
    return m.size() == 3 &&
           std::all_of(m.begin(), m.end(), [](const auto& kv) { return Settled(kv.second); });
  })) << "connected: "
      << Connections().size();
  EXPECT_EQ(a->Password("ops"), "n3w-pass");
  EXPECT_EQ(b->Password("ops"), "n3w-pass");
  EXPECT_EQ(outside->Password("ops"), "old-pass") << "not a site device";
  EXPECT_FALSE(lacking->Password("ops")) << "no account is created";
  // One copy for the checks that follow, so they all look at the same moment.
  auto conns = Connections();
  EXPECT_EQ(conns["ACCC8E000001"].Status, types::PolicyStatus::kApplied);
  // The device without the account is reported, not counted as a success.
  EXPECT_EQ(conns["ACCC8E000003"].Status, types::PolicyStatus::kAppliedWithError);
  EXPECT_THAT(conns["ACCC8E000003"].StatusText, HasSubstr("device has no account \"ops\""));
  auto list = accounts_->ListAccountsInPasswordPolicy({});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Username, "ops");
  // Devices 1 and 2 took the password; device 3, which lacks the account, is the single failure.
  EXPECT_EQ((*list)[0].AppliedSuccessCount, 2);
  EXPECT_EQ((*list)[0].AppliedFailedCount, 1);
  // The password went by POST, never in a URL, and no log line carries it.
  for (const auto* sim : {a.get(), b.get()}) {
    for (const auto& r : sim->Requests())
      EXPECT_THAT(r.target, ::testing::Not(HasSubstr("n3w-pass")));
  }
  EXPECT_EQ(logs.All().find("n3w-pass"), std::string::npos);

  // A device joining the site is connected and gets the password; one leaving is let go.
  Put([] {
    // Sets just the ID and the changed flag. The password check further down depends on the stored
    // address and login surviving this put.
    types::Device d;
    d.DeviceID = "ACCC8E000004";
    d.IsPartOfSite = true;
    return d;
  }());
  ASSERT_TRUE(WaitFor([](const auto& m) {
    auto it = m.find("ACCC8E000004");
    // The device may not be connected yet, so the end test has to come before the status is read.
    return it != m.end() && Settled(it->second);
  }));
  EXPECT_EQ(outside->Password("ops"), "n3w-pass");
  Put([] {
    types::Device d;
    d.DeviceID = "ACCC8E000002";
    d.IsPartOfSite = false;
    return d;
  }());
  // Waiting for the removal matters for the next step: were the device still connected, the
  // following password change could reach it.
  ASSERT_TRUE(WaitFor([](const auto& m) { return !m.count("ACCC8E000002"); }));

  // A changed password reaches the devices again.
  ASSERT_TRUE(accounts_->SetAccountInPasswordPolicy({}, "ops", "newer"));
  // Waits for the password itself, because the connections may still show the settled status of
  // the previous round.
  ASSERT_TRUE(WaitFor([&](const auto&) { return a->Password("ops") == "newer"; }));
  // The device left the site before the change, so it keeps the last password it was given.
  EXPECT_EQ(b->Password("ops"), "n3w-pass") << "no longer a site device";
}

TEST_F(AccountsTest, SettingAccounts) {
  auto refused = accounts_->SetAccountInPasswordPolicy({}, "root", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "operation on root account is not allowed");
  // Shows that the refusal comes before the policy is created, not just before the account is
  // written.
  EXPECT_FALSE(Policy()) << "no policy is created for a refusal";

  ASSERT_TRUE(accounts_->SetAccountInPasswordPolicy({}, "ops", "one"));
  ASSERT_TRUE(accounts_->SetAccountInPasswordPolicy({}, "ops", "two"));
  ASSERT_TRUE(accounts_->SetAccountInPasswordPolicy({}, "Root", "three"))
      << "only \"root\" exactly";
  auto p = Policy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, kPolicyName);
  EXPECT_EQ(p->Hidden, true);
  EXPECT_EQ(p->Manual, false);
  EXPECT_EQ(p->Settings->ActiveSettings(),
            std::vector<types::TarnSettingsEnum>{types::TarnSettingsEnum::kDeviceAccounts});
  // Three calls leave two entries: "two" replaced "one" for the same name, while "Root" is a name
  // of its own.
  EXPECT_EQ(p->Settings->DeviceAccounts->AccountPasswords,
            (std::map<std::string, std::string>{{"Root", "three"}, {"ops", "two"}}));
  // The policy holds two accounts by now, but rows appear only once a device is connected.
  EXPECT_TRUE(accounts_->ListAccountsInPasswordPolicy({})->empty()) << "no device connected";

  // Counts: every row has the same counts of applied and applied-with-error devices.
  p->DeviceConnections = std::vector<types::DevicePolicyConnection>{
      {"ACCC8E000001", types::PolicyStatus::kApplied, {}, "", std::nullopt},
      {"ACCC8E000002", types::PolicyStatus::kAppliedWithError, {}, "", std::nullopt},
      {"ACCC8E000003", types::PolicyStatus::kPending, {}, "", std::nullopt}};
  {
    // Writes the connections straight into the store. The engine was not started in this test, so
    // the statuses stay as written.
    auto tx = store_->MustBegin(true);
    tx.MustPut(*p);
    tx.MustCommit();
  }
  auto list = accounts_->ListAccountsInPasswordPolicy({});
  ASSERT_TRUE(list);
  // One row for each account, not for each device: two accounts and three connections give two
  // rows.
  ASSERT_EQ(list->size(), 2u);
  for (const auto& row : *list) {
    EXPECT_EQ(row.AppliedSuccessCount, 1) << row.Username;
    EXPECT_EQ(row.AppliedFailedCount, 1) << row.Username;
  }
}

TEST_F(AccountsTest, CheckAndAdjustAnswers) {
  auto sim = AddSim("ACCC8E000001", true);
  // Built by hand and passed straight to the handler, never stored: checking and adjusting work on
  // the policy they are given.
  types::Policy p;
  p.ID = kPolicyID;
  p.Settings = types::TarnSettings{};
  p.Settings->DeviceAccounts = types::DeviceAccountSetting{};
  // An empty account map matches without a device request.
  EXPECT_EQ(accounts_->ExecuteCheck({}, "ACCC8E000001", p).Status,
            DeviceCheckStatus::kDeviceSettingMatch);
  // The request list is still empty here, so any request made by the check above would show up.
  EXPECT_TRUE(sim->Requests().empty());

  // The password the simulator was started with, so the check has to ask the device and gets a
  // yes.
  p.Settings->DeviceAccounts->AccountPasswords["ops"] = "old-pass";
  EXPECT_EQ(accounts_->ExecuteCheck({}, "ACCC8E000001", p).Status,
            DeviceCheckStatus::kDeviceSettingMatch);
  p.Settings->DeviceAccounts->AccountPasswords["ops"] = "other";
  auto r = accounts_->ExecuteCheck({}, "ACCC8E000001", p);
  EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
  EXPECT_EQ(accounts_->ExecuteAdjust({}, "ACCC8E000001", p, r).Status,
            DeviceAdjustStatus::kDeviceAdjustSuccess);
  // Read from the simulator, which shows that the adjust changed the device and did not just
  // report success.
  EXPECT_EQ(sim->Password("ops"), "other");

  // This ID was never added, so the inventory look-up fails before any request can be made.
  auto unknown = accounts_->ExecuteCheck({}, "ACCC8E0000FF", p);
  EXPECT_EQ(unknown.Status, DeviceCheckStatus::kDeviceSettingCheckFailed);
  EXPECT_EQ(unknown.Error, "Could not find device ACCC8E0000FF");
  EXPECT_EQ(accounts_->ExecuteAdjust({}, "ACCC8E0000FF", p, r).Error,
            "Could not find device ACCC8E0000FF");

  // The user look-up is the adjust's first request for an account, so the refusal surfaces with
  // that step's text and no password update is tried.
  sim->Refuse("/tarn-cgi/pwdgrp.cgi", 500, "");
  auto failed = accounts_->ExecuteAdjust({}, "ACCC8E000001", p, r);
  EXPECT_EQ(failed.Status, DeviceAdjustStatus::kDeviceAdjustFailed);
  EXPECT_THAT(failed.Error,
              ::testing::StartsWith("[ACCC8E000001] DoesDeviceHaveUser failed. status 500"));
}

}  // namespace
}  // namespace deviceaccount
