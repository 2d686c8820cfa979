/*
 * Runs the whole upgrade chain on databases built in temporary directories and checks the stored
 * version, the log lines and the surviving rows. CreateDatabase writes a file in the state of an
 * older version, the upgrade works on it through its own handles, and the readers from
 * olddb_test.h open it afresh to compare. Cases that must end the process run as death tests in a
 * child. The program version is process-wide state, so the fixture resets it around each test.
 */
#include "database/sqldbupgrade/sqldbupgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sql/helpers_test.h"
#include "database/sql/schema.h"
#include "database/sqldbupgrade/olddb_test.h"
#include "testing/logcapture/logcapture.h"

namespace {

using namespace sqldbupgradetest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Each test starts in an empty working directory with program version 34, which
// MustUpgradeDBIfNeeded needs to have been set.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs the test again from its start in a new process, so the child builds its own
    // database before it reaches the statement that must exit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sql::ResetProgramDBVersionForTesting();
    sql::SetCurrentProgramDBVersion(34);
  }
  void TearDown() override { sql::ResetProgramDBVersionForTesting(); }

  // The chain's own lines, in order.
  static std::vector<std::string> ChainLines(const std::vector<logger::LogEntry>& entries) {
    // Keeps just the lines that the chain writes itself, so messages from the database layer or
    // from single steps don't affect the comparison.
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.Message.starts_with("Will perform") || e.Message.starts_with("Starting upgrade") ||
          e.Message.starts_with("Upgraded the database")) {
        out.push_back(e.Message);
      }
    }
    return out;
  }
  static std::vector<std::string> StepLines(std::int64_t from, std::int64_t to) {
    // One opening line and two lines per step: from 32 to 34 that makes five, ending with "from
    // version 33 to 34".
    std::vector<std::string> out = {fmt::format(
        "Will perform upgrades of the database from version {} to version {}.", from, to)};
    for (std::int64_t i = from; i < to; ++i) {
      out.push_back(fmt::format("Starting upgrade of database from version {} to {}.", i, i + 1));
      out.push_back(fmt::format("Upgraded the database from version {} to {}.", i, i + 1));
    }
    return out;
  }

  sqltest::ChdirTemp cwd_;
};

TEST_F(UpgradeTest, EachOlderVersionUpgradesTo34WithItsRowsIntact) {
  for (std::int64_t version : {30, 31, 32, 33}) {
    SCOPED_TRACE(version);
    // The file name is fixed, so each version needs a directory of its own; the tables of the
    // previous round would make CreateDatabase fail.
    sqltest::ChdirTemp dir;
    CreateDatabase({.version = version, .sites = {SampleSite()}});
    testing_support::LogCapture log;
    sqldbupgrade::MustUpgradeDBIfNeeded();
    EXPECT_THAT(ChainLines(log.Entries()), ElementsAreArray(StepLines(version, 34)));

    EXPECT_EQ(StoredVersion(), 34);
    EXPECT_EQ(TaskTypes(), kAllTaskTypes);
    ExpectRowsIntact();
    auto sites = CurrentSites();
    ASSERT_EQ(sites.size(), 1u);
    const types::Site& site = sites.at("site-1");
    // SampleSite has version 5. The result is 6 from each starting version, so the chain as a
    // whole raises it once, however many steps run.
    EXPECT_EQ(site.Version, 6u);
    EXPECT_EQ(site.Name, "Head office");
    EXPECT_EQ(site.OrganizationID, "org-1");
    EXPECT_EQ(site.Connected, true);
    EXPECT_EQ(site.APIPort, 37443);
    EXPECT_EQ(site.StartTime, timeutil::Time::FromUnix(1709287200));
    ASSERT_TRUE(site.IPRanges);
    ASSERT_EQ(site.IPRanges->size(), 1u);
    EXPECT_EQ((*site.IPRanges)[0].Ranges, std::vector<std::string>{"10.0.0.0/24"});
    EXPECT_EQ(site.RemoteAccessStatus, types::RemoteAccessStatus::kEnabledOnline);
    EXPECT_EQ(site.DeploymentMode, "cloud");
    // The sample had no onboarding; the upgrade adds one in the unknown state with an empty
    // profile.
    ASSERT_TRUE(site.Onboarding);
    EXPECT_EQ(site.Onboarding->State, types::OnboardingStatus::kUnknown);
    EXPECT_EQ(site.Onboarding->DeviceProfileID, "");

    // The next start finds nothing to do.
    testing_support::LogCapture again;
    sqldbupgrade::MustUpgradeDBIfNeeded();
    EXPECT_TRUE(ChainLines(again.Entries()).empty());
  }
}

TEST_F(UpgradeTest, Version33WithoutSiteOnlyChangesTheVersion) {
  // The site table exists but is empty, and the task types are already complete at 33.
  CreateDatabase({.version = 33});
  sqldbupgrade::MustUpgradeDBIfNeeded();
  EXPECT_EQ(StoredVersion(), 34);
  EXPECT_EQ(TaskTypes(), kAllTaskTypes);
  ExpectRowsIntact();
  EXPECT_TRUE(CurrentSites().empty());
}

