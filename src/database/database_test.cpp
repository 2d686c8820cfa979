/*
 * Tests start-up and the upgrade command on real database files. Each test works in a temporary
 * directory, because the database is found by name in the working directory. The program version
 * is process-wide state, so it is reset around tests. Upgrade tests create a database of a chosen
 * old version, run the command or New, and then compare the stored version, task types, rows and
 * log.
 */
#include "database/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/sql/helpers_test.h"
#include "database/sql/schema.h"
#include "database/sqldbupgrade/olddb_test.h"
#include "testing/logcapture/logcapture.h"

namespace {

using sql::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace sqldbupgradetest;

TEST(New, FreshDirectoryGetsWALTablesSeedRowsAndTheVersion) {
  sqltest::ChdirTemp cwd;
  sql::ResetProgramDBVersionForTesting();
  testing_support::LogCapture log;
  auto db = database::New();
  // A new file is created at the current version, so the upgrade has nothing to announce.
  for (const auto& e : log.Entries()) EXPECT_THAT(e.Message, Not(HasSubstr("upgrade")));
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat("rivizezozud.sqlite3", &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto tx = db->MustBegin(false);
  EXPECT_EQ(*tx.QueryRow("PRAGMA journal_mode;"), Value("wal"));
  EXPECT_EQ(*tx.QueryRow("SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'version'"),
            Value("34"));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM task_type"), Value(13));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM task_source"), Value(2));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM task_status"), Value(5));
  EXPECT_EQ(sql::CurrentProgramDBVersion(), 34);
  // Ends the transaction before its handle is released.
  ASSERT_TRUE(tx.Commit());

  // A second start finds everything in place and changes nothing.
  db.reset();
  auto again = database::New();
  auto tx2 = again->MustBegin(false);
  // A single bucket row means the version was not entered a second time.
  EXPECT_EQ(*tx2.QueryRow("SELECT count(*) FROM bucket"), Value(1));
  EXPECT_EQ(*sql::GetCurrentDBVersion(*again), 34);
}

// Gives each test its own directory and a version that has not been announced yet.
class UpgradeDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sql::ResetProgramDBVersionForTesting();
  }
  void TearDown() override { sql::ResetProgramDBVersionForTesting(); }

  sqltest::ChdirTemp cwd_;
};

TEST_F(UpgradeDBTest, NewUpgradesAnOlderDatabaseBeforeHandingOutItsHandle) {
  // Version 30 is the oldest that New still upgrades.
  CreateDatabase({.version = 30, .sites = {SampleSite()}});
  auto db = database::New();
  EXPECT_EQ(*sql::GetCurrentDBVersion(*db), 34);
  EXPECT_EQ(TaskTypes(), kAllTaskTypes);
  ExpectRowsIntact();
  // The old row gains an onboarding state on the way, with "UNKNOWN" as its value.
  EXPECT_EQ(CurrentSites().at("site-1").Onboarding->State, "UNKNOWN");
}

