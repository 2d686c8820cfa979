// The signaling target against a local WSS server: the time of one registration (dial, TLS,
// handshake, handler set-up) and the rate at which received messages are dispatched to a
// handler, with the process's peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "http/websocket.h"
#include "remoteaccess/target/target.h"
#include "testing/certs/certs.h"

namespace {

using namespace std::chrono_literals;

struct Service {
  Service() {
    ca = *certs::NewCA({"Bench CA", "", "", ""});
    certs::CertSpec spec;
    spec.subject.common_name = "bench";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = *certs::NewLeaf(ca, spec);
    http::ServerOptions o;
    o.tls = http::TLSConfig{leaf.cert_pem, leaf.key_pem};
    o.limits.websocket_idle_timeout = 600s;
    server = *http::Server::Listen(std::move(o), [this](http::Request& req) {
      return http::AcceptWebSocket(req, {}, [this](std::shared_ptr<http::WebSocket> ws) {
        const std::string msg = R"({"type":"bench","clientId":"c","data":{"n":1}})";
        for (int i = 0; i < burst; ++i)
          if (!ws->Write(msg)) return;
        for (;;) {
          auto m = ws->Read(1s);
          if (!m && !errors::Is(m.error(), http::ErrWebSocketTimeout)) return;
        }
      });
    });
    key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  }
  ~Service() { server.reset(); }  // joins the sessions first
  target::Config Config() {
    target::Config c;
    c.TargetID = "site";
    c.OrgID = "org";
    c.SignalingAddr = "wss://127.0.0.1:" + std::to_string(server->Port()) + "/target";
    c.Signer = *target::NewJwtSigner(key);
    c.Dial = target::SignalingDialer({.extra_ca_pem = ca.cert_pem});
    return c;
  }
  certs::Issued ca;
  std::string key;
  std::unique_ptr<http::Server> server;
  std::atomic<int> burst{0};
};

class Counter : public target::MessageHandler {
 public:
  std::pair<bool, errors::Status> HandleMessage(std::string_view) override {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
    return {true, {}};
  }
  void OnDisconnect() override {}
  errors::Status Setup(std::stop_token, signalingservice::SignalingServiceWriter&,
                       const std::string&, const std::string&) override {
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  long n = 0;
};

void PeakRSS(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_Registration(benchmark::State& state) {
  Service svc;
  auto cfg = svc.Config();
  for (auto _ : state) {
    std::promise<void> up;
    std::thread t([&] { (void)target::TargetConnect(cfg, [&] { up.set_value(); }, {}); });
    up.get_future().wait();
    state.PauseTiming();
    target::TargetDisconnect();
    t.join();
    state.ResumeTiming();
  }
  PeakRSS(state);
}
BENCHMARK(BM_Registration)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dispatch(benchmark::State& state) {
  Service svc;
  const int n = static_cast<int>(state.range(0));
  svc.burst = n;
  auto cfg = svc.Config();
  long total = 0;
  for (auto _ : state) {
    auto h = std::make_shared<Counter>();
    std::thread t([&] { (void)target::TargetConnect(cfg, nullptr, {h}); });
    {
      std::unique_lock l(h->mu);
      h->cv.wait(l, [&] { return h->n >= n; });
    }
    state.PauseTiming();
    target::TargetDisconnect();
    t.join();
    total += n;
    state.ResumeTiming();
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  PeakRSS(state);
}
BENCHMARK(BM_Dispatch)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
