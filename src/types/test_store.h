// A fresh database with the base schema and the seven record types registered (tests).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "testing/tempdir/tempdir.h"
#include "types/register.h"

namespace types::testing {

// Gives each test its own SQLite file in a temporary directory, with the schema initialised and
// the record types registered on a store over the same database handle.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::DB::Open((dir_ / "test.sqlite3").string() + "?_journal_mode=WAL");
    // A failed ASSERT returns from SetUp at once, so the dereference below only sees an opened
    // database.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
    store_ = std::make_unique<eventsource::Handler>(db_);
    RegisterEntityTypes(*store_);
    ASSERT_TRUE(store_->EnsureSnapshotTableIsRemoved());
  }

  // One column of every row of a query.
  std::set<std::string> Texts(const std::string& query, const std::string& arg) {
    auto tx = db_->Begin(false);
    EXPECT_TRUE(tx);
    std::set<std::string> out;
    auto rows = tx->Query(query, arg);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Message());
    if (!rows) return out;
    for (const auto& v : *rows) {
      // Rows without a text value are skipped, and the set drops duplicates and row order.
      if (v.Text()) out.insert(*v.Text());
    }
    return out;
  }
  sql::Value Column(const std::string& table, const std::string& column, const std::string& id) {
    auto tx = db_->Begin(false);
    EXPECT_TRUE(tx);
    // SQL parameters bind values, not identifiers, so the names are quoted into the text.
    auto v = tx->QueryRow("SELECT \"" + column + "\" FROM \"" + table + "\" WHERE id = ?", id);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? *v : sql::Value();
  }

  // Declared first, hence destroyed last, after the store and database members.
  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::unique_ptr<eventsource::Handler> store_;
};

}  // namespace types::testing
