// The edge link over a real signaling registration (local WSS service, target connection,
// edge-link handler) against a local HTTPS stand-in of the site's API and a plain HTTP
// stand-in of the device-access service: one small "query" tunnelled (latency, and requests
// per second with 16 in flight) beside the same request sent directly over HTTPS, a 10 MB
// answer, a 50 MB chunked upload, and a query answered while the signaling side sends every
// attack it can (deep or crowded JSON, floods of unhandled text, chunked requests that never
// end, header injection) for the given seconds; with the process's peak RSS.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64/base64.h"
#include "http/server.h"
#include "http/websocket.h"
#include "httpclient/client.h"
#include "localsignaling.h"
#include "remoteaccess/edgelink/edgelink.h"
#include "remoteaccess/target/target.h"
#include "testing/certs/certs.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kAnswer =
    R"({"data":{"site":{"name":"bench","id":"8f7e6d5c-4b3a-4291-8f0e-9d8c7b6a5f4e"}}})";

// The cloud side: sends requests on the registration and collects the answers by correlation ID.
struct Cloud {
  // Publishes the socket first, which releases callers blocked in Socket(), then stores answers
  // until the connection ends. A read timeout means only a quiet second, so the loop goes on.
  void Session(std::shared_ptr<http::WebSocket> ws) {
    {
      std::lock_guard l(mu);
      socket = ws;
      cv.notify_all();
    }
    for (;;) {
      auto m = ws->Read(1s);
      if (!m) {
        if (errors::Is(m.error(), http::ErrWebSocketTimeout)) continue;
        return;
      }
      auto j = json::parse(*m, nullptr, false);
      std::lock_guard l(mu);
      // The entry is created here or in Wait, whichever comes first, so an answer that arrives
      // before anyone waits for it is kept.
      auto& a = answers[j.value("correlationId", "")];
      if (j["deviceResponse"]["payload"].is_string()) {
        const auto& p = j["deviceResponse"]["payload"].get_ref<const std::string&>();
        // Works out the decoded length without decoding: four base64 characters stand for three
        // bytes, less one for each "=" at the end. "YQ==" gives 4 / 4 * 3 - 2 = 1. An answer in
        // several messages adds up under its correlation ID.
        a.bytes += p.size() / 4 * 3 - (p.ends_with("==") ? 2 : p.ends_with("=") ? 1 : 0);
      }
      if (j.value("final", false)) a.done = true;
      cv.notify_all();
    }
  }
  target::Config Config() const {
    target::Config c = wss.Config();
    c.Timing.message_workers = 8;
    return c;
  }
  // Blocks until a session has published its socket. The returned shared_ptr keeps the socket
  // alive after the lock is released.
  std::shared_ptr<http::WebSocket> Socket() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return socket != nullptr; });
    return socket;
  }
  void Send(const json& m) { SendText(m.dump()); }
  // The socket is fetched before write_mu is taken, so a slow write never holds mu and the reading
  // session can go on storing answers. write_mu keeps whole messages apart when two threads send,
  // as in BM_QueryUnderAttack.
  void SendText(const std::string& text) {
    auto ws = Socket();
    std::lock_guard l(write_mu);
    (void)ws->Write(text);
  }
  std::mutex write_mu;
  // Blocks until the final part has come and returns the decoded size. Erasing the entry keeps the
  // map small, and it means one Wait per request: a second call with the same ID would create a
  // new, unfinished entry and block.
  std::size_t Wait(const std::string& corr) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answers[corr].done; });
    auto n = answers[corr].bytes;
    answers.erase(corr);
    return n;
  }
  struct Got {
    bool done = false;
    std::size_t bytes = 0;
  };
  // Guards socket and answers. One condition variable serves both, so changes wake all waiters and
  // each checks its own condition again.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<http::WebSocket> socket;
  std::map<std::string, Got> answers;
  // Last: its sessions use the members above, and its end joins them.
  bench::LocalSignaling wss{[this](std::shared_ptr<http::WebSocket> ws) { Session(std::move(ws)); },
                            4u << 20};
};

// The defaults make a request of one message. A chunked request repeats the same correlation ID
// with seq 0, 1, 2 and so on, and sets final on its last piece only. Without a payload the field
// is JSON null, not an empty string.
json Request(const std::string& corr, const std::string& url, std::optional<std::string> payload,
             int seq = 0, bool final = true) {
  return {
      {"type", "downlinkRequest"},
      {"url", url},
      {"method", "POST"},
      {"headers", {{"Content-Type", {"application/json"}}, {"X-Tarn-User-Permission", {"token"}}}},
      {"payload", payload ? json(base64::Encode(*payload)) : json(nullptr)},
      {"seqNumber", seq},
      {"final", final},
      {"cloudSession", {{"requestId", "r-" + corr}}},
      {"correlationId", corr}};
}

