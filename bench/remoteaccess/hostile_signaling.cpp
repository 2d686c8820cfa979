// The built executable against a signaling service that attacks it: the simulated signaling
// service (testing/simcloud) sends one kind of hostile message after another, each for
// HOSTILE_SECONDS (60 by default), as fast as the site takes them (the service holds less
// than 1 MiB more for the site before it sends the next): 4 MiB of nested brackets, chunked
// edge-link requests that never complete (chunk 0 and 2 MiB chunks ahead of a missing
// chunk 1), 4 MiB messages no handler takes, and downlinkRequests whose header names smuggle
// a second request (20 every 10 ms). Throughout, an edge-link query ("{ site { name } }"
// through the tunnel) goes out every 200 ms and the time to its answer is taken; the site's
// resident memory and threads are sampled every 200 ms.
//
// Printed per phase: what was sent, the peak and last RSS against the idle RSS, the peak
// threads, the log bytes written, and the queries' answer times (the largest must stay under
// 1 s, and the RSS growth within the README's memory budget). A GoogleTest program that CTest
// does not run. HOSTILE_PHASE (a phase name's beginning) runs that attack alone;
// HOSTILE_KEEP_LOG names a file that gets the site's log.
//
//   HOSTILE_SECONDS=60 build/bench/remoteaccess/bench_hostile_signaling
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64/base64.h"
#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/signaling.h"

namespace simcloud {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a9f";
constexpr const char* kSite = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kEnable = R"(mutation E($key: String) {
    enableSiteRemoteAccess(input: {registeredPublicKey: $key}) { publicKey } })";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kMaxMessage = 4 * kMiB;  // the site's default message limit

struct ProcStatus {
  long rssKB = 0, threads = 0;
};

ProcStatus Read(int pid) {
  ProcStatus s;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

std::uintmax_t LogBytes(const std::filesystem::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("sitectrl", 0) == 0) n += e.file_size(ec);
  return n;
}

json Request(const std::string& corr, const std::string& method, const std::string& url,
             json headers, std::optional<std::string> payload, int seq = 0, bool final = true,
             const std::string& request_id = "") {
  return {{"apiVersion", "1.0"},
          {"type", "downlinkRequest"},
          {"url", url},
          {"method", method},
          {"headers", std::move(headers)},
          {"payload", payload ? json(base64::Encode(*payload)) : json(nullptr)},
          {"seqNumber", seq},
          {"final", final},
          {"cloudSession", {{"requestId", request_id.empty() ? "req-" + corr : request_id}}},
          {"correlationId", corr}};
}

struct Phase {
  std::string name;
  // The next batch of hostile messages (n is a running count).
  std::function<std::vector<std::string>(int n)> batch;
  // Between batches; small messages as fast as the service can send them would flood the
  // simulated service itself (it would stop answering the site's pings).
  std::chrono::milliseconds pause{0};
};

struct Figures {
  std::string name;
  long messages = 0;
  double sentMiB = 0;
  long peakRSS = 0, lastRSS = 0, peakThreads = 0;
  std::uintmax_t logBytes = 0;
  int queries = 0, late = 0, unanswered = 0, refused = 0;
  double maxMs = 0, p50Ms = 0, p99Ms = 0;
};

