#include "autoupdate/versions.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* local;
    const char* remote;
    int want;
  } cases[] = {
      {"1.4.0", "1.4.0", 1},
      {"1.4.0", "1.5.0-beta.1", 2},
      {"1.4.0", "1.4.0-rc.1", 0},
      {"1.4.0", "1.3.9", 0},
      {"1.4.0", "1.4.0+build.7", 1},
      {"1.4.0-alpha.2", "1.4.0-alpha.10", 2},
      {"1.4.0-alpha", "1.4.0-alpha.1", 2},
      {"1.4.0-alpha.beta", "1.4.0-alpha.1", 0},
      {"1.4.0-1", "1.4.0-alpha", 2},
      {"10.0.0", "9.99.99", 0},
      // A running version that is no semantic version: every semantic remote is an update.
      {"not-a-version", "0.0.1", 2},
      {"0.0.0.0", "1.2.3", 2},
      {"0.0.0.0", "0.0.0", 2},
      // Four-number remotes: only the first two numbers count.
      {"0.0.0.0", "0.0.5.9", 1},
      {"0.0.0.0", "0.1.0.0", 2},
      {"0.0.0.0", "release-3.0.0.1-x", 2},
      {"1.2.3.4", "1.2.9.9", 1},
      {"1.2.3.4", "1.3.0.0", 2},
      {"1.2.3.4", "2.0.0.0", 2},
      {"3.1.0.0", "2.5.0.0", 0},  // an older major never counts as newer
      {"1.3.0.0", "1.2.0.0", 0},
      // Neither form.
      {"0.0.0.0", "garbage", 1},
      {"0.0.0.0", "1.2.3.x", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autoupdate::CompareVersions(c.local, c.remote), c.want)
        << c.local << " vs " << c.remote;
  }
}

TEST(ParseFourPartVersion, FindsTheFirstMatch) {
  auto v = autoupdate::ParseFourPartVersion("v1.2.3 then 10.20.30.40.50");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::array<uint64_t, 4>{10, 20, 30, 40}));
  auto bad = autoupdate::ParseFourPartVersion("1.2.3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no matching version");
}

}  // namespace
