/*
 * Checks that the skip macro gives a skip or a fatal failure depending on an environment variable.
 * Each case sets the variable through a scoped guard, runs the macro while GoogleTest's results
 * are diverted into an array, and then inspects the one result recorded.
 */
#include "testing/needs/needs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The macro returns from the function it stands in, so a helper holds it and the test body goes on
// to its checks.
void SkipForMissingTool() { SC_SKIP_MISSING() << "no eu-stack"; }

// Restores the variable as the test found it.
class ScopedVariable {
 public:
  explicit ScopedVariable(const std::optional<std::string>& value) {
    // Copied before Set changes the environment; an unset variable stays nullopt, distinct from an
    // empty one.
    if (const char* v = std::getenv(needs::kRequireAllVariable)) saved_ = v;
    Set(value);
  }
  ~ScopedVariable() { Set(saved_); }

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value)
      setenv(needs::kRequireAllVariable, value->c_str(), 1);
    else
      unsetenv(needs::kRequireAllVariable);
  }
  std::optional<std::string> saved_;
};

TEST(SkipMissing, SkipsUnlessTheEnvironmentRequiresEveryTest) {
  struct Case {
    std::optional<std::string> value;
    ::testing::TestPartResult::Type want;
  };
  const Case cases[] = {
      {std::nullopt, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},
      {"1", ::testing::TestPartResult::kFatalFailure},
      {"yes", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Restored at the end of each round, also when the ASSERT below returns early.
    ScopedVariable variable(c.value);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      SkipForMissingTool();
    }
    // Checked after the reporter's block has ended, since failures inside it would land in results
    // instead of failing this test.
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("no eu-stack"),
              std::string::npos)
        << results.GetTestPartResult(0).message();
  }
}

}  // namespace
