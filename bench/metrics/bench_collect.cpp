// One collection round over a fleet of simulated devices: every device's document fetched
// with digest authentication through the real device client, jobs on one bounded pool.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/utils/pool.h"
#include "httpclient/client.h"
#include "metrics/chunker/gzip.h"
#include "metrics/metricscollector/collector.h"
#include "testing/simdevice/fleet.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the onward sender and keeps the documents in memory, so that their number, size
// and compressed size can be taken after CollectMetrics returns. The lock covers both fields
// because jobs on different pool threads may deliver at the same time.
struct Relayer : metrics::metricscollector::MessageRelayer {
  std::mutex mu;
  std::string all;
  size_t docs = 0;
  errors::Status SendForProcessing(std::stop_token, std::string_view d) override {
    std::lock_guard l(mu);
    all += d;
    // A zero byte ends each document, so raw_bytes exceeds the documents' own length by one byte
    // each: 2000 documents add 2000 bytes.
    all += '\0';
    docs++;
    return errors::Ok();
  }
  errors::Status Close() override { return errors::Ok(); }
};

// Takes the thread count from the kernel's status file; -1 means that the file or the line could
// not be read. stol skips the blank space left after the 8 characters of "Threads:" are cut off.
long Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

void BM_CollectRound(benchmark::State& state) {
  const size_t n = state.range(0);
  http::client::GlobalInit();
  auto fleet = simdevice::Fleet::Start({.count = n, .device = [](size_t i) {
                                          simdevice::Options o;
                                          o.serial = simdevice::FleetSerial(i);
                                          return o;
                                        }});
  if (!fleet) {
    state.SkipWithError(fleet.error().Message().c_str());
    return;
  }
  std::string doc;
  // Each device serves this same text, with lines such as metric_3="21", so the gzip figure is for
  // very repetitive input.
  for (int i = 0; i < 200; i++) doc += fmt::format("metric_{}=\"{}\"\n", i, i * 7);
  std::vector<metrics::scmodels::Device> devices;
  for (size_t i = 0; i < n; i++) {
    (*fleet)->Device(i).SetMetricsDocument(doc);
    // The serial must come from the same index as in the fleet's callback above, so that the list
    // entry and the simulated device agree. The port is known only once the fleet has started.
    devices.push_back({simdevice::FleetSerial(i),
                       fmt::format("http://127.0.0.1:{}/", (*fleet)->Device(i).Port()), "OK", "",
                       "10.12.1", "root", "pass", "TARN"});
  }
  auto opts = metrics::device::DeviceClientOptions(120s);
  opts.max_response_body_bytes = 6 * 1024 * 1024 - 1;
  http::client::Client client(opts);
  metrics::device::DeviceCredentialsCache creds(
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{"root", "pass",
                                                  std::chrono::system_clock::now() + 1h};
      });
  size_t raw = 0, gz = 0, docs = 0;
  long threads = 0;
  for (auto _ : state) {
    // Pool and relayer are declared before the collector that uses them, so they are destroyed
    // after it.
    utils::WorkerPool pool({.threads = 16, .name = "mc"});
    Relayer relayer;
    metrics::metricscollector::Parameters p;
    p.OptIn = [](std::stop_token) -> errors::Result<bool> { return true; };
    p.OrgBranding = [](std::stop_token) -> errors::Result<metrics::metricscollector::Branding> {
      return metrics::metricscollector::Branding{};
    };
    p.SiteId = "site";
    p.DeploymentTrack = "stable";
    p.SCVersion = "1.2.3";
    p.RoundDuration = 1min;  // WORKER_ROUND_WAIT_MIN=1
    p.CollectionDuration = 1min;
    metrics::metricscollector::Runtime rt;
    rt.device_doer = [&](const http::client::Request& r) { return client.Do(r); };
    rt.schedule = metrics::orderfullfiller::PoolSchedule(pool);
    // Samples the thread count when the collector asks for another tick, while the pool's threads
    // still exist, then answers false so that no further tick is granted.
    rt.next_tick = [&](std::stop_token) {
      threads = std::max(threads, Threads());
      return false;
    };
    metrics::metricscollector::MetricsCollector mc(
        p, relayer,
        [](std::stop_token, std::chrono::milliseconds, const metrics::monitor::MetricData&) {
          return errors::Ok();
        },
        [&] { return devices; }, creds, rt);
    mc.CollectMetrics({});
    raw = relayer.all.size();
    docs = relayer.docs;
    // This runs inside the timed loop, so the reported time covers compression as well as
    // collection.
    auto z = metrics::chunker::GzipThis(relayer.all);
    gz = z ? z->Bytes().size() : 0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["docs"] = docs;
  state.counters["raw_bytes"] = raw;
  state.counters["gzip_bytes"] = gz;
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process, so the simulated fleet
  // counts too, as it does in cpu_s below.
  state.counters["peak_rss_MiB"] = ru.ru_maxrss / 1024.0;
  state.counters["threads"] = threads;
  state.counters["cpu_s"] =
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// Real time is used because the work runs on pool threads, whose CPU time the benchmark thread's
// own clock would miss.
BENCHMARK(BM_CollectRound)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
