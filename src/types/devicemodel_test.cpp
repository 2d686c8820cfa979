/*
 * Pins down the firmware rules with tables of cases run against devices built in memory. WithModel
 * turns short Entry lists into a DeviceWithModel, the method under test runs on it, and the result
 * is compared as versions, categories or error texts. Later tests cover the conversions between
 * rule, policy and track names, the download host check and the texts of the records. The tests
 * share only constants, so they can run in any order. Entry lists must be written oldest first,
 * because the rules read position as age.
 */
#include "types/devicemodel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace types {
namespace {

struct Entry {
  std::string version;
  bool latest = false;
  std::string track;
};

// URL and key are built from the version, so a test can tell which catalogue entry a result was
// copied from: 9.80.3 gives key-9.80.3. FirmwareID is always 7, so it shows only that the field
// was copied.
FirmwareInfo Info(const Entry& e) {
  FirmwareInfo f;
  f.Version = e.version;
  f.IsLatest = e.latest;
  f.Track = e.track;
  f.BuildStage = "final";
  f.URLToBin = "https://download.tarn.com/" + e.version + ".bin";
  f.APIKeyToBin = "key-" + e.version;
  f.FirmwareID = 7;
  return f;
}

// An empty final list still yields a model with a firmware record, which is not the same case as
// an absent one; tests for absence reset Model or Firmware afterwards. Each daily pair maps a
// track to its version. The latest flag is false on those builds, and the pre-release path does
// not read it.
DeviceWithModel WithModel(const std::vector<Entry>& final, std::optional<std::string> current,
                          const std::map<std::string, std::string>& daily = {}) {
  DeviceWithModel d;
  d.DeviceID = "ACCC8E000001";
  d.FirmwareVersion = std::move(current);
  DeviceModel m;
  m.HardwareID = "7A1.2";
  DeviceModelFirmware fw;
  for (const auto& e : final) fw.Final.push_back(Info(e));
  for (const auto& [track, version] : daily) {
    FirmwareInfo f = Info({version, false, track});
    f.BuildStage = "daily";
    fw.Daily[track] = f;
  }
  m.Firmware = fw;
  d.Model = m;
  return d;
}

using Listed = std::vector<std::pair<std::string, std::string>>;  // version, category

Listed Categories(const std::vector<SelectableFirmware>& list) {
  Listed out;
  for (const auto& s : list) out.emplace_back(s.Version, s.Category);
  return out;
}

// The list of the worked example: 9.80.1 is not marked latest.
const std::vector<Entry> kExample = {
    {"8.40.1", true}, {"9.80.1", false}, {"9.80.3", true}, {"10.12.1", true}};

constexpr const char* R = "RECOMMENDED";
constexpr const char* S = "SUPPORTED";
constexpr const char* N = "NOT_SUPPORTED";

struct SelectableCase {
  const char* name;
  std::vector<Entry> final;
  std::optional<std::string> current;
  RecommendedFirmwareRule rule;
  bool skip_current = false;
  bool skip_older = false;
  Listed want;
};

TEST(SelectableFirmwareForDevice, CategoriesAndFilters) {
  // Four latest versions around the 10.11.0 floor. On 10.11.0 the two older ones vanish with both
  // skip flags off; on 10.10.5 all four stay. Version 10.10.6 is not in the list, so the
  // recommendation goes to the first entry not below it, 10.11.0.
  const std::vector<Entry> floor_list = {
      {"9.80.3", true}, {"10.10.5", true}, {"10.11.0", true}, {"10.12.1", true}};
  // The newest entry is not latest, and the rules treat it differently for a device on 9.80.3:
  // kLTS leaves 11.0.1 not supported, kLatestLTS recommends 10.12.1 and raises 11.0.1 to
  // supported, and kLatest recommends 11.0.1 itself.
  const std::vector<Entry> newest_not_latest = {
      {"9.80.3", true}, {"10.12.1", true}, {"11.0.1", false}};
  // The stop in the kLatestLTS walk has its own row: from 9.80.3 the walk passes 10.12.1 and
  // 9.80.3, neither latest, and ends at 9.80.1, which is lower. The newest, 10.12.1, stays
  // recommended; without the stop it would be 9.80.1, a downgrade. The skip rows show that
  // filtering leaves the labels of the kept entries alone.
  const std::vector<SelectableCase> cases = {
      {"lts example",
       kExample,
       "9.80.1",
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {{"8.40.1", S}, {"9.80.1", N}, {"9.80.3", R}, {"10.12.1", S}}},
      {"latest example",
       kExample,
       "9.80.1",
       RecommendedFirmwareRule::kLatest,
       false,
       false,
       {{"8.40.1", S}, {"9.80.1", N}, {"9.80.3", S}, {"10.12.1", R}}},
      {"skip older",
       kExample,
       "9.80.1",
       RecommendedFirmwareRule::kLTS,
       false,
       true,
       {{"9.80.1", N}, {"9.80.3", R}, {"10.12.1", S}}},
      {"skip current",
       kExample,
       "9.80.1",
       RecommendedFirmwareRule::kLTS,
       true,
       false,
       {{"8.40.1", S}, {"9.80.3", R}, {"10.12.1", S}}},
      {"skip both",
       kExample,
       "9.80.1",
       RecommendedFirmwareRule::kLTS,
       true,
       true,
       {{"9.80.3", R}, {"10.12.1", S}}},
      {"floor 10.11.0 applies without skip flags",
       floor_list,
       "10.11.0",
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {{"10.11.0", R}, {"10.12.1", S}}},
      {"no floor below 10.11.0",
       floor_list,
       "10.10.5",
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {{"9.80.3", S}, {"10.10.5", R}, {"10.11.0", S}, {"10.12.1", S}}},
      {"lts: first latest not lower than current",
       floor_list,
       "10.10.6",
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {{"9.80.3", S}, {"10.10.5", S}, {"10.11.0", R}, {"10.12.1", S}}},
      {"latest_lts: newest not-latest entry becomes supported",
       newest_not_latest,
       "9.80.3",
       RecommendedFirmwareRule::kLatestLTS,
       false,
       false,
       {{"9.80.3", S}, {"10.12.1", R}, {"11.0.1", S}}},
      {"lts: newest not-latest entry stays not supported",
       newest_not_latest,
       "9.80.3",
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {{"9.80.3", R}, {"10.12.1", S}, {"11.0.1", N}}},
      {"latest: newest is recommended even when not latest",
       newest_not_latest,
       "9.80.3",
       RecommendedFirmwareRule::kLatest,
       false,
       false,
       {{"9.80.3", S}, {"10.12.1", S}, {"11.0.1", R}}},
      {"pre-release rule acts as newest",
       newest_not_latest,
       "9.80.3",
       RecommendedFirmwareRule::kYuxMaster,
       false,
       false,
       {{"9.80.3", S}, {"10.12.1", S}, {"11.0.1", R}}},
      {"latest_lts: walk stops at a version lower than current",
       {{"9.80.1", true}, {"9.80.3", false}, {"10.12.1", false}},
       "9.80.3",
       RecommendedFirmwareRule::kLatestLTS,
       false,
       false,
       {{"9.80.1", S}, {"9.80.3", N}, {"10.12.1", R}}},
      {"lts: no latest entry at all",
       {{"9.80.1", false}, {"9.80.3", false}},
       "9.80.1",
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {{"9.80.1", N}, {"9.80.3", N}}},
      {"no current version",
       kExample,
       std::nullopt,
       RecommendedFirmwareRule::kLTS,
       false,
       false,
       {}},
      {"empty list", {}, "9.80.1", RecommendedFirmwareRule::kLTS, false, false, {}},
  };
  for (const auto& c : cases) {
    auto d = WithModel(c.final, c.current);
    EXPECT_EQ(Categories(d.SelectableFirmwareForDevice(c.skip_current, c.skip_older, c.rule)),
              c.want)
        << c.name;
  }
}

TEST(SelectableFirmwareForDevice, EmptyWithoutModelOrFirmware) {
  auto d = WithModel(kExample, "9.80.1");
  // Firmware goes first because it lives inside Model: after Model.reset() there is nothing left
  // to reach it through.
  d.Model->Firmware.reset();
  EXPECT_TRUE(d.SelectableFirmwareForDevice(false, false, RecommendedFirmwareRule::kLTS).empty());
  d.Model.reset();
  EXPECT_TRUE(d.SelectableFirmwareForDevice(false, false, RecommendedFirmwareRule::kLTS).empty());
}

TEST(SelectableFirmwareForDevice, CopiesTheCatalogueEntry) {
  auto list = WithModel(kExample, "9.80.1")
                  .SelectableFirmwareForDevice(false, false, RecommendedFirmwareRule::kLTS);
  // Fatal, since the lines below index the list. Entry 2 is 9.80.3: no skip flag is set and 9.80.1
  // is below the floor, so all four entries keep their places.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].URLToBin, "https://download.tarn.com/9.80.3.bin");
  EXPECT_EQ(list[2].APIKeyToBin, "key-9.80.3");
  EXPECT_EQ(list[2].BuildStage, "final");
  EXPECT_EQ(list[2].FirmwareID, 7);
}

TEST(RecommendedFirmware, FirstRecommendedOrNone) {
  auto d = WithModel(kExample, "9.80.1");
  auto lts = d.RecommendedFirmware(RecommendedFirmwareRule::kLTS);
  ASSERT_TRUE(lts);
  EXPECT_EQ(lts->Version, "9.80.3");
  auto latest = d.RecommendedFirmware(RecommendedFirmwareRule::kLatest);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, "10.12.1");

