/*
 * Tests the device handler against a real entity store, with fakes for policies, warranty and
 * refreshes and simulated devices for the exchanges over HTTP. A typical test puts records into
 * the store, calls the handler, and then checks both the stored result and what the fakes or the
 * simulated device recorded. Refreshes may run in the background, so tests read them through
 * Refreshed, which waits for those tasks first. Plain tests without the fixture cover the address
 * conversion and the decision whether a site change asks for discovery.
 */
#include "devices/handler.h"

#include <gtest/gtest.h>

#include "devices/fakes_test.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/restart/restart.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "testing/eventually/eventually.h"
#include "testing/simdevice/simdevice.h"
#include "types/site.h"

namespace devices {
namespace {

using testing::NewDevice;
using V = std::vector<std::string>;

// Gives each test a store and a started handler with a site maximum of three. The fakes are shared
// with the handler, so a test can look at the calls it made.
class HandlerTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so this check keeps the rest
    // from running on a store that was not set up.
    if (HasFatalFailure()) return;
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
    Dependencies deps;
    deps.eventSource = store_.get();
    deps.policies = policies_;
    deps.warranty = warranty_;
    deps.refresher = refresher_;
    deps.users = std::make_shared<users::Handler>(cgi);
    deps.snapshots = std::make_shared<snapshot::Handler>(cgi);
    deps.restarts = std::make_shared<zemra::restart::Handler>(cgi);
    deps.authenticationObserver = observer;
    Settings settings;
    // A small maximum lets a test reach the limit with a handful of devices.
    settings.maxNbrOfSiteDevices = 3;
    settings.credentialTimeout = std::chrono::seconds(5);
    handler_ = std::make_unique<Handler>(deps, settings);
    // No inspection settings and no discovery are given, so neither runs. Nothing but the test
    // then takes discovery requests from DiscoverNow().
    handler_->Start();
  }
  // Destroying the handler stops and joins its threads while the store they use still exists.
  void TearDown() override { handler_.reset(); }

