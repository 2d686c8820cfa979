/*
 * Runs the application deployer against simulated devices, a simulated cloud and a file server,
 * and checks the store, the device and the requests sent. AppTest publishes two packages before a
 * test starts a deployer with StartDeployer and WaitForStart. Some tests then call single steps
 * through ApplicationsPeer with a policy of their own; the end-to-end ones leave the work to the
 * policy engine and poll with Eventually. DeployTest prepares one device with a desired and
 * selected application for the tests that call the deployment themselves. Faults and environment
 * variables have to be in place before the step that meets them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "devicesoftwaredeployer/fixture_test.h"
#include "devicesoftwaredeployer/settingshandlers.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "testing/simcloud/files.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"
#include "testing/tempdir/tempdir.h"
#include "types/task.h"

namespace devicesoftwaredeployer {
namespace {

using testing::DeployerTest;
using State = types::ApplicationDeploymentState;
using namespace std::chrono_literals;

// The table an ID is in decides what a default start does with it: kRelm waits for a selection and
// is left stopped after installing, kUpgrader is installed and started without anyone asking.
constexpr std::int64_t kRelm = 46775;       // user-managed table
constexpr std::int64_t kUpgrader = 414839;  // system-managed table

// Uses the storage module's own hash class, so the Hash of a desired application has the same hex
// form as the one that module produces.
std::string Sha256Hex(const std::string& data) {
  devicesoftwarestorage::Sha256 h;
  h.Update(data.data(), data.size());
  return devicesoftwarestorage::Sha256::Hex(h.Final());
}

// A package the simulated device installs at the version its first line names.
std::string Package(const std::string& name, const std::string& version, std::int64_t id) {
  // The padding follows the newline, so it leaves the first line intact and only makes the body
  // larger than 4 KiB. Name, version and ID are part of the bytes, so packages that differ in one
  // of them also differ in their hash.
  return fmt::format("APP name={}; version={}; id={}\n", name, version, id) +
         std::string(4096, 'x');
}

class AppTest : public DeployerTest {
 protected:
  void SetUp() override {
    // The engine's jobs wake up every second rather than every 10 s.
    setenv("TARN_SC_POLICY_WAKE_UP_TIME", "1s", 1);
    // The wake-up variable is already set at this point, so whatever the base set-up or a later
    // StartDeployer creates sees the short interval.
    DeployerTest::SetUp();
    // A failed ASSERT in the base set-up returns only from that function. Without this check the
    // set-up would go on with members the base never filled.
    if (HasFatalFailure()) return;
    auto files = simcloud::FileServer::Start();
    ASSERT_TRUE(files) << files.error().Message();
    files_ = std::move(*files);
    // The client is given the file server's CA certificate so that it accepts that server. The
    // lambda below holds the shared pointer by value, which keeps the client alive for as long as
    // the storage handler keeps the function.
    auto client = std::make_shared<http::client::Client>(
        http::client::Options{.timeout = 20s, .ca_pem = files_->CACertPEM()});
    devicesoftwarestorage::Handler::Options o;
    o.httpClient = [client](const http::client::Request& r, const http::client::Sink& s) {
      return client->Do(r, s);
    };
    // Cache and private files both live below the test's own temporary directory, so no test finds
    // packages cached by another.
    o.root = dir_ / "device_deploy_cache";
    o.privateDir = dir_.path();
    softwareStorage_ = std::make_shared<devicesoftwarestorage::Handler>(std::move(o));
    ASSERT_TRUE(softwareStorage_->CreateCacheFolders());
    std::shared_ptr<const cgi::Handler> cgi =
        cgi::New(std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    applicationClient_ = std::make_shared<const dulo::Handler>(dulo::New(cgi));
    // Bounds the start retries; StartRetriesUntilTheLastAttempt counts exactly three control
    // requests because of this value.
    applicationTimings_.startAttempts = 3;

    // The URL carries a query on purpose: UploadErrors later checks that the file name sent to the
    // device is "relm-2.0.0.eap" without it.
    relm_ = Serve("relm", "/apps/relm-2.0.0.eap?X-Sig=secret&exp=1", "2.0.0", kRelm);
    upgrader_ = Serve("upgrader", "/apps/upgrader.eap", "1.2.0", kUpgrader);
    // "relm-2" is the cloud's key for this entry, the one SetApplications below refers to, while
    // .id is the number the policies and device records use. URL and hash come from Serve, so they
    // match the bytes really served.
    cloud_->SetApplication("relm-2", {.id = kRelm,
                                      .name = "Relm",
                                      .version = "2.0.0",
                                      .url = relm_.URLToBin,
                                      .hash = relm_.Hash});
    cloud_->SetApplication("upg-1", {.id = kUpgrader,
                                     .name = "Upgrader",
                                     .version = "1.2.0",
                                     .url = upgrader_.URLToBin,
                                     .hash = upgrader_.Hash});
    // Ties both applications to one model and firmware version, the pair AddSim gives its devices.
    // A test that uses another firmware has to register its own list, as the one with 11.3.0 does.
    cloud_->SetApplications("P3265", "9.80.10", {"relm-2", "upg-1"});
  }
  // The base is torn down first, while the simulated devices still exist, so work that ends there
  // can still reach them. The variable is removed last so that it does not leak into other tests
  // of the process.
  void TearDown() override {
    DeployerTest::TearDown();
    sims_.clear();
    unsetenv("TARN_SC_POLICY_WAKE_UP_TIME");
  }

  // Publishes a package and returns the matching desired application. The file is stored under the
  // path cut at '?', while the returned URL keeps the query: "/apps/relm-2.0.0.eap?X-Sig=..." is
  // served as "/apps/relm-2.0.0.eap". A path without '?' is used whole, since substr with npos
  // takes everything.
  types::DesiredApplication Serve(const std::string& name, const std::string& path,
                                  const std::string& version, std::int64_t id) {
    auto pkg = Package(name, version, id);
    files_->SetFile(path.substr(0, path.find('?')), pkg);
    return {.ID = id,
            .Name = name,
            .Version = version,
            .URLToBin = files_->URL(path),
            .APIKeyToBin = "app-key",
            .Hash = Sha256Hex(pkg)};
  }

  // A simulated device and its record: part of the site, reachable, working credentials.
  types::Device AddSim(int n, bool store = true) {
    simdevice::Options o;
    // The number becomes two hex digits: 1 gives ACCC8E000001 and 10 gives ACCC8E00000A. Numbers
    // up to 255 keep the serial at twelve characters and can't produce ACCC8E999999, which the
    // tests use as the unknown device.
    o.serial = fmt::format("ACCC8E0000{:02X}", n);
    auto sim = simdevice::SimDevice::Start(o);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(sim) << sim.error().Message();
    types::Device d = simdevice::SiteRecord(**sim, "P3265.1");
    d.FirmwareVersion = "9.80.10";
    sims_[d.DeviceID] = std::move(*sim);
    // With store false the record exists only in the caller's hands, who can change it before the
    // first Put. The deployer then never sees a half-prepared device.
    if (store) Put(d);
    return d;
  }
  // Throws std::out_of_range for an ID that AddSim did not create. The reference stays valid until
  // TearDown clears the map.
  simdevice::SimDevice& Sim(const std::string& id) { return *sims_.at(id); }

  // Reads the store anew on each call, which makes it fit for polling. The result is empty when
  // the device has no record for the application.
  std::optional<types::ApplicationDeployment> Record(const std::string& id, std::int64_t app) {
    return Read(id).ApplicationDeployment(app);
  }
  // Asks the simulated device itself, not the stored list. The result points into buf, so buf has
  // to outlive it, and another call with the same buf makes the earlier pointer invalid. Null
  // means that no application has this name.
  const simdevice::Application* SimApp(const std::string& id, const std::string& name,
                                       std::vector<simdevice::Application>& buf) {
    buf = Sim(id).Applications();
    for (const auto& a : buf) {
      if (a.Name == name) return &a;
    }
    return nullptr;
  }

  // Builds a policy in memory only; it is handed straight to the step under test and the engine
  // never learns of it. With manual set, only applications the device has selected are deployed;
  // no_autostart leaves them stopped after installing.
  static types::Policy AppPolicy(std::vector<std::int64_t> apps, bool manual, bool no_autostart) {
    types::Policy p;
    p.ID = "app-policy";
    p.Manual = manual;
    p.Settings = types::TarnSettings{};
    p.Settings->ApplicationDeploy = types::ApplicationDeploySetting{std::move(apps), no_autostart};
    return p;
  }

  ::testing_support::TempDir dir_;
  std::unique_ptr<simcloud::FileServer> files_;
  // Keyed by DeviceID, and the sole owner of the simulated devices.
  std::map<std::string, std::unique_ptr<simdevice::SimDevice>> sims_;
  types::DesiredApplication relm_, upgrader_;
};

// ---- policies ----

TEST_F(AppTest, DefaultPoliciesAreMadeAndRepairedAtStart) {
  // The devices are stored before the first start, so the start itself has to connect them to both
  // policies; hence the three connections expected in each.
  auto ids = SeedDevices(3);
  StartDeployer();
  dsd_->WaitForStart();
  auto user = ReadPolicy(kUserManagedApplicationPolicyID);
  auto system = ReadPolicy(kSystemManagedApplicationPolicyID);
  EXPECT_EQ(user.Name, "User Managed DULO Policy");
  EXPECT_TRUE(user.Manual.value() && user.Hidden.value() && user.SendToCloudDespiteHidden.value());
  EXPECT_TRUE(user.Settings->ApplicationDeploy->DisableAutoStart);
  EXPECT_EQ(user.Settings->ApplicationDeploy->Applications, defaultUserManagedDULOsToSlice());
  EXPECT_EQ(user.DeviceConnections->size(), 3u);
  EXPECT_EQ(system.Name, "System Managed DULO Policy");
  EXPECT_FALSE(system.Manual.value());
  EXPECT_FALSE(system.Settings->ApplicationDeploy->DisableAutoStart);
  EXPECT_EQ(system.Settings->ApplicationDeploy->Applications,
            (std::vector<std::int64_t>{328106, 414262, 414839}));
  EXPECT_EQ(system.DeviceConnections->size(), 3u);

  // A user-managed policy listing a foreign application, renamed and made automatic: the
  // next start restores it and moves the application to the system-managed policy.
  user.Name = "renamed";
  user.Manual = false;
  user.Settings->ApplicationDeploy->Applications.push_back(777);
  {
    // The block ends the write transaction before the next deployer is started on the same store.
    auto tx = store_->MustBegin(true);
    tx.MustPut(user);
    tx.MustCommit();
  }
  // One device more than before, so the restored policies must hold four connections and not just
  // get the old three back.
  auto more = SeedDevices(1, 10);
  StartDeployer();
  dsd_->WaitForStart();
  user = ReadPolicy(kUserManagedApplicationPolicyID);
  system = ReadPolicy(kSystemManagedApplicationPolicyID);
  EXPECT_EQ(user.Name, "User Managed DULO Policy");
  EXPECT_TRUE(user.Manual.value());
  EXPECT_EQ(user.Settings->ApplicationDeploy->Applications, defaultUserManagedDULOsToSlice());
  EXPECT_EQ(user.DeviceConnections->size(), 4u);
  // 777 is not dropped but appended after the default IDs.
  EXPECT_EQ(system.Settings->ApplicationDeploy->Applications,
            (std::vector<std::int64_t>{328106, 414262, 414839, 777}));
  EXPECT_EQ(system.DeviceConnections->size(), 4u);
}

TEST_F(AppTest, InstallableApplicationsAndTheDevicesStillToInstallThem) {
  auto list = InstallableDULOs();
  ASSERT_EQ(list.size(), 13u);
  // Compares with std::string's own order, which is case-sensitive.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.NiceName < b.NiceName; }));
  EXPECT_EQ(list.front().NiceName, "TARN Hove Relm");

  StartDeployer();
  dsd_->WaitForStart();
  auto a = SiteDevice(1, "P3265.1", "9.80.10"), b = SiteDevice(2, "P3265.1", "9.80.10"),
       c = SiteDevice(3, "P3265.1", "9.80.10");
  a.DesiredApplications = b.DesiredApplications = {relm_};
  b.InstalledApplications = {{.Name = "relm", .Version = "1.0.0", .ID = kRelm}};
  Put(a);
  Put(b);
  Put(c);
  // Only a is returned, because it desires the application and lacks it. Device b has it
  // installed, and the older version 1.0.0 is enough to leave it out; c does not desire it. The
  // order of the IDs asked for plays no part.
  auto got = dsd_->InstallableDULOForDevices({c.DeviceID, a.DeviceID, b.DeviceID}, kRelm);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{a.DeviceID});
  // One unknown device fails the whole call; there is no partial answer for the known one.
  EXPECT_FALSE(dsd_->InstallableDULOForDevices({a.DeviceID, "ACCC8E999999"}, kRelm));
  EXPECT_EQ(dsd_->InstallableDULOForDevices({}, kRelm).error().Message(),
            "DeviceIDs input is empty");
  EXPECT_EQ(dsd_->InstallableDULOForDevices({a.DeviceID}, 0).error().Message(),
            "DULO ID is invalid");
}

TEST_F(AppTest, AddingToTheSystemManagedPolicyKeepsOrderAndSkipsPresentIDs) {
  StartDeployer();
  dsd_->WaitForStart();
  // Walks the input in order: 900 is new and appended, 414839 is already in the policy, 901 is
  // appended, and the second 900 is by then present.
  ASSERT_TRUE(dsd_->AddDULOsToSystemManagedDULOPolicy({900, 414839, 901, 900}));
  EXPECT_EQ(ReadPolicy(kSystemManagedApplicationPolicyID).Settings->ApplicationDeploy->Applications,
            (std::vector<std::int64_t>{328106, 414262, 414839, 900, 901}));
}

// ---- installed lists, blocking, control ----

TEST_F(AppTest, BlockingRule) {
  StartDeployer();
  dsd_->WaitForStart();
  // Each row isolates one reason to block. The rows named "a" can be blocked only by their ID,
  // those with ID 7 only by a name, and there either the name or the nice name is enough, whatever
  // its case. The last row is the counterexample that has to pass.
  struct Case {
    std::int64_t id;
    std::string name, nice;
    bool blocked;
  } cases[] = {
      {0, "any", "Any", true},
      {5, "tarn-video-scene-provider", "Scene", true},
      {412994, "a", "A", true},
      {413024, "a", "A", true},
      {413926, "a", "A", true},
      {413923, "a", "A", true},
      {328106, "a", "A", true},
      {413622, "a", "A", true},
      {413902, "a", "A", true},
      {7, "x", "TarnSiteController", true},
      {7, "TARNSITECONTROLLER", "x", true},
      {kRelm, "relm", "TARN Hove Relm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}
                  .shouldApplicationBeBlockedFromBeingOperatedOn(c.id, c.name, c.nice),
              c.blocked)
        << c.id << " " << c.name;
  }
}

TEST_F(AppTest, InstalledListFromBothAPIs) {
  StartDeployer();
  dsd_->WaitForStart();
  auto d = AddSim(1);
  // This entry checks the clean-up of listed values: "3.1-2" is stored as "3.1.2", and the nice
  // name gets the major version appended, "TARN Kess Trivane 3". Relm's nice name stays as it is,
  // so the suffix is not given to every application.
  Sim(d.DeviceID)
      .SetApplication({.Name = "trivane",
                       .NiceName = "TARN Kess Trivane",
                       .Version = "3.1-2",
                       .ApplicationID = 8546,
                       .Generation = 2});
  Sim(d.DeviceID)
      .SetApplication({.Name = "relm",
                       .NiceName = "TARN Hove Relm",
                       .Version = "1.0-4",
                       .ApplicationID = kRelm,
                       .Status = "Running",
                       .Generation = 2});
  // An application of generation 3 is reported by both APIs. It therefore ends up in the stored
  // list twice, once from the list with ID 1 and once from the package manager with ID 0.
  Sim(d.DeviceID)
      .SetApplication({.Name = "gen3",
                       .NiceName = "",
                       .Version = "2-0",
                       .ApplicationID = 1,
                       .Status = "Running",
                       .Generation = 3});
  auto list = devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d);
  ASSERT_TRUE(list) << list.error().Message();
  auto stored = Read(d.DeviceID);
  ASSERT_TRUE(stored.InstalledApplications);
  EXPECT_EQ(stored.InstalledApplications->size(), 4u);  // three listed, one gen-3 entry
  const auto* trivane = stored.InstalledApplication(8546);
  ASSERT_NE(trivane, nullptr);
  EXPECT_EQ(trivane->NiceName, "TARN Kess Trivane 3");
  EXPECT_EQ(trivane->Version, "3.1.2");
  EXPECT_EQ(stored.InstalledApplication(kRelm)->NiceName, "TARN Hove Relm");
  // The package manager's entry comes last. It has no ID, so it is stored with 0, and its empty
  // nice name is replaced by the name.
  const auto& gen3 = stored.InstalledApplications->back();
  EXPECT_EQ(gen3.ID, 0);
  EXPECT_EQ(gen3.Name, "gen3");
  EXPECT_EQ(gen3.NiceName, "gen3");
  EXPECT_EQ(gen3.Version, "2.0");
  EXPECT_TRUE(gen3.OperationsBlocked == false);

  // list.cgi 404: the package manager's entries alone.
  Sim(d.DeviceID).Refuse("/tarn-cgi/applications/list.cgi", 404, "404 Not Found");
  // A 404 counts as an answer and not as a failure: the update succeeds and the stored list
  // shrinks from four entries to the package manager's one.
  ASSERT_TRUE(
      devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d));
  stored = Read(d.DeviceID);
  ASSERT_EQ(stored.InstalledApplications->size(), 1u);
  EXPECT_EQ(stored.InstalledApplications->front().ID, 0);

  // Any other failure of the list keeps the stored list, whatever the package manager says.
  Sim(d.DeviceID).ClearFaults();
  // Fills the stored list with four entries again, so that the failure that follows has something
  // to preserve.
  ASSERT_TRUE(
      devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d));
  Sim(d.DeviceID).Refuse("/tarn-cgi/applications/list.cgi", 500, "busy");
  EXPECT_FALSE(
      devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d));
  EXPECT_EQ(Read(d.DeviceID).InstalledApplications->size(), 4u);

  // Both failing: the combined error, nothing stored.
  Sim(d.DeviceID).Refuse("/tarn-cgi/applications/list.cgi", 404, "404 Not Found");
  Sim(d.DeviceID).Refuse("/tarn-cgi/packagemanager.cgi", 404, "404 Not Found");
  // The list's 404 is tolerated only while the package manager answers. With both refused the call
  // fails, and the four entries from the last good update stay.
  auto both = devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Message().find("device returned error on both application/list.cgi"),
            std::string::npos);
  EXPECT_EQ(Read(d.DeviceID).InstalledApplications->size(), 4u);
}

TEST_F(AppTest, RequestedStates) {
  StartDeployer();
  dsd_->WaitForStart();
  auto d = AddSim(1);
  auto& sim = Sim(d.DeviceID);
  // Idle and Running count as the same target: going from one to the other sends nothing, and
  // asking for either from Stopped sends "start". A status outside the known ones is refused
  // without a request, and so is an application on which operations are blocked, here 328106.
  struct Case {
    std::string current, requested;
    std::string command;  // the control action sent, "" none
    std::string error;    // "" success
    std::int64_t id = kRelm;
  } cases[] = {
      {"Stopped", "Idle", "start", ""},
      {"Stopped", "Running", "start", ""},
      {"Idle", "Running", "", ""},
      {"Running", "Idle", "", ""},
      {"Stopped", "Stopped", "", ""},
      {"Running", "Stopped", "stop", ""},
      {"Running", "Paused", "", "unsupported application status \"Paused\""},
      {"Stopped", "Running", "", "operations are not allowed on this app", 328106},
  };
  for (const auto& c : cases) {
    sim.SetApplication({.Name = "relm",
                        .NiceName = "Relm",
                        .Version = "1.0.0",
                        .ApplicationID = static_cast<int>(c.id),
                        .Status = c.current,
                        .Generation = 2});
    // Brings the stored list in line with the device, since the call under test works from the
    // stored entry. Without it the case would run against the status and ID of the previous one.
    ASSERT_TRUE(
        devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d));
    // Cleared after the update, so that only requests caused by the state change are looked at.
    sim.ClearRequests();
    auto st = dsd_->SetApplicationState(d.DeviceID, c.id, types::ApplicationStatus(c.requested));
    auto control = sim.RequestsTo("/tarn-cgi/applications/control.cgi");
    SCOPED_TRACE(c.current + " -> " + c.requested);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    if (c.command.empty()) {
      EXPECT_TRUE(control.empty());
    } else {
      ASSERT_EQ(control.size(), 1u);
      // The device is addressed by package name, although the caller passes the numeric ID.
      EXPECT_NE(control[0].target.find("action=" + c.command + "&package=relm"), std::string::npos);
    }
  }
  // An application the stored list lacks: removal succeeds without a request, the rest fail.
  sim.ClearRequests();
  EXPECT_TRUE(dsd_->RemoveApplication(d.DeviceID, 4242, false));
  EXPECT_EQ(dsd_->SetApplicationState(d.DeviceID, 4242, types::ApplicationStatus::kRunning)
                .error()
                .Message(),
            "device does not have the app installed");
  EXPECT_FALSE(dsd_->RestartApplication(d.DeviceID, 4242));
  EXPECT_TRUE(sim.Requests().empty());
  // Inaccessible: refused before any request.
  sim.SetApplication({.Name = "relm", .Version = "1.0.0", .ApplicationID = kRelm, .Generation = 2});
  // The application has to be in the stored list first; otherwise the restart would fail for the
  // missing application and not for the missing access.
  ASSERT_TRUE(
      devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d));
  sim.ClearRequests();
  auto off = Read(d.DeviceID);
  off.NetworkStatus = types::NetworkStatus(1);
  // Only the stored record changes, the simulated device would still answer. The refusal therefore
  // comes from the record, before the network is touched.
  Put(off);
  EXPECT_EQ(dsd_->RestartApplication(d.DeviceID, kRelm).error().Message(), "no access to device");
  EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(AppTest, StartRetriesUntilTheLastAttempt) {
  StartDeployer();
  dsd_->WaitForStart();
  auto d = AddSim(1);
  Sim(d.DeviceID)
      .SetApplication(
          {.Name = "relm", .Version = "1.0.0", .ApplicationID = kRelm, .Generation = 2});
  Sim(d.DeviceID).RefuseAppStarts(true);
  auto list = devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(d);
  ASSERT_TRUE(list);
  // The update writes to the store and returns the list, but d is a local copy and would stay
  // without it. InstalledApplication(kRelm) below points into this copy.
  d.InstalledApplications = *list;
  pauseDurations_.clear();
  EXPECT_FALSE(devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.startApplicationWithRetries(
      &d, d.InstalledApplication(kRelm)));
  EXPECT_EQ(Sim(d.DeviceID).RequestsTo("/tarn-cgi/applications/control.cgi").size(), 3u);
  // There is one pause of 4 s for each of the three attempts, so the last one is followed by a
  // pause too.
  EXPECT_EQ(std::count(pauseDurations_.begin(), pauseDurations_.end(), 4s), 3);
}

// ---- deployment records ----

TEST_F(AppTest, StaleRecordsFailWithTheirTimeKept) {
  StartDeployer();
  dsd_->WaitForStart();
  auto d = SiteDevice(1, "P3265.1", "9.80.10");
  // Taken once, so that all ages count from the same moment.
  const auto now = timeutil::Time::Now();
  auto rec = [&](std::int64_t id, const State& s, std::chrono::minutes ago) {
    types::ApplicationDeployment r;
    r.ID = id;
    r.State = s;
    r.StateChanged = now.Add(-ago);
    return r;
  };
  // The limit is 20 minutes without a change. Records 1 (pending, 21 min) and 2 (ongoing, 25 min)
  // are over it and fail; record 3 with 5 min is left alone. Records 4 and 5 are finished, so
  // their age of 600 min doesn't matter.
  d.ApplicationDeploys = {rec(1, State::kPending, 21min), rec(2, State::kOngoing, 25min),
                          rec(3, State::kPending, 5min), rec(4, State::kCompleted, 600min),
                          rec(5, State::kFailed, 600min)};
  Put(d);
  auto copy = Read(d.DeviceID);
  ASSERT_TRUE(devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}
                  .failOldOngoingAndPendingApplicationDeployments(copy));
  auto stored = Read(d.DeviceID);
  const State want[] = {State::kFailed, State::kFailed, State::kPending, State::kCompleted,
                        State::kFailed};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& r = (*stored.ApplicationDeploys)[i];
    EXPECT_EQ(r.State, want[i]) << r.ID;
    // A failed record keeps the time of its last real change and does not get the time of the
    // clean-up.
    EXPECT_EQ(r.StateChanged, (*d.ApplicationDeploys)[i].StateChanged) << r.ID;
  }
  EXPECT_EQ((*stored.ApplicationDeploys)[0].Status,
            "State has not changed for at least 20 minutes");
  // The step changes the record passed in as well as the stored one, so a caller can go on with
  // its copy without reading again.
  EXPECT_TRUE(eventsource::Equal(*copy.ApplicationDeploys, *stored.ApplicationDeploys));
}

TEST_F(AppTest, DecisionRules) {
  // Application 500 is the only one marked as allowing a downgrade. It is registered before the
  // start, so the deployer knows it when the cases run.
  cloud_->SetSupportedApplications(nlohmann::json::array(
      {{{"id", 500}, {"name", "down"}, {"hidden", false}, {"allowDowngrade", true}}}));
  StartDeployer();
  dsd_->WaitForStart();
  const auto now = timeutil::Time::Now();
  // The desired version is 2.0.0 throughout. A manual policy asks only for a selection and ignores
  // an earlier failure. An automatic one holds back for a day after a failure: 23 h is too soon,
  // 25 h is not. Normally only an older installed version is replaced, so 1.9.0 is and 2.1.0 is
  // not; for 500 any different version is replaced. An empty hash stops the deployment in any
  // version.
  struct Case {
    const char* what;
    bool manual, selected;
    std::optional<std::chrono::hours> failed_ago;  // a FAILED record this long ago
    std::optional<std::string> installed;          // installed version
    std::int64_t id = 42;
    bool empty_hash = false;
    bool deploy;
  } cases[] = {
      {"manual, not selected", true, false, {}, {}, 42, false, false},
      {"manual, selected", true, true, {}, {}, 42, false, true},
      {"manual, selected, failed 1 h ago", true, true, std::chrono::hours(1), {}, 42, false, true},
      {"automatic", false, false, {}, {}, 42, false, true},
      {"automatic, failed 23 h ago", false, false, std::chrono::hours(23), {}, 42, false, false},
      {"automatic, failed 25 h ago", false, false, std::chrono::hours(25), {}, 42, false, true},
      {"older installed", false, false, {}, std::string("1.9.0"), 42, false, true},
      {"same installed", false, false, {}, std::string("2.0.0"), 42, false, false},
      {"newer installed", false, false, {}, std::string("2.1.0"), 42, false, false},
      {"downgrade allowed, newer", false, false, {}, std::string("2.1.0"), 500, false, true},
      {"downgrade allowed, older", false, false, {}, std::string("1.0.0"), 500, false, true},
      {"downgrade allowed, same", false, false, {}, std::string("2.0.0"), 500, false, false},
      {"empty hash", false, false, {}, {}, 42, true, false},
      {"not in the policy", false, false, {}, {}, 43, false, false},
      {"device-host only", false, false, {}, {}, 414262, false, false},
  };
  for (const auto& c : cases) {
    types::DesiredApplication a{.ID = c.id,
                                .Name = "a",
                                .Version = "2.0.0",
                                .URLToBin = "https://x/a",
                                .APIKeyToBin = "k",
                                .Hash = c.empty_hash ? "" : "h"};
    // 43 is left out on purpose, which is the reason its case is refused. 414262 is listed, so its
    // refusal has to come from the application itself and not from the policy.
    auto p = AppPolicy({42, 500, 414262}, c.manual, false);
    // The device is never stored and has no simulated counterpart: the decision is made from the
    // three arguments alone, without a request to a device.
    types::Device d = SiteDevice(1, "P3265.1", "9.80.10");
    d.DesiredApplications = {a};
    if (c.selected) d.SelectedApplications = {types::SelectedApplication{c.id}};
    if (c.failed_ago) {
      types::ApplicationDeployment r;
      r.ID = c.id;
      r.State = State::kFailed;
      r.StateChanged = now.Add(-*c.failed_ago);
      d.ApplicationDeploys = {r};
    }
    // An empty list means that nothing is installed, which differs from an absent one, where it
    // isn't known what the device has.
    d.InstalledApplications = std::vector<types::InstalledApplication>{};
    if (c.installed)
      d.InstalledApplications->push_back({.Name = "a", .Version = *c.installed, .ID = c.id});
    EXPECT_EQ(
        devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.shouldDeployApplication(p, d, a),
        c.deploy)
        << c.what;
  }
}

TEST_F(AppTest, UploadFileNameCarriesNoQuery) {
  // The name is the last segment of the path, cut before '?' or '#'. Characters outside a plain
  // file name are dropped, not decoded: "a%20b;c.eap" becomes "a20bc.eap". Quotes and line breaks
  // go the same way, as they would break the quoted name in the upload's header. If nothing usable
  // is left, as with a trailing slash, no path, or "..", the second argument is used.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://dl.tarn.com/apps/relm-2.0.0_aarch64.eap?X-Sig=abc&exp=1", "relm-2.0.0_aarch64.eap"},
      {"https://dl.tarn.com/apps/a%20b;c.eap#frag", "a20bc.eap"},
      {"https://dl.tarn.com/apps/", "abc123"},
      {"https://dl.tarn.com", "abc123"},
      {"https://dl.tarn.com/..", "abc123"},
      {"https://dl.tarn.com/x/\"evil\r\nname", "evilname"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(applicationUploadFileName(c.url, "abc123"), c.want) << c.url;
}

// One device outside every policy, with the desired application stored: deployments run
// only when the test calls them.
class DeployTest : public AppTest {
 protected:
  // The deployer is started first and the device stored last, complete with its desired and
  // selected application. The selection is needed because the manual policies of these tests
  // deploy nothing else.
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    StartDeployer();
    dsd_->WaitForStart();
    device_ = AddSim(1, false);
    device_.DesiredApplications = {relm_};
    device_.SelectedApplications = {types::SelectedApplication{kRelm}};
    Put(device_);
  }
  types::Device device_;
};

TEST_F(DeployTest, UploadErrors) {
  // The device's list has the last word, not its reply to the upload. Code 1 fails when nothing
  // was installed, but the same code with the application installed ends as COMPLETED. The codes
  // 1, 2, 3 and 5 each lead to a text of their own in the record.
  struct Case {
    int code;
    bool installs;
    State state;
    std::string status;
  } cases[] = {
      {1, false, State::kFailed, "No valid package"},
      {2, false, State::kFailed, "Verification failed"},
      {3, false, State::kFailed, "Package too large or disk is full"},
      {5, false, State::kFailed, "Package not compatible"},
      {1, true, State::kCompleted, ""},
      {0, false, State::kCompleted, ""},
  };
  // Manual, so that the FAILED record one case leaves doesn't block the next; an automatic policy
  // would wait a day.
  auto p = AppPolicy({kRelm}, true, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("code {} installs {}", c.code, c.installs));
    Sim(device_.DeviceID).RefuseAppUploads(c.code, c.installs);
    auto st = devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.deployAllApplications(
        device_.DeviceID, p);
    EXPECT_EQ(static_cast<bool>(st), c.state == State::kCompleted);
    auto r = Record(device_.DeviceID, kRelm);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, c.state);
    if (!c.status.empty()) {
      EXPECT_NE(r->Status.value_or("").find(c.status), std::string::npos) << r->Status.value_or("");
    }
    if (c.state == State::kCompleted) {
      // A completed record holds an empty status, not an absent one, so the text of an earlier
      // failure is overwritten.
      EXPECT_EQ(r->Status, "");
      EXPECT_EQ(r->ToVersion, "2.0.0");
      ASSERT_TRUE(r->StartTime);
      // Installed: remove it again for the next case.
      ASSERT_TRUE(dsd_->RemoveApplication(device_.DeviceID, kRelm, false));
    }
  }
  // Looks at the uploads of all cases together. Each consists of a single part, and the query of
  // the download URL is not in its file name.
  auto uploads = Sim(device_.DeviceID).Uploads();
  ASSERT_FALSE(uploads.empty());
  for (const auto& u : uploads) {
    ASSERT_EQ(u.parts.size(), 1u);
    EXPECT_EQ(u.parts[0].filename, "relm-2.0.0.eap");
  }
}

TEST_F(DeployTest, UploadedButNotListedAtTheTargetFailsAfterTenAttempts) {
  // The package names another version than the desired one.
  auto pkg = Package("relm", "1.9.0", kRelm);
  files_->SetFile("/apps/relm-2.0.0.eap", pkg);
  // The hash has to fit the replaced bytes, or the mismatch would end the deployment before the
  // upload. That leaves the version, 1.9.0 against the desired 2.0.0, as the only thing that is
  // wrong.
  device_.DesiredApplications->front().Hash = Sha256Hex(pkg);
  Put(device_);
  pauseDurations_.clear();
  auto st = devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.deployAllApplications(
      device_.DeviceID, AppPolicy({kRelm}, true, false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the application was not installed/updated");
  auto r = Record(device_.DeviceID, kRelm);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, State::kFailed);
  EXPECT_EQ(r->Status, "the application was not installed/updated");
  EXPECT_EQ(r->FromVersion, std::nullopt);  // not installed when the first attempt began
  // Ten attempts mean ten uploads but only nine pauses of 5 s: the pause lies between attempts and
  // is skipped after the last.
  EXPECT_EQ(Sim(device_.DeviceID).Uploads().size(), 10u);
  EXPECT_EQ(std::count(pauseDurations_.begin(), pauseDurations_.end(), 5s), 9);
}

// A stop that breaks off the upload, or the check of the device's list after it, leaves the
// record as it was before the attempt (no record: none), neither FAILED nor ONGOING, and no
// attempt follows: the next start's policy check reads the list and deploys again if it must.
TEST_F(DeployTest, AStopDuringTheInstalledListCheckLeavesTheRecordAsItWas) {
  struct Case {
    std::string name;
    std::optional<State> earlier;
    bool holdUpload = false;  // else the list reads fail and their pause is held
  } cases[] = {{"requested", State::kPending},
               {"failed earlier", State::kFailed},
               {"no record", {}},
               {"requested, upload held", State::kPending, true}};
  // Only the list reads pause this long: the held pause is theirs.
  applicationTimings_.retryDelay = 7s;
  // Gives each case its own serial, from ACCC8E00000A on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deployer of its own, which the case stops, without the engine's jobs; a device of its
    // own, which the upload leaves with the application.
    StartDeployer(track::NewStable(), false, /*start=*/false);
    types::Device d = AddSim(10 + n++, false);
    const std::string id = d.DeviceID;
    d.DesiredApplications = {relm_};
    d.SelectedApplications = {types::SelectedApplication{kRelm}};
    d.ApplicationDeploys = std::vector<types::ApplicationDeployment>{};
    if (c.earlier) {
      // The time lies a minute back, so a record rewritten with the current time would no longer
      // equal the one saved before the attempt.
      d.ApplicationDeploys->push_back({.ID = kRelm,
                                       .Name = "relm",
                                       .ToVersion = "2.0.0",
                                       .State = *c.earlier,
                                       .StateChanged = timeutil::Time::Now().Add(-1min)});
      if (*c.earlier == State::kFailed) d.ApplicationDeploys->back().Status = "earlier failure";
    }
    Put(d);
    const auto before = Read(id).ApplicationDeploys;
    const auto uploads = Sim(id).Uploads().size();
    if (c.holdUpload) {
      // Holds the upload far longer than the test runs, so only the stop can end it. In the other
      // branch the upload gets through, the list reads fail, and the deployment ends up in its 7 s
      // pause.
      Sim(id).Slow("/tarn-cgi/applications/upload.cgi", std::chrono::hours(1));
    } else {
      Sim(id).Refuse("/tarn-cgi/applications/list.cgi", 500);
    }
    std::size_t seen = 0;
    {
      // Earlier cases have already recorded pauses, so only those after this index count. The lock
      // is needed because the pauses are recorded on other threads as well.
      std::lock_guard l(pauseMu_);
      seen = pauseDurations_.size();
    }
    // Set before the thread starts, so that the first pause is already held and the deployment
    // can't run on past the point of the stop.
    HoldPauses(true);
    // Written by the thread and read only after join, so it needs no lock.
    errors::Status st;
    std::thread run([&] {
      st =
          ApplicationsPeer{dsd_->Apps()}.deployAllApplications(id, AppPolicy({kRelm}, true, false));
    });
    // Waits until the deployment is really stuck where the case wants it: in the held upload, or
    // in a pause of the list check. A stop before that would test something else.
    const bool checking = Eventually([&] {
      if (c.holdUpload) return Sim(id).Held() > 0;
      std::lock_guard l(pauseMu_);
      return std::count(pauseDurations_.begin() + seen, pauseDurations_.end(), 7s) > 0;
    });
    // Stop has to come before join, because the thread sits in a held upload or pause and would
    // not return on its own.
    dsd_->Stop();
    run.join();
    HoldPauses(false);
    Sim(id).ClearFaults();
    // Checked only after the join. An ASSERT that returned earlier would destroy a thread that can
    // still be joined, which ends the whole process.
    ASSERT_TRUE(checking);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), types::ErrInterrupted)) << st.error().Message();
    if (!c.holdUpload) {
      // Exactly one more upload: the interruption is not taken for a failed attempt that has to be
      // repeated.
      EXPECT_EQ(Sim(id).Uploads().size(), uploads + 1);
      EXPECT_FALSE(Sim(id).RequestsTo("/tarn-cgi/applications/list.cgi").empty());
    }
    const auto after = Record(id, kRelm);
    // Compares the whole list with the one saved before. For the case without a record it must
    // still be empty, so the ONGOING entry has to be taken back.
    EXPECT_TRUE(eventsource::Equal(Read(id).ApplicationDeploys, before))
        << (after ? std::string(after->State) + " " + after->Status.value_or("") : "no record");
  }
}

