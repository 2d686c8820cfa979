/*
 * Exercises checkpointing, vacuuming and the size queries against real files. The fixture creates
 * a table whose rows must survive and a junk table that is filled and emptied to leave free pages;
 * tests then compare page counts, file sizes and inodes before and after maintenance. The vacuum
 * tests also look for temporary directories left beside the database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "database/sql/db.h"
#include "database/sql/helpers_test.h"

namespace {

using sql::Value;

TEST(VacuumThreshold, BoundsAndShare) {
  EXPECT_EQ(sql::VacuumThreshold(100 * 4096), 1048576u);  // 61440 raised to 1 MiB
  EXPECT_EQ(sql::VacuumThreshold(0), 1048576u);
  EXPECT_EQ(sql::VacuumThreshold(10 * 1048576), 1572864u);
  EXPECT_EQ(sql::VacuumThreshold(1073741824), 67108864u);  // capped at 64 MiB
  // The exact share is 67108863.9, so this size shows the truncation just below the cap of
  // 67108864.
  EXPECT_EQ(sql::VacuumThreshold(447392426), 67108863u);   // 15 %, truncated
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::DB::Open(dir_.File("m.sqlite3") + "?_journal_mode=WAL");
    ASSERT_TRUE(db);
    db_ = *db;
    auto tx = db_->MustBegin(true);
    // The rows of keep are the control data: the tests read them back after a vacuum, whether it
    // ran or was refused.
    ASSERT_TRUE(
        tx.Exec("CREATE TABLE keep (id INTEGER PRIMARY KEY, v TEXT);"
                "CREATE TABLE junk (id INTEGER PRIMARY KEY, b BLOB);"
                "INSERT INTO keep VALUES (1, 'one'), (2, 'two');"));
    tx.MustCommit();
  }

  // Fills and empties the junk table: about kb KiB of free pages.
  void makeFreePages(int kb) {
    auto tx = db_->MustBegin(true);
    // With 4096-byte pages a 4000-byte blob takes about one page, hence kb / 4 rows: 3000 gives
    // 750 rows. The DELETE moves those pages to the free list without shrinking the file.
    for (int i = 0; i < kb / 4; ++i) {
      ASSERT_TRUE(tx.Exec("INSERT INTO junk (b) VALUES (zeroblob(4000))"));
    }
    ASSERT_TRUE(tx.Exec("DELETE FROM junk"));
    tx.MustCommit();
  }

  // Lists what a vacuum left behind; an empty result is expected after success and after refusal.
  std::vector<std::string> tempDirs() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      auto name = e.path().filename().string();
      if (name.starts_with("temp_vac_rivizezozud_")) out.push_back(name);
    }
    return out;
  }

  std::vector<Value> keep() {
    auto tx = db_->MustBegin(false);
    return *tx.Query("SELECT v FROM keep ORDER BY id");
  }

  sqltest::TempDir dir_;
  // Destroyed before dir_, so the database is released before its directory is removed.
  std::shared_ptr<sql::DB> db_;
};

TEST_F(MaintenanceTest, CheckpointEmptiesTheLog) {
  makeFreePages(64);
  struct stat st {};
  ASSERT_EQ(::stat((db_->Path() + "-wal").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  ASSERT_TRUE(db_->Checkpoint());
  // The log file still exists after the checkpoint but has been cut to zero bytes, so stat must
  // succeed.
  ASSERT_EQ(::stat((db_->Path() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(MaintenanceTest, FewFreePagesNoVacuum) {
  // About 50 pages, or 200 KiB, stay under the 1 MiB minimum of VacuumThreshold, so the page count
  // must not move.
  makeFreePages(200);
  ASSERT_TRUE(db_->Checkpoint());
  uint64_t pages = *db_->PageCount();
  ASSERT_GT(*db_->FreelistCount(), 0u);
  ASSERT_TRUE(db_->VacuumIfNeeded());
  EXPECT_EQ(*db_->PageCount(), pages);
  EXPECT_GT(*db_->FreelistCount(), 0u);
}

TEST_F(MaintenanceTest, VacuumReplacesTheFileSafely) {
  makeFreePages(3000);
  ASSERT_TRUE(db_->Checkpoint());
  uint64_t before = db_->Size();
  // Guards the premise: about 750 free pages are some 3 MB, above the 1 MiB threshold for a file
  // of this size. Without it a skipped vacuum would show up as a confusing failure further down.
  ASSERT_GE(*db_->FreelistCount() * *db_->PageSize(), sql::VacuumThreshold(before));
  struct stat st {};
  ASSERT_EQ(::stat(db_->Path().c_str(), &st), 0);
  // Kept to tell a replaced file from one rewritten in place, which would keep its inode.
  ino_t oldInode = st.st_ino;

  ASSERT_TRUE(db_->VacuumIfNeeded());

  EXPECT_EQ(*db_->FreelistCount(), 0u);
  EXPECT_LT(db_->Size(), before / 4);
  ASSERT_EQ(::stat(db_->Path().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, oldInode);  // a new file in place
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(tempDirs().empty());
  EXPECT_EQ(keep(), (std::vector<Value>{"one", "two"}));

  // The handle works on the new file: writes, reads, WAL mode, integrity.
  {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.Exec("INSERT INTO keep VALUES (3, 'three')"));
    EXPECT_EQ(*tx.QueryRow("PRAGMA journal_mode;"), Value("wal"));
    tx.MustCommit();
  }
  // A new transaction, so the row committed above is read back through the handle that survived
  // the exchange of files.
  auto tx = db_->MustBegin(false);
  EXPECT_EQ(*tx.QueryRow("PRAGMA integrity_check;"), Value("ok"));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM keep"), Value(3));
}

TEST(Vacuum, PathWithQuotesIsBoundNotSpliced) {
  sqltest::TempDir dir;
  // The name holds a single quote, double quotes and a semicolon, which would break or alter an
  // SQL text built by joining strings.
  const std::string sub = dir.File("it's a \"dir\"; DROP TABLE keep; --");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  auto opened = sql::DB::Open(sub + "/q.sqlite3?_journal_mode=WAL");
  ASSERT_TRUE(opened) << opened.error().Message();
  auto db = *opened;
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(
        tx.Exec("CREATE TABLE keep (v TEXT); INSERT INTO keep VALUES ('x');"
                "CREATE TABLE junk (b BLOB);"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.Exec("INSERT INTO junk VALUES (zeroblob(4000))"));
    ASSERT_TRUE(tx.Exec("DELETE FROM junk"));
    tx.MustCommit();
  }
  ASSERT_TRUE(db->Checkpoint());
  ASSERT_GT(*db->FreelistCount(), 0u);
  // Vacuum is called directly, since 50 small rows would not reach the threshold of
  // VacuumIfNeeded.
  auto st = db->Vacuum();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*db->FreelistCount(), 0u);
  auto tx = db->MustBegin(false);
  EXPECT_EQ(*tx.QueryRow("SELECT v FROM keep"), Value("x"));
  for (const auto& e : std::filesystem::directory_iterator(sub)) {
    // rfind with start position 0 returns 0 exactly when the name begins with the prefix.
    EXPECT_NE(e.path().filename().string().rfind("temp_vac_", 0), 0u) << e.path();
  }
}

TEST_F(MaintenanceTest, VacuumRefusedWhileAConnectionIsInUse) {
  makeFreePages(3000);
  // The open read transaction keeps one connection out of the pool, which is what makes Vacuum
  // refuse.
  auto reader = db_->MustBegin(false);
  auto st = db_->Vacuum();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("connections are in use"));
  EXPECT_TRUE(tempDirs().empty());
  EXPECT_TRUE(reader.Commit());
  EXPECT_EQ(keep(), (std::vector<Value>{"one", "two"}));
  // The free pages are still there, so the refusal came before the file was changed.
  EXPECT_GT(*db_->FreelistCount(), 0u);
}

TEST_F(MaintenanceTest, StartupMaintenanceAndSizes) {
  makeFreePages(3000);
  db_->PerformStartupMaintenance();
  EXPECT_EQ(*db_->FreelistCount(), 0u);
  // Holds once the log has been written back: the file is then exactly its pages.
  EXPECT_EQ(db_->Size(), *db_->PageSize() * *db_->PageCount());
  EXPECT_EQ(keep(), (std::vector<Value>{"one", "two"}));
  // Outside a transaction the pragmas of whatever connection the pool hands out.
  auto limit = db_->JournalSizeLimit();
  ASSERT_TRUE(limit);
  // -1 is SQLite's value for no limit; 4194304 is 4 MiB. Either is accepted because the connection
  // may or may not have been given the limit.
  EXPECT_TRUE(*limit == -1 || *limit == 4194304) << *limit;
  ASSERT_TRUE(db_->WALAutoCheckpoint());
}

TEST(FileSizes, WorkingDirectoryFiles) {
  // The free functions take no path and look in the working directory, so it is changed before the
  // first of them is called.
  sqltest::ChdirTemp cwd;
  EXPECT_FALSE(sql::DatabaseExists());
  EXPECT_EQ(sql::BaseFileSize(), 0);
  EXPECT_EQ(sql::WALFileSize(), 0);
  auto db = *sql::DB::Open(sql::kConnectionString);
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("CREATE TABLE t (x)"));
    tx.MustCommit();
  }
  EXPECT_TRUE(sql::DatabaseExists());
  // The committed table is still in the log; the checkpoint below moves it to the base file.
  EXPECT_GT(sql::WALFileSize(), 0);
  ASSERT_TRUE(db->Checkpoint());
  EXPECT_EQ(sql::WALFileSize(), 0);
  EXPECT_GT(sql::BaseFileSize(), 0);
}

}  // namespace
