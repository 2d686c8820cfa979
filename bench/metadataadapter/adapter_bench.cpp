// The metadata-event site adapter against 200 simulated devices and the simulated service,
// which run in a child process forked before any thread exists (testsupport::PeerChild), so
// that the figures (CPU, RSS, threads) are the site side's alone:
//   BM_AdapterStart: Start for 200 site devices while every schedule fetch is answered after 1 s.
//   BM_Events: 200 devices streaming 10 relay events/s each, all scheduled: events/s that reach
//     the service, the latency from the device's time stamp to the service, CPU, RSS, threads.
#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log/logger/logger.h"
#include "httpclient/client.h"
#include "metadataevents/metadataevents.h"
#include "testing/certs/certs.h"
#include "testing/peerchild/peerchild.h"
#include "testing/simcloud/metadataevents.h"
#include "testing/simdevice/media.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Two processes work from these constants. The child runs Serve, which registers schedules for two
// sets of serials, starts a tunnel for each serial of the second set and then answers commands;
// the parent builds rows with the same serials, starts a handler on them and asks the child for
// counts. The forked child has its own copy of the constants, so index i means the same device on
// both sides. The parent reaches the child through sim and hello, which main fills before a
// benchmark runs.
constexpr int kDevices = 200;
constexpr double kRate = 10;
// Repeats daily from 00:00:00 to 23:59:59 UTC, so the result does not depend on the hour at which
// the benchmark is run.
constexpr const char* kAlways =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//b//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
    "DTSTART:20200101T000000Z\r\nDTEND:20200101T235959Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The kinds in use, 'A' and 'E', are hex digits themselves, so a serial stays twelve hex digits
// long: Serial('E', 199) is ACCC8EE000C7.
std::string Serial(char kind, int i) { return fmt::format("ACCC8E{}{:05X}", kind, i); }

// Splits the time into whole seconds and the microseconds left over, padded to six digits: 123 µs
// past the second ends in .000123Z. Without the padding it would read as .123, a thousand times
// more.
std::string Stamp(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - s).count();
  // fmt formats a time point in the local zone; the stamp says UTC.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(s)), us);
}

// ---- the child: the service and the devices, driven by commands ----

