#include "profiling/heap.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "profiling/profile.h"

namespace profiling {

namespace {

constexpr int kMaxDepth = 64;

std::atomic<std::size_t> sampleRate{kDefaultHeapSampleRate};

struct Bucket {
  std::int64_t allocs = 0, allocBytes = 0, frees = 0, freeBytes = 0;
};
struct Live {
  std::size_t size;
  Bucket* bucket;
};

// The sampled allocations. Built on first use and never destroyed: deletes may run after
// static destruction.
struct Samples {
  std::mutex mu;
  std::map<std::vector<std::uintptr_t>, Bucket> buckets;
  std::unordered_map<void*, Live> live;
};
Samples* samples = nullptr;  // set once under samplesInit
std::once_flag samplesInit;

// One bit per cell: set while a live sample hashes to it. A delete looks up the sampled set
// only when its bit is set, so the common delete costs one load from a table of 8 KiB that
// stays in the first-level cache. The counts behind the bits change under Samples::mu.
constexpr std::size_t kFilterCells = 1 << 16;
std::atomic<std::uint64_t> filterBits[kFilterCells / 64];
std::uint32_t filterCounts[kFilterCells];  // guarded by Samples::mu

std::size_t Cell(const void* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
  return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 48) & (kFilterCells - 1);
}

bool MaySampled(const void* p) {
  const std::size_t c = Cell(p);
  return (filterBits[c / 64].load(std::memory_order_acquire) >> (c % 64)) & 1U;
}

// Under Samples::mu.
void CountIn(const void* p) {
  const std::size_t c = Cell(p);
  if (filterCounts[c]++ == 0)
    filterBits[c / 64].fetch_or(1ULL << (c % 64), std::memory_order_release);
}
void CountOut(const void* p) {
  const std::size_t c = Cell(p);
  if (--filterCounts[c] == 0)
    filterBits[c / 64].fetch_and(~(1ULL << (c % 64)), std::memory_order_release);
}

// Per thread: bytes left until the next sample, a random state, and whether this thread is
// inside the profiler (its own allocations are never sampled).
thread_local std::int64_t untilSample = 0;
thread_local std::uint64_t rng = 0;
thread_local bool inProfiler = false;

std::int64_t NextGap(std::size_t rate) {
  if (rng == 0) rng = reinterpret_cast<std::uintptr_t>(&rng) ^ 0x2545F4914F6CDD1DULL;
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  // Exponentially distributed with the rate as mean, so that every byte is equally likely
  // to be sampled.
  const double u = (static_cast<double>(rng >> 11) + 1.0) / 9007199254740993.0;
  return static_cast<std::int64_t>(-std::log(u) * static_cast<double>(rate)) + 1;
}

struct Guard {
  Guard() { inProfiler = true; }
  ~Guard() { inProfiler = false; }
};

Samples& TheSamples() {
  std::call_once(samplesInit, [] { samples = new Samples(); });
  return *samples;
}

[[gnu::cold, gnu::noinline]] void Record(void* p, std::size_t size) {
  Guard g;
  void* frames[kMaxDepth];
  const int n = ::backtrace(frames, kMaxDepth);
  std::vector<std::uintptr_t> stack;
  stack.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) stack.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  Samples& s = TheSamples();
  std::lock_guard l(s.mu);
  Bucket& b = s.buckets[std::move(stack)];
  ++b.allocs;
  b.allocBytes += static_cast<std::int64_t>(size);
  s.live[p] = {size, &b};
  CountIn(p);
}

[[gnu::cold, gnu::noinline]] void Forget(void* p) {
  Guard g;
  Samples& s = TheSamples();
  std::lock_guard l(s.mu);
  auto it = s.live.find(p);
  if (it == s.live.end()) return;
  ++it->second.bucket->frees;
  it->second.bucket->freeBytes += static_cast<std::int64_t>(it->second.size);
  s.live.erase(it);
  CountOut(p);
}

