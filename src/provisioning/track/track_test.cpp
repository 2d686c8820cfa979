/*
 * Checks the mapping between text and tracks: one table drives parsing, the text form and the
 * production flag together, and a second test covers some of the predicates.
 */
#include "provisioning/track/track.h"

#include <gtest/gtest.h>

namespace track {
namespace {

// Matching is exact: a capital letter, a leading space or a trailing newline gives
// "notprovisioned". The experimental rows mark the bounds: the bare prefix is accepted with an
// empty name, a second hyphen is not, and the word without its hyphen is no track.
TEST(Track, StringToTrack) {
  struct Case {
    std::string text;
    std::string name, experimental, string;
    bool production;
  } cases[] = {
      {"stable", "stable", "", "stable", true},
      {"beta", "beta", "", "beta", true},
      {"alpha", "alpha", "", "alpha", true},
      {"nightly", "nightly", "", "nightly", true},
      {"development", "development", "", "development", false},
      {"experimental-velk_pilot2", "experimental", "velk_pilot2", "experimental-velk_pilot2", true},
      {"experimental-", "experimental", "", "experimental-", true},
      {"experimental-a-b", "notprovisioned", "", "notprovisioned", false},
      {"experimental", "notprovisioned", "", "notprovisioned", false},
      {"Stable", "notprovisioned", "", "notprovisioned", false},
      {" stable", "notprovisioned", "", "notprovisioned", false},
      {"stable\n", "notprovisioned", "", "notprovisioned", false},
      {"notprovisioned", "notprovisioned", "", "notprovisioned", false},
      {"", "notprovisioned", "", "notprovisioned", false},
      {"garbage", "notprovisioned", "", "notprovisioned", false},
  };
  for (const auto& c : cases) {
    Track t = StringToTrack(c.text);
    // The input text is printed with a failure, since all rows share these four checks.
    EXPECT_EQ(t.name(), c.name) << c.text;
    EXPECT_EQ(t.ExperimentalTrack(), c.experimental) << c.text;
    EXPECT_EQ(t.String(), c.string) << c.text;
    EXPECT_EQ(t.Production(), c.production) << c.text;
  }
}

TEST(Track, Predicates) {
  EXPECT_TRUE(NewStable().Stable());
  EXPECT_TRUE(Track().NotProvisioned());
  EXPECT_TRUE(StringToTrack("nightly").Nightly());
  EXPECT_TRUE(StringToTrack("development").Development());
  EXPECT_FALSE(StringToTrack("development").Production());
  EXPECT_TRUE(StringToTrack("experimental-x").Experimental());
}

}  // namespace
}  // namespace track