  // With no latest entry kLTS labels nothing as recommended, so the result is absent.
  // DesiredFirmwareForDevice differs here: it falls back to the newest entry.
  auto none = WithModel({{"9.80.1", false}, {"9.80.3", false}}, "9.80.1");
  EXPECT_FALSE(none.RecommendedFirmware(RecommendedFirmwareRule::kLTS));
}

// True needs the current version to be in the list and not latest. 9.80.1 is both, 9.80.3 is
// latest, 9.80.2 is not listed, and a device without a version gets an empty list.
TEST(HasUnsupportedFirmware, CurrentListedAsNotSupported) {
  EXPECT_TRUE(WithModel(kExample, "9.80.1").HasUnsupportedFirmware());
  EXPECT_FALSE(WithModel(kExample, "9.80.3").HasUnsupportedFirmware());
  EXPECT_FALSE(WithModel(kExample, "9.80.2").HasUnsupportedFirmware());  // not in the list
  EXPECT_FALSE(WithModel(kExample, std::nullopt).HasUnsupportedFirmware());
}

// rule is filled in for pre-release rows too, although that path ignores it; one row pairs a
// pre-release policy with a site rule that would be an error on the released path.
struct DesiredCase {
  const char* name;
  std::vector<Entry> final;
  std::map<std::string, std::string> daily;
  std::optional<std::string> current;
  FirmwarePolicyType policy;
  RecommendedFirmwareRule rule;
  std::string want_version;  // empty: an error
  std::string want_error;    // empty: ErrNoMatchingDesiredFirmware when want_version is empty
};

