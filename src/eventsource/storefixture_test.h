// A fresh database with the base schema and an entity store over it, for the tests of the
// store and of the record types kept in it. Derived fixtures register their types.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "testing/tempdir/tempdir.h"

namespace eventsourcetest {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::DB::Open((dir_ / "test.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
    store_ = std::make_unique<eventsource::Handler>(db_);
  }
  // One raw column of a row.
  sql::Value Column(const std::string& table, const std::string& column, const std::string& id) {
    auto tx = db_->Begin(false);
    EXPECT_TRUE(tx);
    auto v = tx->QueryRow("SELECT \"" + column + "\" FROM \"" + table + "\" WHERE id = ?", id);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? *v : sql::Value();
  }

  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::unique_ptr<eventsource::Handler> store_;
};

}  // namespace eventsourcetest