// The common case is one thread-local subtraction and one comparison.
inline void Sampled(void* p, std::size_t size) {
  untilSample -= static_cast<std::int64_t>(size);
  if (untilSample > 0 || p == nullptr || inProfiler) return;
  const std::size_t rate = sampleRate.load(std::memory_order_relaxed);
  if (rate == 0) {
    untilSample = std::numeric_limits<std::int32_t>::max();  // look at the rate again later
    return;
  }
  const bool first = rng == 0;
  untilSample = NextGap(rate);
  if (first) return;
  try {
    Record(p, size);
  } catch (...) {
    // Out of memory for the profiler's own books: the allocation goes unrecorded.
  }
}

inline void Released(void* p) {
  if (MaySampled(p) && p != nullptr && !inProfiler) Forget(p);
}

// Unsampling: a sample stands for 1 / (1 - e^(-size/rate)) allocations of its size.
std::pair<std::int64_t, std::int64_t> Scale(std::int64_t count, std::int64_t bytes,
                                            std::size_t rate) {
  if (count == 0 || bytes == 0 || rate == 0) return {count, bytes};
  const double avg = static_cast<double>(bytes) / static_cast<double>(count);
  const double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<std::int64_t>(static_cast<double>(count) * scale),
          static_cast<std::int64_t>(static_cast<double>(bytes) * scale)};
}

}  // namespace

void SetHeapSampleRate(std::size_t bytes) { sampleRate.store(bytes, std::memory_order_relaxed); }
std::size_t HeapSampleRate() { return sampleRate.load(std::memory_order_relaxed); }

errors::Result<std::string> HeapProfile() {
  const std::size_t rate = HeapSampleRate() == 0 ? kDefaultHeapSampleRate : HeapSampleRate();
  std::vector<StackSample> out;
  {
    Guard g;
    Samples& s = TheSamples();
    std::lock_guard l(s.mu);
    out.reserve(s.buckets.size());
    for (const auto& [stack, b] : s.buckets) {
      auto [ao, ab] = Scale(b.allocs, b.allocBytes, rate);
      auto [io, ib] = Scale(b.allocs - b.frees, b.allocBytes - b.freeBytes, rate);
      out.push_back({stack, {ao, ab, io, ib}, false});
    }
  }
  ProfileSpec spec;
  spec.sample_types = {{"alloc_objects", "count"},
                       {"alloc_space", "bytes"},
                       {"inuse_objects", "count"},
                       {"inuse_space", "bytes"}};
  spec.period_type = {"space", "bytes"};
  spec.period = static_cast<std::int64_t>(rate);
  spec.time_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  spec.drop_leading = {"profiling::", "operator new", "std::__new_allocator",
                       "__gnu_cxx::new_allocator"};
  Guard g;
  return BuildProfile(spec, out);
}

}  // namespace profiling

#if !defined(__SANITIZE_ADDRESS__)

namespace profiling {
namespace {

// As the standard operators: on failure the new-handler runs and the allocation is tried
// again; without a handler the caller gets nullptr (and the throwing forms bad_alloc).
void* Allocate(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
      Sampled(p, n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) return nullptr;
    h();
  }
}
void* AllocateAligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  // Rounding up such a size would wrap around to a small block.
  if (n > std::numeric_limits<std::size_t>::max() - align) return nullptr;
  const std::size_t size = ((n == 0 ? 1 : n) + align - 1) / align * align;
  for (;;) {
    if (void* p = std::aligned_alloc(align, size)) {
      Sampled(p, n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) return nullptr;
    h();
  }
}
// Out of line: inlined into a caller in this file, GCC would see free() meet operator new.
[[gnu::noinline]] void Release(void* p) {
  Released(p);
  std::free(p);
}

}  // namespace
}  // namespace profiling

using profiling::Allocate;
using profiling::AllocateAligned;
using profiling::Release;

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = AllocateAligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(n, a, t);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

#endif
