/*
 * Logs through the public functions and compares the entries that the capture object collected,
 * then checks the exit path in a child process.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include "testing/logcapture/logcapture.h"

using testing_support::LogCapture;

TEST(Log, FormatsJoinsAndRecordsCaller) {
  LogCapture c;
  logging::Infof("port {} in use", 37443);
  // Must stay directly below the Infof call, whose line it computes.
  int line = __LINE__ - 1;
  logging::Warn("a", 1, 2, "b", 3);
  logging::Errorf(fmt::runtime("{}-{}"), 1, 2);
  logging::Metric({{"z", "1"}, {"a", "x\"y"}});
  const auto e = c.Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Message, "port 37443 in use");
  EXPECT_EQ(e[0].Caller, fmt::format("base/log/log_test({})", line));
  // Only 1 and 2 are neighbours without text between them, so only they get a blank.
  EXPECT_EQ(e[1].Message, "a1 2b3");
  EXPECT_EQ(e[1].Level, logging::Level::kWarn);
  EXPECT_EQ(e[2].Message, "1-2");
  EXPECT_EQ(e[3].Message, R"({"a":"x\"y","z":"1"})");
  EXPECT_EQ(e[3].Level, logging::Level::kMetric);
}

TEST(Log, ThresholdLetsMetricThrough) {
  LogCapture c(logging::Level::kWarn);
  logging::Infof("no");
  logging::Warnf("yes");
  logging::Metric({{"k", "v"}});
  EXPECT_EQ(c.Entries().size(), 2u);
}

TEST(LogDeathTest, PanicfFlushesThenExits) {
  // Status 2 and the "log.Panic: " text on stderr come from Fatal, reached after the logger is
  // closed.
  EXPECT_EXIT(
      {
        logger::SetDefault(logger::Handler::New(logging::Level::kInfo,
                                                {std::make_shared<logger::ConsoleLogger>()}));
        logging::Panicf("bad {}", 7);
      },
      ::testing::ExitedWithCode(2), "log.Panic: bad 7");
}
