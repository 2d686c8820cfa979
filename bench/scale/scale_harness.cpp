// The scale harness: the built executable, provisioned by the simulated cloud, with a fleet of
// N simulated devices on loopback (HTTPS as well as HTTP unless SCALE_HTTPS=0) added through
// the management API, sampled once a second (resident memory, threads, descriptors, CPU, the
// latency of a `{site{id}}` probe on a fresh TLS connection). Ten clients page through the
// devices while they are added and again for 30 s after the hold, and the executable is
// restarted with the cloud unreachable to time the API's return. See README.md beside this
// file; not run by CTest.
//
//   SCALE_DEVICES=2000 SCALE_OUT=/tmp/scale build/bench/scale/scale_harness
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "httpclient/client.h"
#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simdevice/fleet.h"

namespace simcloud {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing_support::Process;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "5d0c2b9e-7a61-4f3e-8b2d-1c9e0f4a6b71";
constexpr const char* kSite = "8e1f3a5c-2b4d-4c6e-9f80-a1b2c3d4e5f6";

std::size_t EnvSize(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

// What /proc says of a process.
struct Sample {
  double t = 0;  // seconds since the harness started the executable
  long rssKB = 0;
  long threads = 0;
  long fds = 0;
  double cpuSeconds = 0;  // user + system, in all
  double probeMs = -1;    // -1: the probe failed
  long siteDevices = -1;
  long okDevices = -1;  // site devices with status OK
};

void ReadProc(int pid, Sample& s) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  s.fds = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields 14 and 15 of stat (utime, stime) are 11 and 12 after the state.
  if (f.size() > 12) {
    s.cpuSeconds =
        (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
}

// Threads per name (/proc/PID/task/*/comm), busiest first: "12 inspection, 8 follow, ...".
std::string ThreadNames(int pid) {
  std::map<std::string, int> count;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++count[name];
  }
  std::vector<std::pair<int, std::string>> byCount;
  for (auto& [name, n] : count) byCount.emplace_back(n, name);
  std::sort(byCount.rbegin(), byCount.rend());
  std::string out;
  for (auto& [n, name] : byCount) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// An administrator's GraphQL client that counts a failed exchange as an answer of null (the
// probes run while the API is down, too).
class QuietClient {
 public:
  // fresh: a new connection, with its TLS handshake, for every query.
  QuietClient(const SimCloud& cloud, int port, bool fresh = false)
      : cloud_(cloud),
        url_(fmt::format("https://127.0.0.1:{}/query", port)),
        client_(Insecure(fresh)) {}
  json Admin(const std::string& q, const json& variables = nullptr) {
    json claims{{"iss", "JWTSigner"},
                {"organizationId", cloud_.OrgID()},
                {"operations", {"qiv_admin"}},
                {"sub", "scale"}};
    http::client::Request r;
    r.method = "POST";
    r.url = url_;
    r.header.Set("X-Tarn-User-Permission", testjwt::Mint("RS256", cloud_.OrgCA().key_pem, claims));
    r.header.Set("Content-Type", "application/json");
    r.body = json{{"query", q}, {"variables", variables}}.dump();
    auto res = client_.Do(r);
    if (!res || res->status_code != 200) return nullptr;
    return json::parse(res->body, nullptr, false);
  }

 private:
  static http::client::Options Insecure(bool fresh) {
    http::client::Options o;
    o.verify_peer = false;
    o.keep_alive = !fresh;
    o.timeout = std::chrono::seconds(30);
    return o;
  }
  const SimCloud& cloud_;
  std::string url_;
  http::client::Client client_;
};

// One query, timed; the answer's data or null.
json Timed(QuietClient& api, const std::string& q, double& ms) {
  auto t0 = Clock::now();
  json a = api.Admin(q);
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return a.is_object() && a.contains("data") ? a["data"] : json();
}

// Polls `{site{id}}` until it answers; the seconds it took, or -1 after the limit.
double WaitForAPI(QuietClient& api, Clock::time_point since, std::chrono::seconds limit) {
  while (Clock::now() - since < limit) {
    double ms = 0;
    json d = Timed(api, "{ site { id } }", ms);
    if (d.is_object() && d.contains("site")) {
      return std::chrono::duration<double>(Clock::now() - since).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// What holds the memory once it has settled: glibc's arenas (malloc_stats through gdb, from
// the executable's stderr) into malloc-N.txt, then the heap profile of the C++ allocations
// (the profiling endpoint) into heap-N.pprof. Both stop the process for a while, and the
// profile's symbols cost it much memory afterwards.
void Profile(int pid, const std::filesystem::path& outDir, const std::filesystem::path& procOut,
             std::size_t n) {
  std::error_code ec;
  const auto errBefore = std::filesystem::file_size(procOut / "stderr.txt", ec);
  std::string cmd =
      fmt::format("gdb -p {} -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1", pid);
  (void)std::system(cmd.c_str());
  std::ifstream err(procOut / "stderr.txt");
  if (!ec) err.seekg(static_cast<std::streamoff>(errBefore));
  std::ofstream(outDir / fmt::format("malloc-{}.txt", n)) << err.rdbuf();
  http::client::Client plain;
  http::client::Request r;
  r.method = "GET";
  r.url = "http://127.0.0.1:6060/debug/pprof/heap";
  auto res = plain.Do(r);
  if (res && res->status_code == 200) {
    std::ofstream(outDir / fmt::format("heap-{}.pprof", n), std::ios::binary) << res->body;
  } else {
    ADD_FAILURE() << "no heap profile";
  }
}

// The inspections ended (completed and aborted) in the last 15 minutes, from the newest
// statistics line of the log ("Inspections discovered:a:b:c started:... completed:a:b:c
// aborted:a:b:c ..."), or -1 when there is none yet.
long InspectionsEnded(const std::filesystem::path& log) {
  std::ifstream in(log);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(std::max<std::streamoff>(0, size - (1 << 20)));
  std::string line, last;
  while (std::getline(in, line))
    if (line.find("Inspections discovered:") != std::string::npos) last = line;
  auto fifteen = [&](const char* key) -> long {
    auto at = last.find(key);
    if (at == std::string::npos) return -1;
    auto end = last.find(' ', at + 1);
    auto field = last.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return std::atol(field.c_str() + field.rfind(':') + 1);
  };
  long c = fifteen(" completed:"), a = fifteen(" aborted:");
  return c < 0 || a < 0 ? -1 : c + a;
}

constexpr const char* kCount =
    "{ devices(input: {take: 1, selectionPartOfSite: {}}) { totalCount } }";
constexpr const char* kCountOK =
    "{ devices(input: {take: 1, selectionPartOfSite: {filter: {propertyFilters: "
    "[{property: status, operator: Equal, comparand: \"OK\"}]}}}) { totalCount } }";
constexpr const char* kPage =
    "{ devices(input: {skip: 0, take: 50, selectionPartOfSite: {}}) "
    "{ totalCount devices { id name serial } } }";

TEST(Scale, AddDevicesThroughTheAPI) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  const std::size_t n = EnvSize("SCALE_DEVICES", 200);
  const std::size_t batch = EnvSize("SCALE_BATCH", 100);
  const std::size_t hold = EnvSize("SCALE_HOLD_SECONDS", 60);
  const bool unreachable = std::getenv("SCALE_CLOUD_UNREACHABLE") != nullptr;
  // Devices serve HTTPS (self-signed) beside HTTP, as they come from the factory.
  const bool https =
      std::getenv("SCALE_HTTPS") == nullptr || std::string(std::getenv("SCALE_HTTPS")) != "0";
  std::filesystem::path outDir = std::getenv("SCALE_OUT") ? std::getenv("SCALE_OUT") : ".";
  std::filesystem::create_directories(outDir);

  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.api = !unreachable});
  if (HasFatalFailure()) return;
  {
    // Room for the fleet.
    auto cfg = json::parse(testing_support::ReadWholeFile(site.dir / "rivizezozud.json"));
    cfg["MaxNbrOfSiteDevices"] = n + 10;
    std::ofstream(site.dir / "rivizezozud.json") << cfg.dump();
  }
  auto fleet = simdevice::Fleet::Start({.count = n, .device = [https](std::size_t i) {
                                          simdevice::Options o;
                                          o.serial = simdevice::FleetSerial(i);
                                          o.https = https;
                                          return o;
                                        }});
  ASSERT_TRUE(fleet) << fleet.error().Message();

  // The add-device tasks are dispatched every second rather than every minute, so that the
  // batches follow each other as fast as the executable takes them.
  std::map<std::string, std::string> env = {{"TARN_SC_TASK_DISPATCH_INTERVAL", "1s"}};
  const bool profile = std::getenv("SCALE_PROFILE") != nullptr;
  // One inspection pass timed after the hold: the pass's pause between devices shortened
  // (SCALE_INSPECTION_PASS_TIME per hundred devices, 1ms: as fast as the jobs go) and the
  // statistics line every second.
  const bool inspection = std::getenv("SCALE_INSPECTION") != nullptr;
  if (inspection) {
    const char* pace = std::getenv("SCALE_INSPECTION_PASS_TIME");
    env["TARN_SC_INSPECTION_PASS_TIME"] = pace && *pace ? pace : "1ms";
    env["TARN_SC_INSPECTION_LOG_INTERVAL"] = "1s";
  }
  if (profile) env["SC_PROFILING"] = "true";
  // Another allocator for the executable alone (e.g. /usr/lib/x86_64-linux-gnu/libjemalloc.so.2).
  if (const char* preload = std::getenv("SCALE_PRELOAD"); preload && *preload)
    env["LD_PRELOAD"] = preload;
  for (const char* name : {"TARN_SC_MALLOC_ARENA_MAX", "MALLOC_CONF"})
    if (const char* v = std::getenv(name)) env[name] = v;
  auto start = [&] {
    if (unreachable) return StartExecutable(site.dir, site.out, "https://127.0.0.1:1", env);
    return site.Run(env);
  };
  const int port = APIPort(site.dir.path());
  QuietClient api(*site.cloud, port);
  QuietClient sampler_api(*site.cloud, port, /*fresh=*/true);

  // SCALE_CPUS (a taskset list, "0,1"): the executable runs on those cores alone. Its threads
  // are pinned at the start and again once the API answers; later ones inherit the mask.
  const char* cpus = std::getenv("SCALE_CPUS");
  auto pin = [&](int pid) {
    if (!cpus || !*cpus) return;
    std::string cmd = fmt::format("taskset -a -p -c {} {} >/dev/null 2>&1", cpus, pid);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };

  auto began = Clock::now();
  auto proc = start();
  pin(proc->Pid());
  double api_up = WaitForAPI(api, began, std::chrono::seconds(120));
  ASSERT_GE(api_up, 0) << LogNote(site.Log());
  pin(proc->Pid());

  // Sampling once a second until told to stop.
  std::mutex mu;
  std::vector<Sample> samples;
  std::string peakNames;  // the thread census at the most threads seen, under mu
  long peakNamed = 0;
  std::atomic<bool> sampling = true;
  std::atomic<int> pid = proc->Pid();
  std::thread sampler([&] {
    while (sampling) {
      auto next = Clock::now() + std::chrono::seconds(1);
      Sample s;
      s.t = std::chrono::duration<double>(Clock::now() - began).count();
      ReadProc(pid, s);
      if (s.threads > peakNamed) {
        std::string names = ThreadNames(pid);
        std::lock_guard lk(mu);
        peakNamed = s.threads;
        peakNames = std::move(names);
      }
      double ms = 0;
      json d = Timed(sampler_api, "{ site { id } }", ms);
      if (d.is_object() && d.contains("site")) s.probeMs = ms;
      double unused = 0;
      json c = Timed(sampler_api, kCount, unused);
      if (c.is_object() && c.contains("devices")) s.siteDevices = c["devices"]["totalCount"];
      json ok = Timed(sampler_api, kCountOK, unused);
      if (ok.is_object() && ok.contains("devices")) s.okDevices = ok["devices"]["totalCount"];
      {
        std::lock_guard lk(mu);
        samples.push_back(s);
      }
      std::this_thread::sleep_until(next);
    }
  });

  // Ten clients paging while the devices are added, until all are OK.
  std::vector<double> addingPages;
  std::atomic<bool> adding = true;
  std::vector<std::thread> addingClients;
  for (int c = 0; c < 10; ++c) {
    addingClients.emplace_back([&] {
      QuietClient mine(*site.cloud, port);
      while (adding) {
        double ms = 0;
        json d = Timed(mine, kPage, ms);
        std::lock_guard lk(mu);
        addingPages.push_back(d.is_object() ? ms : 1e9);
      }
    });
  }

  // Adding, a batch at a time.
  auto add_began = Clock::now();
  Sample atAdd;
  ReadProc(proc->Pid(), atAdd);
  // A CPU profile of the adding phase (self time by symbol) into perf-N.txt.
  std::thread perf;
  if (std::getenv("SCALE_PERF")) {
    perf = std::thread([&, pid = proc->Pid()] {
      std::this_thread::sleep_for(std::chrono::seconds(EnvSize("SCALE_PERF_DELAY_SECONDS", 3)));
      const auto data = outDir / fmt::format("perf-{}.data", n);
      std::string cmd = fmt::format(
          "perf record -q -F 499 {} -p {} -o {} -- sleep {} >/dev/null 2>&1 && "
          "perf report -i {} --stdio --no-children --percent-limit 0.5 --sort dso,symbol "
          "-g none >{} 2>/dev/null",
          std::getenv("SCALE_PERF_CALL_GRAPH") ? std::getenv("SCALE_PERF_CALL_GRAPH") : "-g", pid,
          data.string(), EnvSize("SCALE_PERF_SECONDS", 6), data.string(),
          (outDir / fmt::format("perf-{}.txt", n)).string());
      (void)std::system(cmd.c_str());
    });
  }
  for (std::size_t i = 0; i < n; i += batch) {
    json list = json::array();
    for (std::size_t j = i; j < std::min(n, i + batch); ++j) {
      auto& d = (*fleet)->Device(j);
      json one = {{"serialNumber", d.Serial()},
                  {"ip", "127.0.0.1"},
                  {"username", "root"},
                  {"password", "pass"},
                  {"httpPort", d.Port()}};
      if (https) one["httpsPort"] = d.HTTPSPort();
      list.push_back(std::move(one));
    }
    json a = api.Admin(
        "mutation A($in: DiscoverAndAddDevicesInput!) { discoverAndAddDevices(input: $in) { "
        "groupId } }",
        {{"in", {{"listOfDevices", list}}}});
    EXPECT_TRUE(a.is_object() && !a.contains("errors")) << a.dump();
  }
  double added_s = -1, ok_s = -1;
  while (Clock::now() - add_began < std::chrono::minutes(20)) {
    double unused = 0;
    if (added_s < 0) {
      json c = Timed(api, kCount, unused);
      if (c.is_object() && c.contains("devices") && c["devices"]["totalCount"] == n)
        added_s = std::chrono::duration<double>(Clock::now() - add_began).count();
    }
    json ok = Timed(api, kCountOK, unused);
    if (ok.is_object() && ok.contains("devices") && ok["devices"]["totalCount"] == n) {
      ok_s = std::chrono::duration<double>(Clock::now() - add_began).count();
      if (added_s < 0) added_s = ok_s;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  Sample atOK;
  ReadProc(proc->Pid(), atOK);
  adding = false;
  for (auto& t : addingClients) t.join();
  if (perf.joinable()) perf.join();
  EXPECT_GE(added_s, 0) << "not every device was added";
  EXPECT_GE(ok_s, 0) << "not every device came to status OK";
  const double adding_s = std::chrono::duration<double>(Clock::now() - add_began).count();
  const double adding_cores = (atOK.cpuSeconds - atAdd.cpuSeconds) / std::max(adding_s, 1e-3);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  // At rest: the last 30 s of the hold.
  Sample atRest0, atRest1;
  {
    std::lock_guard lk(mu);
    const double end_t = std::chrono::duration<double>(Clock::now() - began).count();
    for (const auto& x : samples) {
      if (x.t >= end_t - 30 && atRest0.t == 0) atRest0 = x;
      atRest1 = x;
    }
  }
  const double rest_cores =
      atRest1.t > atRest0.t ? (atRest1.cpuSeconds - atRest0.cpuSeconds) / (atRest1.t - atRest0.t)
                            : -1;
  const long rss_hold_kb = atRest1.rssKB;
  const std::string restNames = ThreadNames(proc->Pid());
  if (std::getenv("SCALE_CENSUS")) {
    // Where every thread is, once the memory has settled (stops the process for a while).
    std::string cmd = fmt::format("gdb -p {} -batch -ex 'thread apply all bt 40' >{} 2>&1",
                                  proc->Pid(), (outDir / fmt::format("census-{}.txt", n)).string());
    (void)std::system(cmd.c_str());
  }
  if (profile) {
    // The log so far (the heap profile's symbols cost the process much memory afterwards).
    std::ifstream log(site.Log());
    std::ofstream(outDir / fmt::format("run-{}.log", n)) << log.rdbuf();
    Profile(proc->Pid(), outDir, site.out.path(), n);
  }

  // One pass: as many inspections ended as there are devices. The counts are those of the
  // last 15 minutes, so the pass must end within 15 minutes of the start.
  double pass_s = -1, pass_cpu_s = -1, pass_rss_mb = -1;
  if (inspection) {
    Sample s0;
    ReadProc(proc->Pid(), s0);
    const long ended0 = InspectionsEnded(site.Log());
    const auto t0 = Clock::now();
    while (ended0 >= 0 && Clock::now() - began < std::chrono::minutes(15)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (InspectionsEnded(site.Log()) >= ended0 + static_cast<long>(n)) {
        Sample s1;
        ReadProc(proc->Pid(), s1);
        pass_s = std::chrono::duration<double>(Clock::now() - t0).count();
        pass_cpu_s = s1.cpuSeconds - s0.cpuSeconds;
        break;
      }
    }
    EXPECT_GE(pass_s, 0) << "no whole inspection pass within 15 minutes of the start";
    std::lock_guard lk(mu);
    for (const auto& s : samples)
      if (s.t >= std::chrono::duration<double>(t0 - began).count())
        pass_rss_mb = std::max(pass_rss_mb, s.rssKB / 1024.0);
  }

  // Ten clients paging.
  std::vector<double> pages;
  {
    std::vector<std::thread> clients;
    auto until = Clock::now() + std::chrono::seconds(30);
    for (int c = 0; c < 10; ++c) {
      clients.emplace_back([&] {
        QuietClient mine(*site.cloud, port);
        while (Clock::now() < until) {
          double ms = 0;
          json d = Timed(mine, kPage, ms);
          std::lock_guard lk(mu);
          pages.push_back(d.is_object() ? ms : 1e9);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  sampling = false;
  sampler.join();

  // Restart with the cloud unreachable.
  proc->Signal(SIGINT);
  ASSERT_TRUE(proc->Wait(std::chrono::seconds(120)));
  std::error_code ec;
  const auto logBefore = std::filesystem::file_size(site.Log(), ec);
  auto restarted = Clock::now();
  auto again = StartExecutable(site.dir, site.out, "https://127.0.0.1:1", env);
  double restart_s = WaitForAPI(api, restarted, std::chrono::seconds(120));
  again->Signal(SIGINT);
  (void)again->Wait(std::chrono::seconds(120));
  {
    // The restart's log, for what ran before the API answered.
    std::ifstream log(site.Log());
    if (!ec) log.seekg(static_cast<std::streamoff>(logBefore));
    std::ofstream(outDir / fmt::format("restart-{}.log", n)) << log.rdbuf();
  }

  // The CSV and the summary.
  std::ofstream csv(outDir / fmt::format("scale-{}.csv", n));
  csv << "t_s,rss_kb,threads,fds,cpu_s,probe_ms,site_devices,ok_devices\n";
  long peak_rss = 0, peak_threads = 0, peak_fds = 0;
  double peak_probe = 0;
  std::vector<double> probes;
  for (const auto& s : samples) {
    csv << fmt::format("{:.1f},{},{},{},{:.2f},{:.1f},{},{}\n", s.t, s.rssKB, s.threads, s.fds,
                       s.cpuSeconds, s.probeMs, s.siteDevices, s.okDevices);
    peak_rss = std::max(peak_rss, s.rssKB);
    peak_threads = std::max(peak_threads, s.threads);
    peak_fds = std::max(peak_fds, s.fds);
    if (s.probeMs >= 0) probes.push_back(s.probeMs);
    peak_probe = std::max(peak_probe, s.probeMs);
  }
  long rss_after = samples.empty() ? 0 : samples.back().rssKB;
  // The probe's samples while adding (from the add request until every device is OK).
  std::vector<double> addingProbes;
  const double add_t0 = std::chrono::duration<double>(add_began - began).count();
  double adding_probe_max = 0;
  long adding_failed_probes = 0;
  for (const auto& s : samples) {
    if (s.t < add_t0 || s.t > add_t0 + adding_s) continue;
    if (s.probeMs < 0) ++adding_failed_probes;
    if (s.probeMs >= 0) addingProbes.push_back(s.probeMs);
    adding_probe_max = std::max(adding_probe_max, s.probeMs);
  }
  long adding_failed_pages = 0;
  for (double ms : addingPages) adding_failed_pages += ms >= 1e9 ? 1 : 0;
  std::string summary = fmt::format(
      "devices {}\ndevices_https {}\ncontroller_cpus {}\nadded_s {:.1f}\nall_ok_s "
      "{:.1f}\nadding_cpu_cores {:.2f}\n"
      "adding_probe_p99_ms {:.1f}\nadding_probe_max_ms {:.1f}\nadding_probe_failures {}\n"
      "adding_page50_requests {}\nadding_page50_p99_ms {:.1f}\nadding_page50_failures {}\n"
      "rest_cpu_cores {:.3f}\nrss_60s_after_ok_mb {:.1f}\n",
      n, https ? "yes" : "no", cpus && *cpus ? cpus : "any", added_s, ok_s, adding_cores,
      Percentile(addingProbes, 0.99), adding_probe_max, adding_failed_probes, addingPages.size(),
      Percentile(addingPages, 0.99), adding_failed_pages, rest_cores, rss_hold_kb / 1024.0);
  summary += fmt::format(
      "api_up_s {:.2f}\npeak_rss_mb {:.1f}\nrss_after_hold_mb {:.1f}\n"
      "peak_threads {}\npeak_fds {}\nprobe_p50_ms {:.1f}\nprobe_p99_ms {:.1f}\nprobe_max_ms "
      "{:.1f}\n"
      "page50_requests {}\npage50_p50_ms {:.1f}\npage50_p99_ms {:.1f}\ncpu_s {:.1f}\n"
      "restart_unreachable_api_s {:.2f}\nthreads_at_peak {}\nthreads_at_rest {}\n",
      api_up, peak_rss / 1024.0, rss_after / 1024.0, peak_threads, peak_fds,
      Percentile(probes, 0.5), Percentile(probes, 0.99), peak_probe, pages.size(),
      Percentile(pages, 0.5), Percentile(pages, 0.99),
      samples.empty() ? 0.0 : samples.back().cpuSeconds, restart_s, peakNames, restNames);
  if (inspection) {
    summary += fmt::format(
        "inspection_pass_s {:.1f}\ninspection_pass_cpu_s {:.1f}\ninspection_pass_peak_rss_mb "
        "{:.1f}\n",
        pass_s, pass_cpu_s, pass_rss_mb);
  }
  std::ofstream(outDir / fmt::format("scale-{}.txt", n)) << summary;
  std::cout << summary;
}

}  // namespace
}  // namespace simcloud