TEST_F(DeployTest, AutoStartFollowsThePolicyAndTheTable) {
  struct Case {
    bool disable_auto_start;
    std::string status;
  } cases[] = {{true, "Stopped"}, {false, "Running"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.deployAllApplications(
        device_.DeviceID, AppPolicy({kRelm}, true, c.disable_auto_start)));
    std::vector<simdevice::Application> buf;
    const auto* a = SimApp(device_.DeviceID, "relm", buf);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Status, c.status);
    // Removed so that the second case deploys again; with 2.0.0 still installed there would be
    // nothing to do, and the status would be that of the first case.
    ASSERT_TRUE(dsd_->RemoveApplication(device_.DeviceID, kRelm, false));
  }
}

TEST_F(DeployTest, RequestsStorePendingRecordsAndRefuseOwnIDs) {
  // Own IDs: nothing stored for any device.
  auto refused = dsd_->DeployApplications(
      {{{device_.DeviceID, {kRelm}}, {device_.DeviceID, {413926}}}}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "you are not allowed to specify the application ID of the SC itself");
  // The first entry of the request was valid by itself. That it left no record either shows that
  // all IDs are checked before anything is written.
  EXPECT_FALSE(Read(device_.DeviceID).ApplicationDeploys);

  // 999 is not desired: selected, no record, not counted; an unknown device is reported.
  auto got = dsd_->DeployApplications(
      {{{device_.DeviceID, {kRelm, 999}}, {"ACCC8E999999", {kRelm}}}}, false);
  ASSERT_TRUE(got) << got.error().Message();
  // Counts stored records, not requested IDs: kRelm gives one, 999 none since the device doesn't
  // desire it, and the unknown device is returned in errors without failing the call.
  EXPECT_EQ(got->pending, 1);
  ASSERT_EQ(got->errors.size(), 1u);
  EXPECT_EQ(got->errors[0].DeviceID, "ACCC8E999999");
  auto d = Read(device_.DeviceID);
  ASSERT_EQ(d.SelectedApplications->size(), 2u);
  ASSERT_EQ(d.ApplicationDeploys->size(), 1u);
  EXPECT_EQ(d.ApplicationDeploys->front().State, State::kPending);
  // A pending record has no status at all, unlike a completed one, whose status is the empty
  // string.
  EXPECT_FALSE(d.ApplicationDeploys->front().Status);
  // 999 is in no application policy: appended to the system-managed one.
  auto apps =
      ReadPolicy(kSystemManagedApplicationPolicyID).Settings->ApplicationDeploy->Applications;
  EXPECT_EQ(apps.back(), 999);

  // Without the system-managed policy an addition cannot be served: nothing is stored.
  {
    auto tx = store_->MustBegin(true);
    types::Policy p;
    p.ID = kSystemManagedApplicationPolicyID;
    tx.MustRemove(p);
    tx.MustCommit();
  }
  auto before = Read(device_.DeviceID);
  // 1234 is in no policy, so it would have to be added to the one just removed. The request fails
  // before the device's selection is touched.
  EXPECT_FALSE(dsd_->DeployApplications({{{device_.DeviceID, {1234}}}}, false));
  EXPECT_TRUE(
      eventsource::Equal(Read(device_.DeviceID).SelectedApplications, before.SelectedApplications));
}