// The site: its API stand-in (HTTPS, pinned), the device-access stand-in, the registration.
struct Site {
  // The two servers start first because their ports go into the handler's URLs, and the
  // registration starts last because it needs the handler. The API's own certificate is also the
  // one the handler pins.
  Site() {
    auto ca = *certs::NewCA({"Site CA", "", "", ""});
    certs::CertSpec spec;
    spec.subject.common_name = "site";
    leaf = *certs::NewLeaf(ca, spec);
    http::ServerOptions o;
    o.tls = http::TLSConfig{leaf.cert_pem, leaf.key_pem};
    o.limits.worker_threads = 16;
    api = *http::Server::Listen(std::move(o),
                                [](http::Request&) { return http::Response::Json(200, kAnswer); });
    http::ServerOptions d;
    // 64 MiB leaves room for the chunked upload, which reaches this server as one body of
    // 50,042,880 bytes.
    d.limits.max_body_bytes = 64u << 20;
    d.limits.body_timeout = 120s;
    access = *http::Server::Listen(std::move(d), [](http::Request& r) {
      http::Response a;
      // The path picks the size of the answer: "/size/10000000" gives that many bytes, the number
      // starting after the 6 characters of "/size/". Other paths answer with the length of the
      // body received.
      if (r.path.starts_with("/size/"))
        a.body.assign(std::stoul(r.path.substr(6)), 'z');
      else
        a.body = std::to_string(r.body.size());
      return a;
    });
    edgelink::Settings s;
    s.api_certificate_pem = leaf.cert_pem;
    s.chunked_timeout = 120s;
    handler = std::make_shared<edgelink::MessageHandler>(
        fmt::format("https://127.0.0.1:{}", api->Port()),
        fmt::format("http://127.0.0.1:{}", access->Port()), nullptr, s);
    // TargetConnect holds its thread for as long as the registration lives, so it gets one of its
    // own.
    reg = std::thread([this] { (void)target::TargetConnect(cloud.Config(), nullptr, {handler}); });
    // Waits for the registration to be up, so that no benchmark times it.
    cloud.Socket();
  }
  // The disconnect has to come first: it is what makes TargetConnect return, and join would
  // otherwise wait for it. The thread has then ended before the members it uses are destroyed.
  ~Site() {
    target::TargetDisconnect();
    reg.join();
  }
  Cloud cloud;
  certs::Issued leaf;
  std::unique_ptr<http::Server> api, access;
  std::shared_ptr<edgelink::MessageHandler> handler;
  std::thread reg;
};

// Built on the first call, which each benchmark makes before its timed loop. As the benchmarks
// share one registration, each gives its correlation IDs a prefix of its own, such as "q", "p" or
// "up".
Site& TheSite() {
  static Site* s = new Site();  // lives for the process: its registration is the process's one
  return *s;
}

using bench::PeakRSS;

