#include "program/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/log.h"
#include "testing/blocked/blocked.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

TEST(WaitForExit, ClosedDoneReturnsFalseAtOnce) {
  program::Program p;
  program::Done done;
  done.Close();
  EXPECT_FALSE(p.WaitForExit(&done));
}

TEST(WaitForExit, DoneClosedLater) {
  program::Program p;
  program::Done done;
  std::thread t([&] { done.Close(); });
  EXPECT_FALSE(p.WaitForExit(&done));
  t.join();
}

TEST(WaitForExit, InterruptEndsTheWait) {
  // Held first: on a slow machine the signal may come before the wait has begun, and must not
  // end the test process then.
  program::HoldSignal(SIGINT);
  program::Program p;
  program::Done done;
  const std::atomic<pid_t> waiter{testing_support::ThisThread()};
  std::thread t([&] {
    EXPECT_TRUE(testing_support::WaitBlocked(waiter, testing_support::PollCalls()));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_TRUE(p.WaitForExit(&done));
  t.join();
}

TEST(PanicToLog, ReplaysPreviousStandardError) {
  testing_support::TempDir dir;
  auto path = (dir / "sitectrl.log.err").string();
  std::ofstream(path) << "panic: boom\n\ngoroutine 1\n";
  testing_support::LogCapture log(logger::LogLevel::kInfo);
  logger::MemLogger mem;
  int saved = ::dup(2);
  program::EnablePanicToLogHandling(mem, path);
  ::dup2(saved, 2);
  ::close(saved);
  const auto msgs = log.Messages();
  EXPECT_EQ(mem.Panic(), "panic: boom\n\ngoroutine 1\n");
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(
      msgs[0].rfind(
          "Detected redirected stderr file, with error text from previous running instance at ", 0),
      0u);
  EXPECT_EQ(msgs[1], "panic: boom");
  EXPECT_EQ(msgs[2], "");
  EXPECT_EQ(msgs[3], "goroutine 1");
  EXPECT_EQ(msgs[4], "");
  EXPECT_TRUE(std::filesystem::exists(path));  // recreated empty for this run
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(WaitForExit, HeldInterruptWaitsForTheNextWait) {
  program::HoldSignal(SIGINT);
  ::kill(::getpid(), SIGINT);  // nobody waits yet: kept pending, not fatal
  program::Program p;
  program::Done done;
  EXPECT_TRUE(p.WaitForExit(&done));
  done.Close();
  EXPECT_FALSE(p.WaitForExit(&done));  // taken once
}

TEST(WaitForExit, StopOnTheTokenEndsTheWait) {
  program::Program p;
  {
    std::stop_source stop;
    program::Done done;
    const std::atomic<pid_t> waiter{testing_support::ThisThread()};
    std::thread t([&] {
      EXPECT_TRUE(testing_support::WaitBlocked(waiter, testing_support::PollCalls()));
      stop.request_stop();
    });
    EXPECT_TRUE(p.WaitForExit(&done, stop.get_token()));
    t.join();
    EXPECT_TRUE(p.WaitForExit(nullptr, stop.get_token()));  // already stopped
  }
  {
    std::stop_source stop;
    program::Done done;
    std::thread t([&] { done.Close(); });
    EXPECT_FALSE(p.WaitForExit(&done, stop.get_token()));
    t.join();
    stop.request_stop();
    EXPECT_FALSE(p.WaitForExit(&done, stop.get_token()));  // a closed done comes first
  }
}

TEST(StopSignal, InterruptOrTerminationStopsTheToken) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    program::StopSignal stop;
    ::kill(::getpid(), sig);  // held from construction: never the default action
    program::Program p;
    EXPECT_TRUE(p.WaitForExit(nullptr, stop.Token()));
  }
  // Without a signal the token stays as it is; the destructor ends the watch.
  program::StopSignal quiet;
  EXPECT_FALSE(quiet.Token().stop_requested());
}