TEST(DesiredFirmwareForDevice, ByPolicyTypeAndRule) {
  using P = FirmwarePolicyType;
  using Rule = RecommendedFirmwareRule;
  // Every entry is latest, so the track makes the difference: from 9.80.1, kLatestLTS passes over
  // 11.1.0, whose track has no "LTS", and takes 10.12.1, the last of the LTS entries.
  const std::vector<Entry> tracks = {{"8.40.1", true, "TARN OS LTS 2018"},
                                     {"9.80.3", true, "TARN OS LTS 2020"},
                                     {"10.12.1", true, "TARN OS LTS 2022"},
                                     {"11.1.0", true, "active"}};
  // Each track has its own version, so the version returned tells which track was read. Two weekly
  // policy types share master_weekly and both must give 11.9.1.
  const std::map<std::string, std::string> daily = {{"master", "12.0.0"},
                                                    {"master_weekly", "11.9.1"},
                                                    {"Beta Channel", "11.8.0"},
                                                    {"lts2022_weekly_candidate", "10.12.9"}};
  // At 11.0.0 the fallback meets the downgrade check: kLTS finds no latest entry at or above it,
  // turns to 10.12.1, and still ends in the error. An equal version passes, so 10.12.1 on 10.12.1
  // is returned. An absent current version must rank below all others, which makes kLTS take the
  // oldest latest entry, 8.40.1. The empty list row uses an invalid rule and still expects the
  // no-match error, because the list is checked first.
  const std::vector<DesiredCase> cases = {
      {"lts example", kExample, {}, "9.80.1", P::kQivrRecommended, Rule::kLTS, "9.80.3", ""},
      {"latest", kExample, {}, "9.80.1", P::kQivrRecommended, Rule::kLatest, "10.12.1", ""},
      {"latest_lts: last lts-track latest not lower",
       tracks,
       {},
       "9.80.1",
       P::kQivrRecommended,
       Rule::kLatestLTS,
       "10.12.1",
       ""},
      {"latest_lts without lts track takes newest",
       {{"9.80.3", true, "a"}, {"11.1.0", true, "b"}},
       {},
       "9.80.1",
       P::kQivrRecommended,
       Rule::kLatestLTS,
       "11.1.0",
       ""},
      {"lts without latest entry takes newest",
       {{"9.80.3", false}, {"10.12.1", false}},
       {},
       "9.80.1",
       P::kQivrRecommended,
       Rule::kLTS,
       "10.12.1",
       ""},
      {"chosen lower than current",
       kExample,
       {},
       "11.0.0",
       P::kQivrRecommended,
       Rule::kLatest,
       "",
       ""},
      {"lts falls back to newest, still lower",
       kExample,
       {},
       "11.0.0",
       P::kQivrRecommended,
       Rule::kLTS,
       "",
       ""},
      {"equal to current is kept",
       kExample,
       {},
       "10.12.1",
       P::kQivrRecommended,
       Rule::kLatest,
       "10.12.1",
       ""},
      {"current absent: every version newer",
       kExample,
       {},
       std::nullopt,
       P::kQivrRecommended,
       Rule::kLTS,
       "8.40.1",
       ""},
      {"empty list: rule not examined",
       {},
       {},
       "9.80.1",
       P::kQivrRecommended,
       Rule::kYuxMaster,
       "",
       ""},
      {"pre-release site rule is invalid",
       kExample,
       {},
       "9.80.1",
       P::kQivrRecommended,
       Rule::kYuxMaster,
       "",
       "invalid recommended firmware rule \"YUX_MASTER\""},
      {"unknown rule text",
       kExample,
       {},
       "9.80.1",
       P::kQivrRecommended,
       Rule("lts"),
       "",
       "invalid recommended firmware rule \"lts\""},
      {"yux master track", kExample, daily, "9.80.1", P::kYuxMaster, Rule::kLTS, "12.0.0", ""},
      {"weekly reads master_weekly", kExample, daily, "9.80.1", P::kYuxWeekly, Rule::kLTS, "11.9.1",
       ""},
      {"weekly nightly reads master_weekly too", kExample, daily, "9.80.1", P::kYuxWeeklyNightly,
       Rule::kLTS, "11.9.1", ""},
      {"beta nightly reads Beta Channel", kExample, daily, "9.80.1", P::kBetaChannelNightly,
       Rule::kLatest, "11.8.0", ""},
      {"lts 2022 candidate", kExample, daily, "9.80.1", P::kLTS2022WeeklyCandidate, Rule::kLTS,
       "10.12.9", ""},
      {"pre-release ignores the site rule", kExample, daily, "9.80.1", P::kYuxMaster,
       Rule::kYuxMaster, "12.0.0", ""},
      {"pre-release track missing",
       kExample,
       {},
       "9.80.1",
       P::kYuxWeekly,
       Rule::kLTS,
       "",
       "pre-release policy \"YUX Weekly (ASAP upgrade)\", but there is no pre-release "
       "\"master_weekly\" track for the model"},
      {"pre-release lower than current", kExample, daily, "12.1.0", P::kYuxMaster, Rule::kLTS, "",
       ""},
      {"unknown policy type", kExample, daily, "9.80.1", P("FOO"), Rule::kLTS, "", ""},
  };
  for (const auto& c : cases) {
    auto d = WithModel(c.final, c.current, c.daily);
    auto got = d.DesiredFirmwareForDevice(c.policy, c.rule);
    if (!c.want_version.empty()) {
      // A fatal assertion guards the dereference below it and ends the whole test, so rows after a
      // failing one are not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Version, c.want_version) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": got " << got->Version;
      if (c.want_error.empty()) {
        EXPECT_TRUE(got.error().Is(ErrNoMatchingDesiredFirmware))
            << c.name << ": " << got.error().Message();
        EXPECT_EQ(got.error().Message(), "no matching desired firmware");
      } else {
        // The sentinel must stay apart from these errors, since the deployer clears the desired
        // firmware quietly when it sees that one.
        EXPECT_FALSE(got.error().Is(ErrNoMatchingDesiredFirmware)) << c.name;
        EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      }
    }
  }
}

