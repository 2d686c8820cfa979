// One full inspection cycle over 2,000 simulated site devices (INSPECTION_BENCH_DEVICES
// changes the count), with the pass time per hundred devices shortened by
// TARN_SC_INSPECTION_PASS_TIME (1s unless set: a pass of 2,000 devices then lasts 21 s).
// The devices are a simdevice Fleet in a child process forked before anything else starts,
// so that the figures are the controller's alone:
//   BM_FirstCycle   the first pass: every device gets its service account, users and thumbnail;
//   BM_SteadyCycle  the next pass: the devices are known, nothing to create.
// The pass is driven here with the loop's pacing, so that one pass is measured alone (the
// loop itself goes straight on to the next pass).
// Counters: cpu_s (process CPU time of the cycle, all threads), peak_rss_mb (the process's
// peak resident set so far), jobs_completed, jobs_aborted, max_jobs (jobs at once).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "base/utils/settings.h"
#include "bench/common/store.h"
#include "database/sql/db.h"
#include "devices/inspection.h"
#include "devices/repository.h"
#include "devicetools/ops/image.h"
#include "eventsource/eventsource.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "testing/simdevice/fleet.h"
#include "types/register.h"

namespace {

std::size_t Count() {
  return static_cast<std::size_t>(utils::MustEnvVarInt("INSPECTION_BENCH_DEVICES", 2000, 1));
}

std::vector<std::uint16_t> g_ports;

// The child: serves the fleet until the parent closes its end of the pipe.
[[noreturn]] void ServeFleet(int ports_out, int parent_alive) {
  auto fleet = simdevice::Fleet::Start({.count = Count(), .device = {}, .worker_threads = 16});
  if (!fleet) std::_Exit(2);
  devicetools::ops::Image img;
  img.Width = 160;
  img.Height = 90;
  img.Pix.assign(160 * 90 * 4, 128);
  std::string jpeg = devicetools::ops::EncodeJPEG(img, 80).value();
  for (std::size_t i = 0; i < (*fleet)->Size(); ++i) {
    auto& d = (*fleet)->Device(i);
    d.SetParamNamesAsRequested(true);
    d.SetParam("root.Properties.Image.Format", "jpeg");
    d.SetParam("root.Properties.Image.Resolution", "160x90");
    d.SetImage("160x90", jpeg);
    std::uint16_t p = d.Port();
    if (::write(ports_out, &p, sizeof p) != sizeof p) std::_Exit(3);
  }
  ::close(ports_out);
  char c;
  while (::read(parent_alive, &c, 1) > 0) {
  }
  fleet->reset();
  std::_Exit(0);
}

struct Fixture : benchsupport::Store {
  Fixture() : benchsupport::Store("inspbench") {
    repo = std::make_unique<devices::Repository>(*store, nullptr);
    auto tx = store->MustBegin(true);
    for (std::size_t i = 0; i < g_ports.size(); ++i) {
      types::Device d;
      d.DeviceID = simdevice::FleetSerial(i);
      d.IP = "127.0.0.1";
      d.HTTPPort = g_ports[i];
      d.HTTPSPort = 1;
      d.PresentationURL = fmt::format("http://127.0.0.1:{}/", g_ports[i]);
      d.Username = "root";
      d.Password = "pass";
      d.IsPartOfSite = true;
      tx.MustPut(d);
    }
    tx.MustCommit();
    auto settings = devices::InspectionSettings::FromEnv();
    if (std::getenv("TARN_SC_INSPECTION_PASS_TIME") == nullptr) {
      settings.passTimePerHundred = std::chrono::seconds(1);
    }
    settings.lookUpHostnames = false;
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
    devices::InspectionDeps deps{store.get(), repo.get(), std::make_shared<users::Handler>(cgi),
                                 observer};
    passTime = settings.passTimePerHundred;
    inspection = std::make_unique<devices::Inspection>(deps, nullptr, settings);
  }
  ~Fixture() {
    inspection.reset();
    repo.reset();
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<devices::Repository> repo;
  std::unique_ptr<devices::Inspection> inspection;
  std::chrono::nanoseconds passTime{};
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One pass as the inspection loop makes it: every site device handed to a job, one pause
// apart, then the wait for the pass's last jobs.
void Cycle(benchmark::State& state) {
  auto& f = F();
  auto& jobs = f.inspection->Jobs();
  for (auto _ : state) {
    auto c0 = jobs.completed.Last15Minutes();
    auto a0 = jobs.aborted.Last15Minutes();
    double cpu0 = CpuSeconds();
    auto devices = f.inspection->SiteDevicesAsDiscovered();
    auto pause = devices::InspectionPause(devices.size(), f.passTime);
    for (const auto& d : devices) {
      jobs.StartInspectJob(d, false, false);
      std::this_thread::sleep_for(pause);
    }
    jobs.WaitIdle(std::chrono::minutes(5));
    state.counters["cpu_s"] = CpuSeconds() - cpu0;
    state.counters["jobs_completed"] = static_cast<double>(jobs.completed.Last15Minutes() - c0);
    state.counters["jobs_aborted"] = static_cast<double>(jobs.aborted.Last15Minutes() - a0);
  }
  state.counters["peak_rss_mb"] = PeakRssMB();
  state.counters["max_jobs"] = static_cast<double>(jobs.MaxRunningJobs());
  state.counters["devices"] = static_cast<double>(g_ports.size());
}

void BM_FirstCycle(benchmark::State& state) { Cycle(state); }
BENCHMARK(BM_FirstCycle)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_SteadyCycle(benchmark::State& state) { Cycle(state); }
BENCHMARK(BM_SteadyCycle)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  int ports[2], alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    ServeFleet(ports[1], alive[0]);
  }
  ::close(ports[1]);
  ::close(alive[0]);
  std::uint16_t p;
  while (g_ports.size() < Count() && ::read(ports[0], &p, sizeof p) == sizeof p)
    g_ports.push_back(p);
  ::close(ports[0]);
  if (g_ports.size() != Count()) return 1;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  F().inspection->Stop();
  ::close(alive[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
