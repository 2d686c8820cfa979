/*
 * Runs transactions against real SQLite files in temporary directories and checks what is left
 * after each way of ending one: commit, failed commit, rollback, destruction and move assignment.
 * The fixture's one-row counter table is the witness for the locking tests, since its value tells
 * which writes were committed and which were undone. The registry tests open a database of their
 * own, so that entry numbers start at 1 and a clock can be injected. Steps that would hang on an
 * unreleased writer lock run inside CompletesWithin, whose result is asserted. The remaining tests
 * cover stored times and the limit/offset text.
 */
#include "database/sql/tx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "database/sql/db.h"
#include "database/sql/helpers_test.h"
#include "testing/blocked/blocked.h"
#include "testing/walsync/walsync.h"

using namespace std::chrono_literals;
using sql::DB;
using sql::Tx;
using sql::Value;
using sqltest::CompletesWithin;

namespace {

class TxTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may use db_ without checking
  // it.
  void SetUp() override {
    auto db = DB::Open(dir_.File("test.sqlite3") + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(
        tx.Exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                "INSERT INTO counter VALUES (1, 0);"));
    // Without this Commit the destructor at the end of SetUp would roll back the table and its
    // row.
    ASSERT_TRUE(tx.Commit());
  }

  // Reads the committed value through a read transaction of its own, which the destructor ends, so
  // the call leaves no registry entry behind. A write still open elsewhere is not seen. A failed
  // query or a non-integer gives -1, a value the tests never expect.
  int64_t counter() {
    auto tx = db_->MustBegin(false);
    auto v = tx.QueryRow("SELECT n FROM counter WHERE id = 1");
    EXPECT_TRUE(v);
    return v && v->Int() ? *v->Int() : -1;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the database before its
  // directory goes away.
  sqltest::TempDir dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(TxTest, OpenCreatesThePrivateFileAndConfiguresEveryConnection) {
  struct stat st {};
  ASSERT_EQ(::stat(db_->Path().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto tx = db_->MustBegin(false);
  auto pragma = [&](const char* q) {
    auto v = tx.QueryRow(q);
    EXPECT_TRUE(v) << q;
    return v ? *v : Value();
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode;"), Value("wal"));
  EXPECT_EQ(pragma("PRAGMA synchronous;"), Value(1));  // NORMAL
  // SQLite counts this in milliseconds, the size limit below in bytes (4194304 is 4 MiB) and the
  // autocheckpoint in WAL pages.
  EXPECT_EQ(pragma("PRAGMA busy_timeout;"), Value(5000));
  EXPECT_EQ(pragma("PRAGMA journal_size_limit;"), Value(4194304));
  EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint;"), Value(1000));
  // Foreign keys are off by default here, which is why the failed-commit test has to switch them
  // on for its connection.
  EXPECT_EQ(pragma("PRAGMA foreign_keys;"), Value(0));
}

TEST_F(TxTest, OneWriterAtATimeWhileReadersProceed) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 50;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> failures{0};
  std::atomic<bool> writersDone{false};
  std::atomic<int64_t> reads{0};

  ASSERT_TRUE(CompletesWithin([&] {
    // Declared before the writers and joined when the lambda returns. The readers loop until
    // writersDone is set, so that must happen before this vector is destroyed.
    std::vector<std::jthread> threads;
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&] {
        while (!writersDone) {
          auto tx = db_->Begin(false);
          if (!tx) {
            ADD_FAILURE() << "read begin: " << tx.error().Message();
            ++failures;
          } else if (auto v = tx->QueryRow("SELECT n FROM counter WHERE id = 1"); !v) {
            ADD_FAILURE() << "read: " << v.error().Message();
            ++failures;
          }
          ++reads;
        }
      });
    }
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kPerWriter; ++i) {
          auto tx = db_->Begin(true);
          if (!tx) {
            ADD_FAILURE() << "write begin: " << tx.error().Message();
            ++failures;
            continue;
          }
          // Raises maxInside to the number of writers now inside. A failed exchange reloads m, so
          // the loop ends once this thread has stored its number or another has stored one at
          // least as large.
          int now = ++inside;
          for (int m = maxInside; now > m && !maxInside.compare_exchange_weak(m, now);) {
          }
          // Read-modify-write: two writers at once would lose updates or fail.
          auto v = tx->QueryRow("SELECT n FROM counter WHERE id = 1");
          if (!v) {
            ADD_FAILURE() << "write read: " << v.error().Message();
            ++failures;
          } else if (auto st = tx->Exec("UPDATE counter SET n = ? WHERE id = 1", *v->Int() + 1);
                     !st) {
            ADD_FAILURE() << "update: " << st.error().Message();
            ++failures;
          }
          // Must come before the transaction ends: the end frees the writer lock, and the next
          // writer could otherwise be counted while this one still is, giving a false maximum of
          // 2.
          --inside;
          // Every fifth round (i = 4, 9, ... 49) rolls back, so 10 of a writer's 50 updates must
          // leave no trace.
          if (i % 5 == 4) {
            if (auto st = tx->Rollback(); !st) {
              ADD_FAILURE() << "rollback: " << st.error().Message();
              ++failures;
            }
            continue;
          }
          if (auto st = tx->Commit(); !st) {
            ADD_FAILURE() << "commit: " << st.error().Message();
            ++failures;
          }
        }
      });
    }
    // Destroying a jthread joins it, so the flag is set only after the last writer has finished,
    // and the readers run beside the writers the whole time.
    writers.clear();
    writersDone = true;
  }));
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(maxInside, 1);
  EXPECT_GT(reads, 0);
  // 8 writers times 50 rounds are 400 updates; four fifths are committed, which leaves 320. A lost
  // update would make the count smaller, a surviving rollback larger.
  EXPECT_EQ(counter(), kWriters * kPerWriter * 4 / 5);
  EXPECT_EQ(db_->TxMapSnapshot().size(), 0u);
}