void Serve(const testsupport::PeerChild::Publish& publish) {
  auto mes = simcloud::MetadataEventService::Start("");
  // _Exit leaves the forked child without running exit handlers or static destructors it inherited
  // from the parent. The status, 2 here and 3 below, tells which start failed.
  if (!mes) std::_Exit(2);
  std::vector<std::unique_ptr<simdevice::MediaTunnel>> devs;
  json hello{{"base", (*mes)->BaseURL()}, {"ca", (*mes)->CACertPEM()}, {"ports", json::array()}};
  // The extra brace level makes "schedules" an array with one object in it; with one level less it
  // would become the object itself.
  const std::string relay =
      json{{"schedules", {{{"topic", "relay"}, {"periods", kAlways}, {"status", "enabled"}}}}}
          .dump();
  // The 'A' serials get an empty schedule list and no tunnel, for the start benchmark; the 'E'
  // serials get the relay schedule and a streaming device.
  for (int i = 0; i < kDevices; ++i) {
    (*mes)->SetSchedules(Serial('A', i), R"({"schedules":[]})");
    (*mes)->SetSchedules(Serial('E', i), relay);
    auto d = simdevice::MediaTunnel::Start(
        {.serial = Serial('E', i), .events_per_second = kRate, .event_xml = [](uint64_t) {
           return simdevice::EventNotificationXML(
               "http://www.onvif.org/ver10/topics", "Device/Trigger/Relay",
               Stamp(std::chrono::system_clock::now()), {{"RelayToken", "0"}},
               {{"LogicalState", "active"}});
         }});
    if (!d) std::_Exit(3);
    const std::string b = (*d)->BaseURL();
    // Takes the digits after the last colon of the base URL. Ports are appended in index order,
    // and BM_Events relies on that when it pairs ports[i] with Serial('E', i).
    hello["ports"].push_back(std::stoi(b.substr(b.rfind(':') + 1)));
    devs.push_back(std::move(*d));
  }
  // The handler refers to mes by reference and the tunnels live in devs, so commands can be
  // answered only while this function is still running.
  publish(hello, [&](const json& cmd) -> json {
    if (cmd.contains("delay")) {
      (*mes)->SetDelay(std::chrono::milliseconds(cmd["delay"].get<int>()));
      return "ok";
    }
    // Events from index `from` on: their count and latency percentiles.
    const std::size_t from = cmd.value("stats", std::size_t{0});
    // The two lists are fetched by separate calls and may differ in length if an event arrives in
    // between, hence the loop's bound on both.
    auto events = (*mes)->Events();
    auto arrivals = (*mes)->Arrivals();
    std::vector<double> lat;
    for (std::size_t i = from; i < events.size() && i < arrivals.size(); ++i) {
      auto ts = events[i]["data"]["eventData"].value("utcTimeStamp", "");
      auto t = metadataevents::metadata::ParseRFC3339(ts);
      // An event whose stamp does not parse gives no latency and is missing from n, though it
      // still counts in events.
      if (!t) continue;
      lat.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - *t).count());
    }
    std::sort(lat.begin(), lat.end());
    // Picks the sorted sample at the rounded-down position p * (size - 1): of 200 samples, p50 is
    // index 99 and p99 index 197. With no samples it gives 0, so read the percentiles together
    // with n.
    auto pct = [&](double p) {
      return lat.empty() ? 0.0 : lat[static_cast<size_t>(p * (lat.size() - 1))];
    };
    // "events" is the total since the service started, whatever `from` was; the caller subtracts
    // its earlier total. "n" counts the samples from `from` on.
    return json{
        {"events", events.size()}, {"p50", pct(0.5)}, {"p99", pct(0.99)}, {"n", lat.size()}};
  });
}

testsupport::PeerChild* sim = nullptr;
json hello;

// ---- the site side ----

class Rows final : public metadataevents::deviceGetter {
 public:
  explicit Rows(std::vector<types::Device> d) : d_(std::move(d)) {}
  std::vector<errors::Result<types::Device>> SiteDevices() override {
    // The iterator pair builds a new vector in which each device is wrapped as a successful
    // result.
    return {d_.begin(), d_.end()};
  }
  // Nothing here sets p_, so the handler keeps working with the devices it was given at the start.
  eventsource::Stream<eventsource::Event> MonitorDeviceChanges() override { return p_.Observe(); }

 private:
  std::vector<types::Device> d_;
  eventsource::Property<eventsource::Event> p_;
};

// The devices share the loopback address, so the port is what tells them apart.
types::Device Dev(const std::string& serial, int port) {
  types::Device d;
  d.DeviceID = serial;
  d.IP = "127.0.0.1";
  d.HTTPPort = port;
  d.HTTPSStatus = types::HTTPSStatus::kNotSupported;
  d.Username = "root";
  d.Password = "pass";
  d.IsPartOfSite = true;
  return d;
}

std::shared_ptr<metadataevents::metadataCollector> Collector() {
  // Made on the first call and kept, so later collectors do not pay for another RSA key.
  static const std::string key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  http::client::Options o;
  o.ca_pem = hello["ca"];
  // As the site's start-up makes it; TARN_SC_METADATA_MAX_CONNECTIONS=5 shows curl's default.
  auto client =
      std::make_shared<const http::client::Client>(metadataevents::metadata::WithConnectionReuse(
          o, metadataevents::metadata::ConnectionReuseFromSettings(
                 [](const char* n) { return utils::Getenv(n); })));
  const std::string base = hello["base"];
  auto mec = metadataevents::NewMetadataCollector(
      [] { return errors::Result<std::string>(key); }, "prod", "org-bench", "site-bench",
      std::make_shared<metadataevents::metadata::ClientDoer>(client),
      [base](const char* n) {
        // Only this name is redirected, to the child's service; other settings still come from the
        // environment and can change the result.
        return std::string(n) == "TARN_SC_METADATA_EVENTS_URL_PROD" ? base : utils::Getenv(n);
      });
  if (!mec) std::abort();
  return *mec;
}