// The model check comes before the policy type is looked at, so a pre-release policy on a device
// without a model gives the same error as the recommended policy without firmware lists.
TEST(DesiredFirmwareForDevice, NoModel) {
  auto d = WithModel(kExample, "9.80.1");
  d.Model->Firmware.reset();
  auto got = d.DesiredFirmwareForDevice(FirmwarePolicyType::kQivrRecommended,
                                        RecommendedFirmwareRule::kLTS);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no device model found");
  d.Model.reset();
  got = d.DesiredFirmwareForDevice(FirmwarePolicyType::kYuxMaster, RecommendedFirmwareRule::kLTS);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no device model found");
}

// Conversion is lenient where validation is strict: "lts" and empty text convert to "LTS", but
// IsValidFirmwareRule refuses "lts". It also refuses the name of a policy type that is not a rule.
TEST(FirmwareNames, RuleConversions) {
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule("lts"), "LTS");
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule("LATEST"), "LATEST");
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule("LTS_2024_WEEKLY_CANDIDATE"),
            "LTS_2024_WEEKLY_CANDIDATE");
  EXPECT_EQ(ConvertStringToRecommendedFirmwareRule(""), "LTS");
  EXPECT_TRUE(IsValidFirmwareRule("BETA_CHANNEL_NIGHTLY"));
  EXPECT_FALSE(IsValidFirmwareRule("lts"));
  EXPECT_FALSE(IsValidFirmwareRule("QIVR_RECOMMENDED"));

  // The three released rules and unknown text all map to the one recommended policy, while each
  // pre-release rule has a policy of its own. Names do not carry over in every case: the two rules
  // ending in _ASAP lose the suffix, and the beta pair becomes mixed-case text.
  const std::vector<std::pair<std::string, std::string>> to_policy = {
      {"LTS", "QIVR_RECOMMENDED"},
      {"LATEST", "QIVR_RECOMMENDED"},
      {"LATEST_LTS", "QIVR_RECOMMENDED"},
      {"nonsense", "QIVR_RECOMMENDED"},
      {"YUX_MASTER", "YUX_MASTER"},
      {"YUX_WEEKLY_ASAP", "YUX_WEEKLY"},
      {"BETA_CHANNEL_ASAP", "Beta Channel"},
      {"YUX_WEEKLY_CANDIDATE", "YUX_WEEKLY_CANDIDATE"},
      {"BETA_CHANNEL_NIGHTLY", "Beta Channel Nightly"},
      {"LTS_2020_WEEKLY_CANDIDATE", "LTS_2020_WEEKLY_CANDIDATE"},
      {"LTS_2022_WEEKLY_CANDIDATE", "LTS_2022_WEEKLY_CANDIDATE"},
      {"LTS_2024_WEEKLY_CANDIDATE", "LTS_2024_WEEKLY_CANDIDATE"},
  };
  for (const auto& [rule, policy] : to_policy) {
    EXPECT_EQ(ConvertRecommendedFirmwareRuleToFirmwarePolicyType(RecommendedFirmwareRule(rule)),
              policy)
        << rule;
  }
}