TEST_F(TxTest, SecondWriterWaitsForTheFirstAndAReaderDoesNot) {
  auto first = db_->MustBegin(true);
  ASSERT_TRUE(first.Exec("UPDATE counter SET n = 7 WHERE id = 1"));

  // A reader runs beside the open writer and sees the last committed state.
  ASSERT_TRUE(CompletesWithin([&] {
    auto r = db_->MustBegin(false);
    auto v = r.QueryRow("SELECT n FROM counter WHERE id = 1");
    EXPECT_EQ(*v, Value(0));
  }));

  std::atomic<bool> committed{false};
  std::atomic<bool> secondBegan{false};
  std::atomic<pid_t> tid{0};
  std::jthread second([&] {
    tid = testing_support::ThisThread();
    auto tx = db_->MustBegin(true);
    // Uses the flag set just before first.Commit(). Setting it after the commit would race,
    // because this thread may wake as soon as the lock is free.
    EXPECT_TRUE(committed.load()) << "second writer began while the first was open";
    secondBegan = true;
    auto v = tx.QueryRow("SELECT n FROM counter WHERE id = 1");
    // The snapshot starts at this first statement, after the first writer's commit, so it holds 7
    // and not 0.
    EXPECT_EQ(*v, Value(7));
    EXPECT_TRUE(tx.Commit());
  });
  // Asleep on the writer lock (it can only get past it once the first commits).
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::FutexCalls()));
  EXPECT_FALSE(secondBegan.load());
  committed = true;
  ASSERT_TRUE(first.Commit());
  // Joined by hand, since the check below needs the thread to be finished and the destructor would
  // join only at the end of the test.
  second.join();
  EXPECT_TRUE(secondBegan.load());
}

