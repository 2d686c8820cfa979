#include "program/watchdog/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "base/log/logger/logger.h"
#include "testing/logcapture/logcapture.h"

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

using testing_support::LogCapture;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(Limits, Table) {
  struct Case {
    uint64_t total, heap, stack;
  } cases[] = {
      {2 * kGiB, 1 * kGiB, 300 * kMiB},     {512 * kMiB, 256 * kMiB, 256 * kMiB},
      {600 * kMiB, 300 * kMiB, 300 * kMiB}, {4 * kGiB, 2 * kGiB, 300 * kMiB},
      {8 * kGiB, 2 * kGiB, 300 * kMiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog::calculateHeapLimit(c.total), c.heap) << c.total;
    EXPECT_EQ(watchdog::calculateStackLimit(c.total), c.stack) << c.total;
  }
  EXPECT_EQ(watchdog::oldWalFileWatchdogLimit(40), 19398656u);
  EXPECT_EQ(watchdog::walFileWatchdogLimit(40), 27262976u);
  EXPECT_EQ(watchdog::walFileWatchdogLimit(0), 16777216u);
  EXPECT_EQ(watchdog::toMiB(2 * kMiB - 1), 1u);
}

struct Recorder {
  std::vector<std::string> reasons;
  int restarts = 0;
  errors::Status publish_result = errors::Ok();
  watchdog::ResourceDeps Deps() {
    watchdog::ResourceDeps d;
    d.publish_profiles = [this](const std::string& r) {
      reasons.push_back(r);
      return publish_result;
    };
    d.restart = [this] { ++restarts; };
    return d;
  }
};

watchdog::ResourceFigures Calm() {
  watchdog::ResourceFigures f;
  f.total_memory = 2 * kGiB;
  f.heap = 100 * kMiB;
  f.stack = 1 * kMiB;
  f.site_devices = 40;
  return f;
}

TEST(CheckResources, WalThresholds) {
  {
    LogCapture logs;
    Recorder rec;
    auto f = Calm();
    f.wal = 20000000;
    EXPECT_FALSE(watchdog::CheckResources(f, rec.Deps()));
    EXPECT_EQ(rec.restarts, 0);
    EXPECT_TRUE(rec.reasons.empty());
    EXPECT_THAT(logs.Lines(), ElementsAre("WARN Detected possibly large WAL file size (20.00MB), "
                                          "old threshold is (19.40MB) with 40 devices"));
  }
  {
    LogCapture logs;
    Recorder rec;
    auto f = Calm();
    f.wal = 30000000;
    EXPECT_TRUE(watchdog::CheckResources(f, rec.Deps()));
    EXPECT_EQ(rec.restarts, 1);
    EXPECT_THAT(rec.reasons, ElementsAre("large WAL file size detected, currently use (30.00MB), "
                                         "threshold is (27.26MB) with 40 devices"));
    EXPECT_THAT(logs.Lines(),
                ElementsAre("WARN Detected large WAL file size (30.00MB), threshold is (27.26MB) "
                            "with 40 devices - Will now pprof and then restart the service"));
  }
}

TEST(CheckResources, SeveralConditionsUploadOnceWithTheLastReason) {
  LogCapture logs;
  Recorder rec;
  auto f = Calm();
  f.heap = 1536 * kMiB;
  f.wal = 30000000;
  EXPECT_TRUE(watchdog::CheckResources(f, rec.Deps()));
  EXPECT_EQ(rec.restarts, 1);
  ASSERT_EQ(rec.reasons.size(), 1u);
  EXPECT_THAT(rec.reasons[0], StartsWith("large WAL file size detected"));
  EXPECT_THAT(logs.Lines(),
              ElementsAre("WARN Detected high heap memory usage (1536MiB) - Will now pprof and "
                          "then restart the service",
                          StartsWith("WARN Detected large WAL file size (30.00MB)")));
}

TEST(CheckResources, EachCondition) {
  struct Case {
    const char* what;
    std::function<void(watchdog::ResourceFigures&)> change;
    std::string reason_prefix;
  } cases[] = {
      {"heap", [](auto& f) { f.heap = 1025 * kMiB; },
       "high heap memory usage detected, currently use (1025MiB), threshold is (1024MiB)"},
      {"stack", [](auto& f) { f.stack = 301 * kMiB; },
       "high stack memory usage detected, currently use (301MiB), threshold is (300MiB)"},
      {"small host",
       [](auto& f) {
         f.total_memory = 512 * kMiB;
         f.stack = 257 * kMiB;
       },
       "high stack memory usage detected, currently use (257MiB), threshold is (256MiB)"},
      {"transaction", [](auto& f) { f.long_transaction = 16min + 30s; },
       "long database transaction detected, currently running time (16m30s), threshold is "
       "(15m0s), profile taken at ("},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto f = Calm();
    c.change(f);
    EXPECT_TRUE(watchdog::CheckResources(f, rec.Deps())) << c.what;
    EXPECT_EQ(rec.restarts, 1) << c.what;
    ASSERT_EQ(rec.reasons.size(), 1u) << c.what;
    EXPECT_THAT(rec.reasons[0], StartsWith(c.reason_prefix)) << c.what;
  }
  // Exactly at the limits: nothing happens.
  Recorder rec;
  auto f = Calm();
  f.heap = 1 * kGiB;
  f.stack = 300 * kMiB;
  f.wal = 19398656;
  EXPECT_FALSE(watchdog::CheckResources(f, rec.Deps()));
  EXPECT_EQ(rec.restarts, 0);
}

