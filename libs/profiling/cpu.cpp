/*
 * Samples stacks from a SIGPROF handler and turns them into a profile. The handler claims a slot
 * in a fixed ring, fills it and marks it ready; a collector thread drains ready slots into a map
 * that counts identical stacks. Starting publishes the ring before arming the timer. Stopping
 * reverses that: timer off, ring cleared, running handlers awaited, collector joined, and one last
 * drain before the profile is built.
 */
#include "profiling/cpu.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/utils/threadname.h"
#include "profiling/profile.h"

namespace profiling {

namespace {

constexpr int kMaxDepth = 64;
constexpr std::uint32_t kRingSlots = 1024;  // far more than arrive between two collections
// At the top rate of 1000 Hz, eight busy cores produce about 160 samples in this time, well below
// the number of slots.
constexpr auto kCollectEvery = std::chrono::milliseconds(20);

// The handler moves a slot from kFree through kWriting to kReady, and Drain moves it back to
// kFree. The plain fields of a slot belong to whoever the state names, which is why they need no
// atomics.
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  int depth = 0;
  bool exact = false;
  void* pcs[kMaxDepth];
};

std::atomic<Slot*> ring{nullptr};
std::atomic<std::uint32_t> nextSlot{0};
std::atomic<int> inHandler{0};
std::atomic<std::uint64_t> dropped{0};

// Returns 0 on other architectures, which the handler takes as "unknown" and answers with its
// fixed frame skip.
std::uintptr_t InterruptedPC(void* uc) {
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(ctx->uc_mcontext.pc);
#elif defined(__mips__)
  return static_cast<std::uintptr_t>(ctx->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<std::uintptr_t>(ctx->uc_mcontext.arm_pc);
#else
  (void)ctx;
  return 0;
#endif
}

// Async-signal-safe: atomics and backtrace() only (its unwinder is loaded before the timer
// starts; glibc's object lookup for the unwinder takes no lock).
void OnSIGPROF(int, siginfo_t*, void* uc) {
  // backtrace may change errno, and the interrupted code could be about to read it.
  const int saved = errno;
  // Counted before the ring is loaded, because StopCPUProfile waits for this count before the
  // slots can be freed.
  inHandler.fetch_add(1, std::memory_order_acq_rel);
  if (Slot* r = ring.load(std::memory_order_acquire)) {
    Slot& s = r[nextSlot.fetch_add(1, std::memory_order_relaxed) % kRingSlots];
    int expected = kFree;
    // Handlers can run on several threads at once, and a slot may not be drained yet. If the slot
    // is not free the sample is dropped, since a signal handler must not wait.
    if (s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      void* frames[kMaxDepth + 4];
      const int n = ::backtrace(frames, kMaxDepth + 4);
      // Start at the interrupted instruction, below the handler and the signal trampoline.
      const auto pc = InterruptedPC(uc);
      // Fallback when the interrupted address is not among the first six frames: skip two frames,
      // or keep none if there are no more than two. A match at index 3 instead stores frames from
      // 3 on and sets exact.
      int first = n > 2 ? 2 : n;
      bool exact = false;
      for (int i = 0; i < n && i < 6; ++i) {
        if (pc != 0 && reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
          first = i;
          exact = true;
          break;
        }
      }
      int depth = 0;
      for (int i = first; i < n && depth < kMaxDepth; ++i) s.pcs[depth++] = frames[i];
      s.depth = depth;
      s.exact = exact;
      // The release store publishes depth, exact and pcs to the acquire load in Drain, so it must
      // come last.
      s.state.store(kReady, std::memory_order_release);
    } else {
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  inHandler.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved;
}

// exact is part of the key, so the same addresses are counted separately when only one of the
// stacks starts at the interrupted instruction.
struct Key {
  std::vector<std::uintptr_t> pcs;
  bool exact;
  bool operator<(const Key& o) const { return std::tie(exact, pcs) < std::tie(o.exact, o.pcs); }
};

struct Session {
  std::unique_ptr<Slot[]> slots;
  std::map<Key, std::int64_t> counts;
  std::mutex mu;  // counts
  // Declared after slots, counts and mu, so it is destroyed first: its destructor stops and joins
  // the thread while the data that Drain uses still exists.
  std::jthread collector;
  std::chrono::system_clock::time_point started;
  int hz = 100;

  void Drain() {
    std::lock_guard l(mu);
    for (std::uint32_t i = 0; i < kRingSlots; ++i) {
      Slot& s = slots[i];
      if (s.state.load(std::memory_order_acquire) != kReady) continue;
      Key k{{}, s.exact};
      k.pcs.reserve(static_cast<std::size_t>(s.depth));
      for (int j = 0; j < s.depth; ++j) k.pcs.push_back(reinterpret_cast<std::uintptr_t>(s.pcs[j]));
      ++counts[k];
      // Freed only after the stack has been copied, as a handler may overwrite the slot at once.
      s.state.store(kFree, std::memory_order_release);
    }
  }
};

std::mutex sessionMu;
std::unique_ptr<Session> session;  // guarded by sessionMu
bool handlerInstalled = false;     // guarded by sessionMu

// A rate of 0 leaves the structure zeroed, which disarms the timer. 100 Hz gives an interval of
// 10000 microseconds, also used as the delay before the first signal.
errors::Status SetTimer(int hz) {
  itimerval t{};
  if (hz > 0) {
    t.it_interval.tv_usec = 1000000 / hz;
    t.it_value = t.it_interval;
  }
  if (::setitimer(ITIMER_PROF, &t, nullptr) != 0)
    return errors::Failf("setitimer: {}", std::strerror(errno));
  return {};
}

}  // namespace

errors::Status StartCPUProfile(int hz) {
  if (hz <= 0 || hz > 1000) return errors::Failf("profiling rate {} Hz out of range", hz);
  std::lock_guard l(sessionMu);
  if (session) return errors::Fail(ErrCPUProfileInUse);
  if (!handlerInstalled) {
    void* warm[4];
    ::backtrace(warm, 4);  // loads the unwinder outside the signal handler
    struct sigaction sa {};
    sa.sa_sigaction = &OnSIGPROF;
    // SA_SIGINFO supplies the context that holds the interrupted address; SA_RESTART lets many
    // interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPROF, &sa, nullptr) != 0)
      return errors::Failf("sigaction: {}", std::strerror(errno));
    handlerInstalled = true;
  }
  auto s = std::make_unique<Session>();
  s->slots = std::make_unique<Slot[]>(kRingSlots);
  s->hz = hz;
  s->started = std::chrono::system_clock::now();
  dropped = 0;
  ring.store(s->slots.get(), std::memory_order_release);
  Session* raw = s.get();
  s->collector = std::jthread([raw](std::stop_token st) {
    utils::SetThreadName("cpu-profile");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is always false, so wait_for returns false on timeout and on a stop request
    // alike. The check inside the loop is what ends it.
    while (!cv.wait_for(lk, st, kCollectEvery, [] { return false; })) {
      if (st.stop_requested()) break;
      raw->Drain();
    }
  });
  if (auto st = SetTimer(hz); !st) {
    // Returning destroys s, which joins the collector and frees the slots, so the handler must no
    // longer find them.
    ring.store(nullptr, std::memory_order_release);
    return st;
  }
  session = std::move(s);
  return {};
}

errors::Result<std::string> StopCPUProfile() {
  std::unique_ptr<Session> s;
  {
    std::lock_guard l(sessionMu);
    if (!session) return errors::Fail("no cpu profile running");
    (void)SetTimer(0);
    ring.store(nullptr, std::memory_order_release);
    // A handler that took the ring before it was cleared finishes with it first.
    while (inHandler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    // Once the session is moved out, the lock is released and a new profile can start while this
    // one is still being built.
    s = std::move(session);
  }
  s->collector.request_stop();
  s->collector.join();
  // Picks up samples that arrived after the collector's last pass; with the thread joined and the
  // ring cleared, nothing else touches the slots.
  s->Drain();
  const auto now = std::chrono::system_clock::now();
  // Each sample stands for one timer period: at 100 Hz that is 10000000 ns, so 7 samples of a
  // stack become 70 ms of processor time.
  const std::int64_t period = 1'000'000'000LL / s->hz;
  ProfileSpec spec;
  spec.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  spec.period_type = {"cpu", "nanoseconds"};
  spec.period = period;
  spec.time_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s->started.time_since_epoch()).count();
  spec.duration_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - s->started).count();
  std::vector<StackSample> samples;
  samples.reserve(s->counts.size());
  for (const auto& [k, n] : s->counts) samples.push_back({k.pcs, {n, n * period}, k.exact});
  return BuildProfile(spec, samples);
}

errors::Result<std::string> CPUProfile(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (auto st = StartCPUProfile(); !st) return tl::unexpected(st.error());
  std::mutex m;
  std::condition_variable_any cv;
  {
    std::unique_lock lk(m);
    // Ends on the duration or a stop request, and either way the samples gathered so far are
    // returned.
    cv.wait_for(lk, stop, duration, [] { return false; });
  }
  return StopCPUProfile();
}

}  // namespace profiling