// Policy type text is matched with its exact case: "BETA CHANNEL" is not "Beta Channel" and falls
// back to the recommended type, as empty text does.
TEST(FirmwareNames, PolicyTypes) {
  EXPECT_EQ(ConvertStringToFirmwarePolicyType("Beta Channel"), "Beta Channel");
  EXPECT_EQ(ConvertStringToFirmwarePolicyType("YUX_WEEKLY_NIGHTLY"), "YUX_WEEKLY_NIGHTLY");
  EXPECT_EQ(ConvertStringToFirmwarePolicyType("BETA CHANNEL"), "QIVR_RECOMMENDED");
  EXPECT_EQ(ConvertStringToFirmwarePolicyType(""), "QIVR_RECOMMENDED");

  struct Row {
    FirmwarePolicyType type;
    std::string display;
    std::optional<std::string> track;
  };
  // The ASAP and nightly variants of a channel differ in display text but share a track. Types
  // without a track give nullopt, which DesiredFirmwareForDevice turns into its no-match error for
  // an unknown type; for the recommended type it never asks.
  const std::vector<Row> rows = {
      {FirmwarePolicyType::kQivrRecommended, "QIVR_RECOMMENDED", std::nullopt},
      {FirmwarePolicyType::kYuxMaster, "YUX Master (ASAP upgrade)", "master"},
      {FirmwarePolicyType::kYuxWeekly, "YUX Weekly (ASAP upgrade)", "master_weekly"},
      {FirmwarePolicyType::kYuxWeeklyNightly, "YUX Weekly (Nightly upgrade)", "master_weekly"},
      {FirmwarePolicyType::kYuxWeeklyCandidate, "YUX Weekly Candidate (ASAP upgrade)",
       "weekly_candidate"},
      {FirmwarePolicyType::kBetaChannel, "TARN OS beta (ASAP upgrade)", "Beta Channel"},
      {FirmwarePolicyType::kBetaChannelNightly, "TARN OS beta (Nightly upgrade)", "Beta Channel"},
      {FirmwarePolicyType::kLTS2020WeeklyCandidate, "LTS 2020 Weekly Candidate (ASAP upgrade)",
       "lts2020_weekly_candidate"},
      {FirmwarePolicyType::kLTS2022WeeklyCandidate, "LTS 2022 Weekly Candidate (ASAP upgrade)",
       "lts2022_weekly_candidate"},
      {FirmwarePolicyType::kLTS2024WeeklyCandidate, "LTS 2024 Weekly Candidate (ASAP upgrade)",
       "lts2024_weekly_candidate"},
      {FirmwarePolicyType("other"), "Unknown", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.type.DisplayName(), r.display) << r.type;
    EXPECT_EQ(GetTrackFromPolicyType(r.type), r.track) << r.type;
  }
}

