/*
 * Checks the restart by letting it really end a process: the death tests run it in a child, and
 * the parent then examines the exit status, the log lines on standard error and the files left
 * behind. Parent and child share one directory, which the parent creates, fills and removes. The
 * last test needs no child, since a stopped wait must return without restarting.
 */
#include "restart/restart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/logger/logger.h"
#include "pkg/systemenv/systemenv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes every entry to standard error at once, where the death test looks for it.
class StderrSink : public logger::Logger {
 public:
  void Close() override {}
  void Log(const logger::LogEntry& e) override {
    std::fprintf(stderr, "%s %s\n", logger::LevelName(e.Level), e.Message.c_str());
  }
};

void UseStderrLog() {
  logger::SetDefault(
      logger::Handler::New(logger::LogLevel::kDebug, {std::make_shared<StderrSink>()}));
  // Closing the logger first brings out queued lines, which an immediate exit could lose; the
  // death tests match against them.
  restart::testhooks::SetExit([](int code) {
    logger::Close();  // the test wants to see the lines that led to the exit
    std::_Exit(code);
  });
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary afresh instead of going on from a bare fork,
    // which is why SetUp runs in it too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again from the start: it works in the parent's
    // directory, which it finds in the environment.
    child_ = !GTEST_FLAG_GET(internal_run_death_test).empty();
    if (child_) {
      dir_ = std::getenv("RESTART_TEST_DIR");
    } else {
      // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
      // afterwards.
      std::string tmpl = (fs::temp_directory_path() / "restart_test.XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
      ::setenv("RESTART_TEST_DIR", tmpl.c_str(), 1);
    }
    exe_ = dir_ / "rivizezozud";
    if (!child_) {
      std::ofstream(exe_) << "old binary";
      ::chmod(exe_.c_str(), 0755);
    }
  }
  void TearDown() override {
    if (!child_) fs::remove_all(dir_);
  }
  bool child_ = false;
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_, exe_;
};

TEST_F(RestartTest, SwapsInTheNewExecutableAndExitsWithZero) {
  fs::path fresh = dir_ / "update123" / "diduzazidozode_linux_arm64";
  // Only the parent writes the new binary; the child finds it on disk when it reaches the restart.
  if (!child_) {
    fs::create_directories(fresh.parent_path());
    std::ofstream(fresh) << "new binary";
  }
  EXPECT_EXIT(
      {
        UseStderrLog();
        systemenv::SetExecutablePath(exe_.string());
        restart::MustRestartService(fresh.string());
      },
      testing::ExitedWithCode(0), "INFO About to restart service with new binary: .*update123");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(Read(exe_), "new binary");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file-type bits. The old file had 0755, so 0700 shows that the mode was set
  // after the swap.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RestartTest, WithoutNewExecutableLeavesItAlone) {
  EXPECT_EXIT(
      {
        UseStderrLog();
        systemenv::SetExecutablePath(exe_.string());
        restart::MustRestartService("");
      },
      testing::ExitedWithCode(0), "INFO About to restart service\\.");
  EXPECT_EQ(Read(exe_), "old binary");
}

TEST_F(RestartTest, FailedSwapIsFatal) {
  EXPECT_EXIT(
      {
        UseStderrLog();
        systemenv::SetExecutablePath(exe_.string());
        restart::MustRestartService((dir_ / "missing").string());
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "rename");
  EXPECT_EQ(Read(exe_), "old binary");
}

TEST_F(RestartTest, TimeoutWaitsBeforeItLogs) {
  EXPECT_EXIT(
      {
        UseStderrLog();
        restart::testhooks::SetSleep([](std::chrono::nanoseconds d) {
          logger::Close();  // every line logged so far is out before "slept"
          std::fprintf(
              stderr, "slept %lld s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
          // The logger was closed just above, so a new one is needed for the restart line that
          // follows "slept".
          logger::SetDefault(
              logger::Handler::New(logger::LogLevel::kDebug, {std::make_shared<StderrSink>()}));
        });
        restart::MustRestartServiceWithTimeout(300s);
      },
      testing::ExitedWithCode(0), "slept 300 s\nINFO About to restart service\\.");
}

}  // namespace

TEST(RestartWithStop, AStopEndsTheWaitWithoutARestart) {
  std::atomic<bool> exited{false};
  restart::testhooks::SetExit([&](int) { exited = true; });
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    restart::MustRestartServiceWithTimeout(300s, stop.get_token());
    returned = true;
  });
  // May come before or during the wait; the waiter must return in both cases.
  stop.request_stop();
  waiter.join();  // at once, not after 300 s
  EXPECT_TRUE(returned);
  EXPECT_FALSE(exited);

  std::stop_source before;
  before.request_stop();
  // A token already stopped on entry must end the wait at once too.
  restart::MustRestartServiceWithTimeout(300s, before.get_token());
  EXPECT_FALSE(exited);
  // The hook refers to the local exited, so it is replaced before that variable goes away.
  restart::testhooks::SetExit([](int code) { ::_exit(code); });
}
