// Throughput of firmware signature verification (SHA-256 over the image read from disk and
// one RSA-PSS check) on signed 128 MiB images, plain and gzip-wrapped, and of the file store's
// SHA-256 (CalculateHash, the cache check) on the same plain image; compare with `sha256sum`
// on the file that FIRMWAREVERIFY_KEEP=path leaves behind (run.sh does both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "devicesoftwaredeployer/devicesoftwarestorage/file.h"
#include "devicesoftwaredeployer/firmwaredeployment/signature.h"
#include "testing/firmwareimage/firmwareimage.h"
#include "testing/tempdir/tempdir.h"

namespace {

using devicesoftwarestorage::File;

void BM_Verify(benchmark::State& state) {
  const uint32_t version = static_cast<uint32_t>(state.range(0));
  const bool gzip = state.range(1) != 0;
  testing_support::TempDir dir;
  auto key = firmwareimage::NewKey();
  const char* keep = std::getenv("FIRMWAREVERIFY_KEEP");
  const std::string path = keep && !gzip && version == 2 ? keep : (dir / "image").string();
  auto size = firmwareimage::Write(
      path, {.version = version, .payloadBytes = uint64_t{128} << 20, .gzip = gzip}, *key);
  if (!key || !size) {
    state.SkipWithError("cannot write the image");
    return;
  }
  auto file = std::make_shared<File>(::open(path.c_str(), O_RDONLY), path);
  auto lookup = [&](const std::string&) -> errors::Result<std::shared_ptr<EVP_PKEY>> {
    return key->pkey;
  };
  auto scratch = [&]() -> errors::Result<std::shared_ptr<File>> {
    return std::make_shared<File>(::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600), "scratch");
  };
  for (auto _ : state) {
    auto r = devicesoftwaredeployer::verifySignature(file.get(), static_cast<int64_t>(*size),
                                                     lookup, scratch);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(uint64_t{128} << 20));
}
// Format 4 is left out: it signs only "sums.bin", the archive's other entries are skipped.
BENCHMARK(BM_Verify)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond);

void BM_StoreHash(benchmark::State& state) {
  testing_support::TempDir dir;
  auto key = firmwareimage::NewKey();
  const std::string path = (dir / "image").string();
  auto size = firmwareimage::Write(path, {.payloadBytes = uint64_t{128} << 20}, *key);
  if (!key || !size) {
    state.SkipWithError("cannot write the image");
    return;
  }
  File file(::open(path.c_str(), O_RDONLY), path);
  for (auto _ : state) {
    if (!file.Rewind()) state.SkipWithError("cannot rewind");
    auto h = devicesoftwarestorage::CalculateHash(file, static_cast<int64_t>(*size));
    if (!h) state.SkipWithError(h.error().Message().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(*size));
}
BENCHMARK(BM_StoreHash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