TEST(FirmwareNames, CurrentTrack) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"8.40.1", "TARN OS LTS 2018"},
      {"9.80.3.1", "TARN OS LTS 2020"},
      {"10.12.5", "TARN OS LTS 2022"},
      {"10.120.1", "TARN OS LTS 2022"},
      {"9.80.1_beta", ""},
      {"11.0.1", ""},
      {std::nullopt, ""},
  };
  for (const auto& [version, track] : cases) {
    Device d;
    d.FirmwareVersion = version;
    EXPECT_EQ(d.GetCurrentFirmwareTrack(), track) << version.value_or("<absent>");
  }
}

TEST(VerifyIsTarnHost, AcceptsTheDomainAndItsSubdomains) {
  EXPECT_TRUE(VerifyIsTarnHost("https://tarn.com/fw.bin"));
  EXPECT_TRUE(VerifyIsTarnHost("https://download.tarn.com/fw/10.12.1.bin?sig=1"));

  // Each URL fails for its own reason: the first host ends in the same letters but without a dot
  // before them, the second has the domain at its front, the third carries a port, and the last
  // has no host, so its message ends after the colon.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"https://eviltarn.com/fw.bin",
       "firmware binary URL does not lead to tarn.com: eviltarn.com"},
      {"https://tarn.com.evil.net/fw.bin",
       "firmware binary URL does not lead to tarn.com: tarn.com.evil.net"},
      {"https://download.tarn.com:8443/fw.bin",
       "firmware binary URL does not lead to tarn.com: download.tarn.com:8443"},
      {"/fw.bin", "firmware binary URL does not lead to tarn.com: "},
  };
  for (const auto& [url, msg] : rejected) {
    auto s = VerifyIsTarnHost(url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().Message(), msg);
  }
  // The bracket is never closed, so parsing itself fails. The tail of the message comes from
  // Boost, hence only the prefix is compared.
  auto bad = VerifyIsTarnHost("http://[::1/fw.bin");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse FW binary's URL: "))
      << bad.error().Message();
  EXPECT_TRUE(VerifyIsTarnHost("https://files.example.org/a", "example.org"));
}

