// The built executable, provisioned by the simulated cloud, runs the cloud's window and removal
// tasks (read back from the stored policies and devices) and local add-device tasks against a
// simulated fleet, killed with SIGKILL while they run: after the restart every task ends once
// and every device is in the site once.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/uuid/uuid_io.hpp>
#include <set>

#include "database/database.h"
#include "database/sql/tasks/tasks.h"
#include "eventsource/eventsource.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"
#include "testing/simdevice/fleet.h"
#include "types/device.h"
#include "types/payloads.h"
#include "types/policy.h"
#include "types/register.h"

namespace simcloud {
namespace {

using testing_support::Process;

// Set up during static initialization, before the tests run. Both tests ask ok() first and skip
// with the text of why() when isolation was not obtained.
static auto* const kIsolatedWorkers = netns::IsolateTestProcess();

constexpr const char* kOrg = "0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40";
// SetUp provisions the site under this ID and Offer files the cloud tasks under it, so both must
// use the same value.
constexpr const char* kSite = "7d2b4c6e-1a3f-4e5d-9b8c-0a1b2c3d4e5f";
// The system-managed application policy, which the deployer keeps.
constexpr const char* kSystemApplications = "ac33d472-afa9-4597-a11e-7d575235b6e8";
constexpr const char* kGroup = "9f0e1d2c-3b4a-4596-8877-665544332211";

// The number is padded to two digits to fill the last UUID group: TaskID(5) ends in 000000000105.
// Keep n within 0 to 99, since a third digit would make that group 13 characters long.
std::string TaskID(int n) { return fmt::format("00000000-0000-4000-8000-0000000001{:02d}", n); }
// Six uppercase hex digits follow the prefix, so DeviceID(10) is ACCC8E00000A.
std::string DeviceID(int n) { return fmt::format("ACCC8E{:06X}", n); }

constexpr std::chrono::seconds kTaskWait{90};

// Runs f on the store of the data directory (the executable not running).
template <class F>
void WithStore(const std::filesystem::path& dir, F f) {
  // database::New() takes no path, so the store is found through the working directory. That
  // directory belongs to the whole process: nothing else may rely on relative paths while f runs.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    // The inner block ends the life of the store and the database handle while the data directory
    // is still current.
    auto db = database::New();
    eventsource::Handler store(db);
    types::RegisterEntityTypes(store);
    // A failed ASSERT inside f returns from f alone, so the close and the directory change below
    // still happen. The calling test goes on too, unless it checks HasFatalFailure() itself.
    f(store, db);
    (void)db->Close();
  }
  std::filesystem::current_path(old);
}

// A second run gets the same data directory, service URL and certificate, so it continues from
// what the first run left on disk.
std::unique_ptr<Process> StartRun(const testing_support::TempDir& dir,
                                  const testing_support::TempDir& out, const TaskService& tms) {
  return StartWithFastTasks(dir, out, tms.BaseURL(), tms.CACertPEM());
}

// An empty string from Process::Stop is the good result. Call this before WithStore, which needs
// the executable to have ended.
void Stop(Process& p) { EXPECT_EQ(p.Stop(std::chrono::seconds(30)), ""); }

// Keeps the order and the repeats of the reports, so comparing with {2, 3} also fails on a second
// end report. A task without reports gives an empty vector.
std::vector<int> Seen(const TaskService& tms, const std::string& id) {
  std::vector<int> seen;
  for (const auto& u : tms.Updates()) {
    if (u.taskID == id) seen.push_back(u.status);
  }
  return seen;
}
// Looks at the last report only: no report, or a last status of 2, means not ended, while {2, 3}
// and {2, 5} have ended.
bool Ended(const TaskService& tms, const std::string& id) {
  auto s = Seen(tms, id);
  return !s.empty() && s.back() != 2;
}

// Leaves the payload unset; the caller picks the kind of task by calling one of the mutable
// payload accessors.
task::GetWaitingTasksResponse::Ok::Task Task(int n, const std::string& target) {
  task::GetWaitingTasksResponse::Ok::Task t;
  t.set_id(TaskID(n));
  t.set_group_id(kGroup);
  t.set_target_id(target);
  return t;
}

struct Policies {
  types::Policy firmware, applications;
};
// The firmware policy is not seeded here, so it is recognised by its rule rather than by an ID. A
// policy that is not found leaves its member default-constructed.
Policies ReadPolicies(const std::filesystem::path& dir) {
  Policies out;
  WithStore(dir, [&](eventsource::Handler& store, auto&) {
    auto tx = store.MustBegin(false);
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      if (p.Settings && p.Settings->FirmwareDeploy &&
          p.Settings->FirmwareDeploy->FirmwarePolicyRule == "QIVR_RECOMMENDED")
        out.firmware = p;
      if (id == kSystemApplications) out.applications = p;
    }
    tx.MustRollback();
  });
  return out;
}

