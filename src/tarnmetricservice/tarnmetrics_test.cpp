/*
 * Runs the track mapping, the device filter and the duration settings through tables of cases, and
 * checks in a child process that Config::ReadSettings ends the process on an invalid round.
 * Special values in the expected columns mark refusals: an empty track, "-" for a silently dropped
 * device, and a round of -1. The device and duration loops create a new LogCapture for each case,
 * so the lines of one case cannot affect the next.
 */
#include "tarnmetricservice/tarnmetrics.h"

#include <gtest/gtest.h>

#include <map>

#include "tarnmetricservice/service.h"
#include "testing/logcapture/logcapture.h"

namespace tarnmetrics {
namespace {

// Beyond the plain mappings, "Stable" shows that names are case-sensitive, and "stable" with "qel"
// that the second part is ignored unless the name is "experimental".
TEST(Track, Mapping) {
  struct Case {
    std::string name, exp, want;  // want "" = invalid
  };
  const std::vector<Case> cases = {
      {"beta", "", "beta"},
      {"alpha", "", "alpha"},
      {"stable", "", "stable"},
      {"nightly", "", "nightly"},
      {"experimental", "qel", "stage"},
      {"experimental", "commhost", "exp-tarnathome"},
      {"experimental", "velk_pilot2", "experimental"},
      {"experimental", "velk_internal", "experimental"},
      {"experimental", "commhost_internal", "exp-kvx-edge"},
      {"experimental", "other", ""},
      {"development", "", ""},
      {"notprovisioned", "", ""},
      {"Stable", "", ""},
      {"stable", "qel", "stable"},
  };
  for (const auto& c : cases) {
    auto got = validateTrack(c.name, c.exp);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
      ASSERT_FALSE(got) << c.name << "/" << c.exp;
      EXPECT_EQ(got.error().Message(), "invalid track");
    } else {
      ASSERT_TRUE(got) << c.name << "/" << c.exp;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A device that passes each check, so a case changes one field and the outcome can be put down to
// that field. HTTPSStatus stays unset, which is why the expected status defaults to "UNKNOWN".
types::Device Usable(std::string serial) {
  types::Device d;
  d.DeviceID = std::move(serial);
  d.IsPartOfSite = true;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.PresentationURL = "http://10.0.0.1/";
  d.FirmwareVersion = "10.12.1";
  d.Username = "root";
  d.Password = "Secr3t!";
  d.DeviceType = "TARN";
  return d;
}

TEST(DeviceList, FiltersWithWarnLinesWithoutPasswords) {
  struct Case {
    std::string name;
    std::function<void(types::Device&)> change;
    std::string warn;  // "" = kept, "-" = dropped silently
    std::string https = "UNKNOWN";
  };
  // The "https odd" case casts 7, a value none of the switch's named cases handles, to reach its
  // default branch. The "tarn" and unset types both end in the same device type warning.
  const std::vector<Case> cases = {
      {"usable", [](auto&) {}, ""},
      {"not in site", [](auto& d) { d.IsPartOfSite = false; }, "-"},
      {"unreachable", [](auto& d) { d.NetworkStatus = types::NetworkStatus::kDisconnected; }, "-"},
      {"no network status", [](auto& d) { d.NetworkStatus.reset(); }, "-"},
      {"bad credentials", [](auto& d) { d.CredentialsStatus = false; }, "-"},
      {"no url", [](auto& d) { d.PresentationURL.reset(); }, "omq/device: PresentationURL is nil"},
      {"no firmware", [](auto& d) { d.FirmwareVersion.reset(); },
       "omq/device: FirmwareVersion is nil"},
      {"no user", [](auto& d) { d.Username.reset(); }, "omq/device: Username is nil"},
      {"no password", [](auto& d) { d.Password.reset(); }, "omq/device: Password is nil"},
      {"https supported", [](auto& d) { d.HTTPSStatus = types::HTTPSStatus::kSupported; }, "",
       "SUPPORTED"},
      {"https not supported", [](auto& d) { d.HTTPSStatus = types::HTTPSStatus::kNotSupported; },
       "", "NOT_SUPPORTED"},
      {"https odd", [](auto& d) { d.HTTPSStatus = static_cast<types::HTTPSStatus>(7); },
       "Could not parse HTTPS status for device ACCC8E000001"},
      {"onvif", [](auto& d) { d.DeviceType = "ONVIF"; }, ""},
      {"lower-case type", [](auto& d) { d.DeviceType = "tarn"; },
       "Could not parse device type for device ACCC8E000001"},
      {"no type", [](auto& d) { d.DeviceType.reset(); },
       "Could not parse device type for device ACCC8E000001"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    auto d = Usable("ACCC8E000001");
    c.change(d);
    // Goes through GetDevices so that the list filter and the conversion are tested together; with
    // one device in, the result has one entry or none.
    auto got = GetDevices({d});
    // Only an empty warn means kept; "-" and a warning text both expect no device.
    EXPECT_EQ(got.size(), c.warn.empty() ? 1u : 0u) << c.name;
    if (got.size() == 1) {
      EXPECT_EQ(got[0].HTTPSStatus, c.https) << c.name;
      EXPECT_EQ(got[0].SerialNumber, "ACCC8E000001");
      EXPECT_EQ(got[0].URI, "http://10.0.0.1/");
    }
    auto all = log.All();
    // More than one character means a real warning text, as opposed to "" and "-".
    if (c.warn.size() > 1) {
      EXPECT_NE(all.find(c.warn), std::string::npos) << c.name << all;
    }
    // Kept and silently dropped devices must leave the log completely empty, whatever the level.
    if (c.warn.empty() || c.warn == "-") {
      EXPECT_EQ(all, "") << c.name;
    }
    // Checked for each case, because the device carries the password unless the case removes it.
    EXPECT_EQ(all.find("Secr3t!"), std::string::npos);
  }
}

TEST(Durations, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    // -1 is free to mean failure, since an accepted round is at least 1.
    int round, collection;  // round -1: fails with `failure`
    bool error_line;
    std::string failure;
  };
  const std::string larger = "COLLECTION_PERIOD_MIN may not be larger than WORKER_ROUND_WAIT_MIN";
  // With 30 and 45 the period exceeds the round and fails; 30 and 30 shows that equal values are
  // allowed. "abc" logs an error line yet succeeds with 60 and 60. The value 9223372036854775807
  // still fits an int64, so it gets past the parser and is refused by the range check, which
  // quotes it in full.
  const std::vector<Case> cases = {
      {{}, 60, 60, false, ""},
      {{{"WORKER_ROUND_WAIT_MIN", "30"}}, 30, 30, false, ""},
      {{{"WORKER_ROUND_WAIT_MIN", "30"}, {"COLLECTION_PERIOD_MIN", "45"}}, -1, -1, false, larger},
      {{{"WORKER_ROUND_WAIT_MIN", "30"}, {"COLLECTION_PERIOD_MIN", "30"}}, 30, 30, false, ""},
      {{{"WORKER_ROUND_WAIT_MIN", "abc"}}, 60, 60, true, ""},
      {{{"COLLECTION_PERIOD_MIN", "abc"}}, 60, 60, true, ""},
      {{{"WORKER_ROUND_WAIT_MIN", "1"}}, 1, 1, false, ""},
      // Every job of a round at once.
      {{{"COLLECTION_PERIOD_MIN", "0"}}, 60, 0, false, ""},
      {{{"WORKER_ROUND_WAIT_MIN", "0"}},
       -1,
       -1,
       false,
       "WORKER_ROUND_WAIT_MIN must be a whole number of minutes from 1 to 525600, not 0"},
      {{{"WORKER_ROUND_WAIT_MIN", "-5"}},
       -1,
       -1,
       false,
       "WORKER_ROUND_WAIT_MIN must be a whole number of minutes from 1 to 525600, not -5"},
      {{{"WORKER_ROUND_WAIT_MIN", "9223372036854775807"}},
       -1,
       -1,
       false,
       "WORKER_ROUND_WAIT_MIN must be a whole number of minutes from 1 to 525600, not "
       "9223372036854775807"},
      {{{"COLLECTION_PERIOD_MIN", "-1"}},
       -1,
       -1,
       false,
       "COLLECTION_PERIOD_MIN must be a whole number of minutes from 0 to 525600, not -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    testing_support::LogCapture log;
    // An unset name gives an empty string, which initMCDurations takes as "keep the default".
    auto got = initMCDurations([&](const char* n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    });
    // A failed case ends at its message, as there are no durations to compare.
    if (c.round < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.failure);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->round.count(), c.round);
    EXPECT_EQ(got->collection.count(), c.collection);
    // Compares two booleans, so a parse error line that appears without being expected fails the
    // case too.
    EXPECT_EQ(log.All().find("Can't parse '") != std::string::npos, c.error_line);
  }
}

// Refused at start, as other settings are, not when the service runs minutes later.
TEST(DurationsDeathTest, InvalidRoundEndsTheStart) {
  // In this style the child runs the test binary afresh up to the death statement instead of
  // continuing from a bare fork, which is the more reliable way when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config cfg;
  // Only the round is set, to "0"; it parses but lies below the minimum of 1. The other settings
  // read as empty, so the expected message has to come from the round. The pattern is searched for
  // in the child's stderr and leaves out the closing ", not 0".
  EXPECT_DEATH(cfg.ReadSettings([](const char* n) {
    return std::string(n) == "WORKER_ROUND_WAIT_MIN" ? std::string("0") : std::string();
  }),
               "WORKER_ROUND_WAIT_MIN must be a whole number of minutes from 1 to 525600");
}

}  // namespace
}  // namespace tarnmetrics