TEST_F(DeployTest, StateWritesKeepOtherRecords) {
  // A record of another application, written while this deployment runs, survives it.
  types::ApplicationDeployment other;
  other.ID = 8546;
  other.State = State::kPending;
  other.StateChanged = timeutil::Time::Now();
  types::ApplicationDeployment mine;
  mine.ID = kRelm;
  devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.setApplicationDeployState(
      mine, State::kOngoing, device_.DeviceID);
  {
    types::Device patch;
    patch.DeviceID = device_.DeviceID;
    // Starts from the stored list, so the ONGOING record written just before stays in it and the
    // other is added behind it.
    auto list = *Read(device_.DeviceID).ApplicationDeploys;
    list.push_back(other);
    patch.ApplicationDeploys = list;
    Put(patch);
  }
  // The second write has to work on the list as it is now. If it put back what the first write
  // saw, the record added in between would be lost; so two entries are expected, in the same
  // order.
  devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.setApplicationDeployState(
      mine, State::kCompleted, device_.DeviceID);
  auto list = *Read(device_.DeviceID).ApplicationDeploys;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].State, State::kCompleted);
  EXPECT_EQ(list[1].ID, 8546);
  EXPECT_EQ(list[1].State, State::kPending);
}

// ---- end to end: real policy engine, simulated devices and cloud ----

