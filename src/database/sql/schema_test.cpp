/*
 * Runs the opening sequence against a database file in a temporary working directory and checks
 * tables, fixed rows and the version entry. The program's version lives in the process, so the
 * fixture resets it around each test. Helpers read single values or columns in transactions of
 * their own, and setVersion plants texts that the version writer could not produce. Paths that end
 * the process are checked as death tests expecting exit code 2.
 */
#include "database/sql/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/sql/helpers_test.h"

namespace {

using sql::Value;

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary anew for the child instead of continuing from a
    // bare fork, which suits code that uses threads. The child runs the test body again up to the
    // death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sql::ResetProgramDBVersionForTesting();
  }
  // Reset here as well, so that a version announced by one test does not reach a test outside this
  // fixture.
  void TearDown() override { sql::ResetProgramDBVersionForTesting(); }

  // Returns a NULL Value after recording the failure, so the caller's comparison fails too instead
  // of reading an absent result.
  static Value one(sql::DB& db, const char* q) {
    auto tx = db.MustBegin(false);
    auto v = tx.QueryRow(q);
    EXPECT_TRUE(v) << q << ": " << (v ? "" : v.error().Message());
    return v ? *v : Value();
  }
  static std::vector<Value> column(sql::DB& db, const char* q) {
    auto tx = db.MustBegin(false);
    auto v = tx.Query(q);
    EXPECT_TRUE(v) << q;
    return v ? *v : std::vector<Value>{};
  }
  static void setVersion(const char* text) {
    // Opened directly and not through MustOpenCreateDB, which would react to the version being
    // replaced. The bucket table must exist already.
    auto db = *sql::DB::Open(sql::kConnectionString);
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.SetValue("version", text));
    tx.MustCommit();
  }

  // The connection string is relative to the working directory, so each test gets a database file
  // of its own.
  sqltest::ChdirTemp cwd_;
};

