/*
 * Tests the library's log calls and the handler beneath them. One test sends lines through the
 * process-wide custom logger and console handler and compares what each received; another holds
 * the log writer inside a blocking logger to check order and draining with a small queue; the last
 * checks the time format. The first closes the shared console handler, so later console lines in
 * this process are dropped.
 */
#include "remoteaccess/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "remoteaccess/log/recorder_test.h"

namespace ralog {
namespace {

using Recorder = RecordingLogger;

TEST(RemoteAccessLog, EveryLevelReachesTheCustomLoggerAndDebugSkipsTheConsole) {
  auto rec = std::make_shared<Recorder>();
  SetCustomLogger(rec);
  testing::internal::CaptureStdout();
  Debugf("quiet {}", 1);
  Warnf("got error: {} from client: {}", "boom", "c-1");
  LibraryHandler().Close();  // drains the queue
  std::string out = testing::internal::GetCapturedStdout();
  // The custom logger is process-wide; taking it out keeps later lines from reaching this
  // recorder.
  SetCustomLogger(nullptr);
  EXPECT_EQ(rec->lines,
            (std::vector<std::string>{"DEBUG quiet 1", "WARN got error: boom from client: c-1"}));
  EXPECT_EQ(out.find("quiet"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN pkg/log/log_test("), std::string::npos) << out;
  EXPECT_NE(out.find("): got error: boom from client: c-1\n"), std::string::npos) << out;
}

// A logger that blocks until released, to fill the queue.
class Gate : public logger::Logger {
 public:
  void Log(const logger::LogEntry& e) override {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // The wait releases mu, so the test can see entered and call Open while the writer is held
    // here.
    cv.wait(l, [&] { return open; });
    got.push_back(e.message);
  }
  void Close() override { closed = true; }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  std::vector<std::string> got;
  std::atomic<bool> closed{false};
};

TEST(RemoteAccessLogHandler, FullQueueMakesCallersWaitAndCloseDrainsInOrder) {
  auto gate = std::make_shared<Gate>();
  logger::Handler h(LogLevel::kInfo, {gate}, 2);
  // Were this one queued, it would head gate->got and the comparison below would fail.
  h.Log({{}, LogLevel::kDebug, "", "below the level"});
  h.Log({{}, LogLevel::kInfo, "", "0"});
  {
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->entered; });  // "0" is being written
  }
  // With "0" held in the gate, "1" and "2" take both places. "3" has to come from another thread,
  // as this one must stay free to call Open.
  for (int i = 1; i < 3; ++i)
    h.Log({{}, LogLevel::kInfo, "", std::to_string(i)});  // the queue is full
  std::atomic<bool> done{false};
  std::thread caller([&] {
    h.Log({{}, LogLevel::kError, "", "3"});
    done = true;
  });
  // The caller can only finish once the logger takes entries again.
  gate->Open();
  caller.join();
  EXPECT_TRUE(done);
  h.Close();
  EXPECT_EQ(gate->got, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(gate->closed);
}

TEST(RemoteAccessLogHandler, TimeIsPrintedWithoutTrailingZeros) {
  using namespace std::chrono;
  // FormatTime prints local time, so the zone is fixed to get the same text on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = sys_days{year{2026} / 1 / 2} + hours(15) + minutes(4) + seconds(5) + milliseconds(120);
  EXPECT_EQ(logger::FormatTime(t), "2026-01-02 15:04:05.12 +0000 UTC");
  EXPECT_EQ(logger::FormatTime(sys_days{year{2026} / 1 / 2}), "2026-01-02 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace ralog