TEST_F(AppTest, SystemManagedPolicyInstallsAndStartsOnEveryDevice) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(AddSim(i).DeviceID);
  // QIVS is removed at start, even though operations on it would not be refused anyway.
  Sim(ids[0]).SetApplication(
      {.Name = "qivs", .Version = "1.0.0", .ApplicationID = 413156, .Generation = 2});
  {
    auto d = Read(ids[0]);
    // The application is placed in the stored list as well as on the device. The stored entry
    // matters because removing an application that the list lacks succeeds without a request.
    d.InstalledApplications = {{.Name = "qivs", .Version = "1.0.0", .ID = 413156}};
    Put(d);
  }
  StartDeployer();
  dsd_->WaitForStart();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Eventually([&] {
      auto r = Record(id, kUpgrader);
      return r && r->State == State::kCompleted;
    }));
    std::vector<simdevice::Application> buf;
    const auto* a = SimApp(id, "upgrader", buf);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Version, "1.2.0");
    // The start is polled apart from the record, so the test does not rely on the application
    // already running when COMPLETED is stored. Every poll refills buf, so the pointer a must not
    // be used from here on.
    EXPECT_TRUE(Eventually([&] {
      const auto* again = SimApp(id, "upgrader", buf);
      return again && again->Status == "Running";
    }));
    // The user-managed application is desired too but nobody selected it.
    EXPECT_EQ(SimApp(id, "relm", buf), nullptr);
  }
  std::vector<simdevice::Application> buf;
  EXPECT_EQ(SimApp(ids[0], "qivs", buf), nullptr);
}