TEST_F(SchemaTest, NewFileGetsTablesThenTheVersion) {
  {
    auto db = sql::MustOpenCreateDB();
    struct stat st {};
    ASSERT_EQ(::stat("rivizezozud.sqlite3", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(one(*db, "PRAGMA journal_mode;"), Value("wal"));
    // sqlite_sequence is not in the scripts: SQLite adds it because user_events uses
    // AUTOINCREMENT.
    EXPECT_EQ(column(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<Value>{"bucket", "projection_deviceDailyNetworkLoss", "snapshots",
                                  "sqlite_sequence", "task", "task_source", "task_status",
                                  "task_type", "task_unsynchronized", "user_events"}));
    // Indexes that SQLite makes itself for a primary key have a NULL sql column and are filtered
    // out here.
    EXPECT_EQ(
        column(*db,
               "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
               "NULL ORDER BY name"),
        (std::vector<Value>{"bucket_key", "projection_deviceDailyNetworkLoss_deviceId_counter",
                            "snapshots_type_id", "task_task_group_idx",
                            "task_task_source_id_task_status_id_idx",
                            "task_task_type_id_task_status_id_idx"}));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM bucket"), Value(0));  // no version yet
    EXPECT_EQ(*sql::GetCurrentDBVersion(*db), -1);
    EXPECT_EQ(column(*db, "SELECT id || ' ' || source_text FROM task_source ORDER BY id"),
              (std::vector<Value>{"1 CLOUD", "2 LOCAL"}));
    EXPECT_EQ(
        column(*db, "SELECT id || ' ' || status_text FROM task_status ORDER BY id"),
        (std::vector<Value>{"1 DISPATCHED", "2 DONE", "3 FAILED", "4 CANCELED", "5 UNSUPPORTED"}));
    EXPECT_EQ(
        column(*db, "SELECT id || ' ' || type_text FROM task_type ORDER BY id"),
        (std::vector<Value>{"1 UNKNOWN", "2 TEST_TYPE", "3 UPGRADE_FIRMWARE",
                            "4 CLEAR_UPDATE_WINDOW", "5 SET_UPDATE_WINDOW", "6 ADD_DEVICE_TO_SITE",
                            "7 DISCOVER_AND_ADD_DEVICE", "8 CONFIGURE_DEVICE", "9 RESTART_APP",
                            "10 ADD_DEVICE_TO_SITE_V2", "11 UPDATE_DEVICE_SOFTWARE",
                            "12 SET_MAINTENANCE_WINDOW", "13 REMOVE_DEVICE_FROM_SITE"}));
    // Compares the stored CREATE text character by character, so even a change of spacing in the
    // script shows.
    EXPECT_EQ(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'bucket'"),
              Value("CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB)"));
    EXPECT_EQ(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'task_unsynchronized'"),
              Value("CREATE TABLE \"task_unsynchronized\" (\n    id TEXT NOT NULL PRIMARY KEY "
                    "REFERENCES task (id) ON DELETE RESTRICT\n)"));
  }
  // The tables exist now, so the second opening takes the other branch of Initialize and writes
  // the announced version.
  sql::SetCurrentProgramDBVersion(34);
  auto db = sql::MustOpenCreateDB();
  EXPECT_EQ(*sql::GetCurrentDBVersion(*db), 34);
  EXPECT_EQ(one(*db, "SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'version'"), Value("34"));
  // The entry is stored as a blob, which is why the query above needs a CAST to compare it as
  // text.
  EXPECT_EQ(one(*db, "SELECT typeof(value) FROM bucket WHERE key = 'version'"), Value("blob"));
  EXPECT_EQ(one(*db, "SELECT count(*) FROM bucket"), Value(1));
}

TEST_F(SchemaTest, VersionBeforeTheAnnouncementIsReplaced) {
  sql::MustOpenCreateDB();
  sql::MustOpenCreateDB();  // writes "-1": the program's version is not set yet
  {
    auto db = *sql::DB::Open(sql::kConnectionString);
    EXPECT_EQ(one(*db, "SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'version'"),
              Value("-1"));
  }
  sql::SetCurrentProgramDBVersion(34);
  // A stored "-1" reads like a missing version, so Initialize runs again and replaces it with 34.
  auto db = sql::MustOpenCreateDB();
  EXPECT_EQ(*sql::GetCurrentDBVersion(*db), 34);
}

TEST_F(SchemaTest, VersionReadsAndWrites) {
  auto db = *sql::DB::Open(sql::kConnectionString);
  EXPECT_EQ(*sql::GetCurrentDBVersion(*db), -1);  // no bucket table at all
  // Creates the tables through a second handle; db, opened before them, must see the new bucket
  // table.
  sql::MustOpenCreateDB();
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(sql::SetCurrentDBVersion(tx, 31));
    tx.MustCommit();
  }
  EXPECT_EQ(*sql::GetCurrentDBVersion(*db), 31);
  // Text that is no number must give an error, not -1, or the entry would be overwritten at the
  // next opening.
  setVersion("abc");
  auto bad = sql::GetCurrentDBVersion(*db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(strconv.ParseInt: parsing "abc": invalid syntax)");
  // Twenty nines exceed even 64 unsigned bits, so this reaches the overflow branch of the parser.
  setVersion("99999999999999999999");
  EXPECT_THAT(sql::GetCurrentDBVersion(*db).error().Message(),
              ::testing::HasSubstr("value out of range"));
}

TEST_F(SchemaTest, UnreadableVersionStopsTheProcess) {
  // The first opening creates the bucket table that setVersion needs.
  sql::MustOpenCreateDB();
  setVersion("abc");
  EXPECT_EXIT(sql::MustOpenCreateDB(), ::testing::ExitedWithCode(2), "invalid syntax");
}

TEST_F(SchemaTest, ProgramVersionIsSetOnce) {
  // Has to come before the setter below, while the version is still unset.
  EXPECT_EXIT(sql::CurrentProgramDBVersion(), ::testing::ExitedWithCode(2),
              "current program version was not set");
  sql::SetCurrentProgramDBVersion(34);
  // Ignored, because the first announcement stands.
  sql::SetCurrentProgramDBVersion(35);
  EXPECT_EQ(sql::CurrentProgramDBVersion(), 34);
}

TEST_F(SchemaTest, FailedScriptLeavesNoTables) {
  {
    // A table in the way of the task script: the whole schema transaction rolls back.
    auto db = *sql::DB::Open(sql::kConnectionString);
    auto tx = db->MustBegin(true);
    // The event-source and network-loss scripts succeed before the task script meets this table,
    // so there is work to undo.
    ASSERT_TRUE(tx.Exec("CREATE TABLE task_type (x)"));
    tx.MustCommit();
    auto st = db->Initialize();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("already exists"));
    // Tables of the two earlier scripts are gone too; what remains is the one the test made.
    EXPECT_EQ(column(*db, "SELECT name FROM sqlite_master WHERE type = 'table'"),
              (std::vector<Value>{"task_type"}));
  }
  // There is still no bucket table, so the opening tries the schema again, fails in the same way
  // and ends the process.
  EXPECT_EXIT(sql::MustOpenCreateDB(), ::testing::ExitedWithCode(2), "already exists");
}

}  // namespace
