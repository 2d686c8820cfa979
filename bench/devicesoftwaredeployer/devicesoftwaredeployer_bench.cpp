// The deployer's desired-version work over 2,000 site devices of two models in one firmware
// policy and one application policy, on a database file:
//   BM_StartupDesiredFirmware  the start-up pass: every site device read with its model, its
//                              policies found, its desired firmware worked out and written
//                              (one write transaction per device);
//   BM_DesiredApplicationCycle every site device put into the desired-application batch at
//                              once, as the hourly job does: 20 batches of 100, each one
//                              request to the simulated cloud and one write transaction.
// Counters: devices, and the process's peak resident set size in MiB (maxrss_MiB).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/store.h"
#include "database/sql/db.h"
#include "devicesoftwaredeployer/handler.h"
#include "eventsource/eventsource.h"
#include "policy/handler.h"
#include "testing/simcloud/dsd.h"
#include "types/register.h"

namespace {

// Both benchmarks run on one Fixture, which seeds the database, starts the simulated cloud and
// builds the policy engine and the deployer on top of them. F() makes it on the first call, ahead
// of the timed loop, and later calls get the same one, so whichever benchmark runs second starts
// from the records the first has left. Requests are counted at the cloud. The memory figure is a
// peak for the whole process and so carries over from one benchmark to the next.
constexpr int kDevices = 2000;

// Linux reports ru_maxrss in KiB, hence the division: 524288 gives 512. It is a high-water mark
// and does not fall when memory is freed.
double PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Fixture : benchsupport::Store {
  Fixture() : benchsupport::Store("dsdbench") {
    // The key given here is the one the settings further down carry as sw_info_api_key, so the two
    // are changed together.
    cloud = std::move(*simcloud::DSDFunctions::Start("sn", "sw_key_0001"));
    // These are the two firmware versions the seeded devices run, so both applications are
    // registered for each pair of model and version in use.
    for (const char* major : {"P3265", "Q1800"}) {
      for (const char* v : {"9.80.10", "10.12.100"})
        cloud->SetApplications(major, v, {"relm", "trivane"});
    }
    cloud->SetApplication("relm", {.id = 46775, .name = "Relm", .version = "2.0.0", .url = "r"});
    cloud->SetApplication("trivane",
                          {.id = 8546, .name = "Trivane", .version = "1.4.0", .url = "t"});

    types::Policy fw;
    fw.ID = "5b0c1f2e-0000-4000-8000-000000000001";
    fw.Name = "QIVR Recommended";
    fw.Manual = true;
    fw.Settings = types::TarnSettings{};
    fw.Settings->FirmwareDeploy =
        types::FirmwareDeploySetting{types::FirmwarePolicyType::kQivrRecommended};
    types::Policy apps;
    apps.ID = devicesoftwaredeployer::kUserManagedApplicationPolicyID;
    apps.Name = "User Managed";
    apps.Settings = types::TarnSettings{};
    // The two numbers are the IDs under which the applications were registered with the cloud
    // above.
    apps.Settings->ApplicationDeploy = types::ApplicationDeploySetting{{46775, 8546}, false};
    std::vector<types::DevicePolicyConnection> conns;
    auto tx = store->MustBegin(true);
    for (int i = 0; i < kDevices; ++i) {
      types::Device d;
      d.DeviceID = fmt::format("ACCC8E{:06X}", i + 1);
      // Distinct addresses whose last part stays within 1 to 250: device 1999 gets 10.0.7.250.
      d.IP = fmt::format("10.{}.{}.{}", i / 62500, (i / 250) % 250, i % 250 + 1);
      d.PresentationURL = "http://" + *d.IP + "/";
      // The model goes by i % 2 and the version by i % 3, so six devices in a row cover all four
      // pairs: 0 is a Q1800 on 10.12.100, 1 a P3265.1 on 9.80.10, 2 a Q1800 on 9.80.10, 3 a
      // P3265.1 on 10.12.100.
      d.HardwareID = i % 2 ? "P3265.1" : "Q1800";
      d.FirmwareVersion = i % 3 ? "9.80.10" : "10.12.100";
      d.IsPartOfSite = true;
      tx.MustPut(d);
      ids.push_back(d.DeviceID);
      conns.push_back(types::NewDevicePolicyConnection(d.DeviceID));
    }
    for (const char* hwid : {"P3265.1", "Q1800"}) {
      types::DeviceModel m;
      m.HardwareID = types::HardwareID(hwid);
      m.Firmware = types::DeviceModelFirmware{};
      // 9.80.10 has a later version in its own track, 9.80.20, while 10.12.100 is the latest of
      // its track, so the seeded devices fall into both cases.
      for (auto [v, track, latest] : {std::tuple{"9.80.10", "TARN OS LTS 2020", false},
                                      {"9.80.20", "TARN OS LTS 2020", true},
                                      {"10.12.100", "TARN OS LTS 2022", true},
                                      {"11.3.0", "active", true}}) {
        types::FirmwareInfo f;
        f.Version = v;
        f.Track = track;
        f.IsLatest = latest;
        f.URLToBin = std::string("https://dl.tarn.com/") + v;
        m.Firmware->Final.push_back(f);
      }
      tx.MustPut(m);
    }
    fw.DeviceConnections = conns;
    apps.DeviceConnections = conns;
    tx.MustPut(fw, apps);
    tx.MustCommit();

    engine = std::make_unique<policy::Handler>(*store, policy::Options{});
    devicemodel::CloudSettings cs;
    cs.sw_info_api_key = "sw_key_0001";
    auto http = std::make_shared<http::client::Client>(http::client::Options{});
    dsd = devicesoftwaredeployer::Handler::New(
        {.db = db,
         .dsdCloudBaseURL = cloud->BaseURL(),
         .eventSource = store.get(),
         .policyHandler = devicesoftwaredeployer::NewPolicyHandler(*engine)},
        {.site = types::Site{.ID = "site-1"},
         .track = track::NewStable(),
         .cloudClient = [http](const http::client::Request& r,
                               const http::client::Sink& s) { return http->Do(r, s); },
         .cloud = cs});
  }
  // Members are destroyed after this body, so without the resets the deployer, engine and store
  // would still exist while the directory is removed. They go in reverse order of construction.
  ~Fixture() {
    dsd.reset();
    engine.reset();
    store.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  std::unique_ptr<simcloud::DSDFunctions> cloud;
  std::unique_ptr<policy::Handler> engine;
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd;
  std::vector<std::string> ids;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_StartupDesiredFirmware(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    // Nothing is reset between rounds: the second and third go over records the first has already
    // been through.
    f.dsd->Desired().updateDesiredDeploymentsForFirmware(
        "Updating desired firmware at startup",
        f.dsd->DevicesWithPolicies(f.dsd->allSiteDevicesWithModels()));
  }
  state.counters["devices"] = kDevices;
  state.counters["maxrss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_StartupDesiredFirmware)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DesiredApplicationCycle(benchmark::State& state) {
  auto& f = F();
  // The cloud's count runs on across benchmarks, so the difference is what belongs to this one.
  // With 20 requests a cycle, three cycles add 60, and 60 / 3 reports 20.
  int before = f.cloud->Count("/get-device-sw-info-v1");
  for (auto _ : state) f.dsd->Desired().addToDesiredApplicationBatch(f.ids);
  state.counters["devices"] = kDevices;
  state.counters["requests_per_cycle"] =
      static_cast<double>(f.cloud->Count("/get-device-sw-info-v1") - before) /
      static_cast<double>(state.iterations());
  state.counters["maxrss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_DesiredApplicationCycle)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
