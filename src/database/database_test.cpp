#include "database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/sql/schema.h"
#include "database/sql/test_helpers.h"

namespace {

using sql::Value;

TEST(New, FreshDirectoryGetsWALTablesSeedRowsAndTheVersion) {
  sqltest::ChdirTemp cwd;
  sql::ResetProgramDBVersionForTesting();
  auto db = database::New();
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat("rivizezozud.sqlite3", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto tx = db->MustBegin(false);
  EXPECT_EQ(*tx.QueryRow("PRAGMA journal_mode;"), Value("wal"));
  EXPECT_EQ(*tx.QueryRow("SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'version'"),
            Value("34"));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM task_type"), Value(13));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM task_source"), Value(2));
  EXPECT_EQ(*tx.QueryRow("SELECT count(*) FROM task_status"), Value(5));
  EXPECT_EQ(sql::CurrentProgramDBVersion(), 34);
  ASSERT_TRUE(tx.Commit());

  // A second start finds everything in place and changes nothing.
  db.reset();
  auto again = database::New();
  auto tx2 = again->MustBegin(false);
  EXPECT_EQ(*tx2.QueryRow("SELECT count(*) FROM bucket"), Value(1));
  EXPECT_EQ(*sql::GetCurrentDBVersion(*again), 34);
}

}  // namespace