TEST_F(TxTest, LockIsReleasedAfterAFailedBegin) {
  // A connection handed back with a transaction still open makes the next BEGIN fail.
  {
    auto c = db_->RawConn();
    ASSERT_TRUE(c);
    // The scope ends with this BEGIN still open, so the connection goes back to the pool inside a
    // transaction and SQLite refuses the next BEGIN on it.
    ASSERT_TRUE((*c)->Exec("BEGIN"));
  }
  auto failed = db_->Begin(true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::HasSubstr("within a transaction"));
  EXPECT_EQ(db_->TxMapSnapshot().size(), 0u);
  // Begins on the same thread as the failed attempt. As the lock is not re-entrant, this would
  // wait for itself if the failure had kept it; success also shows that a usable connection was
  // handed out.
  ASSERT_TRUE(CompletesWithin([&] {
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx) << tx.error().Message();
    EXPECT_TRUE(tx->Commit());
  }));

  // A closed pool fails every Begin, and the lock comes back each time.
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(CompletesWithin([&] {
    // The first call alone would prove little: it is the second that would hang if the first had
    // kept the lock.
    EXPECT_FALSE(db_->Begin(true));
    EXPECT_FALSE(db_->Begin(true));
  }));
}

TEST_F(TxTest, FailedCommitEndsTheTransactionAndReleasesTheLock) {
  {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.Exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (pid INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"));
    ASSERT_TRUE(tx.Commit());
  }
  // The next Begin takes this idle connection, on which the deferred check makes COMMIT fail.
  {
    auto c = db_->RawConn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec("PRAGMA foreign_keys=ON"));
  }
  auto tx = db_->MustBegin(true);
  // Succeeds although there is no parent 42: the constraint is deferred, so SQLite checks it only
  // at COMMIT.
  ASSERT_TRUE(tx.Exec("INSERT INTO child VALUES (42)"));
  auto st = tx.Commit();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("FOREIGN KEY constraint failed"));
  // SQLite itself leaves a transaction open when COMMIT fails on a deferred constraint, so the
  // finished state and the empty registry show that Tx closed it on its own.
  EXPECT_TRUE(tx.Finished());
  EXPECT_TRUE(tx.Rollback());  // after the end: nothing, no error
  // Succeeds although the first Commit failed: the error is reported once, so a caller must look
  // at the status of the first call.
  EXPECT_TRUE(tx.Commit());
  EXPECT_EQ(db_->TxMapSnapshot().size(), 0u);

  ASSERT_TRUE(CompletesWithin([&] {
    auto next = db_->MustBegin(true);
    auto n = next.QueryRow("SELECT count(*) FROM child");
    EXPECT_EQ(*n, Value(0));  // the failed transaction left nothing behind
    EXPECT_TRUE(next.Commit());
  }));
}

TEST_F(TxTest, CommitAndRollbackAfterTheEndDoNothing) {
  auto tx = db_->MustBegin(true);
  ASSERT_TRUE(tx.Exec("UPDATE counter SET n = 5 WHERE id = 1"));
  ASSERT_TRUE(tx.Commit());
  EXPECT_TRUE(tx.Rollback());
  EXPECT_TRUE(tx.Commit());
  EXPECT_EQ(counter(), 5);
  // Ending twice is harmless, but a statement after the end is an error, so a write cannot get
  // lost unnoticed.
  auto late = tx.Exec("UPDATE counter SET n = 6 WHERE id = 1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(sql::ErrTxDone));
}

TEST_F(TxTest, DestructorRollsBackAnOpenTransaction) {
  {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.Exec("UPDATE counter SET n = 99 WHERE id = 1"));
  }
  EXPECT_EQ(counter(), 0);
  // Needs the writer lock that the destroyed transaction held, so it would hang if the destructor
  // had rolled back without releasing it.
  ASSERT_TRUE(CompletesWithin([&] { db_->MustBegin(true).MustCommit(); }));
  EXPECT_EQ(db_->TxMapSnapshot().size(), 0u);
}

