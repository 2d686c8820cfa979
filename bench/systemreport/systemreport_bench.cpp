// The device inventory export over 2,000 site devices with 50 visible policies (and 5 hidden
// ones), each policy connected to 200 devices:
//   BM_InventoryCSV   the table with its policy cells, built once per export, and its base64
//                     form, as the mutation answers it; counters: csv_bytes, devices.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "pkg/base64/base64.h"
#include "systemreport/inventory.h"

namespace {

constexpr int kDevices = 2000;

struct Fixture {
  std::vector<types::DeviceWithModel> devices;
  std::vector<types::Policy> policies;
  Fixture() {
    for (int i = 0; i < kDevices; ++i) {
      types::DeviceWithModel d;
      d.DeviceID = fmt::format("ACCC8E{:06X}", i);
      d.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
      d.ModelName = i % 3 ? "TARN K3" : "TARN S2, outdoor";
      d.FirmwareVersion = fmt::format("{}.{}.{}", 9 + i % 3, i % 12, i % 5);
      d.Name = fmt::format("Camera \"{}\"", i);
      d.NetworkStatus = static_cast<types::NetworkStatus>(i % 10 == 0);
      d.CredentialsStatus = i % 4 != 0;
      d.Warranty = types::Warranty{.WarrantyDate = "2027-01-01"};
      d.ModelInfoBySalesUnit = types::DeviceModelBySalesUnit{};
      d.ModelInfoBySalesUnit->EndOfLife = "2030-01-01";
      devices.push_back(std::move(d));
    }
    for (int p = 0; p < 55; ++p) {
      types::Policy pol;
      pol.ID = fmt::format("policy-{}", p);
      pol.Name = fmt::format("Policy {}", p);
      pol.Hidden = p >= 50;
      pol.DeviceConnections.emplace();
      for (int i = 0; i < 200; ++i) {
        pol.DeviceConnections->push_back(
            types::NewDevicePolicyConnection(devices[(p * 37 + i) % kDevices].DeviceID));
      }
      policies.push_back(std::move(pol));
    }
  }
};

void BM_InventoryCSV(benchmark::State& state) {
  static Fixture f;
  std::vector<const types::DeviceWithModel*> list;
  for (const auto& d : f.devices) list.push_back(&d);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string csv = systemreport::DeviceInventoryCSV(f.policies, list);
    bytes = csv.size();
    benchmark::DoNotOptimize(base64::Encode(csv));
  }
  state.counters["csv_bytes"] = static_cast<double>(bytes);
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_InventoryCSV)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