// The candidate is 9.80.3 throughout. A rollback is expected only when the inactive version equals
// it. Coming from 10.12.1 it is a downgrade, and an inactive 9.80.3 is what spares the factory
// default; an inactive 9.80.1 does not.
TEST(SelectableFirmware, RollbackAndFactoryDefault) {
  SelectableFirmware s;
  s.Version = "9.80.3";
  EXPECT_TRUE(s.WillRollback(std::string("9.80.3")));
  EXPECT_FALSE(s.WillRollback(std::nullopt));
  EXPECT_FALSE(s.WillRollback(std::string("9.80.1")));

  // A downgrade that is not the inactive firmware needs a factory default.
  EXPECT_TRUE(s.WillFactoryDefault(std::string("10.12.1"), std::nullopt));
  EXPECT_TRUE(s.WillFactoryDefault(std::string("10.12.1"), std::string("9.80.1")));
  EXPECT_FALSE(s.WillFactoryDefault(std::string("10.12.1"), std::string("9.80.3")));
  EXPECT_FALSE(s.WillFactoryDefault(std::string("9.80.1"), std::nullopt));  // an upgrade
  EXPECT_FALSE(s.WillFactoryDefault(std::nullopt, std::nullopt));           // from nothing
}

TEST(SelectableFirmware, DesiredRoundTripAndMaskedTexts) {
  SelectableFirmware s = Info({"10.12.1", true, "TARN OS LTS 2022"}).ToSelectableFirmware();
  s.Category = FirmwareSelectionCategory::kRecommended;
  s.Hash = "abc";
  DesiredFirmware d = s.DesiredFirmware();
  EXPECT_EQ(d.Version, "10.12.1");
  EXPECT_EQ(d.APIKeyToBin, "key-10.12.1");
  EXPECT_EQ(d.BuildStage, "final");
  // Track, Category and FirmwareID do not survive the trip through DesiredFirmware, so they come
  // back as defaults even though s had a track, a category and ID 7.
  SelectableFirmware back = d.Selectable();
  EXPECT_EQ(back.Version, "10.12.1");
  EXPECT_EQ(back.URLToBin, s.URLToBin);
  EXPECT_EQ(back.Hash, "abc");
  EXPECT_TRUE(back.Track.empty());
  EXPECT_TRUE(back.Category.empty());
  EXPECT_EQ(back.FirmwareID, 0);

  EXPECT_EQ(d.String(),
            "types.DesiredFirmware{Version:\"10.12.1\", "
            "URLToBin:\"https://download.tarn.com/10.12.1.bin\", APIKeyToBin:\"***\", "
            "Hash:\"abc\", BuildStage:\"final\"}");
  // An empty key is masked as well, so the text does not tell whether one is set.
  EXPECT_EQ(DesiredFirmware{}.String(),
            "types.DesiredFirmware{Version:\"\", URLToBin:\"\", APIKeyToBin:\"***\", Hash:\"\", "
            "BuildStage:\"\"}");
  const std::string text = fmt::format("{}", s);
  EXPECT_EQ(text.find("key-10.12.1"), std::string::npos) << text;
  EXPECT_NE(text.find("APIKeyToBin:***"), std::string::npos) << text;
  EXPECT_NE(text.find("Category:RECOMMENDED"), std::string::npos) << text;
  EXPECT_NE(text.find("ReleaseNotesPath:"), std::string::npos) << text;
}

