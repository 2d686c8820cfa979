/*
 * Checks the helpers of utils.h against real files in temporary directories, the running test
 * binary and real threads. The file cases pin down line ends, the exact length limit and the error
 * texts; the sleep cases cover a duration that passes, a stop made beforehand and a stop from
 * another thread. Each test builds its own data, so none depends on another's order.
 */
#include "base/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/text/text.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the bytes are in the file before it
// is read.
void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

TEST(ReadFileLines, LineEnds) {
  testing_support::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\n\n", {"one", ""}},
      {"\n", {""}},
      {"a\rb\n", {"a\rb"}},  // only a carriage return before the line feed goes
      {"last\r", {"last"}},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "f", c.content);
    auto lines = utils::ReadFileLines((dir / "f").string());
    ASSERT_TRUE(lines) << lines.error().Message();
    EXPECT_EQ(*lines, c.want) << text::Quote(c.content);
  }
}

TEST(ReadFileLines, LongestLineFitsTheBufferWithItsLineFeed) {
  testing_support::TempDir dir;
  // 64 KiB less one byte, which leaves room for the line feed.
  const std::string longest(65535, 'x');
  WriteFile(dir / "ok", "a\n" + longest + "\nb\n");
  auto ok = utils::ReadFileLines((dir / "ok").string());
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1], longest);

  // 65536 bytes fail both when a line feed follows and when the file just ends.
  for (const std::string& content : {"a\n" + longest + "x\nb\n", "a\n" + longest + "x"}) {
    WriteFile(dir / "long", content);
    auto bad = utils::ReadFileLines((dir / "long").string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "bufio.Scanner: token too long");
  }
}

TEST(ReadFileLines, OpenFailure) {
  auto r = utils::ReadFileLines("/nonexistent/dir/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /nonexistent/dir/file: no such file or directory");
}

TEST(ReadFileLines, ReadFailure) {
  testing_support::TempDir dir;
  // Opening a directory for reading succeeds; it is the read that fails, which reaches the second
  // error path.
  auto r = utils::ReadFileLines(dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + dir.str() + ": is a directory");
}

TEST(FileExists, FilesOnly) {
  testing_support::TempDir dir;
  WriteFile(dir / "f", "x");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(utils::FileExists((dir / "f").string()));
  EXPECT_TRUE(utils::FileExists((dir / "link").string()));
  EXPECT_FALSE(utils::FileExists((dir / "d").string()));
  EXPECT_FALSE(utils::FileExists((dir / "missing").string()));
  EXPECT_FALSE(utils::FileExists((dir / "dangling").string()));
  // A path below a regular file makes stat fail with ENOTDIR, not ENOENT.
  EXPECT_FALSE(utils::FileExists((dir / "f" / "below").string()));
}

TEST(MustGetExecutablePath, NamesThisTestBinary) {
  std::string p = utils::MustGetExecutablePath();
  EXPECT_TRUE(p.ends_with("/base_utils_test")) << p;
  EXPECT_TRUE(utils::FileExists(p));
}

TEST(StringSet, SetClearHas) {
  utils::StringSet s;
  EXPECT_FALSE(s.Has("a"));
  s.Set("a");
  s.Set("a");
  s.Set("b");
  EXPECT_TRUE(s.Has("a"));
  EXPECT_TRUE(s.Has("b"));
  EXPECT_EQ(s.Size(), 2u);
  s.Clear("a");
  s.Clear("not there");
  EXPECT_FALSE(s.Has("a"));
  // Only one element is left, so the set's lack of order cannot matter.
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), std::vector<std::string>{"b"});
}

TEST(HasString, ExactMatchOnly) {
  const std::vector<std::string> list{"alpha", "beta", ""};
  EXPECT_TRUE(utils::HasString(list, "beta"));
  EXPECT_TRUE(utils::HasString(list, ""));
  EXPECT_FALSE(utils::HasString(list, "Beta"));
  EXPECT_FALSE(utils::HasString(list, "alp"));
  EXPECT_FALSE(utils::HasString({}, ""));
}

TEST(Sleep, DurationPasses) {
  EXPECT_TRUE(utils::Sleep(std::stop_token{}, 1ms));
  std::stop_source src;
  // With the time already up the wait ends at once and counts as passed, since nobody requested a
  // stop.
  EXPECT_TRUE(utils::Sleep(src.get_token(), 0ns));
  EXPECT_TRUE(utils::Sleep(src.get_token(), -1s));
}

TEST(Sleep, StopEndsItEarly) {
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(utils::Sleep(already.get_token(), 0ns));

  std::stop_source src;
  // Starts as the opposite of the expected value, so a result left unset fails the test.
  bool result = true;
  // The largest duration would overflow when added to the current time if Sleep did not cap it.
  std::thread sleeper(
      [&] { result = utils::Sleep(src.get_token(), std::chrono::nanoseconds::max()); });
  src.request_stop();  // before or during the wait: either way it returns false at once
  sleeper.join();
  // Read only after join, which orders it after the sleeper's write.
  EXPECT_FALSE(result);

  bool jresult = true;
  {
    std::jthread t([&](std::stop_token st) { jresult = utils::Sleep(st, 1h); });
  }  // the jthread's destructor asks it to stop
  EXPECT_FALSE(jresult);
}

}  // namespace
