// The installed-applications job over 200 simulated devices on 127.0.0.1: each site device's
// detailed application list and package manager read, the combined list written (one write
// transaction per device), one device after the other as the 10-minute job does.
// Counters: devices, and the process's peak resident set size in MiB (maxrss_MiB).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/store.h"
#include "devicesoftwaredeployer/applications/peer_test.h"
#include "devicesoftwaredeployer/handler.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "policy/handler.h"
#include "testing/simdevice/simdevice.h"

namespace {

constexpr int kDevices = 200;

// Linux gives ru_maxrss in KiB, so 204800 becomes 200.0 MiB. It is a high-water mark and does not
// fall when memory is freed, so it also covers the fixture's setup.
double PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Fixture : benchsupport::Store {
  Fixture() : benchsupport::Store("appbench") {
    auto tx = store->MustBegin(true);
    for (int i = 0; i < kDevices; ++i) {
      simdevice::Options o;
      // Counting from 1 gives each device its own ID, ACCC8E000001 up to ACCC8E0000C8 for the
      // 200th.
      o.serial = fmt::format("ACCC8E{:06X}", i + 1);
      auto sim = simdevice::SimDevice::Start(o);
      if (!sim) std::abort();
      (*sim)->SetApplication({.Name = "relm",
                              .NiceName = "TARN Hove Relm",
                              .Version = "2.0-1",
                              .ApplicationID = 46775,
                              .Status = "Running",
                              .Generation = 2});
      (*sim)->SetApplication({.Name = "trivane",
                              .NiceName = "TARN Kess Trivane",
                              .Version = "3.1.0",
                              .ApplicationID = 8546,
                              .Generation = 2});
      (*sim)->SetApplication({.Name = "gen3", .Version = "1.0.0", .ApplicationID = 1});
      types::Device d;
      d.DeviceID = o.serial;
      d.IP = "127.0.0.1";
      // All the devices share one IP, so this URL is what ties a record to its own simulator. It
      // is read before the simulator is moved into sims.
      d.PresentationURL = (*sim)->URL();
      d.Username = "root";
      d.Password = "pass";
      d.NetworkStatus = types::NetworkStatus::kReachable;
      d.CredentialsStatus = true;
      d.IsPartOfSite = true;
      tx.MustPut(d);
      sims.push_back(std::move(*sim));
    }
    // All the device records go in with this one commit, before the handlers are built and before
    // any timing starts.
    tx.MustCommit();
    engine = std::make_unique<policy::Handler>(*store, policy::Options{});
    std::shared_ptr<const cgi::Handler> c =
        cgi::New(std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    devicemodel::CloudSettings cs;
    cs.sw_info_api_key = "unused";
    // The cloud address is on the loopback interface, so a request built from it stays on this
    // machine.
    dsd = devicesoftwaredeployer::Handler::New(
        {.db = db,
         .dsdCloudBaseURL = "https://127.0.0.1:1/deviceSoftwareDeploy",
         .eventSource = store.get(),
         .policyHandler = devicesoftwaredeployer::NewPolicyHandler(*engine),
         .applicationDeployer = std::make_shared<const dulo::Handler>(dulo::New(c))},
        {.site = types::Site{.ID = "site-1"}, .track = track::NewStable(), .cloud = cs});
  }
  // Users go before what they use: dsd holds the raw store pointer and a policy handler made from
  // engine, and engine was built on the store. The directory is removed last, after the database
  // is closed.
  ~Fixture() {
    dsd.reset();
    engine.reset();
    sims.clear();
    store.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  std::vector<std::unique_ptr<simdevice::SimDevice>> sims;
  std::unique_ptr<policy::Handler> engine;
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd;
};

void BM_InstalledApplicationsJob(benchmark::State& state) {
  // Setup and teardown fall outside the timed loop. The iterations share this one fixture, so only
  // the first starts from records seeded without an application list.
  Fixture f;
  for (auto _ : state)
    devicesoftwaredeployer::ApplicationsPeer{f.dsd->Apps()}.updateAllDevicesInstalledApplications();
  state.counters["devices"] = kDevices;
  state.counters["maxrss_MiB"] = PeakRSSMiB();
}
// Wall time includes the waits on device replies, which CPU time alone would miss. The CPU figure
// covers the whole process, not just the benchmark's thread. The fixed count keeps the library
// from choosing its own number of runs.
BENCHMARK(BM_InstalledApplicationsJob)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
