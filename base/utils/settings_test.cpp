/*
 * Checks the parsers against tables of texts, and the environment readers against variables that
 * ScopedEnv sets for one scope. Refusals are compared by their message too, since that is what an
 * operator gets to read. Settings that end the process are tried in death tests, where a child
 * process exits and the test itself goes on.
 */
#include "base/utils/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "testing/logcapture/logcapture.h"

namespace {

using namespace std::chrono_literals;

// Sets a variable, or unsets it when value is null, until the scope ends. The destructor unsets it
// and does not bring back an earlier value, so use names that nothing else relies on. Only the
// pointer to the name is kept, so the name must outlive the object, as a literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EnvVarTime, SetUnsetAndEmpty) {
  constexpr const char* kVar = "SC_UTILS_TEST_DURATION";
  {
    ScopedEnv e(kVar, nullptr);
    EXPECT_EQ(*utils::EnvVarTime(kVar, 7s), 7s);
    EXPECT_EQ(utils::MustEnvVarTime(kVar, 7s), 7s);
  }
  {
    ScopedEnv e(kVar, "10s");
    // The fallback of 7 s differs from the value set, so using it by mistake would show.
    EXPECT_EQ(*utils::EnvVarTime(kVar, 7s), 10s);
    EXPECT_EQ(utils::MustEnvVarTime(kVar, 7s), 10s);
  }
  {
    ScopedEnv e(kVar, "2h45m");
    EXPECT_EQ(*utils::EnvVarTime(kVar, 7s), 2h + 45min);
  }
  {
    ScopedEnv e(kVar, "");  // set but empty: parsed, not the fallback
    auto d = utils::EnvVarTime(kVar, 7s);
    // Ends the test here on a success, since the next line reads the error.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), R"(time: invalid duration "")");
  }
}

TEST(EnvVarTimeDeathTest, MustEndsTheProcessOnABadValue) {
  // The child process of the death test sees this variable too. The text has digits but no unit,
  // so it fails as a duration although it would pass as a whole number.
  ScopedEnv e("SC_UTILS_TEST_DURATION", "10");
  EXPECT_EXIT(utils::MustEnvVarTime("SC_UTILS_TEST_DURATION", 1s), ::testing::ExitedWithCode(2),
              R"(Couldn't parse string '10' as a duration: time: missing unit in duration "10")");
}

TEST(Settings, WholeNumbers) {
  struct Case {
    const char* text;
    std::int64_t min;
    // Empty when the text must be refused.
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 1, 42},
      {"-3", -5, -3},
      {"9223372036854775807", 0, INT64_MAX},
      {"0", 1, std::nullopt},  // below min
      {"-1", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"12k", 0, std::nullopt},
      {"+5", 0, std::nullopt},
      {" 5", 0, std::nullopt},
      {"5 ", 0, std::nullopt},
      {"0x10", 0, std::nullopt},
      {"9223372036854775808", 0, std::nullopt},  // out of range
  };
  for (const auto& c : cases) {
    auto got = utils::ParseWholeNumber(c.text, c.min);
    // Asks whether a value is present, not whether it is nonzero: the case that wants 0 takes this
    // branch too.
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The refusal has to name the bound, so that the reader learns which values are accepted.
      EXPECT_NE(got.error().Message().find(std::to_string(c.min)), std::string::npos)
          << got.error().Message();
    }
  }
}

template <typename T>
struct PositiveCase {
  const char* text;
  std::optional<T> want;
};

// Every case parses to its value, or fails with the refusal ("<refusal> "<text>"").
template <typename T, typename Parse>
void ExpectPositive(Parse parse, const std::vector<PositiveCase<T>>& cases,
                    const std::string& refusal) {
  for (const auto& c : cases) {
    auto got = parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      // Rebuilds the whole message: for "0" as a size it is the refusal text, a blank, and the
      // input in quotes.
      EXPECT_EQ(got.error().Message(), refusal + " \"" + c.text + "\"");
    }
  }
}

