// Shared by the task service tests: a fresh database with the base schema whose transaction
// clock the test sets, and raw row access.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "database/sql/db.h"
#include "database/sql/helpers_test.h"
#include "database/sql/tasks/tasks.h"

namespace sqltest {

class TaskDBTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::system_clock;

  void SetUp() override {
    auto db = sql::DB::Open(dir_.File("tasks.sqlite3") + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    db_->SetClock([this] { return Clock::time_point(std::chrono::seconds(now_.load())); });
    ASSERT_TRUE(db_->Initialize());
  }

  // Transactions begun from now on carry this Unix time (2024-03-01T10:00:00Z at first).
  void SetNow(int64_t unix_seconds) { now_ = unix_seconds; }
  void Advance(int64_t seconds = 1) { now_ += seconds; }
  static std::string RFC3339(int64_t unix_seconds) {
    return timeutil::Time::FromUnix(unix_seconds).UTC().FormatRFC3339();
  }

  sql::Value One(const std::string& query, std::vector<sql::Value> args = {}) {
    auto tx = db_->MustBegin(false);
    auto v = tx.QueryRow(query, args);
    EXPECT_TRUE(v) << query << ": " << (v ? "" : v.error().Message());
    return v ? *v : sql::Value();
  }
  std::vector<sql::Value> Column(const std::string& query, std::vector<sql::Value> args = {}) {
    auto tx = db_->MustBegin(false);
    auto v = tx.Query(query, args);
    EXPECT_TRUE(v) << query << ": " << (v ? "" : v.error().Message());
    return v ? *v : std::vector<sql::Value>{};
  }
  void Exec(const std::string& statement, std::vector<sql::Value> args = {}) {
    auto tx = db_->MustBegin(true);
    auto st = tx.Exec(statement, args);
    ASSERT_TRUE(st) << statement << ": " << st.error().Message();
    tx.MustCommit();
  }
  // The stored payload of a task as text.
  std::string Payload(const types::UUID& id) {
    auto v =
        One("SELECT CAST(payload AS TEXT) FROM task WHERE id = ?", {sql::detail::UUIDText(id)});
    return v.Text() ? *v.Text() : "";
  }
  int64_t Status(const types::UUID& id) {
    auto v = One("SELECT task_status_id FROM task WHERE id = ?", {sql::detail::UUIDText(id)});
    return v.Int() ? *v.Int() : -1;
  }
  // Inserts a task row (and its outbox row) as a program would have written it.
  types::UUID RawTask(int64_t type, int64_t status, const std::string& payload, int64_t source = 2,
                      const std::string& target = "ACCC8E000001") {
    types::UUID id = *sql::detail::NewUUID();
    const std::string at = RFC3339(now_);
    Exec(
        "INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, "
        "task_status_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {sql::detail::UUIDText(id), type, source, sql::detail::UUIDText(*sql::detail::NewUUID()),
         target, payload, status, at, at});
    Exec("INSERT INTO task_unsynchronized (id) VALUES (?)", {sql::detail::UUIDText(id)});
    return id;
  }

  TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::atomic<int64_t> now_{1709287200};
};

}  // namespace sqltest
