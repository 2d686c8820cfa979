/*
 * Exercises parsing, error texts and the help layout on one small set of flags. Each test, and
 * each row of the error table, builds its own fixture, because a FlagSet keeps parsed values, set
 * marks and the error text between calls.
 */
#include "program/flagset.h"

#include <gtest/gtest.h>

using program::FlagSet;

namespace {
// The FlagSet must stay the first member: members are initialised in declaration order, and the
// pointers below come from registering flags on it.
struct Fixture {
  FlagSet fs{"prog"};
  bool* b = fs.Bool("autoupdate", true, "Auto updates this program if true");
  bool* d = fs.Bool("d", false, "Run discover");
  int64_t* n = fs.Int("upgradedb", 0, "Upgrade the database");
  std::string* s = fs.String("set_proxy", "_NO_VALUE_", "Set proxy in config file");
  std::string* e = fs.String("datadir", "", "Set the application data directory");
};
}  // namespace

TEST(FlagSet, ParsesBothDashFormsAndStopsAtFirstNonFlag) {
  Fixture f;
  ASSERT_EQ(f.fs.Parse({"--autoupdate=false", "-d", "-upgradedb", "34", "--datadir=/x", "rest",
                        "-set_proxy=y"}),
            FlagSet::Outcome::kOk);
  EXPECT_FALSE(*f.b);
  EXPECT_TRUE(*f.d);
  EXPECT_EQ(*f.n, 34);
  EXPECT_EQ(*f.e, "/x");
  EXPECT_EQ(*f.s, "_NO_VALUE_");  // after the first non-flag nothing is parsed
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-set_proxy=y"}));
  EXPECT_TRUE(f.fs.WasSet("d"));
  EXPECT_FALSE(f.fs.WasSet("set_proxy"));
}

TEST(FlagSet, BooleanTakesValueOnlyAfterEquals) {
  Fixture f;
  // The flag alone means true, and "false" then ends the parsing as the first non-flag argument.
  ASSERT_EQ(f.fs.Parse({"-autoupdate", "false"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(*f.b);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"false"}));
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string text;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-upgradedb=abc"},
       FlagSet::Outcome::kError,
       "invalid value \"abc\" for flag -upgradedb: parse error"},
      {{"-autoupdate=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -autoupdate: parse error"},
      {{"-datadir"}, FlagSet::Outcome::kError, "flag needs an argument: -datadir"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args), c.want) << c.args[0];
    // The help rows expect an empty text, since asking for help is not an error.
    EXPECT_EQ(f.fs.ErrorText(), c.text);
  }
}

TEST(FlagSet, EmptyAndMarkerValues) {
  Fixture f;
  // An empty value after "=" is stored and marks the flag as set, which tells it apart from the
  // untouched "_NO_VALUE_" default. The minus in "-3" belongs to the number.
  ASSERT_EQ(f.fs.Parse({"-set_proxy=", "-upgradedb=-3"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.s, "");
  EXPECT_TRUE(f.fs.WasSet("set_proxy"));
  EXPECT_EQ(*f.n, -3);
}

TEST(FlagSet, UsageLayout) {
  Fixture f;
  // Entries come out in name order, not in the fixture's order of registration. Only "-d" is short
  // enough to keep its usage on the same line, and zero-like defaults (false, 0, empty) are not
  // shown.
  EXPECT_EQ(f.fs.Usage(),
            "Usage of prog:\n"
            "  -autoupdate\n    \tAuto updates this program if true (default true)\n"
            "  -d\tRun discover\n"
            "  -datadir string\n    \tSet the application data directory\n"
            "  -set_proxy string\n    \tSet proxy in config file (default \"_NO_VALUE_\")\n"
            "  -upgradedb int\n    \tUpgrade the database\n");
}