struct Proc {
  double cpu_s;
  long rss_kb, threads;
};
// RUSAGE_SELF covers the threads of this process and leaves out the child. The status file is read
// word by word, the number following its label; VmRSS is in kB, and a label that is not found
// leaves 0.
Proc Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  Proc p{u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6, 0,
         0};
  std::ifstream f("/proc/self/status");
  std::string k;
  while (f >> k) {
    if (k == "VmRSS:") f >> p.rss_kb;
    if (k == "Threads:") f >> p.threads;
  }
  return p;
}

void BM_AdapterStart(benchmark::State& state) {
  // Both benchmarks talk to the same service, so the delay is set back to 0 at the end; otherwise
  // it would slow the posts of BM_Events.
  sim->Ask({{"delay", 1000}});
  for (auto _ : state) {
    std::vector<types::Device> rows;
    for (int i = 0; i < kDevices; ++i) rows.push_back(Dev(Serial('A', i), 1));
    auto h = metadataevents::NewHandler(Collector(), std::make_shared<Rows>(rows));
    // Only Start is timed. Fetching 200 schedules one after another at 1 s each would take 200 s,
    // so start_s shows how far Start overlaps the fetches or leaves them pending.
    const auto t0 = std::chrono::steady_clock::now();
    h->Start();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["start_s"] = s;
    state.counters["pending_after_start"] = static_cast<double>(h->PendingFirstStarts());
    state.counters["threads"] = static_cast<double>(Now().threads);
    h->Stop();
  }
  sim->Ask({{"delay", 0}});
}
BENCHMARK(BM_AdapterStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Events(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::vector<types::Device> rows;
    for (int i = 0; i < kDevices; ++i) rows.push_back(Dev(Serial('E', i), hello["ports"][i]));
    // Taken before the collector and handler exist, so rss_growth_mb includes what they and their
    // streams hold.
    const Proc before_start = Now();
    auto h = metadataevents::NewHandler(Collector(), std::make_shared<Rows>(rows));
    h->Start();
    std::this_thread::sleep_for(5s);  // every stream connected and playing
    // Baseline for the window: events that arrived during the warm-up are left out of the rate and
    // the percentiles.
    const auto n0 = sim->Ask({{"stats", 0}})["events"].get<std::size_t>();
    const Proc a = Now();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const Proc b = Now();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto st = sim->Ask({{"stats", n0}});
    state.SetIterationTime(secs);
    // At the nominal rate, 200 devices send 2000 events/s: 40000 more events over a 20 s window
    // give 2000 here and 10 per device.
    state.counters["events_per_s"] = (st["events"].get<double>() - static_cast<double>(n0)) / secs;
    state.counters["per_device_per_s"] = state.counters["events_per_s"] / kDevices;
    // 100 means one core fully used, so several busy threads can exceed it: 5 CPU seconds over 20
    // s is 25.
    state.counters["cpu_pct"] = 100 * (b.cpu_s - a.cpu_s) / secs;
    state.counters["rss_mb"] = b.rss_kb / 1024.0;
    state.counters["rss_growth_mb"] = (b.rss_kb - before_start.rss_kb) / 1024.0;
    state.counters["threads"] = static_cast<double>(b.threads);
    state.counters["latency_p50_ms"] = st["p50"];
    state.counters["latency_p99_ms"] = st["p99"];
    h->Stop();
  }
}
BENCHMARK(BM_Events)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Forked before this process starts any thread.
  testsupport::PeerChild child(Serve);
  if (!child.ok()) return 1;
  // Points at main's local, which outlives the benchmarks because they run inside main.
  sim = &child;
  hello = child.peer();
  // No log: the product's INFO lines per event would measure the terminal.
  logger::SetDefault(nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