TEST(ModelRecords, TextsAndEquality) {
  ModelReplacement r;
  r.Status = "REPLACED";
  // A status alone prints nothing: without replacements the text is empty even though Status is
  // set.
  EXPECT_EQ(r.String(), "");
  r.Replacements = {{"Q1800", 11}, {"Q1805", 12}};
  EXPECT_EQ(r.String(),
            "{ModelReplacement: [{ModelName:Q1800 ProductID:11} {ModelName:Q1805 ProductID:12}] "
            "status REPLACED}");
  ModelReplacement o = r;
  EXPECT_TRUE(r.Equal(o));
  o.Replacements[1].ProductID = 13;
  EXPECT_FALSE(r.Equal(o));
  o = r;
  o.Status = "OTHER";
  EXPECT_FALSE(r.Equal(o));

  DeviceModelBySalesUnit su;
  su.SalesUnitID = "4711";
  // An absent ModelReplacement leaves a gap before the closing brace, where the other absent
  // fields print <nil>.
  EXPECT_EQ(su.String(),
            "{SalesUnitID: 4711 ModelName:<nil> Version:0 ProductVariantID:<nil> EndOfLife:<nil> "
            "EndOfSupport:<nil> ModelReplacement }");
  su.ModelName = ModelName("Q1800");
  su.Version = 3;
  su.ProductVariantID = 9;
  su.EndOfLife = "2030-01-01";
  su.EndOfSupport = "2031-01-01";
  su.ModelReplacement = r;
  EXPECT_EQ(su.String(),
            "{SalesUnitID: 4711 ModelName:Q1800 Version:3 ProductVariantID:9 "
            "EndOfLife:2030-01-01 EndOfSupport:2031-01-01 ModelReplacement {ModelReplacement: "
            "[{ModelName:Q1800 ProductID:11} {ModelName:Q1805 ProductID:12}] status REPLACED}}");

  // Only the first dot counts, so 7A1.2.3 gives 7A1; without a dot find returns npos and substr
  // takes the whole text.
  EXPECT_EQ(HardwareID("7A1.2.3").MajorHardwareID(), "7A1");
  EXPECT_EQ(HardwareID("7A1").MajorHardwareID(), "7A1");
}

}  // namespace
}  // namespace types