  // Put merges into a stored record: fields left absent keep their values. Several tests rely on
  // this to change one or two fields of a device.
  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  void PutSitePolicy() {
    types::Policy p;
    p.ID = "site-policy";
    p.Name = "Site";
    p.Settings = types::TarnSettings{};
    p.Tags = V{"site"};
    // The list is present but empty rather than absent, because Connected dereferences it without
    // a check.
    p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
    auto tx = store_->MustBegin(true);
    tx.MustPut(p);
    tx.MustCommit();
  }
  // Lists the devices connected to the site policy in stored order, so comparisons also check the
  // order. PutSitePolicy must have run first.
  V Connected() {
    auto tx = store_->MustBegin(false);
    types::Policy p;
    tx.MustGet("site-policy", &p);
    V out;
    for (const auto& c : *p.DeviceConnections) out.push_back(c.DeviceID);
    return out;
  }
  // A site device served by the simulated device.
  types::Device PutSimulated(const simdevice::SimDevice& sim) {
    // The simulated device's serial becomes the device ID, so a test can find the record through
    // Serial().
    auto d = NewDevice(sim.Serial());
    d.PresentationURL = sim.URL();
    d.IsPartOfSite = true;
    Put(d);
    return d;
  }
  // Waits for the background tasks, then joins the ID lists of all recorded refresh calls into
  // one. How the IDs were split between calls is lost; a test that cares reads Calls() itself.
  V Refreshed() {
    handler_->WaitForBackgroundTasks();
    V out;
    for (const auto& c : refresher_->Calls()) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

  std::shared_ptr<testing::FakePolicies> policies_ = std::make_shared<testing::FakePolicies>();
  std::shared_ptr<testing::FakeWarranty> warranty_ = std::make_shared<testing::FakeWarranty>();
  std::shared_ptr<testing::FakeRefresher> refresher_ = std::make_shared<testing::FakeRefresher>();
  std::unique_ptr<Handler> handler_;
};

// Covers an absent URL, one without a final slash and one that has it, which must not get a
// second. An absent password turns into an empty string.
TEST(ToZemraDevice, Address) {
  types::Device d;
  EXPECT_EQ(ToZemraDevice(d).URL, "/");
  d.PresentationURL = "http://10.0.0.1";
  EXPECT_EQ(ToZemraDevice(d).URL, "http://10.0.0.1/");
  d.PresentationURL = "https://10.0.0.1:8443/";
  d.Username = "root";
  auto z = ToZemraDevice(d);
  EXPECT_EQ(z.URL, "https://10.0.0.1:8443/");
  EXPECT_EQ(z.Username, "root");
  EXPECT_EQ(z.Password, "");
}

// Checks that the plain read and the read inside a transaction agree on when a model is included:
// only for a site device whose model record exists.
TEST_F(HandlerTest, SingleDevicesAndModels) {
  auto site = NewDevice("ACCC8E000001");
  site.IsPartOfSite = true;
  site.HardwareID = "HW1";
  site.Name = "old";
  Put(site);
  auto outside = NewDevice("ACCC8E000002");
  outside.HardwareID = "HW1";
  Put(outside);
  // Each call opens a new read transaction, so later calls see the model record stored in between.
  auto with_tx = [&](const std::string& id) {
    auto tx = store_->MustBegin(false);
    return handler_->GetDeviceWithModelTx(tx, id);
  };
  EXPECT_TRUE(handler_->GetDeviceWithModel("ACCC8E000001").has_value());
  EXPECT_FALSE(handler_->GetDeviceWithModel("ACCC8E000001")->Model) << "model record missing";
  ASSERT_TRUE(with_tx("ACCC8E000001"))
      << "a missing model record leaves the model out, not the device";
  EXPECT_FALSE(with_tx("ACCC8E000001")->Model);
  {
    auto tx = store_->MustBegin(true);
    types::DeviceModel m;
    m.HardwareID = types::HardwareID("HW1");
    tx.MustPut(m);
    tx.MustCommit();
  }
  EXPECT_TRUE(handler_->GetDeviceWithModel("ACCC8E000001")->Model);
  EXPECT_TRUE(with_tx("ACCC8E000001")->Model);
  EXPECT_FALSE(handler_->GetDeviceWithModel("ACCC8E000002")->Model) << "outside the site";
  EXPECT_FALSE(with_tx("ACCC8E000002")->Model) << "outside the site";
  EXPECT_FALSE(with_tx("ACCC8E00FFFF"));
  EXPECT_FALSE(handler_->GetDevice("ACCC8E00FFFF"));

  // Only the ID and the name are set. HardwareID still being HW1 afterwards shows that the update
  // merges and does not replace.
  types::Device change;
  change.DeviceID = "ACCC8E000001";
  change.Name = "new";
  auto updated = handler_->UpdateDevice(change);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Name, "new");
  EXPECT_EQ(updated->HardwareID, "HW1");
  // The same change under an unknown ID must fail, not create a device.
  change.DeviceID = "ACCC8E00FFFF";
  EXPECT_EQ(handler_->UpdateDevice(change).error().Message(), "device not found");

  EXPECT_EQ(handler_->GetAllSiteDeviceIDs(), V{"ACCC8E000001"});
  auto it = handler_->GetAllSiteDeviceIterator();
  V seen;
  while (it.Next()) seen.push_back(it.Value()->DeviceID);
  EXPECT_TRUE(it.Close());
  EXPECT_EQ(seen, V{"ACCC8E000001"});
  // The read transaction has ended: a writer is not blocked.
  Put(NewDevice("ACCC8E000003"));
}

