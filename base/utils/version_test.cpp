#include "base/utils/version.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* lhs;
  const char* rhs;
  int want;
};

TEST(CompareVersion, Rules) {
  const Case cases[] = {
      // identical texts, also ones that do not parse
      {"10.12.1", "10.12.1", 0},
      {"abc", "abc", 0},
      {"", "", 0},
      // numeric, not textual
      {"10.12.1", "10.12", 1},
      {"10.12", "10.12.1", -1},
      {"9.80.3.2", "10.12", -1},
      {"10.2", "10.10", -1},
      {"2.0", "1.99.99", 1},
      {"1.2", "1.2.0", -1},
      {"1.02", "1.2", 0},  // different texts, equal numbers
      {"-1.0", "0.0", -1},
      {"+1.0", "1.0", 0},
      // "CVP-" dropped only when both have it
      {"CVP-1.2.3", "CVP-1.2.4", -1},
      {"CVP-10.1", "CVP-9.1", 1},
      {"CVP-1.2.3", "1.2.3", 1},  // byte comparison: 'C' > '1'
      {"1.2.3", "CVP-1.2.3", -1},
      // "_alpha" removed everywhere
      {"11.1.2_alpha", "11.1.2", 0},
      {"11.1.2_alpha", "11.1.3", -1},
      {"11_alpha.1_alpha.2", "11.1.2", 0},
      // "_beta" turns the beta number into a further part
      {"10.12.1_beta2", "10.12.1", 1},
      {"10.12.1_beta2", "10.12.1_beta10", -1},
      {"10.12.1_beta2", "10.12.1.2", 0},
      {"9.80_beta", "9.80", 0},  // trailing "." dropped
      {"9.80_beta", "9.80.0", -1},
      {"SP-9.80_beta1", "9.80.1", 0},
      {"9.80-SP01_beta", "9.80.1", 0},  // "-SP0" becomes "."
      {"9.80-SP01", "9.80.1", -1},      // no "_beta": left as it is, byte comparison
      {"CVP-10.1_beta3", "CVP-10.1.2", 1},
      // a text that does not parse: byte comparison of the converted texts
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"1.2.x", "1.2.3", 1},
      {"1.2.3", "1.2.x", -1},
      {"", "1.0", -1},
      {"1..2", "1.2", -1},         // empty part
      {"1.2.", "1.2", 1},          // trailing dot without "_beta" is an empty part
      {"1.2 ", "1.2", 1},          // blanks are not digits
      {"1.10_alpha", "1.9x", -1},  // converted text "1.10" vs "1.9x"
      {"\xff", "a", 1},            // bytes compare unsigned
      // parts beyond 64 bits do not parse
      {"99999999999999999999", "1", 1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"-9223372036854775808", "0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::CompareVersion(c.lhs, c.rhs), c.want) << c.lhs << " vs " << c.rhs;
    EXPECT_EQ(utils::CompareVersion(c.rhs, c.lhs), -c.want) << c.rhs << " vs " << c.lhs;
  }
}

TEST(CompareVersion, Predicates) {
  EXPECT_TRUE(utils::GreaterThan("1.3", "1.2"));
  EXPECT_FALSE(utils::GreaterThan("1.2", "1.2"));
  EXPECT_TRUE(utils::GreaterOrEqual("1.2", "1.2"));
  EXPECT_FALSE(utils::GreaterOrEqual("1.1", "1.2"));
  EXPECT_TRUE(utils::LessThan("1.1", "1.2"));
  EXPECT_FALSE(utils::LessThan("1.2", "1.2"));
  EXPECT_TRUE(utils::LessOrEqual("1.2", "1.2"));
  EXPECT_FALSE(utils::LessOrEqual("1.3", "1.2"));

  // both bounds excluded
  EXPECT_FALSE(utils::Between("2.0", "2.0", "3.0"));
  EXPECT_TRUE(utils::Between("2.1", "2.0", "3.0"));
  EXPECT_FALSE(utils::Between("3.0", "2.0", "3.0"));
  EXPECT_TRUE(utils::Between("2.99.1", "2.0", "3.0"));
  EXPECT_FALSE(utils::Between("3.0.1", "2.0", "3.0"));
}

TEST(GetSemanticVersion, PartsAndErrors) {
  EXPECT_EQ(*utils::GetSemanticVersion("10.12.1"), (std::vector<int64_t>{10, 12, 1}));
  EXPECT_EQ(*utils::GetSemanticVersion("7"), (std::vector<int64_t>{7}));
  EXPECT_EQ(*utils::GetSemanticVersion("-1.+2"), (std::vector<int64_t>{-1, 2}));

  auto empty = utils::GetSemanticVersion("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), R"(strconv.Atoi: parsing "": invalid syntax)");
  auto bad = utils::GetSemanticVersion("1.2b.x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(strconv.Atoi: parsing "2b": invalid syntax)");
  auto big = utils::GetSemanticVersion("1.9223372036854775808");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");

  EXPECT_TRUE(utils::IsSemanticVersion("1.0.0"));
  EXPECT_FALSE(utils::IsSemanticVersion("1.0.0_beta1"));
  EXPECT_FALSE(utils::IsSemanticVersion("-"));
  EXPECT_FALSE(utils::IsSemanticVersion("1."));
}

}  // namespace
