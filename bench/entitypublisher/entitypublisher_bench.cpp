// The entity publisher's cycle on a site of 2,000 devices, each in one of 20 policies
// (2,000 policy connections), with the cloud replaced by a sink that counts bytes:
//   BM_FirstPublication      no mark: every site, device, policy and connection record is
//                            fetched, packaged and sent (batches of 1000);
//   BM_CycleWith20Changed    a cycle after 20 devices changed since the mark;
//   BM_PlainJSONEncoding     the floor: the same records read and encoded as one plain JSON
//                            array, without packaging or batches.
// Counters: body bytes per cycle, requests per cycle, and the heap held by the packaged
// records at their peak (mallinfo2, before the batches are cut).
//   build/bench/entitypublisher/entitypublisher_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/store.h"
#include "cloud/entitypublisher.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/site.h"

namespace {

// The set-up spreads the devices evenly, 2000 / 20 = 100 to a policy. The count is also a multiple
// of the 20 devices renamed per cycle further down, so those rounds cover the whole site before
// they repeat.
constexpr int kDevices = 2000;
constexpr int kPolicies = 20;

// Answers 200 to each call and adds up what it is given. The totals run on across cycles and
// benchmarks, so a benchmark sets them to zero before its loop.
class Sink final : public cloud::entityPublisher {
 public:
  errors::Result<int> PublishUsingCachedJWT(const cloud::PublishData& d) override {
    bytes += d.Data.size();
    ++requests;
    return 200;
  }
  std::size_t bytes = 0, requests = 0;
};

// Reports no connection, and nothing in the class sets prop_, so the stream carries no change of
// status. The benchmarks call publishDeltaEntities themselves and need no such signal to start a
// cycle.
class Never final : public cloud::connection {
 public:
  bool Connected() const override { return false; }
  eventsource::Stream<bool> StatusStream() const override { return prop_.Observe(); }

 private:
  mutable eventsource::Property<bool> prop_;
};

types::Device NewDevice(int i) {
  types::Device d;
  d.DeviceID = fmt::format("ACCC8E{:06X}", i);
  d.IP = fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256);
  d.PresentationURL = "http://" + *d.IP + "/";
  d.Name = "camera " + std::to_string(i);
  d.ModelName = "TARN P3265-LVE";
  d.HardwareID = "P3265.1";
  d.FirmwareVersion = "11.8.64";
  d.Username = "root";
  d.Password = "secret";
  d.IsPartOfSite = true;
  d.CredentialsStatus = true;
  return d;
}

// Stores all devices and policies in one write transaction, then builds a publisher that reads the
// same database and sends to the sink.
struct BenchSite {
  BenchSite() : s("epbench") {
    auto tx = s.store->MustBegin(true);
    for (int i = 0; i < kDevices; ++i) tx.MustPut(NewDevice(i));
    for (int p = 0; p < kPolicies; ++p) {
      types::Policy pol;
      pol.ID = fmt::format("policy-{}", p);
      pol.Name = pol.ID;
      pol.Settings = types::TarnSettings{};
      pol.Settings->SSH = false;
      pol.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
      // Starting at p with a stride of kPolicies puts each device in exactly one policy: policy 3
      // gets devices 3, 23, 43 up to 1983. The id format must stay the same as in NewDevice, or
      // the connections would name devices that are not stored.
      for (int i = p; i < kDevices; i += kPolicies) {
        pol.DeviceConnections->push_back(
            types::NewDevicePolicyConnection(fmt::format("ACCC8E{:06X}", i)));
      }
      tx.MustPut(pol);
    }
    tx.MustCommit();
    // The deleter does nothing because s.store owns the handler; a normal shared_ptr would delete
    // it a second time.
    events = std::shared_ptr<eventsource::Handler>(s.store.get(), [](eventsource::Handler*) {});
    sink = std::make_shared<Sink>();
    publisher = std::make_unique<cloud::EntityPublisher>(
        s.db, events, sink, std::make_shared<Never>(),
        cloud::EntityPublisherOptions{.url = "https://api.%s.example/sc/entities",
                                      .maxBatchSize = 1000});
  }
  // Empties the whole table, not one row, so that the next cycle finds no mark and publishes the
  // full site again.
  void ClearMark() {
    auto tx = s.db->MustBegin(true);
    (void)tx.Exec("DELETE FROM bucket");
    (void)tx.Commit();
  }
  // Declared first and so destroyed last: events points into the store without owning it, and the
  // publisher uses both.
  benchsupport::Store s;
  std::shared_ptr<eventsource::Handler> events;
  std::shared_ptr<Sink> sink;
  std::unique_ptr<cloud::EntityPublisher> publisher;
};

