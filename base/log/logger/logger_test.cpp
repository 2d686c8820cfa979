#include "base/log/logger/logger.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/tempdir/tempdir.h"

namespace fs = std::filesystem;
using logger::LogEntry;
using logger::LogLevel;
using timeutil::Time;

TEST(FileLine, FormatAndMilliseconds) {
  struct Case {
    int nsec;
    std::string stamp;
  } cases[] = {
      {0, "2024-03-05 14:07:09,000"},
      {4'000'000, "2024-03-05 14:07:09,004"},
      {500'000'000, "2024-03-05 14:07:09,500"},
      {45'600'000, "2024-03-05 14:07:09,045"},  // cut, never carried up
      {999'999'999, "2024-03-05 14:07:09,999"},
  };
  for (const auto& c : cases) {
    LogEntry e{Time::Date(2024, 3, 5, 14, 7, 9, c.nsec), LogLevel::kInfo, "program/x(65)", "hi"};
    EXPECT_EQ(logger::FileLine(e), c.stamp + "  INFO  [-]  [-] program/x(65),  - <-> -  hi\n");
  }
}

TEST(FileLogger, RotatesAfterTheLineThatPassesTheLimit) {
  testing_support::TempDir dir;
  LogEntry e{Time::Date(2024, 3, 5, 14, 7, 9), LogLevel::kWarn, "c(1)", "0123456789"};
  const auto line_len = static_cast<int64_t>(logger::FileLine(e).size());
  // Two lines fit exactly; the third passes the limit and is still written to the file.
  auto f = logger::FileLogger::NewFileLogger(dir.path(), "sitectrl.log", 2 * line_len, 3);
  fs::path base = dir.path() / "sitectrl.log";
  f->Log(e);
  f->Log(e);
  EXPECT_FALSE(fs::exists(dir.path() / "sitectrl.log.1"));
  f->Log(e);
  EXPECT_EQ(fs::file_size(dir.path() / "sitectrl.log.1"), static_cast<uintmax_t>(3 * line_len));
  EXPECT_EQ(fs::file_size(base), 0u);
  for (int i = 0; i < 6; ++i) f->Log(e);  // two more rotations
  EXPECT_TRUE(fs::exists(dir.path() / "sitectrl.log.2"));
  EXPECT_FALSE(fs::exists(dir.path() / "sitectrl.log.3"));  // filesToKeep = 3
  f->Close();
}

TEST(FileLogger, AppendsAndCountsExistingSize) {
  testing_support::TempDir dir;
  LogEntry e{Time::Date(2024, 3, 5, 14, 7, 9), LogLevel::kInfo, "c(1)", "x"};
  const auto line_len = static_cast<int64_t>(logger::FileLine(e).size());
  {
    auto f = logger::FileLogger::NewFileLogger(dir.path(), "l.log", -1, 10);
    f->Log(e);
    f->Close();
  }
  auto f = logger::FileLogger::NewFileLogger(dir.path(), "l.log", line_len, 10);
  f->Log(e);  // 2 lines > limit: rotated
  EXPECT_EQ(fs::file_size(dir.path() / "l.log.1"), static_cast<uintmax_t>(2 * line_len));
  f->Close();
}

TEST(MemLogger, KeepsNewestThousandAndDrainsOldestFirst) {
  logger::MemLogger m;
  for (int i = 0; i < 1001; ++i) m.Log({Time::FromUnix(i), LogLevel::kInfo, "", std::to_string(i)});
  EXPECT_EQ(m.Size(), 1000u);
  auto first = m.Logs(100);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front().Message, "1");
  EXPECT_EQ(first.back().Message, "100");
  EXPECT_EQ(m.Size(), 900u);
  EXPECT_EQ(m.Logs(5000).size(), 900u);
}

class CaptureSink : public logger::Logger {
 public:
  void Close() override { closed = true; }
  void Log(const LogEntry& e) override { entries.push_back(e); }
  std::vector<LogEntry> entries;
  bool closed = false;
};