TEST_F(AppTest, DeployRequestGoesPendingOngoingCompletedAndTrimsTheSelection) {
  auto d = AddSim(1);
  StartDeployer();
  dsd_->WaitForStart();
  // Lets the engine finish its own deployment first, so that the request below is made on a device
  // with nothing else under way.
  ASSERT_TRUE(Eventually([&] {
    auto r = Record(d.DeviceID, kUpgrader);
    return r && r->State == State::kCompleted;
  }));
  // The states of the requested application, in the order the store saw them.
  std::vector<std::string> states;
  // Guards states, which the follower's callback fills while the test goes on.
  std::mutex mu;
  auto follower = eventsource::Follow(
      store_->ObserveRealtime<types::Device>(), [&](const eventsource::Event& e) {
        const auto* after = e.After<types::Device>();
        if (after == nullptr || after->DeviceID != d.DeviceID) return;
        if (auto r = after->ApplicationDeployment(kRelm)) {
          std::lock_guard l(mu);
          // A device is written for many reasons, so a state is added only when it differs from
          // the last one. PENDING seen in three events in a row is listed once.
          if (states.empty() || states.back() != std::string(r->State)) states.push_back(r->State);
        }
      });
  ASSERT_TRUE(Read(d.DeviceID).IsDULOInstallable(kRelm));
  auto got = dsd_->DeployApplications({{{d.DeviceID, {kRelm}}}}, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->pending, 1);
  ASSERT_TRUE(Eventually([&] {
    auto r = Record(d.DeviceID, kRelm);
    return r && r->State == State::kCompleted;
  }));
  // The selection is emptied by a later write than the one that stores COMPLETED, so it gets a
  // poll of its own. The list stays present but empty.
  EXPECT_TRUE(Eventually([&] {
    auto s = Read(d.DeviceID).SelectedApplications;
    return s && s->empty();
  }));
  // Stopped before states is read, since the comparison below takes no lock.
  follower.Stop();
  EXPECT_EQ(states, (std::vector<std::string>{"PENDING", "ONGOING", "COMPLETED"}));
  std::vector<simdevice::Application> buf;
  const auto* a = SimApp(d.DeviceID, "relm", buf);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, "Stopped");  // user-managed: not started
  EXPECT_TRUE(ReadPolicy(kUserManagedApplicationPolicyID).Manual.value());
}