TEST_F(TxTest, ExecInAReadTransactionIsRefusedAndRunsNothing) {
  auto tx = db_->MustBegin(false);
  auto st = tx.Exec("UPDATE counter SET n = 3 WHERE id = 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Identity(), &sql::ErrWriteInReadTx);
  EXPECT_EQ(st.error().Message(), "can't do write in read tx");
  // Refused when prepared, before there is a statement that could be stepped.
  EXPECT_FALSE(tx.PrepareWrite("UPDATE counter SET n = 3"));
  // The transaction stays usable.
  EXPECT_TRUE(tx.QueryRow("SELECT n FROM counter"));
  // A read transaction may end with Commit as well; the count after it shows that the refused
  // update never ran.
  EXPECT_TRUE(tx.Commit());
  EXPECT_EQ(counter(), 0);
}

TEST_F(TxTest, QueryAndQueryRow) {
  auto tx = db_->MustBegin(true);
  ASSERT_TRUE(tx.Exec("CREATE TABLE kv (k TEXT, v BLOB, d REAL)"));
  // The zero byte would cut the value short if its length were taken from a terminator.
  const sql::Bytes blob = {0, 1, 255};
  // The three arguments fill the first row's placeholders, while the second row is written as
  // literals; its NULL comes back below as an empty Value.
  ASSERT_TRUE(tx.Exec("INSERT INTO kv VALUES (?, ?, ?), ('b', NULL, 1.5)", "a", blob, 2.5));
  ASSERT_FALSE(tx.Exec("INSERT INTO kv VALUES (?, ?, ?)", "only one"));  // argument count

  auto rows = tx.Query("SELECT v FROM kv ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (std::vector<Value>{Value(blob), Value()}));

  // A result with more than one column is an error, not cut down to its first column.
  auto two = tx.Query("SELECT k, v FROM kv");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_FALSE(tx.QueryRow("SELECT k, v FROM kv"));

  auto none = tx.QueryRow("SELECT k FROM kv WHERE k = ?", "missing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(sql::ErrNoRows));

  auto bad = tx.Query("SELECT nope FROM kv");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("no such column: nope"));
  // The failed statements above did not end the transaction, so it can still be committed.
  EXPECT_TRUE(tx.Commit());
}

TEST_F(TxTest, PreparedStatementsBindStepAndReadColumns) {
  auto tx = db_->MustBegin(true);
  ASSERT_TRUE(tx.Exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n)"));
  {
    // The inner scope destroys the statement well before the Commit, as statements must not
    // outlive their transaction.
    auto ins = tx.PrepareWrite("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(ins);
    for (int i = 0; i < 3; ++i) {
      std::string s = "row" + std::to_string(i);
      // Parameters count from 1, whereas the column readers further down count from 0.
      ASSERT_TRUE(ins->BindInt64(1, i));
      ASSERT_TRUE(ins->BindDouble(2, i + 0.5));
      ASSERT_TRUE(ins->BindText(3, s));
      s.assign("clobbered");  // bound text is copied
      ASSERT_TRUE(ins->BindBlob(4, sql::AsBytes("\x01\x02")));
      ASSERT_TRUE(ins->BindNull(5));
      ASSERT_TRUE(ins->Run());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next round depends on this call.
      ins->Reset();
    }
    EXPECT_FALSE(ins->BindInt64(9, 1));  // no such parameter
  }
  // The same text twice at once: the second is a statement of its own, not the cached one.
  auto a = tx.Prepare("SELECT i, d, s, b, n FROM t ORDER BY i");
  auto b = tx.Prepare("SELECT i, d, s, b, n FROM t ORDER BY i");
  ASSERT_TRUE(a && b);
  // The star unwraps the result: a failed step and a missing row are different outcomes, and the
  // assertion is on the row.
  ASSERT_TRUE(*a->Step());
  ASSERT_TRUE(*b->Step());
  ASSERT_TRUE(*b->Step());
  // After one step for a and two for b, the values 0 and 1 show that the two statements keep
  // separate positions.
  EXPECT_EQ(a->Int64(0), 0);
  EXPECT_EQ(b->Int64(0), 1);
  EXPECT_EQ(a->Double(1), 0.5);
  EXPECT_EQ(a->Text(2), "row0");
  EXPECT_EQ(sql::AsText(a->Blob(3)), "\x01\x02");
  EXPECT_TRUE(a->IsNull(4));
  EXPECT_EQ(a->Type(0), sql::ColumnType::kInteger);
  EXPECT_EQ(a->ColumnName(2), "s");
  EXPECT_EQ(a->Column(2), Value("row0"));
  EXPECT_EQ(a->ColumnCount(), 5);
  // Assigning an empty Stmt gives the statement up, which makes it available for the next Prepare
  // of the same text.
  a = {};
  b = {};
  // Back in the cache, reset: it runs from the first row again.
  auto c = tx.Prepare("SELECT i, d, s, b, n FROM t ORDER BY i");
  ASSERT_TRUE(*c->Step());
  EXPECT_EQ(c->Int64(0), 0);
  // Released by hand because c would otherwise live until the end of the test, past the Commit.
  c = {};
  EXPECT_TRUE(tx.Commit());
}

TEST(TxRegistry, LongTransactionRuleWithInjectedClock) {
  sqltest::TempDir dir;
  auto db = *DB::Open(dir.File("r.sqlite3"));
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1709287200));  // 10:00Z
  std::atomic<std::chrono::system_clock::time_point::rep> now{t0.time_since_epoch().count()};
  // The clock reads the atomic on each call, so moving now ages the open transactions without any
  // waiting.
  db->SetClock([&] {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now.load()));
  });
  // The cast truncates to the clock's own unit, so the 1 ns step below has an effect only where
  // system_clock counts in nanoseconds.
  auto advance = [&](std::chrono::nanoseconds d) {
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  };

  EXPECT_EQ(db->TxRunningLong(), std::make_pair(std::chrono::nanoseconds(0), false));
  EXPECT_EQ(*db->TxMapDump(), "{}");

  auto tx = db->MustBegin(false);
  advance(100s);
  auto younger = db->MustBegin(true);
  advance(800s);  // the first is exactly 900 s old
  // The limit is exclusive: at exactly 900 s nothing is reported, and one nanosecond more reports
  // the full age, not the excess.
  EXPECT_EQ(db->TxRunningLong(), std::make_pair(std::chrono::nanoseconds(0), false));
  advance(1ns);
  EXPECT_EQ(db->TxRunningLong(), std::make_pair(std::chrono::nanoseconds(900s + 1ns), true));
  ASSERT_TRUE(tx.Commit());
  // Only the younger one is left, 800 s old.
  EXPECT_EQ(db->TxRunningLong(), std::make_pair(std::chrono::nanoseconds(0), false));
  ASSERT_TRUE(younger.Commit());
}