// Two site devices and the system-managed application policy over both.
void SeedWindowSite(const std::filesystem::path& dir) {
  WithStore(dir, [](eventsource::Handler& store, auto&) {
    auto tx = store.MustBegin(true);
    types::Policy apps;
    apps.ID = kSystemApplications;
    apps.Name = "System Managed DULO Policy";
    apps.Manual = false;
    apps.Hidden = true;
    apps.SendToCloudDespiteHidden = true;
    // Settings and DeviceConnections are optional and have to be given a value before they are
    // dereferenced below.
    apps.Settings = types::TarnSettings{};
    apps.Settings->ApplicationDeploy = types::ApplicationDeploySetting{{328106, 414839}, false};
    apps.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
    for (int n : {1, 2}) {
      types::Device d;
      d.DeviceID = DeviceID(n);
      d.IP = fmt::format("127.0.0.{}", n + 10);  // nothing answers there
      d.PresentationURL = "http://" + *d.IP + ":1/";
      d.IsPartOfSite = true;
      tx.MustPut(d);
      apps.DeviceConnections->push_back(types::NewDevicePolicyConnection(d.DeviceID));
    }
    // Stored after the loop, once both connections are in the list.
    tx.MustPut(apps);
    tx.MustCommit();
  });
}

// Set-window, maintenance-window, removal and upgrade tasks in one run, clear-window in the next:
// the service learns each end status, and the policies and devices show what the tasks did.
TEST(WorkersEndToEnd, WindowAndRemovalTasksAreRunAndReported) {
  if (!kIsolatedWorkers->ok()) SC_SKIP_MISSING() << kIsolatedWorkers->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  // A fatal failure inside SetUp only leaves SetUp, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& out = site.out;
  SeedWindowSite(dir.path());
  auto& service = *site.api;
  auto log = dir / "sitectrl.log";

  auto set = Task(1, "");
  auto* w = set.mutable_set_update_window_payload();
  // Only firmware is targeted, yet the checks after the run expect the window in both policies.
  w->mutable_target()->set_firmware(true);
  // 22 to 4 crosses midnight, so the stored end hour is smaller than the start hour.
  w->mutable_hour_interval()->set_start_hour(22);
  w->mutable_hour_interval()->set_stop_hour(4);
  w->mutable_weekday()->set_monday(true);
  w->mutable_weekday()->set_friday(true);
  service.Offer(kSite, set);
  auto maintenance = Task(2, "");
  auto* m = maintenance.mutable_set_maintenance_window_payload();
  // These values differ from those of the first task, so the schedule checks would show it if this
  // unsupported task changed a policy: the start hour has to stay 22, not 1, and the week interval
  // 4, not 2.
  m->set_start_hour(1);
  m->set_duration(3);
  m->set_week_interval(2);
  m->mutable_week_interval_start_date()->set_year(2027);
  m->mutable_week_interval_start_date()->set_month(1);
  m->mutable_week_interval_start_date()->set_day(4);
  service.Offer(kSite, maintenance);
  auto remove = Task(3, DeviceID(1));
  // The payload has no fields to fill; the mutable call alone marks it as present.
  remove.mutable_remove_device_from_site_payload();
  service.Offer(kSite, remove);
  auto removeUnknown = Task(4, DeviceID(9));
  removeUnknown.mutable_remove_device_from_site_payload();
  service.Offer(kSite, removeUnknown);
  // A device outside the recommended firmware policy cannot be upgraded.
  auto upgrade = Task(6, DeviceID(9));
  upgrade.mutable_upgrade_firmware_payload()->set_version("11.3.0");
  service.Offer(kSite, upgrade);

  // Cut to whole seconds so that a start date stored without fractions still passes: at 12:00:00.7
  // this is 12:00:00, and a stored 12:00:00 is not before it.
  const auto before = timeutil::Time::Now().Truncate(std::chrono::seconds(1));
  auto p = StartRun(dir, out, service);
  ASSERT_TRUE(Eventually(
      [&] {
        // Task 5 is absent because it is offered only for the second run.
        for (int n : {1, 2, 3, 4, 6})
          if (!Ended(service, TaskID(n))) return false;
        return true;
      },
      kTaskWait))
      << LogNote(log);
  Stop(*p);
  EXPECT_EQ(Seen(service, TaskID(1)), (std::vector<int>{2, 3}));
  EXPECT_EQ(Seen(service, TaskID(2)), (std::vector<int>{2, 5}));  // unsupported
  EXPECT_EQ(Seen(service, TaskID(3)), (std::vector<int>{2, 3}));
  EXPECT_EQ(Seen(service, TaskID(4)), (std::vector<int>{2, 3}));  // not in the site: done
  EXPECT_EQ(Seen(service, TaskID(6)), (std::vector<int>{2, 4}));

  auto got = ReadPolicies(dir.path());
  for (const auto* pol : {&got.firmware, &got.applications}) {
    SCOPED_TRACE(pol->ID);
    EXPECT_EQ(pol->Manual, false);
    ASSERT_TRUE(pol->IntervalSchedule);
    const auto& win = *pol->IntervalSchedule;
    EXPECT_EQ(win.Start.Hour, 22u);
    EXPECT_EQ(win.End.Hour, 4u);
    EXPECT_EQ(win.Weekdays,
              (std::vector<types::Weekday>{types::Weekday::kMonday, types::Weekday::kFriday}));
    EXPECT_EQ(win.WeekInterval, 4);
    EXPECT_FALSE(win.StartDate.Before(before));
  }
  WithStore(dir.path(), [](eventsource::Handler& store, auto&) {
    auto tx = store.MustBegin(false);
    types::Device d1, d2;
    // The removed device keeps its record; only its site flag and its policy connections go.
    tx.MustGet(DeviceID(1), &d1);
    tx.MustGet(DeviceID(2), &d2);
    EXPECT_EQ(d1.IsPartOfSite, false);
    EXPECT_EQ(d2.IsPartOfSite, true);
    for (auto& [id, pol] : tx.MustValueMap<types::Policy>()) {
      for (const auto& c :
           pol.DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{}))
        EXPECT_NE(c.DeviceID, DeviceID(1)) << "still in " << id;
    }
    tx.MustRollback();
  });

  // Offered while no executable runs, so the second run is the one to pick it up.
  auto clear = Task(5, "");
  clear.mutable_clear_update_window_payload()->mutable_target()->set_dulo(true);
  service.Offer(kSite, clear);
  p = StartRun(dir, out, service);
  ASSERT_TRUE(Eventually([&] { return Ended(service, TaskID(5)); }, kTaskWait)) << LogNote(log);
  Stop(*p);
  EXPECT_EQ(Seen(service, TaskID(5)), (std::vector<int>{2, 3}));
  got = ReadPolicies(dir.path());
  EXPECT_EQ(got.firmware.Manual, true);  // automatic upgrades off, whatever the target
  EXPECT_EQ(got.applications.Manual, false);
  for (const auto* pol : {&got.firmware, &got.applications}) {
    ASSERT_TRUE(pol->IntervalSchedule) << pol->ID;
    // Clearing keeps a schedule in the policy but empties it: hour 0, no weekdays and a zero start
    // date.
    EXPECT_EQ(pol->IntervalSchedule->Start.Hour, 0u) << pol->ID;
    EXPECT_TRUE(pol->IntervalSchedule->Weekdays.empty()) << pol->ID;
    EXPECT_TRUE(pol->IntervalSchedule->StartDate.IsZero()) << pol->ID;
  }
  // The service object outlives both runs, so this covers the requests of both.
  EXPECT_TRUE(service.Refusals().empty()) << ::testing::PrintToString(service.Refusals());
}