TEST(HostileSignaling, RSSStaysBoundedAndQueriesAreAnsweredWithinOneSecond) {
  if (!kIsolated->ok()) GTEST_SKIP() << kIsolated->why();
  const char* secs_env = std::getenv("HOSTILE_SECONDS");
  const auto phase_time = std::chrono::seconds(secs_env ? std::atoi(secs_env) : 60);

  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.orgName = "Org Hostile", .api = false});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto s = Signaling::Start(kOrg);
  ASSERT_TRUE(s) << s.error().Message();
  auto sig = std::move(*s);
  std::ofstream(site.dir / "signaling-ca.pem") << sig->CACertPEM();
  const int port = APIPort(site.dir.path());
  auto proc =
      StartExecutable(site.dir, site.out, "http://127.0.0.1:1",
                      {{"TARN_SC_SIGNALING_HOST_PROD", sig->Host()},
                       {"TARN_SC_SIGNALING_HOST_STAGING", sig->Host()},
                       {"TARN_SC_SIGNALING_CA_FILE", (site.dir / "signaling-ca.pem").string()},
                       {"TARN_SC_DEVICE_ACCESS_URL", ""}});
  ASSERT_TRUE(
      testing_support::WaitForText(site.Log(), fmt::format("serving TLS on port: {}", port), 90s))
      << LogNote(site.Log());
  APIClient api(*site.cloud, port);
  json r = api.Admin(kEnable, {{"key", nullptr}});
  const std::string pub = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
  ASSERT_FALSE(pub.empty()) << r.dump();
  sig->RegisterTarget(kSite, pub);
  r = api.Admin(kEnable, {{"key", pub}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE(sig->WaitLive(1, 60s)) << LogNote(site.Log());
  ASSERT_TRUE(testing_support::WaitForText(site.Log(), "connected", 30s)) << LogNote(site.Log());

  const json query_headers{{"x-tarn-user-permission",
                            {testjwt::Mint("RS256", site.cloud->OrgCA().key_pem,
                                           {{"iss", "JWTSigner"},
                                            {"organizationId", kOrg},
                                            {"operations", {"qiv_viewer"}},
                                            {"sub", "user-9"}})}},
                           {"content-type", {"application/json"}}};
  const std::string query_body = json{{"query", "{ site { name } }"}}.dump();

  // One tunnelled query: the time to its final answer and its status, or nullopt after 10 s.
  std::atomic<int> query_n{0};
  auto one_query = [&]() -> std::optional<std::pair<double, int>> {
    const std::string corr = fmt::format("probe-{}", ++query_n);
    const std::string needle = "\"correlationId\":\"" + corr + "\"";
    std::size_t seen = sig->ReceivedCount();  // an answer comes after the request
    std::string answer;
    const auto t0 = Clock::now();
    sig->Send(Request(corr, "POST", "query", query_headers, query_body).dump());
    bool ok = sig->WaitReceived(
        [&](const std::vector<std::string>& got) {
          for (; seen < got.size(); ++seen)
            if (got[seen].find(needle) != std::string::npos) answer = got[seen];
          return !answer.empty();
        },
        10s);
    if (!ok) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto j = json::parse(answer, nullptr, false);
    const int status = j.is_object() ? j["deviceResponse"].value("statusCode", 0) : 0;
    return std::make_pair(ms, status);
  };
  ASSERT_TRUE(one_query()) << "the tunnelled query is not answered at all";

  const std::string nested(kMaxMessage - 64, '[');
  const std::string unhandled =
      json{{"type", "x-unknown"}, {"pad", std::string(kMaxMessage - 64, 'u')}}.dump();
  const std::string chunk_payload(2 * kMiB, 'c');
  const json smuggling_headers{
      {"X-D: 1\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-E", {"1"}},
      {"x-tarn-user-permission", query_headers["x-tarn-user-permission"]}};
  std::vector<Phase> phases{
      {"idle", nullptr},
      {"nested 4 MiB", [&](int) { return std::vector<std::string>{nested}; }},
      {"chunked, never completing",
       [&](int n) {
         // Chunk 0 and then 2 MiB chunks 2..9 ahead of a chunk 1 that never comes.
         std::vector<std::string> out;
         const std::string id = fmt::format("open-{}", n);
         out.push_back(Request(id, "POST", "query", query_headers, "{", 0, false, id).dump());
         for (int c = 2; c <= 9; ++c)
           out.push_back(Request(id, "", "", json::object(), chunk_payload, c, c == 9, id).dump());
         return out;
       }},
      {"unhandled 4 MiB", [&](int) { return std::vector<std::string>{unhandled}; }},
      {"header-name injection",
       [&](int n) {
         std::vector<std::string> out;
         for (int i = 0; i < 20; ++i)
           out.push_back(Request(fmt::format("inject-{}-{}", n, i), "POST", "query",
                                 smuggling_headers, query_body)
                             .dump());
         return out;
       },
       10ms},
  };

  std::vector<Figures> all;
  const int pid = proc->Pid();
  const char* only = std::getenv("HOSTILE_PHASE");  // a name's beginning: that phase alone
  for (const auto& phase : phases) {
    if (only && phase.batch && phase.name.rfind(only, 0) != 0) continue;
    Figures f{.name = phase.name};
    const auto end = Clock::now() + (phase.batch ? phase_time : std::chrono::seconds(10));
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::thread sampler([&] {
      while (!stop) {
        auto st = Read(pid);
        {
          std::lock_guard l(mu);
          f.peakRSS = std::max(f.peakRSS, st.rssKB);
          f.lastRSS = st.rssKB;
          f.peakThreads = std::max(f.peakThreads, st.threads);
        }
        std::this_thread::sleep_for(200ms);
      }
    });
    std::vector<double> times;
    std::thread prober([&] {
      while (!stop) {
        const auto next = Clock::now() + 200ms;
        auto t = one_query();
        std::lock_guard l(mu);
        ++f.queries;
        if (!t) {
          ++f.unanswered;
        } else {
          times.push_back(t->first);
          if (t->first > 1000) ++f.late;
          if (t->second != 200) ++f.refused;
        }
        std::this_thread::sleep_until(next);
      }
    });
    const auto log0 = LogBytes(site.dir.path());
    int n = 0;
    while (Clock::now() < end) {
      if (!phase.batch) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      for (auto& m : phase.batch(n++)) {
        // As fast as the site takes them, but with little waiting in the service: a query
        // waits behind what the service holds for the site, which is the service's doing.
        while (sig->PendingBytes() >= kMiB && Clock::now() < end) std::this_thread::sleep_for(1ms);
        f.sentMiB += static_cast<double>(m.size()) / kMiB;
        ++f.messages;
        sig->Send(std::move(m));
      }
      if (phase.pause.count() > 0) std::this_thread::sleep_for(phase.pause);
    }
    stop = true;
    prober.join();
    sampler.join();
    f.logBytes = LogBytes(site.dir.path()) - log0;
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
      f.maxMs = times.back();
      f.p50Ms = times[times.size() / 2];
      f.p99Ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    all.push_back(f);
    fmt::print(
        "{:<28} sent {:>6} msgs {:>8.0f} MiB | RSS peak {:>5} MiB last {:>5} MiB | threads peak "
        "{:>3} | log +{:>7} KiB | queries {:>4}, p50 {:>6.1f} ms, p99 {:>6.1f} ms, max {:>6.1f} "
        "ms, >1 s {}, unanswered {}, not 200 {}\n",
        f.name, f.messages, f.sentMiB, f.peakRSS / 1024, f.lastRSS / 1024, f.peakThreads,
        f.logBytes / 1024, f.queries, f.p50Ms, f.p99Ms, f.maxMs, f.late, f.unanswered, f.refused);
    std::fflush(stdout);
    // Let the chunked sessions of one phase time out before the next begins.
    if (phase.batch) std::this_thread::sleep_for(35s);
  }

  // The README's budget: about 300 MiB above the process's own (its idle RSS).
  const long idle = all[0].peakRSS;
  for (const auto& f : all) {
    EXPECT_EQ(f.late + f.unanswered, 0) << f.name;  // a 503 (come back later) is an answer
    EXPECT_LE(f.peakRSS - idle, 300L * 1024) << f.name;
  }
  EXPECT_EQ(proc->Stop(30s), "") << LogNote(site.Log());
  if (const char* keep = std::getenv("HOSTILE_KEEP_LOG"))
    std::filesystem::copy_file(site.Log(), keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace simcloud