// Fills the map by hand to test the rule without a database. An empty map and ages of 10 s and 900
// s give 0; with 901 s and 1000 s added, the larger one is returned.
TEST(TxRegistry, LongestTxDurationOverLimit) {
  using std::chrono::system_clock;
  auto now = system_clock::time_point(std::chrono::hours(1000));
  sql::TxMap m;
  EXPECT_EQ(sql::LongestTxDurationOverLimit(m, now), 0ns);
  m[1].Time = now - 900s;
  m[2].Time = now - 10s;
  EXPECT_EQ(sql::LongestTxDurationOverLimit(m, now), 0ns);
  m[3].Time = now - 901s;
  m[4].Time = now - 1000s;
  EXPECT_EQ(sql::LongestTxDurationOverLimit(m, now), 1000s);
}

TEST(TxRegistry, DumpListsOpenTransactionsInTextOrder) {
  sqltest::TempDir dir;
  auto db = *DB::Open(dir.File("r.sqlite3"));
  // The half second tells two times apart: Now() drops it, while the registry entry keeps it.
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1709287200)) + 500ms;
  db->SetClock([&] { return t0; });

  std::vector<Tx> open;
  // Nine readers and one writer make ten entries, the fewest at which text order (1, 10, 2)
  // differs from numeric order. Only one may be a writer, as a second on this thread would wait
  // for itself.
  for (int i = 0; i < 9; ++i) open.push_back(db->MustBegin(false));
  // The line below derives this line's number from its own, and the CallerSkip2 check compares
  // against it, so nothing may be put between the two.
  open.push_back(db->MustBegin(true));
  int line = __LINE__ - 1;
  EXPECT_EQ(open.back().Now(), timeutil::Time::Date(2024, 3, 1, 10, 0, 0));  // whole seconds

  auto dump = db->TxMapDump();
  ASSERT_TRUE(dump);
  // ordered_json keeps the order of the text; the plain json type sorts its keys and would hide
  // the order of keys and members checked here.
  auto j = nlohmann::ordered_json::parse(*dump);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  const auto& e = j["10"];
  std::vector<std::string> members;
  for (auto& [k, v] : e.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"WriteLock", "CallerSkip3", "CallerSkip2", "Time"}));
  EXPECT_EQ(e["WriteLock"], true);
  EXPECT_EQ(j["1"]["WriteLock"], false);
  EXPECT_EQ(e["CallerSkip3"], "");
  EXPECT_EQ(e["CallerSkip2"], fmt::format("{}({})", __FILE__, line));
  EXPECT_EQ(e["Time"], "2024-03-01T10:00:00.5Z");

  open.clear();  // each rolls back and leaves the registry
  EXPECT_EQ(*db->TxMapDump(), "{}");
  // With both locations passed, CallerSkip3 is filled; above, where they were left to their
  // defaults, it was empty.
  auto next =
      db->MustBegin(false, std::source_location::current(), std::source_location::current());
  auto again = nlohmann::json::parse(*db->TxMapDump());
  ASSERT_TRUE(again.contains("11"));  // numbers are never reused
  EXPECT_NE(again["11"]["CallerSkip3"], "");
}

