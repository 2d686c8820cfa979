// 2,000 version-2 add-device tasks through the real dispatcher (its limit and concurrency, 1 ms
// between polls), the real inventory and task table, against a simulated fleet of 2,000
// devices: each task proves the login (a Digest exchange) and adds its device. Reports the
// wall time until every task has ended, the process CPU time and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "database/sql/db.h"
#include "database/sql/tasks/dispatch.h"
#include "database/sql/tasks/tasks.h"
#include "devices/handler.h"
#include "eventsource/eventsource.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/users/users.h"
#include "tasks/engine/dispatch.h"
#include "tasks/workers/adddevicetositev2/worker.h"
#include "testing/simdevice/fleet.h"
#include "types/register.h"

namespace {

// Seeds a temporary WAL database with one device record and one stored task per simulated device,
// then starts a dispatcher whose worker runs the tasks against the shared inventory. The benchmark
// thread takes no part in the work: it polls the task table until no row has status id 1. Fleet,
// records and tasks must all exist before the clock starts, so their set-up stays out of the time
// and CPU figures, though not out of the peak memory.
constexpr std::size_t kTasks = 2000;
using V2 = types::AddDeviceV2TaskPayload;

// Sums user and system time over all threads of the process, so two busy threads add about two
// seconds per second of wall time. A timeval of 2 s and 500000 us becomes 2.5.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void BM_AddDevicesV2(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "addbench_XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside dir itself, so the paths built from dir below name the new
  // directory.
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  auto db = sql::DB::Open(dir + "/bench.sqlite3?_journal_mode=WAL");
  if (!db || !(*db)->Initialize()) std::abort();
  eventsource::Handler store(*db);
  types::RegisterEntityTypes(store);
  auto fleet = simdevice::Fleet::Start({.count = kTasks, .device = [](std::size_t i) {
                                          simdevice::Options o;
                                          o.serial = simdevice::FleetSerial(i);
                                          return o;
                                        }});
  if (!fleet) std::abort();

  auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
  devices::Dependencies deps;
  deps.eventSource = &store;
  deps.users = std::make_shared<users::Handler>(cgi::New(observer));
  deps.authenticationObserver = observer;
  devices::Settings settings;
  settings.maxNbrOfSiteDevices = kTasks;
  auto inventory = std::make_shared<devices::Handler>(deps, settings);
  inventory->Start();

  std::vector<types::LocalTask> tasks;
  {
    // One write transaction holds the whole seed, which costs a single commit instead of 2,000.
    auto tx = store.MustBegin(true);
    for (std::size_t i = 0; i < kTasks; ++i) {
      types::Device d;
      d.DeviceID = (*fleet)->Device(i).Serial();
      d.IP = "127.0.0.1";
      d.PresentationURL = (*fleet)->Device(i).URL();
      d.NetworkStatus = types::NetworkStatus::kReachable;
      tx.MustPut(d);
      tasks.push_back({d.DeviceID, V2{"bench", "root", "pass", ""}});
    }
    tx.MustCommit();
  }
  sql::TaskService svc(*db);
  if (!svc.AddLocalTasks(tasks)) std::abort();

  for (auto _ : state) {
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    {
      engine::Dispatch<V2> d(std::make_shared<adddevicetositev2::Worker>(inventory),
                             std::make_shared<sql::DispatchTaskService<V2>>(*db), 100,
                             std::chrono::milliseconds(1), 5);
      d.Start();
      for (;;) {
        // Each poll opens a fresh read transaction and ends it at once: a long-lived one would
        // keep seeing its first snapshot and never notice the finished tasks.
        auto tx = (*db)->MustBegin(false);
        auto left = tx.QueryRow("SELECT count(*) FROM task WHERE task_status_id = 1");
        tx.MustRollback();
        // A failed query or a non-integer result counts as not finished, and the loop polls again.
        if (left && left->Int() && *left->Int() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Read after the dispatcher's scope has closed, so its destruction is included, as is the poll
    // sleep of up to 20 ms in which the last task ended.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["done_s"] = wall;
    state.counters["cpu_s"] = CPUSeconds() - cpu0;
    state.counters["tasks_per_s"] = kTasks / wall;
    // Tasks that ended without adding a device also empty the queue; this count tells the two
    // outcomes apart.
    state.counters["site_devices"] = static_cast<double>(inventory->GetAllSiteDeviceIDs().size());
  }
  inventory.reset();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB.
  state.counters["peak_rss_MiB"] = u.ru_maxrss / 1024.0;
  std::filesystem::remove_all(dir);
}
// One iteration only, because a second would find the table already drained.
BENCHMARK(BM_AddDevicesV2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
