/*
 * Runs the pool, the connection and the prepared statement against real database files, each test
 * in a temporary directory of its own. The pool tests lend out or suspend a small pool, let other
 * threads call Acquire, and check who blocks, who wakes and what InUse counts. The connection and
 * statement tests run SQL and read the results back to check settings, argument counting and the
 * moment at which a bound buffer is read.
 */
#include "database/sql/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "database/sql/db.h"
#include "database/sql/helpers_test.h"
#include "testing/blocked/blocked.h"

namespace {

using namespace std::chrono_literals;

TEST(Pool, WaitsWhenAllConnectionsAreLentAndWakesOnReturn) {
  sqltest::TempDir dir;
  sql::Pool pool(dir.File("p.sqlite3"), sql::ConnOptions{.wal = true}, 2, 2);
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.InUse(), 2);

  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::jthread waiter([&] {
    // The id is stored before Acquire so that the main thread can watch this thread block; got
    // stays false until Acquire has returned.
    tid = testing_support::ThisThread();
    auto c = pool.Acquire();
    EXPECT_TRUE(c);
    got = true;
  });
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::FutexCalls()));
  EXPECT_FALSE(got.load());
  *a = sql::PooledConn();  // one comes back
  waiter.join();
  EXPECT_TRUE(got.load());
  // a and b made 2. a went back and c took its place, but c was returned when the thread's lambda
  // ended, so only b is still lent out.
  EXPECT_EQ(pool.InUse(), 1);
}

TEST(Pool, ManyThreadsShareFewConnectionsWithoutLosingAWakeUp) {
  sqltest::TempDir dir;
  sql::Pool pool(dir.File("p.sqlite3"), sql::ConnOptions{.wal = true}, 3, 3);
  std::atomic<int> ok{0};
  ASSERT_TRUE(sqltest::CompletesWithin([&] {
    // The vector is destroyed at the end of the lambda and each jthread joins then, so ok and
    // InUse are final afterwards. A lost wake-up would leave a thread waiting and miss the time
    // limit.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 12; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto c = pool.Acquire();
          if (!c) {
            ADD_FAILURE() << "acquire: " << c.error().Message();
          } else if (auto st = (*c)->Exec("SELECT 1"); !st) {
            ADD_FAILURE() << "exec: " << st.error().Message();
          } else {
            ++ok;
          }
        }
      });
    }
  }));
  EXPECT_EQ(ok, 12 * 200);
  EXPECT_EQ(pool.InUse(), 0);
}

TEST(Pool, SuspendNeedsEveryConnectionIdleAndCloseFailsLaterAcquires) {
  sqltest::TempDir dir;
  sql::Pool pool(dir.File("p.sqlite3"), sql::ConnOptions{.wal = true}, 4, 4);
  {
    auto a = pool.Acquire();
    ASSERT_TRUE(a);
    auto st = pool.Suspend();
    ASSERT_FALSE(st);
    // The count is of connections lent out, not of the 4 allowed. a goes back at the end of this
    // block, which lets the next Suspend succeed.
    EXPECT_EQ(st.error().Message(), "1 database connections are in use");
  }
  ASSERT_TRUE(pool.Suspend());
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  std::jthread waiter([&] {
    tid = testing_support::ThisThread();
    EXPECT_TRUE(pool.Acquire());  // held back until Resume
    got = true;
  });
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::FutexCalls()));
  EXPECT_FALSE(got.load());
  pool.Resume();
  // Join before Close: a waiter still without its connection would otherwise find the pool closed
  // and fail its expectation.
  waiter.join();

  pool.Close();
  auto late = pool.Acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "sql: database is closed");
}