// Built on the first call and shared by the benchmarks, which call it before their timed loops.
// Changes one of them makes to the store or the mark are still there for the next.
BenchSite& TheSite() {
  static BenchSite site;
  return site;
}

// Turns the sink's totals into averages per cycle. The heap figure comes from a single measurement
// and is not divided.
void Report(benchmark::State& state, const Sink& sink, std::size_t heap) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(sink.bytes) / n;
  state.counters["requests"] = static_cast<double>(sink.requests) / n;
  state.counters["peak_heap_bytes"] = static_cast<double>(heap);
}

// The heap held by the packaged records of a cycle from mark.
std::size_t PackagedHeap(BenchSite& site, timeutil::Time mark) {
  malloc_trim(0);
  const auto before = mallinfo2().uordblks;
  bool all = false, stopped = false;
  auto entities = site.publisher->fetchAll(mark, {}, all, stopped);
  // Read while entities is still alive; DoNotOptimize below keeps the compiler from dropping the
  // records before this point.
  const auto held = mallinfo2().uordblks;
  benchmark::DoNotOptimize(entities);
  // The counts are unsigned, so a heap that shrank in between would wrap round to a huge number;
  // it is reported as 0 instead.
  return held > before ? held - before : 0;
}

void BM_FirstPublication(benchmark::State& state) {
  auto& site = TheSite();
  // The library may call this function several times while it looks for an iteration count, and
  // other benchmarks use the same sink, so old totals must go.
  site.sink->bytes = site.sink->requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Needed before each cycle, since a successful publication leaves a mark and the next cycle
    // would find next to nothing to send.
    site.ClearMark();
    state.ResumeTiming();
    auto out = site.publisher->publishDeltaEntities();
    if (!out.published) {
      state.SkipWithError("not published");
      // SkipWithError does not end the loop by itself.
      break;
    }
  }
  // A mark at time zero is older than any record here, so the heap is measured over the whole
  // site, as in a first publication.
  Report(state, *site.sink, PackagedHeap(site, timeutil::Time::FromUnix(0, 0)));
}
BENCHMARK(BM_FirstPublication)->Unit(benchmark::kMillisecond);

void BM_CycleWith20Changed(benchmark::State& state) {
  auto& site = TheSite();
  // A full, untimed publication sets the mark, so the first timed cycle has only the renamed
  // devices to send. Its traffic is removed by the reset that follows.
  site.ClearMark();
  (void)site.publisher->publishDeltaEntities();
  site.sink->bytes = site.sink->requests = 0;
  static int round = 0;  // every run of the function changes the names anew
  timeutil::Time mark = timeutil::Time::Now();
  for (auto _ : state) {
    state.PauseTiming();
    // Taken before the write, so that after the loop it still selects the devices of the last
    // round for PackagedHeap.
    mark = timeutil::Time::Now();
    {
      auto tx = site.s.store->MustBegin(true);
      for (int i = 0; i < 20; ++i) {
        types::Device d;
        // Round 0 renames devices 0 to 19, round 99 devices 1980 to 1999, and round 100 starts
        // again at 0. The round is part of the name, so a device that comes up again still gets a
        // new value.
        d.DeviceID = fmt::format("ACCC8E{:06X}", (round * 20 + i) % kDevices);
        d.Name = fmt::format("renamed {} {}", round, i);
        tx.MustPut(d);
      }
      tx.MustCommit();
    }
    ++round;
    state.ResumeTiming();
    auto out = site.publisher->publishDeltaEntities();
    // Any other count would mean that the cycle timed more or less work than the 20 changes.
    if (!out.published || out.collected != 20) {
      state.SkipWithError("not 20 published");
      break;
    }
  }
  Report(state, *site.sink, PackagedHeap(site, mark));
}
BENCHMARK(BM_CycleWith20Changed)->Unit(benchmark::kMillisecond);

void BM_PlainJSONEncoding(benchmark::State& state) {
  auto& site = TheSite();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The read transaction is opened and rolled back inside the timed loop, so the cost of
    // fetching counts here as it does in a publisher's cycle.
    auto tx = site.s.store->MustBegin(false);
    nlohmann::json all = nlohmann::json::array();
    for (auto& [id, s] : tx.MustValueMap<types::Site>()) all.push_back(eventsource::ToJson(s));
    for (auto& [id, d] : tx.MustValueMap<types::Device>()) all.push_back(eventsource::ToJson(d));
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) all.push_back(eventsource::ToJson(p));
    for (auto& [id, c] : tx.MustValueMap<types::DevicePolicyConnectionSending>()) {
      all.push_back(eventsource::ToJson(c));
    }
    (void)tx.Rollback();
    bytes += all.dump().size();
  }
  state.counters["body_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainJSONEncoding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