// Local add-device tasks (version 2) on slow devices, the executable killed while five of them
// run: after the restart each task has one end status (DONE), reported once per report that
// reached the service, and each device is in the site and in each of its policies once.
TEST(WorkersEndToEnd, AKilledControllerAddsEachDeviceOnce) {
  if (!kIsolatedWorkers->ok()) SC_SKIP_MISSING() << kIsolatedWorkers->why();
  // More than the five tasks that run at once, so some are still waiting when the kill comes.
  constexpr int kDevices = 12;
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& out = site.out;
  auto fleet = simdevice::Fleet::Start({.count = kDevices, .device = [](std::size_t i) {
                                          simdevice::Options o;
                                          o.serial = simdevice::FleetSerial(i);
                                          return o;
                                        }});
  ASSERT_TRUE(fleet) << fleet.error().Message();
  // The delay stretches each task, leaving time for the kill between the first end and the last.
  for (int i = 0; i < kDevices; ++i) (*fleet)->Device(i).Slow("*", std::chrono::milliseconds(700));

  std::set<std::string> taskIDs, deviceIDs;
  WithStore(dir.path(), [&](eventsource::Handler& store, std::shared_ptr<sql::DB>& db) {
    std::vector<types::LocalTask> tasks;
    auto tx = store.MustBegin(true);
    for (int i = 0; i < kDevices; ++i) {
      // IsPartOfSite stays unset, so a device counted as in the site at the end got there through
      // its task.
      types::Device d;
      d.DeviceID = (*fleet)->Device(i).Serial();
      d.IP = "127.0.0.1";
      d.PresentationURL = (*fleet)->Device(i).URL();
      d.NetworkStatus = types::NetworkStatus::kReachable;
      tx.MustPut(d);
      deviceIDs.insert(d.DeviceID);
      tasks.push_back({d.DeviceID, types::AddDeviceV2TaskPayload{"e2e-user", "root", "pass", ""}});
    }
    // Committed before the tasks are added, so the devices they name exist and the write
    // transaction is over when TaskService uses the same database.
    tx.MustCommit();
    sql::TaskService svc(db);
    auto added = svc.AddLocalTasks(tasks);
    ASSERT_TRUE(added) << added.error().Message();
    for (const auto& t : *added) taskIDs.insert(boost::uuids::to_string(t->ID));
  });
  // The ASSERT in the lambda above left only the lambda.
  if (HasFatalFailure()) return;
  auto& service = *site.api;
  auto log = dir / "sitectrl.log";
  // Groups the reports by task, so size() counts distinct tasks and a repeated report only
  // lengthens one vector.
  auto reported = [&] {
    std::map<std::string, std::vector<int>> r;
    for (const auto& e : service.ExternalTasks()) r[e.task_id()].push_back(e.task_status());
    return r;
  };

  auto p = StartRun(dir, out, service);
  // Killed once the first batch has begun to end, while the rest are under way.
  ASSERT_TRUE(Eventually([&] { return !reported().empty(); }, kTaskWait)) << LogNote(log);
  // SIGKILL cannot be caught, so no shutdown code runs. Wait then makes sure the process is gone
  // before the reports are counted and the store is opened again.
  p->Signal(SIGKILL);
  p->Wait();
  ASSERT_LT(reported().size(), static_cast<std::size_t>(kDevices)) << "all ended before the kill";

  p = StartRun(dir, out, service);
  // Reports from before the kill still count: if 3 tasks were reported then, 9 more have to
  // follow.
  ASSERT_TRUE(Eventually([&] { return reported().size() == static_cast<std::size_t>(kDevices); },
                         kTaskWait))
      << LogNote(log);
  Stop(*p);
  for (const auto& [id, statuses] : reported()) {
    EXPECT_TRUE(taskIDs.contains(id)) << id;
    // The expected vector is as long as the actual one and filled with 3, so {3, 3} passes and {3,
    // 4} fails.
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 3)) << id;  // done, whenever told
  }
  WithStore(dir.path(), [&](eventsource::Handler& store, std::shared_ptr<sql::DB>& db) {
    auto tx = store.MustBegin(false);
    int inSite = 0;
    for (auto& [id, d] : tx.MustValueMap<types::Device>()) {
      // Only the fleet's own devices are counted, whatever else the store holds.
      if (deviceIDs.contains(id) && d.IsPartOfSite.value_or(false)) ++inSite;
    }
    EXPECT_EQ(inSite, kDevices);
    for (auto& [id, pol] : tx.MustValueMap<types::Policy>()) {
      std::map<std::string, int> count;
      for (const auto& c :
           pol.DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{}))
        ++count[c.DeviceID];
      for (const auto& [dev, n] : count) EXPECT_EQ(n, 1) << dev << " in " << id;
    }
    tx.MustRollback();
    auto rows = db->MustBegin(false);
    // The table numbers its states differently from the reports: a done task is 2 here and 3
    // there.
    auto done = rows.QueryRow("SELECT count(*) FROM task WHERE task_status_id = 2");
    auto all = rows.QueryRow("SELECT count(*) FROM task");
    ASSERT_TRUE(done && all);
    EXPECT_EQ(*done->Int(), kDevices);
    // Together with the count above, this shows that the restart left no unfinished task and added
    // no extra row.
    EXPECT_EQ(*all->Int(), kDevices);
    rows.MustRollback();
  });
}

}  // namespace
}  // namespace simcloud
