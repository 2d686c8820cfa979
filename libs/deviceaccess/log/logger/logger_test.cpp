/*
 * Sends entries through a Handler to an in-memory logger and checks level filtering, the caller
 * text and what happens after Close.
 */
#include "deviceaccess/log/logger/logger.h"

#include <gtest/gtest.h>

namespace deviceaccess::logger {
namespace {

class Memory : public Logger {
 public:
  void Log(const Entry& e) override { entries.push_back(e); }
  void Close() override { closed = true; }
  std::vector<Entry> entries;
  bool closed = false;
};

TEST(LoggerTest, LevelsCallerAndClose) {
  auto mem = std::make_shared<Memory>();
  Handler h(Level::kInfo, {mem});
  h.LogWithVarCallerLine(Level::kDebug, std::source_location::current(), "dropped");
  const auto here = std::source_location::current();
  h.LogWithVarCallerLine(Level::kError, here, "kept");
  // Joins the thread, so the entries, which have no lock, are complete and can be read below.
  h.Close();
  // Must return without queueing, as no thread is left to empty the queue.
  h.LogWithVarCallerLine(Level::kError, here, "after close");
  ASSERT_EQ(mem->entries.size(), 1u);
  EXPECT_EQ(mem->entries[0].message, "kept");
  EXPECT_EQ(mem->entries[0].caller, "log/logger/logger_test(" + std::to_string(here.line()) + ")");
  EXPECT_STREQ(LevelName(mem->entries[0].level), "ERROR");
  EXPECT_TRUE(mem->closed);
}

}  // namespace
}  // namespace deviceaccess::logger