TEST(Settings, PositiveSizesAndDurations) {
  // The type is spelled out because it cannot be deduced from a braced list of cases.
  ExpectPositive<std::size_t>(utils::ParsePositiveSize,
                              {{"1", 1},
                               {"16777216", 16777216},
                               {"0", std::nullopt},
                               {"-5", std::nullopt},
                               {"1k", std::nullopt},
                               {"", std::nullopt}},
                              "want a positive whole number, got");
  // The wanted values convert to milliseconds without loss, so "1m30s" is compared as 90000 ms.
  ExpectPositive<std::chrono::milliseconds>(
      utils::ParsePositiveDuration,
      {{"10s", 10s},
       {"1m30s", 90s},
       {"500ms", 500ms},
       {"10", std::nullopt},  // no unit
       {"0s", std::nullopt},
       {"-5s", std::nullopt},
       {"900us", std::nullopt},  // under a millisecond: would switch the limit off
       {"", std::nullopt}},
      "want a positive duration such as 10s, got");
}

TEST(Settings, ReadPositiveSettingWarnsAndKeepsTheDefaultOnABadValue) {
  std::map<std::string, std::string> env = {
      {"T_SIZE", "2048"}, {"T_TIME", "2s"}, {"T_BAD_SIZE", "0"}, {"T_BAD_TIME", "10"}};
  const utils::SettingLookup lookup = [&](const char* name) {
    // An empty text stands for a name that is not set, as SettingLookup requires; at() alone would
    // throw for T_UNSET.
    return env.count(name) ? env.at(name) : std::string();
  };
  // Starts before the first read, so that it also catches a warning given for a good or an unset
  // value.
  testing_support::LogCapture log;
  // The starting value 7 appears nowhere in the map, so a field that still holds 7 was left alone.
  std::size_t size = 7, bad_size = 7, unset_size = 7;
  std::chrono::milliseconds time = 7s, bad_time = 7s;
  utils::ReadPositiveSetting(lookup, "T_SIZE", size);
  utils::ReadPositiveSetting(lookup, "T_TIME", time);
  utils::ReadPositiveSetting(lookup, "T_UNSET", unset_size);
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(time, 2s);
  EXPECT_EQ(unset_size, 7u);
  // Checked before the bad values are read, while the log covers only the two good settings and
  // the unset one.
  EXPECT_TRUE(log.Messages(logger::LogLevel::kWarn).empty());

  utils::ReadPositiveSetting(lookup, "T_BAD_SIZE", bad_size);
  utils::ReadPositiveSetting(lookup, "T_BAD_TIME", bad_time);
  EXPECT_EQ(bad_size, 7u);
  EXPECT_EQ(bad_time, 7s);
  // Comparing the whole list also proves that each bad value warns exactly once, in the order of
  // the reads.
  EXPECT_EQ(
      log.Messages(logger::LogLevel::kWarn),
      (std::vector<std::string>{R"(Ignoring the setting T_BAD_SIZE="0": not a positive value)",
                                R"(Ignoring the setting T_BAD_TIME="10": not a positive value)"}));
}

TEST(Settings, EnvironmentLookupTellsUnsetFromEmpty) {
  constexpr const char* kVar = "SC_UTILS_TEST_SETTING";
  {
    ScopedEnv e(kVar, nullptr);
    EXPECT_FALSE(utils::LookupEnv(kVar));
    // Getenv gives the same empty text for an unset and an empty variable; only LookupEnv
    // separates them.
    EXPECT_EQ(utils::Getenv(kVar), "");
    EXPECT_EQ(utils::MustEnvVarInt(kVar, 5, 1), 5);
  }
  {
    ScopedEnv e(kVar, "");
    ASSERT_TRUE(utils::LookupEnv(kVar));
    EXPECT_EQ(*utils::LookupEnv(kVar), "");
  }
  {
    ScopedEnv e(kVar, "12");
    EXPECT_EQ(utils::Getenv(kVar), "12");
    EXPECT_EQ(utils::MustEnvVarInt(kVar, 5, 1), 12);
  }
}

TEST(SettingsDeathTest, MustEnvVarIntEndsTheProcessOnABadValue) {
  // Three ways to fail with a minimum of 1: the empty text is parsed and does not become the
  // fallback 5, "0" is a number below the minimum, and "many" has no digits.
  for (const char* v : {"", "0", "many"}) {
    // Lives for one round of the loop, so the variable is unset again before the next value is
    // set.
    ScopedEnv e("SC_UTILS_TEST_COUNT", v);
    EXPECT_EXIT(utils::MustEnvVarInt("SC_UTILS_TEST_COUNT", 5, 1), ::testing::ExitedWithCode(2),
                std::string("Couldn't parse string '") + v +
                    "' of SC_UTILS_TEST_COUNT as a whole number of at least 1")
        << v;
  }
}

}  // namespace
