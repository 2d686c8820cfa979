// The device inventory export over 2,000 site devices with 50 visible policies (and 5 hidden
// ones), each policy connected to 200 devices:
//   BM_InventoryCSV   the table with its policy cells, built once per export, and its base64
//                     form, as the mutation answers it; counters: csv_bytes, devices.
//   BM_APIReport      the API's report near its 100 MiB maximum: 90 MiB of incompressible
//                     log; counters: answer_mib (base64), peak_rss_mib (the process's peak).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/base64/base64.h"
#include "systemreport/inventory.h"
#include "systemreport/systemreport.h"

namespace {

constexpr int kDevices = 2000;

// All values derive from the loop index, so every run exports the same table and csv_bytes can be
// compared between runs.
struct Fixture {
  std::vector<types::DeviceWithModel> devices;
  std::vector<types::Policy> policies;
  Fixture() {
    for (int i = 0; i < kDevices; ++i) {
      types::DeviceWithModel d;
      d.DeviceID = fmt::format("ACCC8E{:06X}", i);
      // The last octet stays within 1 to 250 and the third moves on every 250 devices: device 1999
      // gets 10.0.7.250.
      d.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
      // Every third device has a comma in its model name, and every device has quotes in its Name
      // below, so the CSV writer has cells to escape.
      d.ModelName = i % 3 ? "TARN K3" : "TARN S2, outdoor";
      d.FirmwareVersion = fmt::format("{}.{}.{}", 9 + i % 3, i % 12, i % 5);
      d.Name = fmt::format("Camera \"{}\"", i);
      // The comparison gives 1 for every tenth device and 0 for the others, cast straight to the
      // enum's values.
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
      // Policies 50 to 54 are the hidden ones.
      pol.Hidden = p >= 50;
      // The connection list is optional and must be given a value before the loop appends to it.
      pol.DeviceConnections.emplace();
      for (int i = 0; i < 200; ++i) {
        // Policy p covers 200 devices in a row from device 37p, wrapping at the end: policy 54
        // starts at 1998 and ends at 197. Neighbouring policies overlap by 163 devices, so a
        // device usually has several policies; the 50 visible ones average 50 * 200 / 2000 = 5 per
        // device.
        pol.DeviceConnections->push_back(
            types::NewDevicePolicyConnection(devices[(p * 37 + i) % kDevices].DeviceID));
      }
      policies.push_back(std::move(pol));
    }
  }
};

void BM_InventoryCSV(benchmark::State& state) {
  static Fixture f;
  // These pointers refer into f.devices, which must not grow or be reassigned while the list is in
  // use.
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

void BM_APIReport(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "systemreport_bench";
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, so the whole log is flushed to disk before a report is
    // generated.
    std::ofstream log(dir / "sitectrl.log", std::ios::binary);
    std::mt19937_64 rng(1);
    // 2^17 words of 8 bytes make 1 MiB, written 90 times with new random words each time.
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < 90; ++i) {
      for (auto& v : block) v = rng();
      log.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  systemreport::Options o;
  o.dir = dir.string();
  o.cpuInterval = std::chrono::milliseconds(0);
  o.logWait = std::chrono::milliseconds(0);
  o.version = "bench";
  size_t answer = 0;
  for (auto _ : state) {
    auto r = systemreport::GenerateFromAPI("", std::nullopt, o);
    if (!r) {
      state.SkipWithError(r.error().what().c_str());
      // Leaving the loop by break still reaches the removal of the directory below.
      break;
    }
    answer = r->size();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["answer_mib"] = static_cast<double>(answer) / (1 << 20);
  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the peak since the process
  // started, so benchmarks run earlier in the same process count too.
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_APIReport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