// Follows the whole way from a committed site record through the monitor thread to a pending
// request.
TEST_F(HandlerTest, AddressRangeChangesAskForDiscovery) {
  auto write = [&](std::function<void(types::Site&)> set) {
    types::Site s;
    s.ID = "site";
    set(s);
    auto tx = store_->MustBegin(true);
    tx.MustPut(s);
    tx.MustCommit();
  };
  auto requested = [&] {
    // The monitor runs on its own thread; wait for it to catch up.
    return testing_support::Eventually([&] { return handler_->DiscoverNow().TryTake(); });
  };
  types::IPRanges a{.ID = "a", .Name = "A", .Ranges = {"10.0.0.0/24"}};
  types::IPRanges b{.ID = "b", .Name = "B", .Ranges = {"10.0.1.0/24"}};
  write([&](types::Site& s) { s.IPRanges = std::vector{a, b}; });
  EXPECT_TRUE(requested()) << "new ranges";
  // The same two entries in the other order count as a change, since the comparison goes by
  // position.
  write([&](types::Site& s) { s.IPRanges = std::vector{b, a}; });
  EXPECT_TRUE(requested()) << "reordered";
}

// Calls the decision directly with hand-built events. The cases that must not ask can then be
// checked at once, whereas through the monitor thread a test could only wait and see nothing
// happen.
TEST(SiteMonitor, OnlyAChangeOfTheAddressRangesAsksForDiscovery) {
  types::IPRanges a{.ID = "a", .Name = "A", .Ranges = {"10.0.0.0/24"}};
  types::IPRanges b{.ID = "b", .Name = "B", .Ranges = {"10.0.1.0/24"}};
  auto site = [](std::optional<std::vector<types::IPRanges>> ranges, std::string name = "s") {
    auto s = std::make_shared<types::Site>();
    s->ID = "site";
    s->Name = name;
    s->IPRanges = std::move(ranges);
    return s;
  };
  struct Case {
    const char* what;
    std::shared_ptr<types::Site> before, after;
    bool asks;
  };
  // A null before stands for a site that is being created. With ranges it asks for discovery;
  // without them it matches the empty site and does not. The renamed site shows that other fields
  // are ignored.
  const std::vector<Case> cases = {
      {"new ranges", site(std::nullopt), site(std::vector{a, b}), true},
      {"reordered", site(std::vector{a, b}), site(std::vector{b, a}), true},
      {"one range's addresses", site(std::vector{a}),
       site(std::vector{types::IPRanges{.ID = "a", .Name = "A", .Ranges = {"10.0.9.0/24"}}}), true},
      {"removed", site(std::vector{a}), site(std::nullopt), true},
      {"the site made with ranges", nullptr, site(std::vector{a}), true},
      {"another field", site(std::vector{a, b}), site(std::vector{a, b}, "other"), false},
      {"the site made without ranges", nullptr, site(std::nullopt), false},
  };
  for (const auto& c : cases) {
    eventsource::Event e;
    // The operation is set to match the records, but AsksForDiscovery itself looks only at the
    // before and after values.
    e.EventOperation = c.before ? eventsource::kOperationUpdate : eventsource::kOperationNew;
    e.type = typeid(types::Site);
    e.before = c.before;
    e.after = c.after;
    EXPECT_EQ(AsksForDiscovery(e), c.asks) << c.what;
  }
}

