/*
 * The settings functions run against a real SQLite file in a temporary directory, and each result
 * is checked twice: as the raw JSON text in the bucket and as the getter's answer. Most behaviour
 * sits in one table of cases, where an action on a fresh database is followed by both checks on
 * one key. Separate tests cover the empty database and the log messages, which the table cannot
 * express.
 */
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "database/sql/bucket.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace dsddbsettings {
namespace {

class Settings : public ::testing::Test {
 protected:
  // Runs before each test and each table row, so no case sees what another one stored. A failed
  // ASSERT here keeps the test body from running on a null database.
  void SetUp() override {
    auto db = sql::DB::Open((dir_ / "t.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
  }
  // The raw JSON text under a key, "" when absent.
  std::string Raw(const char* key) {
    // Bypasses the JSON decoding of the getters, so a case can tell a stored default from a
    // default that the getter made up. A failed read also gives the empty text.
    auto tx = db_->MustBegin(false);
    auto v = tx.GetValue(key);
    tx.MustRollback();
    return v ? std::string(v->begin(), v->end()) : "";
  }
  // Puts text in as it is, without encoding it, so a test can store JSON of the wrong type for a
  // key.
  void StoreRaw(const char* key, const std::string& json) {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.SetValue(key, std::string_view(json)));
    tx.MustCommit();
  }
  // Members are destroyed in reverse order, so the fixture lets go of the database before the
  // directory that holds its file.
  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
};

TEST_F(Settings, EmptyDatabaseReadsTheDefaults) {
  EXPECT_EQ(GetRecommendedFirmwareRule(*db_), "LTS");
  EXPECT_FALSE(GetUseTrackedTarnOs(*db_));
  auto pt = GetPolicyType(*db_);
  EXPECT_EQ(pt.type, "QIVR_RECOMMENDED");
  // The default type and the error come together: the type alone would not show that nothing is
  // stored.
  ASSERT_TRUE(pt.error);
  EXPECT_TRUE(pt.error->Is(sql::ErrValueNotFound));
}

// One row per case: what is done to the database, then what is stored and read.
struct Case {
  // Becomes the test's name in the suite, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::function<void(sql::DB&)> act;
  const char* key;
  // Differs from wantRead where the getter falls back: "FASTEST" stays in the bucket while the
  // rule reads as "LTS".
  std::string wantRaw;   // the stored JSON text, "" for nothing
  std::string wantRead;  // what the getter of that key answers
};

// Brings the three getters to one text type so that a single table can hold them; a key that is
// neither of the first two is read as the policy type.
std::string Read(sql::DB& db, const char* key) {
  if (std::string(key) == kKeyRecommendedFirmwareRule) return GetRecommendedFirmwareRule(db);
  if (std::string(key) == kKeyUseTrackedTarnOs) return GetUseTrackedTarnOs(db) ? "true" : "false";
  return GetPolicyType(db).type;
}

class SettingsCases : public Settings, public ::testing::WithParamInterface<Case> {};

TEST_P(SettingsCases, StoresAndReads) {
  const auto& c = GetParam();
  // The action has to come first, as both checks look at the state it leaves. The raw text is
  // compared before the getter runs, so the two checks fail separately.
  c.act(*db_);
  EXPECT_EQ(Raw(c.key), c.wantRaw);
  EXPECT_EQ(Read(*db_, c.key), c.wantRead);
}

// Short names keep the table rows readable; the key picks both the raw value and the getter that
// are checked.
const char* R = kKeyRecommendedFirmwareRule;
const char* T = kKeyUseTrackedTarnOs;
const char* P = kKeyFirmwarePolicyType;

INSTANTIATE_TEST_SUITE_P(
    Part, SettingsCases,
    ::testing::Values(
        Case{"RuleLowerCase", [](sql::DB& d) { SaveRecommendedFirmwareRule(d, "latest"); }, R,
             "\"LTS\"", "LTS"},
        Case{"RuleEmpty", [](sql::DB& d) { SaveRecommendedFirmwareRule(d, ""); }, R, "\"LTS\"",
             "LTS"},
        Case{"RuleLatestLTS", [](sql::DB& d) { SaveRecommendedFirmwareRule(d, "LATEST_LTS"); }, R,
             "\"LATEST_LTS\"", "LATEST_LTS"},
        Case{"StoredRuleNoName",
             [](sql::DB& d) {
               // Written past SaveRecommendedFirmwareRule, which would turn "FASTEST" into "LTS"
               // before storing it; only this way does the conversion on reading get tested.
               auto tx = d.MustBegin(true);
               (void)tx.SetJSONValue(kKeyRecommendedFirmwareRule, std::string("FASTEST"));
               tx.MustCommit();
             },
             R, "\"FASTEST\"", "LTS"},
        Case{"StoredRuleNotJSON",
             [](sql::DB& d) {
               // A lone brace is no complete JSON text, so decoding fails, the getter falls back
               // to LTS and the broken text stays stored.
               auto tx = d.MustBegin(true);
               (void)tx.SetValue(kKeyRecommendedFirmwareRule, std::string_view("{"));
               tx.MustCommit();
             },
             R, "{", "LTS"},
        Case{"FlagTrueCapital",
             [](sql::DB& d) { HandleCommandLineParameters(d, kNoValue, "True"); }, T, "", "false"},
        Case{"FlagDigit", [](sql::DB& d) { HandleCommandLineParameters(d, kNoValue, "1"); }, T, "",
             "false"},
        Case{"FlagTrue", [](sql::DB& d) { HandleCommandLineParameters(d, kNoValue, "true"); }, T,
             "true", "true"},
        Case{"FlagFalseReplacesTrue",
             [](sql::DB& d) {
               // Stores true first, because false is also the default: without it the getter's
               // answer would not show that the flag was written.
               SaveUseTrackedTarnOs(d, true);
               HandleCommandLineParameters(d, kNoValue, "false");
             },
             T, "false", "false"},
        Case{"RuleFlagDefaultChangesNothing",
             [](sql::DB& d) {
               // LATEST differs from the default LTS, so a marker wrongly taken as a value would
               // show up as a changed rule.
               SaveRecommendedFirmwareRule(d, "LATEST");
               HandleCommandLineParameters(d, kNoValue, kNoValue);
             },
             R, "\"LATEST\"", "LATEST"},
        Case{"RuleFlagPreRelease",
             [](sql::DB& d) { HandleCommandLineParameters(d, "BETA_CHANNEL_ASAP", kNoValue); }, R,
             "\"BETA_CHANNEL_ASAP\"", "BETA_CHANNEL_ASAP"},
        Case{"RuleFlagPreReleaseStoresNoType",
             [](sql::DB& d) { HandleCommandLineParameters(d, "BETA_CHANNEL_ASAP", kNoValue); }, P,
             "", "QIVR_RECOMMENDED"},
        Case{"DeviceHostYuxWeekly",
             [](sql::DB& d) { EXPECT_TRUE(SetFirmwarePolicyForDeviceHost(d, "YUX_WEEKLY_ASAP")); },
             P, "\"YUX_WEEKLY\"", "YUX_WEEKLY"},
        Case{"DeviceHostStoresNoRule",
             [](sql::DB& d) { EXPECT_TRUE(SetFirmwarePolicyForDeviceHost(d, "YUX_WEEKLY_ASAP")); },
             R, "", "LTS"},
        Case{"DeviceHostLatestRefused",
             [](sql::DB& d) {
               auto st = SetFirmwarePolicyForDeviceHost(d, "LATEST");
               // This ASSERT leaves only the lambda; the row's own checks still run and confirm
               // that no type was stored.
               ASSERT_FALSE(st);
               EXPECT_EQ(st.error().Message(), "track for recommended rule is not on alpha track");
             },
             P, "", "QIVR_RECOMMENDED"},
        Case{"DeviceHostNoRuleNameRefused",
             [](sql::DB& d) { EXPECT_FALSE(SetFirmwarePolicyForDeviceHost(d, "nightly")); }, P, "",
             "QIVR_RECOMMENDED"},
        Case{"StoredTypeWeeklyNightly",
             [](sql::DB& d) {
               // Stored directly, so the row tests the reading of this type name without depending
               // on a rule that maps to it.
               auto tx = d.MustBegin(true);
               (void)tx.SetJSONValue(kKeyFirmwarePolicyType, std::string("YUX_WEEKLY_NIGHTLY"));
               tx.MustCommit();
             },
             P, "\"YUX_WEEKLY_NIGHTLY\"", "YUX_WEEKLY_NIGHTLY"},
        Case{"StoredTypeUnknown",
             [](sql::DB& d) {
               // An unknown type is replaced only in the answer: the bucket keeps "YUX_DAILY"
               // after the read.
               auto tx = d.MustBegin(true);
               (void)tx.SetJSONValue(kKeyFirmwarePolicyType, std::string("YUX_DAILY"));
               tx.MustCommit();
             },
             P, "\"YUX_DAILY\"", "QIVR_RECOMMENDED"},
        Case{"SetPolicyTypeReleaseRule", [](sql::DB& d) { SetPolicyType(d, "LATEST"); }, P,
             "\"QIVR_RECOMMENDED\"", "QIVR_RECOMMENDED"},
        Case{"SetPolicyTypeBetaNightly",
             [](sql::DB& d) { SetPolicyType(d, "BETA_CHANNEL_NIGHTLY"); }, P,
             "\"Beta Channel Nightly\"", "Beta Channel Nightly"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, ReadFailuresOtherThanAbsentAreWarnings) {
  testing_support::LogCapture logs;
  // This is well-formed JSON but a string where a bool is wanted, so the read fails in decoding
  // and not because the key is absent.
  StoreRaw(kKeyUseTrackedTarnOs, "\"yes\"");
  EXPECT_FALSE(GetUseTrackedTarnOs(*db_));
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kWarn, "Get DSD.UseTrackedTarnOs error: "));
  auto pt = GetPolicyType(*db_);  // absent: no warning
  // The count is still 1 after two failed reads: one warning from the wrong type, none from the
  // absent policy key.
  EXPECT_EQ(logs.Messages(logger::LogLevel::kWarn).size(), 1u);
  (void)pt;
}

TEST_F(Settings, CommandLineOverridesAreLogged) {
  testing_support::LogCapture logs;
  // One call covers both flags, so the test also shows that a bad second flag does not hold back
  // the first: LATEST is stored although "maybe" is ignored.
  HandleCommandLineParameters(*db_, "LATEST", "maybe");
  EXPECT_TRUE(
      logs.Contains(logger::LogLevel::kInfo, "Overriding RecommendedFirmwareRule: \"LATEST\""));
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kInfo, "Overriding UseTrackedTarnOs: \"maybe\""));
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kInfo,
                            "Unknown use_tracked_tarnos setting \"maybe\". Ignoring it."));
  EXPECT_EQ(GetRecommendedFirmwareRule(*db_), "LATEST");
}

}  // namespace
}  // namespace dsddbsettings
