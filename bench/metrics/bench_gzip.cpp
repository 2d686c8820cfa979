// Compression and sending of 6 MiB device-metrics chunks, beside the gzip program at -6.
//
//   bench_metrics_gzip --benchmark_counters_tabular=true
//
// BM_GzipThis: the library's compression of one chunk. BM_SendChunk: a whole chunk through
// the gateway client (compression, headers, a doer that only counts). BM_GzipCLI: `gzip -6`
// over the same bytes (a process per chunk). "ratio" is compressed size / original size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <string>

#include "metrics/apigw/client.h"
#include "metrics/chunker/gzip.h"

namespace {

constexpr size_t kChunk = 6291456;

// Device documents as the per-device job fetches them: JSON of named samples with changing
// values and time stamps, each record followed by 0x00, filling one chunk.
const std::string& Chunk() {
  static const std::string chunk = [] {
    std::mt19937 rng(42);
    std::string out;
    int device = 0;
    for (;;) {
      std::string rec =
          fmt::format(R"({{"serial_number":"ACCC8E{:06X}","firmware":"11.{}.{}","samples":[)",
                      0x100000 + device, device % 12, device % 90);
      for (int i = 0; i < 60; ++i) {
        rec += fmt::format(R"({{"name":"{}","value":{},"unit":"{}","ts":{}}},)",
                           i % 3 == 0   ? "cpu.load"
                           : i % 3 == 1 ? "mem.free"
                                        : "net.rx_bytes",
                           rng() % 100000, i % 3 == 0 ? "Percent" : "Bytes",
                           1700000000 + i * 60 + device);
      }
      rec.back() = ']';
      rec += "}";
      if (out.size() + rec.size() + 1 > kChunk) break;
      out += rec;
      out.push_back('\0');
      ++device;
    }
    return out;
  }();
  return chunk;
}

void BM_GzipThis(benchmark::State& state) {
  const auto& in = Chunk();
  size_t out = 0;
  for (auto _ : state) {
    auto z = metrics::chunker::GzipThis(in);
    out = z->Bytes().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in.size());
}
BENCHMARK(BM_GzipThis)->Unit(benchmark::kMillisecond)->UseRealTime();

struct NoSigner : metrics::apigw::SignedRequestCreator {
  errors::Status Authenticate(http::client::Request& r) override {
    r.header.Add("X-Tarn-Qel-Jwt", "t");
    return errors::Ok();
  }
  errors::Status OnboardIfNeeded(std::stop_token) override { return errors::Ok(); }
};

void BM_SendChunk(benchmark::State& state) {
  std::stop_source stop;
  size_t sent = 0;
  metrics::apigw::Client client(
      stop.get_token(), std::make_shared<NoSigner>(),
      [&](const http::client::Request& r) -> errors::Result<http::client::Response> {
        sent = r.body->size();
        http::client::Response resp;
        resp.status_code = 200;
        return resp;
      },
      {.base_url = "https://metrics.bench"}, nullptr, nullptr);
  // The chunk's records, written as the per-device job writes them.
  std::vector<std::string_view> records;
  const auto& in = Chunk();
  for (size_t start = 0; start < in.size();) {
    size_t end = in.find('\0', start);
    records.push_back(std::string_view(in).substr(start, end - start));
    start = end + 1;
  }
  for (auto _ : state) {
    for (auto r : records) (void)client.SendDelimited(r);
    client.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(sent) / static_cast<double>(in.size());
}
BENCHMARK(BM_SendChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipCLI(benchmark::State& state) {
  const auto& in = Chunk();
  const std::string path = "/tmp/bench_metrics_gzip.in";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }
  size_t out = 0;
  for (auto _ : state) {
    FILE* p = ::popen(("gzip -6 -c " + path).c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("no gzip program");
      break;
    }
    char buf[65536];
    out = 0;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out += n;
    ::pclose(p);
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in.size());
}
BENCHMARK(BM_GzipCLI)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
