// Device lists over 2,000 site devices (and 200 outside the site), in memory and in the
// database:
//   BM_MemoryList/<sort>    every record read and sorted in memory, the whole list;
//   BM_MemoryFilter         the same with a property filter and a free-text search;
//   BM_StorePage/<sort>     the database's ordered page of 50 after 1,000;
//   BM_StoreAll/<sort>      the database's whole ordered list;
//   BM_StoreByIDs/<n>       the database's selection of n site devices by ID (the API's list
//                           restricted to given devices);
//   BM_ListAfterCommit      the decoded list read again after a commit of one device (a cache
//                           miss), with the list's heap size as a counter.
// Sort names by index: 0 serial_ASC, 1 moniker_DESC, 2 status_ASC, 3 ip_ASC (in memory on
// both paths), 4 firmwareVersion_DESC (in memory on both paths).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/common/store.h"
#include "database/sql/db.h"
#include "devices/repository.h"
#include "eventsource/eventsource.h"
#include "types/register.h"

namespace {

const char* const kSorts[] = {"serial_ASC", "moniker_DESC", "status_ASC", "ip_ASC",
                              "firmwareVersion_DESC"};

class NoPolicies : public devices::PolicyConnections {
 public:
  void CopySitePoliciesToDevice(const std::string&, eventsource::Transaction&) override {}
  void RemovePoliciesFromDevices(const std::vector<std::string>&,
                                 eventsource::Transaction&) override {}
};

struct Fixture : benchsupport::Store {
  Fixture() : benchsupport::Store("devbench") {
    repo = std::make_unique<devices::Repository>(*store, std::make_shared<NoPolicies>());
    auto tx = store->MustBegin(true);
    for (int i = 0; i < 2200; ++i) {
      types::Device d;
      d.DeviceID = fmt::format("ACCC8E{:06X}", i * 7919 % 100000);
      d.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
      d.PresentationURL = "https://" + *d.IP + "/";
      d.Manufacturer = "Tarn";
      d.ModelName = i % 3 ? "TARN K3" : "TARN S2";
      d.HardwareID = "7A1";
      d.FirmwareVersion = fmt::format("{}.{}.{}", 9 + i % 3, i % 12, i % 5);
      d.Name = fmt::format("Camera {}", i % 400);
      d.Hostname = fmt::format("cam-{}", i);
      d.NetworkStatus = static_cast<types::NetworkStatus>(i % 10 == 0);
      d.CredentialsStatus = i % 4 != 0;
      d.IsPartOfSite = i < 2000;
      d.InstalledApplications = std::vector<types::InstalledApplication>(i % 4);
      d.Warranty = types::Warranty{.WarrantyDate = fmt::format("2027-{:02}-01", i % 12 + 1)};
      tx.MustPut(d);
    }
    types::DeviceModel m;
    m.HardwareID = types::HardwareID("7A1");
    tx.MustPut(m);
    tx.MustCommit();
  }
  ~Fixture() {
    repo.reset();
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<devices::Repository> repo;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_MemoryList(benchmark::State& state) {
  const char* sort = kSorts[state.range(0)];
  auto& f = F();  // the seeded database is made outside the timed loop
  for (auto _ : state) {
    auto page = f.repo->FilterSorted(true, nullptr, sort, 0, 0);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(sort);
}
BENCHMARK(BM_MemoryList)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_MemoryFilter(benchmark::State& state) {
  devices::Filter props;
  props.PropertyFilters = {{"firmwareVersion", ">=", "10.0"}, {"modelName", "", "k3"}};
  props.LogicalOperator = "AND";
  devices::Filter text;
  text.FreeTextSearch = "camera 1";
  auto& f = F();
  for (auto _ : state) {
    auto a = f.repo->FilterSorted(true, &props, "serial_ASC", 0, 50);
    auto b = f.repo->FilterSorted(true, &text, "serial_ASC", 0, 50);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_MemoryFilter)->Unit(benchmark::kMillisecond);

void BM_StorePage(benchmark::State& state) {
  const char* sort = kSorts[state.range(0)];
  auto& f = F();
  for (auto _ : state) {
    auto page = f.repo->DevicesSorted(sort, 1000, 50, true);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(sort);
}
BENCHMARK(BM_StorePage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_StoreAll(benchmark::State& state) {
  const char* sort = kSorts[state.range(0)];
  auto& f = F();
  for (auto _ : state) {
    auto page = f.repo->DevicesSorted(sort, 0, -1, true);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(sort);
}
BENCHMARK(BM_StoreAll)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_StoreByIDs(benchmark::State& state) {
  std::vector<std::string> ids;
  for (int i = 0; i < state.range(0); ++i)
    ids.push_back(fmt::format("ACCC8E{:06X}", i * 7919 % 100000));
  auto& f = F();
  for (auto _ : state) {
    auto page = f.repo->DevicesByIDs(ids, true);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_StoreByIDs)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ListAfterCommit(benchmark::State& state) {
  auto& f = F();
  types::Device change;
  change.DeviceID = fmt::format("ACCC8E{:06X}", 0);
  double bytes = 0;
  int round = 0;  // state.iterations() stays 0 inside a range-for loop
  for (auto _ : state) {
    state.PauseTiming();
    auto held = f.repo->SharedAllDevices();  // kept, so that the new list is all new heap
    change.Name = fmt::format("Renamed {}", ++round);
    auto tx = f.store->MustBegin(true);
    tx.MustPut(change);
    tx.MustCommit();
    const auto before = mallinfo2().uordblks;
    state.ResumeTiming();
    auto list = f.repo->SharedAllDevices();
    state.PauseTiming();
    bytes = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(list);
    list.reset();
    held.reset();
    state.ResumeTiming();
  }
  state.counters["list_MiB"] = bytes / 1048576.0;
}
BENCHMARK(BM_ListAfterCommit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
