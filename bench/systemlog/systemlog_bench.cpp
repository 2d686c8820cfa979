// The system log's costs on the real entity store (WAL, one write transaction per change and
// per entry):
//   BM_DeviceStatusChanges   10,000 network status changes of one site device written back
//                            to back while the log follower turns each into an entry:
//                            entries_per_s (entries written per second of the whole run) and
//                            lag_ms (from the last change's commit to its entry being stored);
//   BM_SkipAndTakeLogs/<skip> one page of 50 entries of a log of 100,000, at that skip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "httpproxy/events.h"
#include "systemlog/systemlog.h"
#include "systemlog/why.h"
#include "testing/tempdir/tempdir.h"
#include "types/device.h"
#include "types/register.h"
#include "types/site.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each instance owns a fresh database in its own temporary directory, and a setup step that fails
// aborts the process, because a constructor has no result to hand back. The member order matters:
// members are destroyed in reverse, so the fixture lets go of store and db before dir is
// destroyed.
struct Fixture {
  testing_support::TempDir dir;
  std::shared_ptr<sql::DB> db;
  std::shared_ptr<eventsource::Handler> store;
  Fixture() {
    auto opened = sql::DB::Open((dir / "bench.sqlite3").string() + "?_journal_mode=WAL");
    if (!opened) std::abort();
    db = *opened;
    if (!db->Initialize()) std::abort();
    store = std::make_shared<eventsource::Handler>(db);
    types::RegisterEntityTypes(*store);
    if (!store->EnsureSnapshotTableIsRemoved()) std::abort();
    types::Site site;
    site.ID = "site-1";
    Put(site);
  }
  // One write transaction per call, so the loop in BM_DeviceStatusChanges makes 10,000 separate
  // commits. Batching here would change what that benchmark measures.
  template <class T>
  void Put(const T& v) {
    auto tx = store->MustBegin(true);
    tx.MustPut(v);
    tx.MustCommit();
  }
};

types::Device Device(types::NetworkStatus ns) {
  types::Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.PresentationURL = "https://10.0.0.5/";
  d.IsPartOfSite = true;
  d.NetworkStatus = ns;
  return d;
}

void BM_DeviceStatusChanges(benchmark::State& state) {
  constexpr int kChanges = 10'000;
  double entries = 0, seconds = 0, lag = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f;
    httpproxy::ProxyEventProperty proxy;
    systemlog::Handler log(f.store, "site-1", [&] { return proxy.Observe(); });
    // The device starts reachable and the loop's first write, at i = 0, is a disconnect, so every
    // write flips the status stored before it.
    f.Put(Device(types::NetworkStatus::kReachable));
    log.Start();
    // Entries already in the log at this point are left out by counting from this total.
    const auto base = log.GetLogs(0, 1).total;
    state.ResumeTiming();
    const auto start = Clock::now();
    for (int i = 0; i < kChanges; ++i) {
      f.Put(Device(i % 2 == 0 ? types::NetworkStatus::kDisconnected
                              : types::NetworkStatus::kReachable));
    }
    const auto written = Clock::now();
    // Waits for the total to grow by one per change, so the loop ends only if every change yields
    // an entry. A page of one keeps the poll small; the 200 microsecond sleep limits how finely
    // lag_ms can resolve.
    while (log.GetLogs(0, 1).total < base + kChanges)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto done = Clock::now();
    entries += kChanges;
    seconds += std::chrono::duration<double>(done - start).count();
    lag += std::chrono::duration<double, std::milli>(done - written).count();
  }
  // The seconds run from the first write to the last entry seen. With 4 s of writing and 1 s of
  // catching up, 10,000 entries give 2,000 per second.
  state.counters["entries_per_s"] = entries / seconds;
  state.counters["lag_ms"] = lag / static_cast<double>(state.iterations());
}
// Wall time is needed because the main thread's CPU time would leave out its sleeps in the wait
// loop.
BENCHMARK(BM_DeviceStatusChanges)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SkipAndTakeLogs(benchmark::State& state) {
  // Static, so the 100,000 entries are written once and shared by the three skips and by repeated
  // calls of this function.
  static const std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    // A single transaction for the whole fill, unlike Fixture::Put, since the filling is not what
    // is measured.
    auto tx = fx->store->MustBegin(true);
    for (int i = 0; i < 100'000; ++i) {
      types::LogEntry e;
      e.EntityTypeName = "Device";
      e.Level = types::LogLevel::kInfo;
      e.Why = systemlog::kDeviceOnline;
      e.Who = types::LogEntryWho{.System = true};
      e.What = types::LogEntryWhat{{"deviceId", "ACCC8E000001"}, {"ip", "10.0.0.5"}};
      // Times are one second apart, so no two entries share one.
      e.When = timeutil::Time::FromUnix(1700000000 + i);
      tx.MustPut(e);
    }
    tx.MustCommit();
    return fx;
  }();
  systemlog::Repository repo(f->store);
  const auto skip = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto page = repo.SkipAndTakeLogs(skip, 50);
    // The total counts the whole log, not the 50 entries of the page; any other number means the
    // fill or the count went wrong and the timing would be meaningless.
    if (page.total != 100'000) std::abort();
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
// The last skip is the deepest that still gives a full page: 99,950 + 50 = 100,000.
BENCHMARK(BM_SkipAndTakeLogs)->Arg(0)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