// The baseline for the tunnel: the same query to the same API server, with one client reused for
// all iterations.
void BM_DirectHTTPSQuery(benchmark::State& state) {
  auto& site = TheSite();
  http::client::Options o;
  // The certificate comes from a CA made for this run, so the client is given the certificate
  // itself to pin.
  o.pinned_cert_pem = site.leaf.cert_pem;
  http::client::Client c(o);
  http::client::Request r;
  r.method = "POST";
  r.url = fmt::format("https://127.0.0.1:{}/query", site.api->Port());
  r.body = R"({"query":"{ site { name id } }"})";
  for (auto _ : state) benchmark::DoNotOptimize(c.Do(r));
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectHTTPSQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One request at a time: each iteration lasts from the send on the signaling side until the final
// part of the answer is back there.
void BM_TunnelledQuery(benchmark::State& state) {
  auto& site = TheSite();
  long n = 0;
  for (auto _ : state) {
    const std::string corr = "q" + std::to_string(++n);
    site.cloud.Send(Request(corr, "query", R"({"query":"{ site { name id } }"})"));
    benchmark::DoNotOptimize(site.cloud.Wait(corr));
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunnelledQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 16 requests in flight at a time.
void BM_TunnelledQuery16InFlight(benchmark::State& state) {
  auto& site = TheSite();
  long n = 0;
  for (auto _ : state) {
    std::vector<std::string> corrs;
    for (int i = 0; i < 16; ++i) {
      corrs.push_back("p" + std::to_string(++n));
      site.cloud.Send(Request(corrs.back(), "query", R"({"query":"{ site { name id } }"})"));
    }
    // Waiting in the order of sending is enough, since answers that come early stay in the map.
    // The next batch starts only when the slowest of the 16 is done.
    for (const auto& c : corrs) benchmark::DoNotOptimize(site.cloud.Wait(c));
  }
  // An iteration is a batch, so the rate counts 16 requests for each, while the reported time is
  // that of the whole batch.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 16), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TunnelledQuery16InFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Answer10MB(benchmark::State& state) {
  auto& site = TheSite();
  long n = 0;
  for (auto _ : state) {
    const std::string corr = "big" + std::to_string(++n);
    site.cloud.Send(Request(corr, "zemra/size/10000000", std::nullopt));
    if (site.cloud.Wait(corr) != 10000000) state.SkipWithError("short answer");
  }
  PeakRSS(state);
}
BENCHMARK(BM_Answer10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ChunkedUpload50MB(benchmark::State& state) {
  auto& site = TheSite();
  const std::string piece(92160, 'u');
  // The division gives 542 and the one added covers the remainder: 543 pieces of 92,160 bytes,
  // 50,042,880 in all.
  const int chunks = 50'000'000 / 92160 + 1;
  long n = 0;
  for (auto _ : state) {
    const std::string corr = "up" + std::to_string(++n);
    // The pieces share one ID, and only i = 542 is marked final, so there is a single answer to
    // wait for after the whole upload.
    for (int i = 0; i < chunks; ++i)
      site.cloud.Send(Request(corr, "zemra/upload", piece, i, i + 1 == chunks));
    benchmark::DoNotOptimize(site.cloud.Wait(corr));
  }
  // Counts payload bytes before base64, so the third that the encoding adds on the wire is not in
  // the figure.
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * chunks * 92160 / 1e6, benchmark::Counter::kIsRate);
  PeakRSS(state);
}
BENCHMARK(BM_ChunkedUpload50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The resident memory at this moment, in KiB, or 0 if it can't be read. Unlike a peak, it can fall
// again between calls.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The attacks, in turn, each message just under the 4 MiB limit.
std::string Attack(long n) {
  // The 4096 bytes below the limit leave room for the JSON around the filler.
  constexpr std::size_t kSize = (4u << 20) - 4096;
  const std::string id = "attack-" + std::to_string(n);
  switch (n % 6) {
    case 0:
      // Over four million arrays opened and none closed, which tests how the parser copes with
      // depth.
      return std::string(kSize, '[');
    case 1: {
      // Each pass adds two bytes, so the array ends up with about two million elements on a single
      // level.
      std::string m = R"({"type":"downlinkRequest","x":[0)";
      while (m.size() < kSize) m += ",0";
      return m + "]}";
    }
    case 2:
      return R"({"type":"flood","data":")" + std::string(kSize, 'f') + R"("})";
    // Base64 turns 3 bytes into 4, so the raw size is three quarters of kSize, less 1024 for the
    // other fields: 3,141,632 bytes become 4,188,844 characters.
    case 3:  // a chunk of a request whose chunk 0 never comes
      return Request(id, "zemra/upload", std::string(kSize / 4 * 3 - 1024, 'c'), 1, false).dump();
    case 4:  // a chunked request that starts and never ends
      return Request(id, "zemra/upload", std::string(kSize / 4 * 3 - 1024, 's'), 0, false).dump();
    default: {
      json r = Request(id, "zemra//127.0.0.9/x", std::nullopt);
      // If this name were written out as it stands, its CR LF pairs would end the headers early
      // and begin a second request, with X-E as the name of that request's header.
      r["headers"]["X-D: 1\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-E"] = {"1"};
      return r.dump();
    }
  }
}

// A query every 100 ms while the attacks go on for state.range(0) seconds.
void BM_QueryUnderAttack(benchmark::State& state) {
  auto& site = TheSite();
  const auto length = std::chrono::seconds(state.range(0));
  long n = 0;
  for (auto _ : state) {
    std::atomic<bool> over{false};
    std::atomic<long> sent{0};
    // Sends without pause until told to stop. Its messages and the queries take turns on write_mu,
    // so a query's time includes waiting for a message of about 4 MiB to be written.
    std::thread attacker([&] {
      for (long i = 0; !over; ++i) {
        site.cloud.SendText(Attack(i));
        ++sent;
      }
    });
    double worst_ms = 0;
    long slow = 0, queries = 0, rss_max = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      const std::string corr = "aq" + std::to_string(++n);
      const auto t0 = std::chrono::steady_clock::now();
      site.cloud.Send(Request(corr, "query", R"({"query":"{ site { name id } }"})"));
      site.cloud.Wait(corr);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst_ms = std::max(worst_ms, ms);
      if (ms > 1000) ++slow;
      ++queries;
      // Sampled once after each query; a shorter peak in between shows only in the PeakRSS figure.
      rss_max = std::max(rss_max, RSSKiB());
      // The pause follows the answer, so the interval is 100 ms plus the query's own time, and 60
      // seconds hold at most about 600 queries.
      std::this_thread::sleep_for(100ms);
    }
    // The flag is read between messages, so the join waits for the one being sent.
    over = true;
    attacker.join();
    state.counters["attack_messages"] = static_cast<double>(sent);
    state.counters["queries"] = static_cast<double>(queries);
    state.counters["queries_over_1s"] = static_cast<double>(slow);
    state.counters["worst_query_ms"] = worst_ms;
    state.counters["rss_max_MiB"] = static_cast<double>(rss_max) / 1024.0;
    // Taken after the sending thread has ended, so it shows what the handler still holds at that
    // point.
    const auto st = site.handler->Snapshot();
    state.counters["chunk_bytes_held_MiB"] = static_cast<double>(st.total_held_bytes) / (1 << 20);
  }
  PeakRSS(state);
}
BENCHMARK(BM_QueryUnderAttack)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