// Goes up in two stages, 30 to 32 by command and 32 to 34 by New, to show that an upgrade can stop
// between versions and resume.
TEST_F(UpgradeDBTest, UpgradeToAnEarlierVersionLeavesTheRestToTheNextStart) {
  CreateDatabase({.version = 30});
  {
    testing_support::LogCapture log;
    EXPECT_EQ(database::RunUpgradeDB(32), 0);
    EXPECT_TRUE(
        log.Contains(logging::Level::kInfo, "Upgraded the database from version 31 to 32."));
    EXPECT_FALSE(log.Contains(logging::Level::kInfo, "from version 32 to 33"));
  }
  EXPECT_EQ(StoredVersion(), 32);
  EXPECT_THAT(TaskTypes(), HasSubstr("11:UPDATE_DEVICE_SOFTWARE,12:SET_MAINTENANCE_WINDOW"));
  // Type 13 arrives with a step after 32, so it must still be missing.
  EXPECT_THAT(TaskTypes(), Not(HasSubstr("13:")));

  {
    testing_support::LogCapture log;
    // A lower target than the stored version is not an error: nothing is done and the code is 0.
    EXPECT_EQ(database::RunUpgradeDB(31), 0);
    EXPECT_TRUE(
        log.Contains(logging::Level::kInfo,
                     "You requested upgrade of the database to version 31, but the database "
                     "already has version 32. There's nothing to do."));
  }
  {
    testing_support::LogCapture log;
    auto db = database::New();
    EXPECT_TRUE(
        log.Contains(logging::Level::kInfo,
                     "Will perform upgrades of the database from version 32 to version 34."));
    // The finished step must not run twice.
    EXPECT_FALSE(log.Contains(logging::Level::kInfo, "from version 31 to 32"));
  }
  EXPECT_EQ(StoredVersion(), 34);
  EXPECT_EQ(TaskTypes(), kAllTaskTypes);
  ExpectRowsIntact();
}

TEST_F(UpgradeDBTest, RefusalsAndFailuresEndWithANonZeroCode) {
  CreateDatabase({.version = 30});
  {
    testing_support::LogCapture log;
    EXPECT_NE(database::RunUpgradeDB(40), 0);
    EXPECT_TRUE(
        log.Contains(logging::Level::kError,
                     "You requested upgrade of the database to version 40, but this program can "
                     "only upgrade to version 34. Impossible to proceed"));
  }
  // The refusal comes before the first step, so the file keeps its version.
  EXPECT_EQ(StoredVersion(), 30);

  {
    auto db = *sql::DB::Open(sql::kConnectionString);
    auto tx = db->MustBegin(true);
    // Takes the id that the step from 31 to 32 wants to insert, so that step fails on the unique
    // key while the one from 30 to 31 still succeeds.
    ASSERT_TRUE(tx.Exec("INSERT INTO task_type(id, type_text) VALUES (12, 'TAKEN')"));
    tx.MustCommit();
    // Closed before the command opens the file with its own handle.
    db->Close();
  }
  {
    testing_support::LogCapture log;
    EXPECT_NE(database::RunUpgradeDB(34), 0);
    EXPECT_TRUE(
        log.Contains(logging::Level::kError,
                     "Upgrade of the database in file rivizezozud.sqlite3 from version 30 to 34 "
                     "couldn't complete: failed to update task type table: UNIQUE constraint "
                     "failed: task_type.id"));
  }
  EXPECT_EQ(StoredVersion(), 31);  // the step before the failing one stays
}

// Without a stored version there is no telling which steps to run, so the command refuses.
TEST_F(UpgradeDBTest, ADatabaseWithoutVersionIsRefused) {
  CreateDatabase({.version = 33, .versionEntry = false});
  testing_support::LogCapture log;
  EXPECT_NE(database::RunUpgradeDB(34), 0);
  EXPECT_TRUE(log.Contains(logging::Level::kError, "has no version"));
  // -1 stands for no version, so the refused command did not write one.
  EXPECT_EQ(StoredVersion(), -1);
}

TEST_F(UpgradeDBTest, AMissingOrTooOldDatabaseStopsTheCommand) {
  ChildrenTmpdir children(cwd_.dir().path());
  // Here the process ends itself with code 2 instead of returning, so the call has to run in a
  // child.
  EXPECT_EXIT(database::RunUpgradeDB(34), ::testing::ExitedWithCode(2),
              HasSubstr("Database file rivizezozud.sqlite3 not found. Can't perform upgrade of "
                        "database."));
  // The file now exists, so the second exit is due to its age alone.
  CreateDatabase({.version = 20});
  EXPECT_EXIT(database::RunUpgradeDB(34), ::testing::ExitedWithCode(2),
              HasSubstr("The database upgrade from version 20 should be done with Bbolt"));
}

}  // namespace
