/*
 * Tests the processor and heap profiles by decoding the real output, and the pages through a real
 * server and client in this process. Functions that are never inlined, ProfiledHotLoop and
 * AllocateLargeBlock, do a known amount of work so that their names and values can be found in the
 * samples. The processor profiler is shared by the process, so each test that starts it must also
 * stop it before the next start. The heap tests that need the replaced operators skip themselves
 * under AddressSanitizer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <limits>
#include <map>
#include <new>
#include <thread>

#include "http/server.h"
#include "httpclient/client.h"
#include "profiling/cpu.h"
#include "profiling/decode_test.h"
#include "profiling/heap.h"
#include "profiling/pages.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Profile = perftools::profiles::Profile;
using profiling::testread::Frame;
using profiling::testread::Frames;
using profiling::testread::SampleTypes;

// A failed decoding is reported and yields an empty profile, so the caller's checks go on without
// dereferencing an error.
Profile Decode(const std::string& gz) {
  auto p = profiling::testread::Decode(gz);
  EXPECT_TRUE(p);
  return p ? *p : Profile{};
}

// Processor time of the calling thread only: time spent waiting for a core does not count, so a
// loaded machine does not shorten the work measured.
double CPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The volatile store makes the loop's result observable, so the compiler cannot remove the loop.
volatile std::uint64_t sink = 0;

// Spins for the given processor time of this thread.
[[gnu::noinline]] void ProfiledHotLoop(double seconds) {
  const double until = CPUSeconds() + seconds;
  std::uint64_t x = 1;
  while (CPUSeconds() < until) {
    // Many rounds between two readings of the clock keep the cost of the clock call small beside
    // the loop's own work.
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    sink = x;
  }
}

TEST(CPUProfile, TheHotFunctionIsOnTopWithItsSourceLine) {
  ASSERT_TRUE(profiling::StartCPUProfile());
  // The second start must fail without disturbing the first profile, which goes on to record the
  // loop.
  auto again = profiling::StartCPUProfile();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(profiling::ErrCPUProfileInUse));
  EXPECT_EQ(again.error().Message(), "cpu profiling already in use");
  ProfiledHotLoop(0.6);
  auto gz = profiling::StopCPUProfile();
  ASSERT_TRUE(gz) << gz.error().Message();
  Profile p = Decode(*gz);
  EXPECT_EQ(SampleTypes(p), (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  // 10,000,000 ns between samples is 100 samples per second, so 0.6 s of work gives about 60.
  EXPECT_EQ(p.period(), 10'000'000);
  EXPECT_GT(p.duration_nanos(), 0);
  // Flat samples per leaf function.
  std::map<std::string, std::int64_t> flat;
  std::int64_t total = 0;
  Frame hot;
  for (const auto& s : p.sample()) {
    auto frames = Frames(p, s);
    // The leaf is read as frames[0] below, so an empty stack has to end the test here.
    ASSERT_FALSE(frames.empty());
    flat[frames[0].function] += s.value(0);
    total += s.value(0);
    if (frames[0].function.find("ProfiledHotLoop") != std::string::npos) hot = frames[0];
  }
  // About 60 at 100 Hz; a machine loaded far past its cores delivers fewer of the timer's
  // signals (20 seen at load 33 on 15 cores), still enough to rank the functions.
  ASSERT_GE(total, 10);
  // The check on total above also ensures that flat is not empty, so top can be dereferenced.
  auto top = std::max_element(flat.begin(), flat.end(),
                              [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_THAT(top->first, HasSubstr("ProfiledHotLoop")) << ::testing::PrintToString(flat);
  EXPECT_THAT(hot.file, testing::EndsWith("profiling_test.cpp"));
  EXPECT_GT(hot.line, 0);
  // Its callers are there too: the test body calls it.
  bool caller = false;
  for (const auto& s : p.sample()) {
    for (const auto& f : Frames(p, s))
      caller |= f.function.find("TheHotFunctionIsOnTopWithItsSourceLine") != std::string::npos;
  }
  EXPECT_TRUE(caller);
  // Stopped: a new one may start.
  ASSERT_TRUE(profiling::StartCPUProfile());
  EXPECT_TRUE(profiling::StopCPUProfile());
}

// The pointer itself is volatile, so the store must happen and the compiler cannot leave out the
// allocation.
char* volatile kept = nullptr;

// 48 MiB is 96 times the default mean distance of 512 KiB, so the chance that the block goes
// unsampled is about e^-96.
[[gnu::noinline]] void AllocateLargeBlock() { kept = new char[48 << 20]; }

// The in-use and allocated bytes of the samples whose stack holds the function.
std::pair<std::int64_t, std::int64_t> InUseAndAllocated(const Profile& p,
                                                        const std::string& function) {
  // The indexes follow the order of the sample types: 3 is inuse_space, 1 is alloc_space.
  return {profiling::testread::ValueWith(p, function, 3),
          profiling::testread::ValueWith(p, function, 1)};
}

TEST(HeapProfile, ALargeAllocationIsThereUntilItIsFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the operators are not replaced under AddressSanitizer";
#endif
  AllocateLargeBlock();
  auto gz = profiling::HeapProfile();
  ASSERT_TRUE(gz) << gz.error().Message();
  Profile p = Decode(*gz);
  EXPECT_EQ(SampleTypes(p), (std::vector<std::string>{"alloc_objects/count", "alloc_space/bytes",
                                                      "inuse_objects/count", "inuse_space/bytes"}));
  EXPECT_EQ(p.period(), static_cast<std::int64_t>(profiling::kDefaultHeapSampleRate));
  auto [inuse, alloc] = InUseAndAllocated(p, "AllocateLargeBlock");
  // Exact equality holds although the values are scaled: the factor 1 / (1 - e^-96) rounds to
  // exactly 1 in a double.
  EXPECT_EQ(inuse, 48 << 20);
  EXPECT_EQ(alloc, 48 << 20);
  // The profiler's own frames are not in the stacks: the allocating function is the leaf.
  for (const auto& s : p.sample()) {
    auto frames = Frames(p, s);
    if (!frames.empty() && frames[0].function.find("AllocateLargeBlock") != std::string::npos) {
      EXPECT_THAT(frames[0].file, testing::EndsWith("profiling_test.cpp"));
    }
  }

  // The delete finds the live sample and counts it as freed in the bucket of the allocating stack.
  // In use becomes 1 - 1 = 0 objects, while the allocated totals never go down.
  delete[] kept;
  kept = nullptr;
  p = Decode(*profiling::HeapProfile());
  std::tie(inuse, alloc) = InUseAndAllocated(p, "AllocateLargeBlock");
  EXPECT_EQ(inuse, 0);
  EXPECT_EQ(alloc, 48 << 20);
}

// A size no allocator can serve is refused as the standard operators refuse it, aligned or not.
TEST(HeapProfile, ImpossibleSizesAreRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the operators are not replaced under AddressSanitizer";
#endif
  // Volatile hides the value from the compiler, which could otherwise judge the impossible size
  // while compiling. With 64 bits it is 2^64 - 9.
  volatile std::size_t huge = std::numeric_limits<std::size_t>::max() - 8;
  // operator new throws first, so the delete is not reached; it would only free the block if the
  // allocation succeeded.
  EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
  // Rounding this size up to a multiple of 64 would wrap: adding 63 gives 54, which rounds down to
  // 0. The aligned path refuses it before that sum.
  EXPECT_THROW(
      ::operator delete (::operator new (huge, std::align_val_t{64}), std::align_val_t{64}),
      std::bad_alloc);
  EXPECT_EQ(::operator new (huge, std::align_val_t{64}, std::nothrow), nullptr);
}

// Each test gets its own server on the profiling router, with a limit of 60 seconds so that 61 is
// refused. The client's 30-second timeout leaves ample room for the one-second profile.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv =
        http::Server::Listen({}, profiling::Pages({.max_seconds = std::chrono::seconds(60)}));
    // A fatal failure in SetUp keeps the test body from running, so server_ is set whenever Get is
    // called.
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
  }
  // Sends one request and waits for the answer. A transport error fails the test and yields a
  // default response, so the checks that follow can still run.
  http::client::Response Get(const std::string& path, const std::string& method = "GET",
                             std::string body = "") {
    http::client::Request r;
    r.method = method;
    r.url = "http://" + server_->Address() + path;
    if (!body.empty()) r.body = body;
    auto resp = client_.Do(r);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : http::client::Response{};
  }

  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<http::Server> server_;
  http::client::Client client_{http::client::Options{.timeout = std::chrono::seconds(30)}};
};

TEST_F(Pages, IndexCommandLineSymbolAndTrace) {
  auto index = Get("/debug/pprof/");
  EXPECT_EQ(index.status_code, 200);
  for (const char* page : {"cmdline", "heap", "profile", "symbol", "trace"}) {
    EXPECT_THAT(index.body, HasSubstr(std::string("href=\"") + page + "\""));
  }
  auto cmd = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status_code, 200);
  EXPECT_THAT(cmd.body, HasSubstr("profiling_test"));
  EXPECT_EQ(cmd.body.find('\n'), std::string::npos);

  // Without a query there are no addresses, and only the heading line remains.
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  const auto fn = reinterpret_cast<std::uintptr_t>(&AllocateLargeBlock);
  // Only the first word gives a line: 0x1 parses but no function holds it, and "junk" does not
  // parse.
  auto sym = Get("/debug/pprof/symbol", "POST", fmt::format("{:#x}+0x1+junk", fn));
  EXPECT_EQ(sym.status_code, 200);
  EXPECT_THAT(sym.body, StartsWith(fmt::format("num_symbols: 1\n{:#x} ", fn)));
  EXPECT_THAT(sym.body, HasSubstr("AllocateLargeBlock"));
  // The same address in the query must give the same answer as in the body.
  auto viaQuery = Get(fmt::format("/debug/pprof/symbol?{:#x}", fn));
  EXPECT_EQ(viaQuery.body, sym.body);

  auto trace = Get("/debug/pprof/trace");
  EXPECT_EQ(trace.status_code, 501);
  EXPECT_THAT(trace.body, HasSubstr("no execution tracer"));
  // No page has this name, so the wildcard handler answers.
  EXPECT_EQ(Get("/debug/pprof/goroutine").status_code, 404);
}

// The server runs in this process, so a profile started directly here blocks the one the page asks
// for.
TEST_F(Pages, ProcessorProfileOneAtATime) {
  ASSERT_TRUE(profiling::StartCPUProfile());
  auto busy = Get("/debug/pprof/profile?seconds=1");
  // Must come before the later one-second request, which needs the profiler free.
  ASSERT_TRUE(profiling::StopCPUProfile());
  EXPECT_EQ(busy.status_code, 500);
  EXPECT_EQ(busy.body, "could not start CPU profile due to: cpu profiling already in use\n");

  // Refused by the limit before any profile starts, so the answer comes without a wait.
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=61").status_code, 400);
  auto got = Get("/debug/pprof/profile?seconds=1");
  ASSERT_EQ(got.status_code, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  Profile p = Decode(got.body);
  EXPECT_EQ(SampleTypes(p), (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  // The handler sleeps for at least the requested second between start and stop.
  EXPECT_GE(p.duration_nanos(), 1'000'000'000);

  auto heap = Get("/debug/pprof/heap");
  ASSERT_EQ(heap.status_code, 200);
  // Only the sample types are checked: they come from the profile's specification and are there
  // even without samples.
  EXPECT_EQ(SampleTypes(Decode(heap.body)).size(), 4u);
}

}  // namespace