TEST(NullTime, StoredForm) {
  sql::NullTime zero;
  EXPECT_TRUE(zero.Value().IsNull());
  // The 750 ms are cut off, not rounded up to the next second.
  sql::NullTime t{timeutil::Time::Date(2024, 3, 1, 10, 0, 0, 750'000'000)};
  EXPECT_EQ(t.Value(), Value("2024-03-01T10:00:00Z"));
  // The same instant shown two hours ahead, as 12:00, is still stored as 10:00 in UTC.
  sql::NullTime shown{timeutil::Time::Date(2024, 3, 1, 10, 0, 0).In(2h)};
  EXPECT_EQ(shown.Value(), Value("2024-03-01T10:00:00Z"));
}

TEST(NullTime, Scan) {
  // An offset is converted to the instant it names (12:00+02:00 is 10:00Z), and a fraction
  // survives reading although Value() would not write it.
  struct Case {
    Value in;
    timeutil::Time want;
  } cases[] = {
      {Value(), timeutil::Time()},
      {Value("2024-03-01T10:00:00Z"), timeutil::Time::Date(2024, 3, 1, 10)},
      {Value("2024-03-01T12:00:00+02:00"), timeutil::Time::Date(2024, 3, 1, 10)},
      {Value("2024-03-01T10:00:00.25Z"), timeutil::Time::Date(2024, 3, 1, 10, 0, 0, 250'000'000)},
      {Value("yesterday"), timeutil::Time()},
  };
  for (const auto& c : cases) {
    // Starts from a non-zero time, so NULL and unparsable text pass only if Scan really overwrites
    // it with the zero time.
    sql::NullTime nt{timeutil::Time::Date(1999, 1, 1)};
    ASSERT_TRUE(nt.Scan(c.in));
    EXPECT_EQ(nt.time, c.want);
  }
  sql::NullTime nt;
  auto st = nt.Scan(Value(12));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[NullTime/Scan]: cannot scan to time.Time: int64");
}

