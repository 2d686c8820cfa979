// Row storage of the entity tables: the statements and which rows they see.
#include "eventsource/rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "eventsource/records_test.h"

namespace estore {
namespace {

using eventsource::Args;

// Runs the row functions straight against a hand-made SQLite table, with no entity type
// registered. SetUp creates and commits "Thing" with the fixed columns plus one text and one
// integer column. Save then writes a row in a write transaction of its own, and Col reads a single
// column back for comparison. Tests that look at what reads return open a further transaction and
// pass it to the functions. The last test shows that a bad identifier ends the process while a
// value full of quotes is stored unchanged.
class Rows : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx->Exec(
        "CREATE TABLE \"Thing\" (id VARCHAR NOT NULL PRIMARY KEY, serializedObj BLOB NOT NULL, "
        "deleted INTEGER DEFAULT 0, lastUpdated INTEGER DEFAULT 0, \"A\" TEXT, \"B\" INTEGER)"));
    ASSERT_TRUE(tx->Commit());
  }
  // Commits before returning, so a later read transaction sees the row. A failed ASSERT leaves
  // only this helper, not the calling test.
  void Save(const std::string& id, const std::string& data,
            std::map<std::string, eventsource::ColumnValue> cols, bool deleted,
            std::optional<std::int64_t> stamp) {
    auto tx = db_->Begin(true);
    auto s = eventsource::SaveSnapshot(*tx, id, "Thing", data, cols, deleted, stamp);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(tx->Commit());
  }
  sql::Value Col(const std::string& column, const std::string& id) {
    return Column("Thing", column, id);
  }
};

TEST_F(Rows, SaveSnapshotUpsertsWithTheStatementsText) {
  std::vector<std::string> statements;
  auto tx = db_->Begin(true);
  // SQLite hands the callback the statement text with its placeholders unexpanded, so the expected
  // string holds $1 to $6 and no values. The lambda must not capture, as it converts to a C
  // function pointer; the vector travels through ctx instead.
  sqlite3_trace_v2(
      tx->Connection().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(x));
        return 0;
      },
      &statements);
  // The columns are given as B, A but the map sorts them, so A becomes $5 and B $6. The data is a
  // lone 0x80 byte, which is not valid UTF-8 text.
  ASSERT_TRUE(eventsource::SaveSnapshot(*tx, "k", "Thing", "\x80",
                                        {{"B", std::int64_t{2}}, {"A", "x"}}, false, 123));
  // Tracing stops before the commit; otherwise COMMIT would be recorded too and the count of one
  // statement would not hold.
  sqlite3_trace_v2(tx->Connection().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(tx->Commit());
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0],
            "INSERT INTO \"Thing\" (id, serializedObj, deleted, lastUpdated, \"A\", \"B\") VALUES "
            "($1, $2, $3, $4, $5, $6) ON CONFLICT(id) DO UPDATE SET \"serializedObj\" = "
            "excluded.\"serializedObj\", \"deleted\" = excluded.\"deleted\", \"lastUpdated\" = "
            "excluded.\"lastUpdated\", \"A\" = excluded.\"A\", \"B\" = excluded.\"B\"");
  EXPECT_EQ(Col("A", "k"), sql::Value("x"));
  EXPECT_EQ(Col("B", "k"), sql::Value(std::int64_t{2}));
  EXPECT_EQ(Col("lastUpdated", "k"), sql::Value(std::int64_t{123}));
}

TEST_F(Rows, SecondSaveKeepsTheStampAndTheColumnsItLeavesOut) {
  Save("k", "one", {{"A", "a1"}, {"B", std::int64_t{1}}}, false, 111);
  // Passes neither a stamp nor column B, so 111 and 1 must survive from the first save while the
  // data and A change.
  Save("k", "two", {{"A", "a2"}}, false, std::nullopt);
  EXPECT_EQ(Col("lastUpdated", "k"), sql::Value(std::int64_t{111}));
  EXPECT_EQ(Col("serializedObj", "k"), sql::Value(sql::AsBytes("two")));
  EXPECT_EQ(Col("A", "k"), sql::Value("a2"));
  EXPECT_EQ(Col("B", "k"), sql::Value(std::int64_t{1}));
  // A new row without a stamp gets 0 and NULL in the columns not given.
  Save("n", "x", {}, false, std::nullopt);
  EXPECT_EQ(Col("lastUpdated", "n"), sql::Value(std::int64_t{0}));
  EXPECT_EQ(Col("A", "n"), sql::Value());
}

TEST_F(Rows, DeletedRowsAreSeenOnlyByTheReadsOfAllRows) {
  Save("live", "L", {{"A", "x"}}, false, 10);
  // The deleted row gets the later stamp, 20 against 10, so it comes first in the descending read
  // by lastUpdated below.
  Save("gone", "G", {{"A", "x"}}, true, 20);
  auto tx = db_->Begin(false);
  EXPECT_EQ(*eventsource::GetKeysByType(*tx, "Thing"), std::vector<std::string>{"live"});
  EXPECT_EQ(*eventsource::CountWhere(*tx, "Thing", "A = ?", {sql::Value("x")}), 1);
  EXPECT_EQ(eventsource::GetAllByType(*tx, "Thing", -1, -1, "", "", "", {})->order,
            std::vector<std::string>{"live"});
  auto snap = eventsource::GetSnapshot(*tx, "gone", "Thing");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->deleted);
  EXPECT_EQ(snap->data, "G");
  EXPECT_EQ(eventsource::GetAllByTypeAndAfterTime(*tx, "Thing", std::nullopt)->size(), 2u);
  EXPECT_EQ(*eventsource::CountSnapshot(*tx, "Thing"), 2);
  // "live" sorts after "gone" as text, so it is the greatest key even with the deleted row
  // counted.
  EXPECT_EQ(*eventsource::LatestID(*tx, "Thing"), "live");
  EXPECT_EQ(eventsource::SkipTakeSnapshot(*tx, 0, -1, "Thing", "lastUpdated")->front(), "G");
  auto missing = eventsource::GetSnapshot(*tx, "none", "Thing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::ErrValueNotFound));
  EXPECT_EQ(missing.error().Message(), "value not found");
}