TEST_F(AppTest, RestartConcludesInterruptedDeployments) {
  auto d = AddSim(1);
  Sim(d.DeviceID)
      .SetApplication(
          {.Name = "relm", .Version = "2.0.0", .ApplicationID = kRelm, .Generation = 2});
  // One minute is well below the 20 minutes after which a record fails for its age, so the outcome
  // below can come only from the handling at the start.
  const auto then = timeutil::Time::Now().Add(-1min);
  types::ApplicationDeployment done{.ID = kRelm,
                                    .Name = "relm",
                                    .ToVersion = "2.0.0",
                                    .State = State::kOngoing,
                                    .StateChanged = then};
  types::ApplicationDeployment cut{.ID = 8546,
                                   .Name = "trivane",
                                   .ToVersion = "1.4.0",
                                   .State = State::kOngoing,
                                   .StateChanged = then};
  // This makes the difference between the two records: relm is installed at the version its record
  // aims for and is concluded as COMPLETED, while trivane is not installed and becomes FAILED. No
  // deployer runs yet, so both ONGOING records can only be leftovers.
  d.InstalledApplications = {{.Name = "relm", .Version = "2.0.0", .ID = kRelm}};
  d.ApplicationDeploys = {done, cut};
  Put(d);
  StartDeployer();
  dsd_->WaitForStart();
  // The engine may already have begun deployments of its own (the system-managed upgrader):
  // look at the two stored ones only, each still there once.
  auto list = *Read(d.DeviceID).ApplicationDeploys;
  // Returns a pointer into list, or null if the ID is missing, and reports an ID that occurs
  // twice.
  auto only = [&](std::int64_t id) -> const types::ApplicationDeployment* {
    const types::ApplicationDeployment* found = nullptr;
    for (const auto& x : list) {
      if (x.ID != id) continue;
      EXPECT_EQ(found, nullptr) << "two entries for " << id;
      found = &x;
    }
    return found;
  };
  const auto* relm = only(kRelm);
  const auto* trivane = only(8546);
  ASSERT_TRUE(relm && trivane);
  EXPECT_EQ(relm->State, State::kCompleted);
  // A concluded record gets a new time, unlike one that fails for its age.
  EXPECT_GT(relm->StateChanged, then);
  EXPECT_EQ(trivane->State, State::kFailed);
  EXPECT_EQ(trivane->Status, "Site controller shut down during installation");
}