TEST_F(TxTest, NullTimeRoundTripThroughATable) {
  auto tx = db_->MustBegin(true);
  ASSERT_TRUE(tx.Exec("CREATE TABLE times (id INTEGER, at TEXT)"));
  // Now() has whole seconds already, so the stored text loses nothing and the equality below can
  // hold.
  sql::NullTime stamp{tx.Now()};
  ASSERT_TRUE(
      tx.Exec("INSERT INTO times VALUES (1, ?), (2, ?)", stamp.Value(), sql::NullTime{}.Value()));
  auto rows = tx.Query("SELECT at FROM times ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[1].IsNull());
  sql::NullTime back;
  ASSERT_TRUE(back.Scan((*rows)[0]));
  EXPECT_EQ(back.time, tx.Now());
  sql::NullTime none{tx.Now()};
  ASSERT_TRUE(none.Scan((*rows)[1]));
  EXPECT_TRUE(none.time.IsZero());
  EXPECT_TRUE(tx.Commit());
}

// Zero and negative numbers both mean that the part is left out, so a limit of 0 gives no limit,
// not an empty result. The space appears only between two parts.
TEST(FormatLimitOffset, Table) {
  EXPECT_EQ(sql::FormatLimitOffset(0, 0), "");
  EXPECT_EQ(sql::FormatLimitOffset(10, 0), "LIMIT 10");
  EXPECT_EQ(sql::FormatLimitOffset(10, 20), "LIMIT 10 OFFSET 20");
  EXPECT_EQ(sql::FormatLimitOffset(-1, 5), "OFFSET 5");
  EXPECT_EQ(sql::FormatLimitOffset(-1, -1), "");
}

}  // namespace

namespace {
TEST_F(TxTest, MoveAssignmentRollsBackTheTransactionItReplaces) {
  auto tx = db_->MustBegin(true);
  ASSERT_TRUE(tx.Exec("UPDATE counter SET n = 11 WHERE id = 1"));
  // The right side runs first, while the write is still open. That works because a read takes no
  // writer lock; beginning another write here would wait for itself.
  tx = db_->MustBegin(false);  // the write is rolled back and its lock given up first
  EXPECT_FALSE(tx.IsWrite());
  EXPECT_EQ(*tx.QueryRow("SELECT n FROM counter WHERE id = 1"), Value(0));
  // Only the new read is registered; the replaced transaction's entry went with its rollback.
  EXPECT_EQ(db_->TxMapSnapshot().size(), 1u);
  ASSERT_TRUE(tx.Commit());
}
}  // namespace

namespace {
TEST(TxRegistry, EntryNumbersAreUniqueAcrossThreads) {
  sqltest::TempDir dir;
  auto db = *DB::Open(dir.File("r.sqlite3"));
  std::vector<Tx> open;
  for (int i = 0; i < 3; ++i) open.push_back(db->MustBegin(false));
  std::jthread other([&] {
    auto a = db->MustBegin(false);
    auto b = db->MustBegin(false);
    auto keys = db->TxMapSnapshot();
    // Three from the main thread and two from this one; these two end when the lambda returns.
    EXPECT_EQ(keys.size(), 5u);
  });
  // Must precede the next begin and snapshot, so that the other thread's entries are gone by then.
  other.join();
  open.push_back(db->MustBegin(false));
  auto keys = db->TxMapSnapshot();
  std::vector<int64_t> numbers;
  for (auto& [n, e] : keys) numbers.push_back(n);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4}));  // the other thread's have ended
}
TEST(TxSync, SyncOnCommitPutsTheCommitOnDisk) {
  testing_support::WALSyncCounter syncs;
  sqltest::TempDir dir;
  auto db = DB::Open(dir.File("sync.sqlite3") + "?_journal_mode=WAL");
  ASSERT_TRUE(db) << db.error().Message();
  {
    auto tx = (*db)->MustBegin(true);
    ASSERT_TRUE(tx.Exec("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(tx.Commit());
  }
  struct Case {
    bool sync;
    bool rollback;
    // Under NORMAL a plain commit adds none, a marked one adds exactly one, and a marked
    // transaction that rolls back adds none.
    int more;  // syncs of the WAL the transaction adds
  } cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 0}};
  for (const auto& c : cases) {
    // Taken anew for each case, so syncs from opening the file, creating the table or earlier
    // cases do not count.
    int before = syncs.Syncs();
    auto tx = (*db)->MustBegin(true);
    if (c.sync) tx.SyncOnCommit();
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES (1)"));
    Tx moved = std::move(tx);  // the mark travels with the transaction
    ASSERT_TRUE(c.rollback ? moved.Rollback() : moved.Commit());
    EXPECT_EQ(syncs.Syncs() - before, c.more) << c.sync << c.rollback;
  }
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
