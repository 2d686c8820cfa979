// The signaling target against a local WSS server: the time of one registration (dial, TLS,
// handshake, handler set-up) and the rate at which received messages are dispatched to a
// handler, with the process's peak RSS.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "localsignaling.h"

namespace {

using namespace std::chrono_literals;

// Sends `burst` messages on each registration, then reads until the target goes.
struct Service {
  void Session(std::shared_ptr<http::WebSocket> ws) {
    const std::string msg = R"({"type":"bench","clientId":"c","data":{"n":1}})";
    for (int i = 0; i < burst; ++i)
      if (!ws->Write(msg)) return;
    for (;;) {
      auto m = ws->Read(1s);
      // A timeout means only that the target sent nothing for a second; other errors end the
      // session.
      if (!m && !errors::Is(m.error(), http::ErrWebSocketTimeout)) return;
    }
  }
  target::Config Config() const { return wss.Config(); }
  // Atomic because sessions read it while the benchmark's thread sets it. It is declared before
  // wss, so it exists before the first session and outlives the last. At 0, as in BM_Registration,
  // a session sends nothing.
  std::atomic<int> burst{0};
  bench::LocalSignaling wss{
      [this](std::shared_ptr<http::WebSocket> ws) { Session(std::move(ws)); }};
};

// Counts messages under the lock and wakes the waiter in BM_Dispatch after each one, so that cost
// is part of the measured rate.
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

using bench::PeakRSS;

void BM_Registration(benchmark::State& state) {
  Service svc;
  auto cfg = svc.Config();
  for (auto _ : state) {
    std::promise<void> up;
    // TargetConnect stays in its call while registered, so it runs on its own thread, and the
    // callback reports that the registration is up.
    std::thread t([&] { (void)target::TargetConnect(cfg, [&] { up.set_value(); }, {}); });
    up.get_future().wait();
    // The teardown is not timed. The join must still finish within the iteration, because the
    // thread refers to this iteration's promise.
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
    // A new handler for each iteration starts its count at 0.
    auto h = std::make_shared<Counter>();
    std::thread t([&] { (void)target::TargetConnect(cfg, nullptr, {h}); });
    {
      std::unique_lock l(h->mu);
      // The timed part runs from the dial to the last message, so the rate includes one
      // registration per 10000 messages.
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