// ---- the application settings handler ----

TEST_F(DeployTest, SettingsHandlerChecksAndAdjusts) {
  using policy::DeviceAdjustStatus;
  using policy::DeviceCheckStatus;
  auto h = NewApplicationSettingsHandler(*store_, dsd_);
  // A default token has no stop source behind it, so the calls below can't be cancelled.
  std::stop_token none;
  auto check = [&](const types::Policy& p) { return h->ExecuteCheck(none, device_.DeviceID, p); };
  // The same application in both settings is still no overlap, so several application policies may
  // apply to one device.
  EXPECT_FALSE(h->SettingsHasOverlap(*AppPolicy({kRelm}, false, false).Settings,
                                     *AppPolicy({kRelm}, true, true).Settings));
  EXPECT_EQ(h->Options().MaxParallelJobs, 1u);

  auto missing = h->ExecuteCheck(none, "ACCC8E999999", AppPolicy({kRelm}, false, false));
  EXPECT_EQ(missing.Status, DeviceCheckStatus::kDeviceSettingCheckFailed);
  EXPECT_EQ(missing.Error, "Device not found");
  auto gone = h->ExecuteAdjust(none, "ACCC8E999999", AppPolicy({kRelm}, false, false), {});
  EXPECT_EQ(gone.Status, DeviceAdjustStatus::kDeviceAdjustFailed);
  EXPECT_EQ(gone.Error, "Device not found in database");

  {
    auto d = Read(device_.DeviceID);
    d.IsRootPasswordNotSet = true;
    Put(d);
    auto r = check(AppPolicy({kRelm}, false, false));
    EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingDeviceNotAvailable);
    EXPECT_EQ(r.Error, "Device not accessible");
    // The stored record alone decides that the device is unavailable; nothing is sent to find out.
    EXPECT_TRUE(Sim(device_.DeviceID).Requests().empty());
    d.IsRootPasswordNotSet = false;
    Put(d);
  }

  // Installed at the target and stopped: only a policy that starts its applications acts.
  Sim(device_.DeviceID)
      .SetApplication(
          {.Name = "relm", .Version = "2.0.0", .ApplicationID = kRelm, .Generation = 2});
  {
    auto d = Read(device_.DeviceID);
    // 8546 is not in the policy. It is there to show further down that an adjustment takes only
    // the policy's own applications out of the selection.
    d.SelectedApplications = {types::SelectedApplication{kRelm}, types::SelectedApplication{8546}};
    Put(d);
  }
  // Both policies want the installed version, so nothing has to be deployed. This one leaves
  // applications stopped and is satisfied; the next starts them and therefore reports a mismatch
  // for the same device.
  EXPECT_EQ(check(AppPolicy({kRelm}, true, true)).Status, DeviceCheckStatus::kDeviceSettingMatch);
  auto starts = AppPolicy({kRelm}, false, false);
  EXPECT_EQ(check(starts).Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
  auto adjusted = h->ExecuteAdjust(none, device_.DeviceID, starts, {});
  EXPECT_EQ(adjusted.Status, DeviceAdjustStatus::kDeviceAdjustSuccess) << adjusted.Error;
  std::vector<simdevice::Application> buf;
  EXPECT_EQ(SimApp(device_.DeviceID, "relm", buf)->Status, "Running");
  EXPECT_EQ(check(starts).Status, DeviceCheckStatus::kDeviceSettingMatch);
  // The policy's application left the selection; the other stays.
  auto selected = Read(device_.DeviceID).SelectedApplications.value();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].ID, 8546);

  // Not installed: the check asks for the deployment.
  ASSERT_TRUE(dsd_->RemoveApplication(device_.DeviceID, kRelm, false));
  EXPECT_EQ(check(starts).Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
}