TEST(Conn, PragmaRunThroughTheConnectionIsSetBackAtTheNextTransaction) {
  sqltest::TempDir dir;
  auto db = *sql::DB::Open(dir.File("c.sqlite3") + "?_journal_mode=WAL");
  {
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(tx.Exec("PRAGMA wal_autocheckpoint=5"));
    EXPECT_EQ(*tx.QueryRow("PRAGMA wal_autocheckpoint;"), sql::Value(5));
    tx.MustCommit();
  }
  // One thread, so the same pooled connection serves the next transaction.
  auto tx = db->MustBegin(false);
  EXPECT_EQ(*tx.QueryRow("PRAGMA wal_autocheckpoint;"), sql::Value(1000));
  // 1000 is SQLite's own default too, but journal_size_limit defaults to -1, so 4194304 (4 * 1024
  // * 1024) shows that the settings were applied.
  EXPECT_EQ(*tx.QueryRow("PRAGMA journal_size_limit;"), sql::Value(4194304));
}

TEST(Conn, ExecRunsScriptsAndChecksArguments) {
  sqltest::TempDir dir;
  auto c = sql::Conn::Open(dir.File("c.sqlite3"), {});
  ASSERT_TRUE(c);
  // CREATE TABLE takes no argument, the first INSERT takes 1 and 2, the second takes 3. Column a
  // then holds 1 and 3, hence the count 2 and the sum 4 below.
  ASSERT_TRUE(
      (*c)->Exec("CREATE TABLE t (a, b); -- a comment\n INSERT INTO t VALUES (?, ?);"
                 "INSERT INTO t VALUES (?, 'x');",
                 1, 2, 3));
  auto s = (*c)->Prepare("SELECT count(*), sum(a) FROM t");
  ASSERT_TRUE(s);
  ASSERT_TRUE(*s->Step());
  EXPECT_EQ(s->Int64(0), 2);
  EXPECT_EQ(s->Int64(1), 4);
  *s = sql::Stmt();  // back to the cache before the next statements
  auto few = (*c)->Exec("INSERT INTO t VALUES (?, ?)", 1);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Message(), "sql: expected 2 arguments, got 1");
  auto many = (*c)->Exec("INSERT INTO t VALUES (1, 2)", 1);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "sql: expected 0 arguments, got 1");
  EXPECT_FALSE((*c)->Prepare("SELECT 1; SELECT 2"));
}

// The copying binds take the value at the call; the borrowing ones read the buffer when the
// statement runs. Both keep an empty blob a zero-length blob, not NULL.
TEST(Stmt, CopyingBindsTakeTheValueAtTheCallBorrowingOnesAtTheRun) {
  sqltest::TempDir dir;
  auto c = sql::Conn::Open(dir.File("c.sqlite3"), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Exec("CREATE TABLE t (k, a, b, e)"));
  // k is 0 in the copying round and 1 in the borrowing one, so each query finds the row of its own
  // round.
  for (const bool borrow : {false, true}) {
    std::string text = "before";
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    {
      auto st = (*c)->Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->BindInt64(1, borrow ? 1 : 0));
      ASSERT_TRUE(borrow ? st->BindTextRef(2, text) : st->BindText(2, text));
      ASSERT_TRUE(borrow ? st->BindBlobRef(3, bytes) : st->BindBlob(3, bytes));
      // The empty span has a null data pointer, which sqlite3_bind_blob by itself would bind as
      // NULL; typeof and length below tell the two apart.
      ASSERT_TRUE(borrow ? st->BindBlobRef(4, {}) : st->BindBlob(4, {}));
      text = "after!";  // same size: a borrowed buffer stays where it was
      bytes[0] = 9;
      // The buffers have changed since the binds: the copying round stores "before" and {1, 2, 3},
      // the borrowing one "after!" and {9, 2, 3}.
      ASSERT_TRUE(st->Run());
    }
    auto q = (*c)->Prepare("SELECT a, b, typeof(e), length(e) FROM t WHERE k = ?");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->BindInt64(1, borrow ? 1 : 0));
    ASSERT_TRUE(*q->Step());
    EXPECT_EQ(q->Text(0), borrow ? "after!" : "before");
    const auto b = q->Blob(1);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(borrow ? 9 : 1), 2, 3}));
    EXPECT_EQ(q->Text(2), "blob");
    EXPECT_EQ(q->Int64(3), 0);
  }
}

}  // namespace
