/*
 * Writes, lists and deletes rows of the user_events table inside the caller's transaction. The two
 * listings only prepare a SELECT and move it into a UserEventRows, which steps it as Next is
 * called, so errors while reading surface there and not from the listing call.
 */
#include "database/sql/userevents.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

namespace sql {

// Drops the statement at the end or on failure, so further calls return false. Since both cases
// look alike, check Err afterwards.
bool UserEventRows::Next() {
  if (!st_) return false;
  auto row = st_.Step();
  if (!row) err_ = row.error();
  if (!row || !*row) {
    st_ = Stmt();
    return false;
  }
  // Columns are read by position, so both SELECTs must keep the same column order.
  current_.ID = st_.Int64(0);
  current_.UserID = std::string(st_.Text(1));
  current_.UserOperation = std::string(st_.Text(2));
  current_.Timestamp = st_.Int64(3);
  current_.Data = std::string(st_.Type(4) == ColumnType::kBlob ? AsText(st_.Blob(4)) : st_.Text(4));
  return true;
}

errors::Status UserEventRows::Err() const {
  if (err_) return errors::Fail(*err_);
  return {};
}

errors::Status UserEventRows::Close() {
  st_ = Stmt();
  return {};
}

errors::Status InsertUserEvent(Tx& tx, std::string_view user_id, std::string_view operation,
                               const timeutil::Time& at, std::string_view data) {
  // For 1 s and 2,500 ns this gives 1,000,000 + 2 = 1,000,002.
  const int64_t micros = at.Unix() * 1'000'000 + at.Nanosecond() / 1'000;
  const Value args[] = {user_id, operation, micros, data};
  if (auto st = tx.Exec(
          "INSERT INTO user_events (user_id, user_operation, timestamp, data) VALUES ($1, $2, "
          "$3, $4);",
          std::span<const Value>(args));
      !st) {
    return errors::Wrap(st.error(), "failed to execute statement");
  }
  return {};
}

errors::Result<UserEventRows> AllUserEvents(Tx& tx) {
  auto st = tx.Prepare(
      "SELECT rowid, user_id, user_operation, timestamp, data FROM user_events ORDER BY "
      "timestamp DESC;");
  if (!st) return errors::Wrap(st.error(), "failed to query database");
  return UserEventRows(std::move(*st));
}

errors::Result<UserEventRows> OldestUserEvents(Tx& tx, std::int64_t limit) {
  auto st = tx.Prepare(
      "SELECT rowid, user_id, user_operation, timestamp, data FROM user_events ORDER BY "
      "timestamp ASC, rowid ASC LIMIT $1;");
  if (!st) return errors::Wrap(st.error(), "failed to query database");
  // SQLite treats a negative limit as no limit.
  if (auto b = st->BindInt64(1, limit); !b)
    return errors::Wrap(b.error(), "failed to query database");
  return UserEventRows(std::move(*st));
}

// IDs 3 and 7 give "IN (3, 7)"; no IDs give "IN ()", which SQLite accepts and which matches
// nothing.
errors::Status DeleteUserEventsByID(Tx& tx, std::span<const std::int64_t> ids) {
  // Integers only, so the list holds digits, commas and blanks and nothing else.
  const std::string query =
      fmt::format("DELETE FROM user_events WHERE rowid IN ({})", fmt::join(ids, ", "));
  if (auto st = tx.Exec(query); !st) return errors::Wrap(st.error(), "failed to execute statement");
  return {};
}

}  // namespace sql