TEST(Handler, ThresholdOrderAndClose) {
  auto sink = std::make_shared<CaptureSink>();
  auto h = logger::Handler::New(LogLevel::kWarn, {sink});
  auto here = std::source_location::current();
  h->LogWithVarCallerLine(LogLevel::kInfo, here, "dropped");
  for (int i = 0; i < 3000; ++i) h->LogWithVarCallerLine(LogLevel::kError, here, std::to_string(i));
  h->LogWithVarCallerLine(LogLevel::kMetric, here, "{}");
  h->Close();
  h->Close();
  h->LogWithVarCallerLine(LogLevel::kError, here, "after close");
  ASSERT_EQ(sink->entries.size(), 3001u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(sink->entries[i].Message, std::to_string(i));
  EXPECT_TRUE(sink->closed);
  EXPECT_EQ(sink->entries[0].Caller, fmt::format("base/log/logger/logger_test({})", here.line()));
}

// Every handler's entries are written by the process's one log writer thread, never by the
// callers; a sink that logs on it does not wait for itself.
TEST(Handler, EveryHandlerSharesTheOneWriterThread) {
  struct ThreadSink : logger::Logger {
    void Close() override {}
    void Log(const LogEntry& e) override {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard l(mu);
      seen.emplace(std::this_thread::get_id(), name);
      if (e.Message == "again" && other) {
        other->LogWithVarCallerLine(LogLevel::kInfo, std::source_location::current(), "from sink");
      }
    }
    std::mutex mu;
    std::set<std::pair<std::thread::id, std::string>> seen;
    std::shared_ptr<logger::Handler> other;
  };
  auto a = std::make_shared<ThreadSink>();
  auto b = std::make_shared<ThreadSink>();
  auto ha = logger::Handler::New(LogLevel::kInfo, {a});
  auto hb = logger::Handler::New(LogLevel::kInfo, {b}, 1);
  a->other = hb;  // hb's queue holds one entry: the writer must not wait for room
  auto here = std::source_location::current();
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) hb->LogWithVarCallerLine(LogLevel::kInfo, here, "b");
  });
  for (int i = 0; i < 100; ++i) ha->LogWithVarCallerLine(LogLevel::kInfo, here, "a");
  ha->LogWithVarCallerLine(LogLevel::kInfo, here, "again");
  other.join();
  ha->Close();
  hb->Close();
  ASSERT_EQ(a->seen.size(), 1u);
  EXPECT_EQ(a->seen, b->seen);
  EXPECT_EQ(a->seen.begin()->second, "log-writer");
  EXPECT_NE(a->seen.begin()->first, std::this_thread::get_id());
}

TEST(Handler, LevelFromEnvironment) {
  struct Case {
    const char* value;
    LogLevel want;
  } cases[] = {{"WARN", LogLevel::kWarn},    {"debug", LogLevel::kDebug},
               {"Error", LogLevel::kError},  {"metric", LogLevel::kInfo},
               {"verbose", LogLevel::kInfo}, {"", LogLevel::kInfo}};
  for (const auto& c : cases) {
    ::setenv("SC_TEST_LEVEL", c.value, 1);
    EXPECT_EQ(logger::GetLogLevelFromEnviron("SC_TEST_LEVEL", LogLevel::kInfo), c.want) << c.value;
  }
  ::unsetenv("SC_TEST_LEVEL");
  EXPECT_EQ(logger::GetLogLevelFromEnviron("SC_TEST_LEVEL", LogLevel::kError), LogLevel::kError);
}

TEST(LogEntry, JsonForm) {
  LogEntry e{Time::Date(2024, 3, 5, 14, 7, 9, 500'000'000), LogLevel::kWarn, "a(1)", "m"};
  EXPECT_EQ(logger::ToJson(e).dump(),
            R"j({"caller":"a(1)","logLevel":2,"message":"m","time":"2024-03-05T14:07:09.5Z"})j");
}