// With a maximum of three and one device in the site, two places are free. ACCC8E000001 and
// ACCC8E000002 take them, and ACCC8E000003 brings the error while the earlier additions stay.
TEST_F(HandlerTest, AddingWithinTheMaximum) {
  PutSitePolicy();
  for (const char* id : {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003", "ACCC8E000004"}) {
    Put(NewDevice(id));
  }
  auto in_site = NewDevice("ACCC8E000009");
  in_site.IsPartOfSite = true;
  // A value other than zero, so that the reset to 0 by adding shows, even for a device that was in
  // the site already.
  in_site.DailyNetworkLoss = 7;
  Put(in_site);
  // One place taken by ACCC8E000009, which is not counted again when given once more.
  auto s = handler_->AddDevicesToSiteByDeviceIDs(
      {"ACCC8E000009", "ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}, "user-1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "reached max number 3 of added devices");
  EXPECT_EQ(handler_->GetAllSiteDeviceIDs().size(), 3u);
  EXPECT_EQ(handler_->GetDevice("ACCC8E000009")->DailyNetworkLoss, 0);
  // The device that was already in the site is connected to the policy as well, and the
  // connections follow the order of the request.
  EXPECT_EQ(Connected(), (V{"ACCC8E000009", "ACCC8E000001", "ACCC8E000002"}));
  // The committed devices still get their warranty request and refresh.
  ASSERT_EQ(warranty_->calls.size(), 1u);
  EXPECT_EQ(warranty_->calls[0].first, (V{"ACCC8E000009", "ACCC8E000001", "ACCC8E000002"}));
  EXPECT_EQ(warranty_->calls[0].second, "user-1");
  EXPECT_EQ(Refreshed(), (V{"ACCC8E000009", "ACCC8E000001", "ACCC8E000002"}));
  EXPECT_FALSE(handler_->GetDevice("ACCC8E000003")->IsPartOfSite);
}

// The first device is kept, the missing second one ends the run, and the third is not added
// although it exists. No site policy is stored here, and adding works without it.
TEST_F(HandlerTest, AddingStopsAtAMissingDevice) {
  Put(NewDevice("ACCC8E000001"));
  Put(NewDevice("ACCC8E000003"));
  auto s =
      handler_->AddDevicesToSiteByDeviceIDs({"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "device ACCC8E000002 cannot be added, does not exist");
  EXPECT_TRUE(handler_->GetDevice("ACCC8E000001")->PartOfSite());
  EXPECT_FALSE(handler_->GetDevice("ACCC8E000003")->PartOfSite());
  EXPECT_EQ(Refreshed(), V{"ACCC8E000001"});
}

// Takes a device through import, removal and removal by filter, counting the site devices after
// each change: three stored, four after the import, two at the end.
TEST_F(HandlerTest, ImportAndRemove) {
  PutSitePolicy();
  for (const char* id : {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}) {
    auto d = NewDevice(id);
    d.IsPartOfSite = true;
    Put(d);
  }
  auto imported = NewDevice("ACCC8E000004");
  imported.IsPartOfSite = true;
  imported.Username = "root";
  imported.Password = "secret";
  imported.NetworkStatus = types::NetworkStatus::kReachable;
  handler_->AddImportedDevice(imported, "user-2");  // past the maximum of 3: not consulted
  EXPECT_EQ(handler_->GetAllSiteDeviceIDs().size(), 4u);
  // Only the imported device is connected; the other three were put straight into the store, past
  // the handler.
  EXPECT_EQ(Connected(), V{"ACCC8E000004"});

  // The unknown ID in the list does not make the removal fail.
  ASSERT_TRUE(handler_->RemoveDevicesFromSiteByDeviceIDs({"ACCC8E000004", "ACCC8E00FFFF"}));
  auto removed = handler_->GetDevice("ACCC8E000004");
  EXPECT_FALSE(removed->PartOfSite());
  // Removal ends the membership and the policy connection but keeps the stored credentials.
  EXPECT_EQ(removed->Password, "secret");
  EXPECT_TRUE(Connected().empty());
  auto outside = handler_->GetDeviceIDByFilter(Filter{}, false);
  EXPECT_EQ(*outside, V{"ACCC8E000004"});

  Filter f{.PropertyFilters = {{"serial", "=", "ACCC8E000002"}}, .LogicalOperator = "AND"};
  auto by_filter = handler_->RemoveDevicesFromSiteByFilter(f);
  ASSERT_TRUE(by_filter);
  // The IDs of the removed devices are returned, so a caller learns which ones the filter matched.
  EXPECT_EQ(*by_filter, V{"ACCC8E000002"});
  EXPECT_EQ(handler_->GetAllSiteDeviceIDs().size(), 2u);
  // A filter that is refused must remove nothing, so the count below stays at two.
  Filter bad{.PropertyFilters = {{"deviceType", "=", "x"}}, .LogicalOperator = "AND"};
  EXPECT_FALSE(handler_->RemoveDevicesFromSiteByFilter(bad));
  EXPECT_EQ(handler_->GetAllSiteDeviceIDs().size(), 2u);
}

TEST_F(HandlerTest, CredentialTestNeedsAnAnsweredChallenge) {
  auto sim = simdevice::SimDevice::Start();
  ASSERT_TRUE(sim);
  auto d = PutSimulated(**sim);
  // Requires that the exchange itself succeeded, so that a false result means the credentials were
  // not confirmed and not that the device could not be reached.
  auto check = [&](const std::string& user, const std::string& pass) {
    auto r = handler_->CheckDeviceCredentials(std::stop_token(), d, user, pass);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  EXPECT_TRUE(check("root", "pass"));
  EXPECT_FALSE(check("root", "wrong"));
  (*sim)->Open("/tarn-cgi/admin/pwdgrp.cgi");
  EXPECT_FALSE(check("root", "pass")) << "a plain 200 tests nothing";
  (*sim)->ClearFaults();

  // A rejected pair is reported with the device ID. The single refresh expected further down shows
  // that this attempt caused none.
  auto s = handler_->TrySetCredentialsOnDevice(std::stop_token(), d.DeviceID, "root", "wrong");
  EXPECT_EQ(s.error().Message(), "invalid supplied credentials for device " + d.DeviceID);
  ASSERT_TRUE(handler_->TrySetCredentialsOnDevice(std::stop_token(), d.DeviceID, "root", "pass"));
  EXPECT_EQ(handler_->GetDevice(d.DeviceID)->Password, "pass");
  EXPECT_EQ(Refreshed(), V{d.DeviceID});

  // A dead device: the exchange's error.
  auto dead = d;
  dead.PresentationURL = "http://127.0.0.1:1/";
  EXPECT_FALSE(handler_->CheckDeviceCredentials(std::stop_token(), dead, "root", "pass"));
}

// One device needs credentials, one has working ones and one is outside the site; only the first
// may be tried, stored and refreshed.
TEST_F(HandlerTest, CredentialsOnAllSiteDevices) {
  auto sim = simdevice::SimDevice::Start();
  ASSERT_TRUE(sim);
  auto d = PutSimulated(**sim);
  auto ok = NewDevice("ACCC8E000002");  // working credentials: skipped (its address is dead)
  ok.PresentationURL = "http://127.0.0.1:1/";
  ok.IsPartOfSite = true;
  ok.CredentialsStatus = true;
  Put(ok);
  auto outside = NewDevice("ACCC8E000003");
  // It shares the simulated device's URL, so an attempt on it would show up in the request count
  // at the end.
  outside.PresentationURL = (*sim)->URL();
  Put(outside);
  // Missing credentials are refused by the call itself, before a background pass starts.
  EXPECT_EQ(handler_->TrySetCredentialsOnAllDevices("", "x").error().Message(),
            "invalid credentials, username or password is nil");
  // Success here only means that the pass has started. Refreshed waits for its end, so the checks
  // after it see the stored result.
  ASSERT_TRUE(handler_->TrySetCredentialsOnAllDevices("root", "pass"));
  EXPECT_EQ(Refreshed(), V{d.DeviceID});
  EXPECT_EQ(handler_->GetDevice(d.DeviceID)->Username, "root");
  EXPECT_FALSE(handler_->GetDevice("ACCC8E000003")->Username);
  // Two requests make one full attempt: the first is challenged and the second carries the answer.
  // More would mean that another device was tried.
  EXPECT_EQ((*sim)->RequestsTo("/tarn-cgi/admin/pwdgrp.cgi").size(), 2u) << "probe and answer";
}

// Sets one password on several devices, of which one accepts, one refuses and one is disconnected.
// The refusal must be returned without undoing or hiding the success.
TEST_F(HandlerTest, RootPasswordFailuresAreReturned) {
  simdevice::Options factory;
  factory.root_password = "";
  auto fresh = simdevice::SimDevice::Start(factory);
  simdevice::Options set;
  // A serial of its own keeps the two simulated devices from sharing one stored record.
  set.serial = "ACCC8E0ABCDE";
  auto taken = simdevice::SimDevice::Start(set);
  ASSERT_TRUE(fresh && taken);
  for (auto* sim : {fresh->get(), taken->get()}) {
    auto d = NewDevice(sim->Serial());
    d.PresentationURL = sim->URL();
    d.IsPartOfSite = true;
    d.NetworkStatus = types::NetworkStatus::kReachable;
    // Both records claim that no root password is set, so both devices are tried, and it is the
    // second device's refusal that produces the error.
    d.IsRootPasswordNotSet = true;
    Put(d);
  }
  auto disconnected = NewDevice("ACCC8E000007");
  disconnected.PresentationURL = "http://127.0.0.1:1/";
  disconnected.IsPartOfSite = true;
  disconnected.NetworkStatus = types::NetworkStatus::kDisconnected;
  disconnected.IsRootPasswordNotSet = true;
  Put(disconnected);

  EXPECT_EQ(handler_->SetDeviceRootPasswordOnAll(std::stop_token(), "").error().Message(),
            "invalid credentials, username or password is nil");
  auto s = handler_->SetDeviceRootPasswordOnAll(std::stop_token(), "n3w");
  ASSERT_FALSE(s) << "the device that has a root password refused";
  EXPECT_NE(s.error().Message().find("could not set root credentials for ACCC8E0ABCDE"),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(s.error().Message().find("ACCC8E000007"), std::string::npos) << "not tried";
  EXPECT_TRUE((*fresh)->HasRootPassword());
  auto stored = handler_->GetDevice((*fresh)->Serial());
  EXPECT_EQ(stored->Username, "root");
  EXPECT_EQ(stored->Password, "n3w");
  // A refused password must not be stored, or the record would hold credentials the device does
  // not accept.
  EXPECT_FALSE(handler_->GetDevice("ACCC8E0ABCDE")->Username);
  // Calls() is read without waiting for background tasks, so the refresh must have happened before
  // the method returned. It is one call holding only the device that took the password.
  EXPECT_EQ(refresher_->Calls(), std::vector<V>{V{(*fresh)->Serial()}}) << "before returning";

  auto missing = handler_->SetDeviceRootPassword(std::stop_token(), "ACCC8E00FFFF", "x");
  EXPECT_FALSE(missing);
}

// Goes through the outcomes of a firmware choice: errors, a recorded deployment, and the false
// results that write nothing.
TEST_F(HandlerTest, FirmwareSelection) {
  auto d = NewDevice("ACCC8E000001");
  d.IsPartOfSite = true;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.HardwareID = "HW1";
  d.FirmwareVersion = "11.2.0";
  d.Firmware = types::Firmware{.HasAvailableRecommendedUpgrade = true};
  Put(d);
  types::DeviceModel m;
  m.HardwareID = types::HardwareID("HW1");
  m.Firmware = types::DeviceModelFirmware{};
  // One version below the installed 11.2.0, the installed one itself and one above it, all on the
  // same track.
  for (const char* v : {"11.1.0", "11.2.0", "11.3.0"}) {
    m.Firmware->Final.push_back(types::FirmwareInfo{.Version = v, .Track = "LTS"});
  }
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(m);
    tx.MustCommit();
  }
  // The installed version is in the model's list but is not selectable, so choosing it is an
  // error.
  EXPECT_EQ(handler_->SetSelectedFirmwares("ACCC8E000001", "11.2.0").error().Message(),
            "[SetSelectedFirmwares] could not set selected firmware: selected firmware does not "
            "match a SelectableFirmware");
  // Going back to an older version is allowed and is recorded like an upgrade, here from 11.2.0 to
  // 11.1.0.
  auto older = handler_->SetSelectedFirmwares("ACCC8E000001", "11.1.0");
  ASSERT_TRUE(older) << older.error().Message();
  EXPECT_TRUE(*older);
  auto stored = handler_->GetDevice("ACCC8E000001");
  EXPECT_EQ(stored->Firmware->Selected->Version, "11.1.0");
  EXPECT_TRUE(stored->Firmware->HasAvailableRecommendedUpgrade) << "only Selected changes";
  EXPECT_EQ(stored->FirmwareDeploy->FromVersion, "11.2.0");
  EXPECT_EQ(stored->FirmwareDeploy->ToVersion, "11.1.0");
  EXPECT_EQ(stored->FirmwareDeploy->State, types::FirmwareDeployState::kPending);

  // Only the deployment is put, moved from pending to sending; the merge leaves the rest of the
  // device as it was.
  types::Device sending;
  sending.DeviceID = "ACCC8E000001";
  sending.FirmwareDeploy = stored->FirmwareDeploy;
  sending.FirmwareDeploy->State = types::FirmwareDeployState::kSending;
  Put(sending);
  // The result holds a value, false, and no error. The refusal comes from the running deployment,
  // which is checked before the version is looked up.
  EXPECT_FALSE(*handler_->SetSelectedFirmwares("ACCC8E000001", "11.3.0")) << "deployment under way";

  // Reachable, in the site and with working credentials, so the call gets past those checks and
  // fails on the missing HardwareID.
  auto no_hw = NewDevice("ACCC8E000002");
  no_hw.IsPartOfSite = true;
  no_hw.NetworkStatus = types::NetworkStatus::kReachable;
  no_hw.CredentialsStatus = true;
  Put(no_hw);
  EXPECT_EQ(handler_->SetSelectedFirmwares("ACCC8E000002", "11.3.0").error().Message(),
            "[SetSelectedFirmwares] could not set selected firmware: device model cannot be found "
            "because hardwardID is empty");
  // This copy has no HardwareID either, yet the result is false and not an error, which shows that
  // reachability is checked first.
  auto down = no_hw;
  down.DeviceID = "ACCC8E000003";
  down.NetworkStatus = types::NetworkStatus::kDisconnected;
  Put(down);
  EXPECT_FALSE(*handler_->SetSelectedFirmwares("ACCC8E000003", "11.3.0"));
  EXPECT_EQ(handler_->SetSelectedFirmwares("ACCC8E00FFFF", "1").error().Message(),
            "[SetSelectedFirmwares] could not set selected firmware: device not found");
}

}  // namespace
}  // namespace devices

namespace devices {
namespace {

// Checks that restart and snapshot reach the device with the URL and credentials from its stored
// record.
TEST_F(HandlerTest, RestartAndSnapshotThroughTheStoredAddress) {
  auto sim = simdevice::SimDevice::Start();
  ASSERT_TRUE(sim);
  auto d = PutSimulated(**sim);
  // Adds only the credentials; the URL put by PutSimulated stays through the merge.
  types::Device creds;
  creds.DeviceID = d.DeviceID;
  creds.Username = "root";
  creds.Password = "pass";
  Put(creds);
  ASSERT_TRUE(handler_->RestartDevice(d.DeviceID));
  EXPECT_EQ((*sim)->RestartCount(), 1);
  // For an unknown ID the failed store read is returned and no device is contacted.
  EXPECT_FALSE(handler_->RestartDevice("ACCC8E00FFFF"));
  (*sim)->SetImage("4CIF", "jpeg-bytes");
  // The device is read again because the local d was made before the credentials were stored and
  // does not hold them.
  auto jpeg = handler_->GetLargeSnapshot(std::stop_token(), *handler_->GetDevice(d.DeviceID));
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(*jpeg, "jpeg-bytes");
}

}  // namespace
}  // namespace devices