TEST_F(Rows, PagingAndOrder) {
  for (int i = 1; i <= 5; ++i) Save("k" + std::to_string(i), "d", {}, false, i);
  auto tx = db_->Begin(false);
  // A limit of 0 is a real limit and yields no rows, while -1 means no limit. With limit 2 and
  // offset 1, k1 is skipped and k2 and k3 remain.
  struct Case {
    std::int64_t limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, {}},
      {-1, -1, {"k1", "k2", "k3", "k4", "k5"}},
      {2, 1, {"k2", "k3"}},
      {2, 0, {"k1", "k2"}},
  };
  for (const auto& c : cases) {
    auto all = eventsource::GetAllByType(*tx, "Thing", c.limit, c.offset, "", "id ASC", "", {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->order, c.want) << c.limit << " " << c.offset;
  }
  auto bad = eventsource::GetAllByType(*tx, "Thing", -1, 5, "", "", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "you cannot specify an offset without a limit");
  // The virtual field turns the stamps 1 to 5 into -1 to -5, so ascending order puts k5 first.
  auto vs =
      eventsource::GetAllByType(*tx, "Thing", -1, -1, "lastUpdated * -1 AS v", "v ASC", "", {});
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->order.front(), "k5");
}

TEST_F(Rows, AfterTimeLatestIdPruneAndSkipTake) {
  Save("a9", "x", {}, false, 100);
  Save("b10", "y", {}, false, 200);
  auto tx = db_->Begin(true);
  EXPECT_EQ(*eventsource::LatestID(*tx, "Thing"), "b10");
  // The bound is inclusive: the row stamped exactly 200 is returned and the one stamped 100 is
  // not.
  auto after =
      eventsource::GetAllByTypeAndAfterTime(*tx, "Thing", timeutil::Time::FromUnixNano(200));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->count("b10"), 1u);
  // Pruning is strict where the read above is inclusive: a row stamped 100 is not before 100, so
  // it goes only with the bound 101.
  EXPECT_EQ(*eventsource::PruneCount(*tx, "Thing", timeutil::Time::FromUnixNano(100)), 0);
  ASSERT_TRUE(eventsource::PruneByAge(*tx, "Thing", timeutil::Time::FromUnixNano(100)));
  EXPECT_EQ(*eventsource::CountSnapshot(*tx, "Thing"), 2);
  ASSERT_TRUE(eventsource::PruneByAge(*tx, "Thing", timeutil::Time::FromUnixNano(101)));
  EXPECT_EQ(*eventsource::CountSnapshot(*tx, "Thing"), 1);
  ASSERT_TRUE(eventsource::DeleteSnapshot(*tx, "b10", "Thing"));
  EXPECT_EQ(*eventsource::LatestID(*tx, "Thing"), "");
  // B runs from 0 to 59, so the top 50 in descending order start at 59 and end at 10.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(eventsource::SaveSnapshot(*tx, fmt::format("r{:02d}", i), "Thing",
                                          std::to_string(i), {{"B", std::int64_t{i}}}, false, i));
  }
  auto top = eventsource::SkipTakeSnapshot(*tx, 0, 50, "Thing", "B");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 50u);
  EXPECT_EQ(top->front(), "59");
  EXPECT_EQ(top->back(), "10");
  ASSERT_TRUE(tx->Commit());

  auto ro = db_->Begin(false);
  auto s = eventsource::SaveSnapshot(*ro, "k", "Thing", "x", {}, false, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "can't do write in read tx");
  EXPECT_FALSE(eventsource::DeleteSnapshot(*ro, "k", "Thing"));
}

TEST_F(Rows, IdentifiersAreChecked) {
  // The threadsafe style starts the test binary afresh for each death check instead of continuing
  // in a plain fork, which could hang if other threads hold locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto tx = db_->Begin(false);
        (void)eventsource::GetKeysByType(*tx, "Bad-Type");
      },
      "Invalid SQL identifier 'Bad-Type'");
  EXPECT_DEATH(
      {
        auto tx = db_->Begin(true);
        (void)eventsource::SaveSnapshot(*tx, "k", "Thing", "x", {{"A\"; DROP", "v"}}, false, 1);
      },
      "Invalid SQL identifier 'A\"; DROP'");
  EXPECT_DEATH(
      {
        auto tx = db_->Begin(false);
        (void)eventsource::SkipTakeSnapshot(*tx, 0, 1, "Thing", "x y");
      },
      "Invalid SQL identifier 'x y'");
  // Values with quotes are bound, never spliced.
  Save("it's \"quoted\"", "d", {{"A", "'); DROP TABLE \"Thing\"; --"}}, false, 1);
  EXPECT_EQ(Col("A", "it's \"quoted\""), sql::Value("'); DROP TABLE \"Thing\"; --"));
}

}  // namespace
}  // namespace estore