TEST_F(UpgradeTest, AnOnboardingAlreadySetStartsOverAsUnknown) {
  auto site = SampleSite();
  // Values that differ from the expected defaults, so that keeping them would be noticed.
  site.Onboarding = type34::Onboarding{"profile-7", type34::OnboardingStatus("COMPLETED")};
  // Also a site still in the legacy table: registration moves it first.
  CreateDatabase({.version = 33, .sites = {site}, .sitesInSnapshots = true});
  sqldbupgrade::MustUpgradeDBIfNeeded();
  auto sites = CurrentSites();
  ASSERT_EQ(sites.size(), 1u);
  ASSERT_TRUE(sites.at("site-1").Onboarding);
  // Compared with the literal text, which pins the stored word and not just the constant.
  EXPECT_EQ(sites.at("site-1").Onboarding->State, "UNKNOWN");
  EXPECT_EQ(sites.at("site-1").Onboarding->DeviceProfileID, "");
  EXPECT_EQ(sites.at("site-1").Name, "Head office");
}

TEST_F(UpgradeTest, RefusedDatabasesStopTheStart) {
  struct Case {
    const char* name;
    OldDatabase db;
    std::string panic;
  };
  // The first two are refused by the first step, "newer" before any step runs, and "two sites"
  // inside the step from 33 to 34.
  const std::vector<Case> cases = {
      {"too old",
       {.version = 29},
       "The database upgrade from version 29 should be done with Bbolt, not with SQLite! Support "
       "for Bbolt db is removed.\n\t\t\tThe last sitecontroller version to support Bbolt is "
       "0.271.0"},
      {"far too old", {.version = 3}, "The database upgrade from version 3 should be done"},
      {"newer",
       {.version = 35},
       "The version in the on-disk database in file rivizezozud.sqlite3 is 35, but this program "
       "only works with version 34. Can't proceed!"},
      {"two sites",
       {.version = 33, .sites = {SampleSite("a"), SampleSite("b")}},
       "Multiple site object encountered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqltest::ChdirTemp dir;
    CreateDatabase(c.db);
    // Has to exist before EXPECT_EXIT, so that the directory the child makes lies inside this one
    // and is removed with it.
    ChildrenTmpdir children(dir.dir().path());
    // The child must exit with code 2 and print the expected text to its error output.
    EXPECT_EXIT(sqldbupgrade::MustUpgradeDBIfNeeded(), ::testing::ExitedWithCode(2),
                ::testing::HasSubstr(c.panic));
    EXPECT_EQ(StoredVersion(), c.db.version);
  }
}

TEST_F(UpgradeTest, AFailingStepEndsTheChainAtTheLastCompletedStep) {
  CreateDatabase({.version = 30});
  {
    auto db = *sql::DB::Open(sql::kConnectionString);
    auto tx = db->MustBegin(true);
    // The step from 30 to 31 inserts a row with ID 11, so this row makes it fail on the primary
    // key.
    ASSERT_TRUE(tx.Exec("INSERT INTO task_type(id, type_text) VALUES (11, 'TAKEN')"));
    tx.MustCommit();
    db->Close();
  }
  {
    ChildrenTmpdir children(cwd_.dir().path());
    EXPECT_EXIT(sqldbupgrade::MustUpgradeDBIfNeeded(), ::testing::ExitedWithCode(2),
                HasSubstr("Upgrade of the database in file rivizezozud.sqlite3 from version 30 to "
                          "34 couldn't complete: [Upgrade] db migration failed to update task "
                          "type table, UNIQUE constraint failed: task_type.id"));
  }
  // The command path meets the same conflict in this process, but returns it as an error and
  // doesn't panic.
  auto st = sqldbupgrade::UpgradeDBToVersion(34);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("UNIQUE constraint failed"));
  // The failed step was rolled back: neither its version nor its row is stored.
  EXPECT_EQ(StoredVersion(), 30);
  EXPECT_THAT(TaskTypes(), HasSubstr("10:ADD_DEVICE_TO_SITE_V2,11:TAKEN"));

  // A later step fails with its own texts, after the earlier steps stayed.
  {
    auto db = *sql::DB::Open(sql::kConnectionString);
    auto tx = db->MustBegin(true);
    // Puts the database by hand into the state after the first step, then occupies ID 13. The step
    // to 32 can add its ID 12, and the step to 33 collides.
    ASSERT_TRUE(tx.Exec("UPDATE task_type SET type_text = 'UPDATE_DEVICE_SOFTWARE' WHERE id = 11"));
    ASSERT_TRUE(tx.Exec("INSERT INTO task_type(id, type_text) VALUES (13, 'TAKEN')"));
    ASSERT_TRUE(tx.SetValue("version", "31"));
    tx.MustCommit();
    db->Close();
  }
  st = sqldbupgrade::UpgradeDBToVersion(34);
  ASSERT_FALSE(st);
  // The prefix differs from the first step's "[Upgrade] db migration" text, since each step brings
  // its own wording.
  EXPECT_EQ(st.error().Message(),
            "failed to update task type table: UNIQUE constraint failed: task_type.id");
  // 32 and not 31: the step before the failing one was committed and stays.
  EXPECT_EQ(StoredVersion(), 32);
}

TEST_F(UpgradeTest, ANewFileGetsItsVersionWithoutSteps) {
  // A new file: the tables are made and the version entry is written, no step runs.
  sql::MustOpenCreateDB()->Close();
  // Starts after the file was created, so the lines checked are those of the upgrade call.
  testing_support::LogCapture log;
  sqldbupgrade::MustUpgradeDBIfNeeded();
  EXPECT_TRUE(ChainLines(log.Entries()).empty());
  EXPECT_EQ(StoredVersion(), 34);
  EXPECT_EQ(TaskTypes(), kAllTaskTypes);
}

}  // namespace