TEST(CheckResources, FailedUploadStillRestarts) {
  LogCapture logs;
  Recorder rec;
  rec.publish_result = errors::Fail("could not generate pprof profiles due to: disk full");
  auto f = Calm();
  f.heap = 2 * kGiB;
  EXPECT_TRUE(watchdog::CheckResources(f, rec.Deps()));
  EXPECT_EQ(rec.restarts, 1);
  EXPECT_THAT(logs.Lines(), Contains("WARN could not generate pprof profiles due to: disk full"));
}

// Each run checks and asks for the next one ten minutes on, until the check that restarts.
TEST(ResourceRoutine, ChecksEveryTenMinutesUntilItRestarts) {
  Recorder rec;
  auto deps = rec.Deps();
  int check = 0;
  deps.total_memory = [] { return 2 * kGiB; };
  deps.heap_in_use = [] { return 10 * kMiB; };
  deps.stack_in_use = [] { return kMiB; };
  deps.site_devices = [] { return int64_t{0}; };
  deps.tx_running_long = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (++check == 3) return 20min;
    return std::nullopt;
  };
  EXPECT_EQ(watchdog::CheckResourcesRun(deps), utils::Scheduler::Next(600s));
  EXPECT_EQ(watchdog::CheckResourcesRun(deps), utils::Scheduler::Next(600s));
  EXPECT_EQ(rec.restarts, 0);
  EXPECT_EQ(watchdog::CheckResourcesRun(deps), std::nullopt);
  EXPECT_EQ(rec.restarts, 1);
}

TEST(Wakeup, GapOverAMinuteRestarts) {
  LogCapture logs;
  std::chrono::nanoseconds clock = 1000s;
  int restarts = 0;
  watchdog::WakeupDeps deps;
  deps.now = [&] { return clock; };
  deps.restart = [&] { ++restarts; };
  watchdog::WakeupDetection detection(deps);
  // Exactly 60 s is no wake-up; 61.2 s is.
  for (auto step : {1s, 1s, 60s, 1s}) {
    clock += step;
    EXPECT_FALSE(detection.Poll()) << step.count();
  }
  clock += 61s + 200ms;
  EXPECT_TRUE(detection.Poll());
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("INFO Started wake up detection routine",
                          "INFO Detected wake up from sleep. 1m1.2s has passed since last poll - "
                          "Restarting"));
}

// The routines are timers of the scheduler they are given, which end with their handle.
TEST(Routines, AreTimersThatStopWithTheirHandle) {
  LogCapture logs;
  utils::Scheduler scheduler({.threads = 1, .name = "watchdog test"});
  int restarts = 0;
  watchdog::WakeupDeps wake;
  wake.restart = [&] { ++restarts; };
  auto wakeup = watchdog::RestartOnWakeupFromSleepRoutine(scheduler, wake);
  Recorder rec;
  auto resources = watchdog::RestartOnExcessiveResourceUsageRoutine(scheduler, rec.Deps());
  EXPECT_TRUE(wakeup.Active());
  EXPECT_TRUE(resources.Active());
  EXPECT_THAT(logs.Lines(), Contains("INFO Started high resource usage detection routine"));
  wakeup.Stop();
  resources.Stop();
  EXPECT_FALSE(wakeup.Active());
  EXPECT_FALSE(resources.Active());
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(rec.restarts, 0);
}

TEST(Wakeup, BootTimeIncludesWhatTheMonotonicClockCounts) {
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  auto boot = watchdog::BootTime();
  EXPECT_GE(boot, std::chrono::seconds(mono.tv_sec));
}

TEST(Platform, FiguresArePlausible) {
  EXPECT_GT(watchdog::TotalMemory(), 16 * kMiB);
  std::vector<char> block(8 * kMiB, 'x');
  EXPECT_GE(watchdog::HeapInUse(), 8 * kMiB);
  EXPECT_GT(watchdog::StackInUse(), 0u);
}

}  // namespace