// ---- jobs, joins and requests ----

TEST_F(AppTest, StartApplicationsJobRunsAtItsInterval) {
  // Has to be set before the deployer starts; it is removed again once the start is over, so that
  // later tests get the normal interval.
  setenv("TARN_SC_START_APPLICATIONS_TIME", "1s", 1);
  // The application is installed at the cloud's version and running, so the engine has nothing to
  // deploy or start at first.
  auto d = AddSim(1);
  Sim(d.DeviceID)
      .SetApplication({.Name = "upgrader",
                       .Version = "1.2.0",
                       .ApplicationID = static_cast<int>(kUpgrader),
                       .Status = "Running",
                       .Generation = 2});
  StartDeployer();
  dsd_->WaitForStart();
  unsetenv("TARN_SC_START_APPLICATIONS_TIME");
  ASSERT_TRUE(Eventually([&] { return Read(d.DeviceID).DesiredApplications.has_value(); }));
  // The engine's first checks are over: every connection of the device has its outcome.
  ASSERT_TRUE(Eventually([&] {
    auto conns = engine_->GetPoliciesForDevice(d.DeviceID, true);
    // The check for an empty list is needed because all_of is true for no elements. Waiting for an
    // idle queue and settled connections keeps the engine's own first check from starting the
    // application, which would hide whether the job did it.
    return !conns.empty() && engine_->queue().Running().empty() &&
           std::all_of(conns.begin(), conns.end(), [](const auto& pc) {
             auto st = pc.second.Status;
             return st != types::PolicyStatus::kPending && st != types::PolicyStatus::kApplying &&
                    st != types::PolicyStatus::kChecking;
           });
  }));
  Sim(d.DeviceID)
      .SetApplication({.Name = "upgrader",
                       .Version = "1.2.0",
                       .ApplicationID = static_cast<int>(kUpgrader),
                       .Status = "Stopped",
                       .Generation = 2});
  // Updates the stored list, so that it too shows the application as stopped.
  ASSERT_TRUE(devicesoftwaredeployer::ApplicationsPeer{dsd_->Apps()}.updateInstalledApplications(
      Read(d.DeviceID)));
  std::vector<simdevice::Application> buf;
  EXPECT_TRUE(Eventually([&] { return SimApp(d.DeviceID, "upgrader", buf)->Status == "Running"; }));
}

TEST_F(AppTest, JoiningDeviceGetsItsInstalledList) {
  StartDeployer();
  dsd_->WaitForStart();
  auto d = AddSim(1, false);
  // Stored outside the site first, so that the second Put is a real change from not joined to
  // joined, which is what has to trigger the reading of the list.
  d.IsPartOfSite = false;
  Put(d);
  Sim(d.DeviceID)
      .SetApplication(
          {.Name = "relm", .Version = "2.0.0", .ApplicationID = kRelm, .Generation = 2});
  d.IsPartOfSite = true;
  Put(d);
  EXPECT_TRUE(Eventually([&] {
    auto stored = Read(d.DeviceID);
    return stored.InstalledApplications && stored.IsDULOInstalled(kRelm);
  }));
  auto user = ReadPolicy(kUserManagedApplicationPolicyID);
  ASSERT_TRUE(user.DeviceConnections);
  // Joining also connects the device to the user-managed policy, with no restart in between.
  EXPECT_EQ(user.DeviceConnections->size(), 1u);
}

TEST_F(AppTest, UpdateDeviceSoftwareRefusesAnUnknownRule) {
  dsddbsettings::SaveRecommendedFirmwareRule(*db_, "YUX_MASTER");
  StartDeployer();
  dsd_->WaitForStart();
  // No device with this ID is stored, yet the error names the rule: the rule is checked before the
  // device is looked up.
  auto got = dsd_->UpdateDeviceSoftware("ACCC8E000001");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unknown firmware rule: YUX_MASTER");
}

TEST_F(AppTest, UpdateDeviceSoftwareWaitsForThisDevicesDeployments) {
  dsddbsettings::SaveRecommendedFirmwareRule(*db_, "LATEST");
  // Registers the upgrader alone for 11.3.0, so relm is not desired here and can't keep the
  // request waiting.
  cloud_->SetApplications("P3265", "11.3.0", {"upg-1"});
  auto d = AddSim(1, false);
  d.FirmwareVersion = "11.3.0";  // already on the version the rule gives: no firmware to send
  Put(d);
  SeedModels();
  StartDeployer();
  dsd_->WaitForStart();
  // The engine's first deployment has to be over, as the next call is meant to find nothing to do.
  ASSERT_TRUE(Eventually([&] {
    auto r = Record(d.DeviceID, kUpgrader);
    return r && r->State == State::kCompleted;
  }));
  // Nothing left to install and nothing under way: done at once.
  auto done = dsd_->UpdateDeviceSoftware(d.DeviceID);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(*done, types::TaskEndStatus::kDone);

  // The application is gone and the device refuses it now: the request fails once the
  // deployment it asked for turned FAILED.
  Sim(d.DeviceID).RefuseAppUploads(2);
  // The refusal is in place before the removal, so a deployment that begins right after it is
  // refused as well. Code 2 is the one whose text, "Verification failed", has to reach the
  // caller's error.
  ASSERT_TRUE(dsd_->RemoveApplication(d.DeviceID, kUpgrader, false));
  auto failed = dsd_->UpdateDeviceSoftware(d.DeviceID);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("Verification failed"), std::string::npos)
      << failed.error().Message();
}

}  // namespace
}  // namespace devicesoftwaredeployer
