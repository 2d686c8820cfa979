// Transactions of the site database.
//
// A Tx is begun from the shared DB (db.h) for reading or for writing. A write transaction
// holds the process-wide writer lock from Begin until Commit or Rollback, so one write
// transaction runs at a time; read transactions take no lock and see the database as it was
// at their first statement. The lock is not re-entrant and has no time-out: a thread holding
// a write transaction must not begin another one (it would wait for itself), and reads that
// belong to a write go through the write transaction. A write transaction also takes SQLite's
// write lock at Begin (BEGIN IMMEDIATE), so its writes never fail on a lock another connection
// holds for a moment; a read transaction is deferred.
//
// A Tx is an RAII object used by one thread at a time: if it is destroyed before Commit or
// Rollback it rolls back (a failure is logged). Commit and Rollback on a finished Tx do nothing
// and return success. Statements (Stmt) prepared on a Tx must be destroyed before it ends.
//
//   auto tx = db.Begin(true);
//   if (!tx) return errors::Fail(tx.error());
//   if (auto st = tx->Exec("DELETE FROM task WHERE id = ?", id); !st) return st;
//   return tx->Commit();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "database/sql/sqlite.h"
#include "database/sql/value.h"

namespace sql {

class DB;

// Exec (and the writes built on it) in a read transaction.
inline const errors::Sentinel ErrWriteInReadTx{"can't do write in read tx"};
// QueryRow found no row.
inline const errors::Sentinel ErrNoRows{"sql: no rows in result set"};
// A statement on a transaction that has already ended.
inline const errors::Sentinel ErrTxDone{
    "sql: transaction has already been committed or rolled back"};
// A missing bucket key or entity row; callers compare by identity.
inline const errors::Sentinel ErrValueNotFound{"value not found"};

// A point in time as a column value: the zero time is NULL, any other time RFC 3339 text in UTC
// with whole seconds ("2024-03-01T10:00:00Z").
struct NullTime {
  timeutil::Time time;

  // NULL -> zero time; text -> its RFC 3339 instant (unparsable text -> zero time, no error);
  // anything else -> "[NullTime/Scan]: cannot scan to time.Time: <type>".
  errors::Status Scan(const sql::Value& v);
  // The stored form.
  sql::Value Value() const;
};

// "LIMIT l OFFSET o", "LIMIT l", "OFFSET o" or "" for the positive ones of limit and offset.
std::string FormatLimitOffset(int64_t limit, int64_t offset);

class Tx {
 public:
  Tx(Tx&& o) noexcept;
  // Rolls back the transaction held so far (if still open), then takes over o's.
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  ~Tx();

  errors::Status Commit(std::source_location where = std::source_location::current());
  void MustCommit(std::source_location where = std::source_location::current());
  errors::Status Rollback();
  void MustRollback();

  // Commit returns only once the transaction is on disk, as under synchronous FULL; the
  // database runs with NORMAL, where a power cut may still lose the last commits. For a
  // commit that something outside the database relies on at once. A failed sync fails Commit
  // (the transaction is then committed, but maybe not durably).
  void SyncOnCommit() { syncOnCommit_ = true; }

  bool IsWrite() const { return write_; }
  bool Finished() const { return finished_; }
  // The transaction's time stamp: its begin time in UTC, truncated to whole seconds.
  const timeutil::Time& Now() const { return now_; }

  // Runs a writing statement (or several, separated by ";"). Refused with ErrWriteInReadTx in
  // a read transaction, before anything runs.
  errors::Status Exec(std::string_view sql, std::span<const Value> args = {});
  template <class... A>
  requires(sizeof...(A) > 0 && (std::constructible_from<Value, const A&> && ...)) errors::Status
      Exec(std::string_view sql, const A&... args) {
    const Value vals[] = {Value(args)...};
    return Exec(sql, std::span<const Value>(vals));
  }

  // The single column of every result row, in row order.
  errors::Result<std::vector<Value>> Query(std::string_view sql, std::span<const Value> args = {});
  template <class... A>
  requires(sizeof...(A) > 0 && (std::constructible_from<Value, const A&> &&
                                ...)) errors::Result<std::vector<Value>> Query(std::string_view sql,
                                                                               const A&... args) {
    const Value vals[] = {Value(args)...};
    return Query(sql, std::span<const Value>(vals));
  }

  // The single column of the first result row; ErrNoRows when there is none.
  errors::Result<Value> QueryRow(std::string_view sql, std::span<const Value> args = {});
  template <class... A>
  requires(sizeof...(A) > 0 && (std::constructible_from<Value, const A&> &&
                                ...)) errors::Result<Value> QueryRow(std::string_view sql,
                                                                     const A&... args) {
    const Value vals[] = {Value(args)...};
    return QueryRow(sql, std::span<const Value>(vals));
  }

  // A prepared statement on the transaction's connection (cached per connection), for callers
  // that bind, step and read columns themselves. PrepareWrite refuses a read transaction with
  // ErrWriteInReadTx; Prepare does not look at the write flag.
  errors::Result<Stmt> Prepare(std::string_view sql);
  errors::Result<Stmt> PrepareWrite(std::string_view sql);

  // Key/value bucket (table "bucket"). A missing key is ErrValueNotFound; a NULL value reads
  // as empty bytes. SetValue does not look at the write flag: call it in write transactions.
  errors::Result<Bytes> GetValue(std::string_view key);
  errors::Status SetValue(std::string_view key, std::span<const std::uint8_t> value);
  errors::Status SetValue(std::string_view key, std::string_view value) {
    return SetValue(key, AsBytes(value));
  }
  errors::Status DeleteValue(std::string_view key);
  // JSON values through nlohmann::json (to_json/from_json of T); defined in bucket.h.
  template <class T>
  errors::Status SetJSONValue(std::string_view key, const T& value);
  template <class T>
  errors::Status GetJSONValue(std::string_view key, T& dest);

  // The connection underneath, for the rare caller that needs the C API.
  Conn& Connection() { return *conn_; }
  DB& Parent() { return *parent_; }

 private:
  friend class DB;
  Tx(DB* parent, PooledConn conn, bool write, int64_t entry, int where, timeutil::Time now)
      : parent_(parent),
        conn_(std::move(conn)),
        write_(write),
        entry_(entry),
        where_(where),
        now_(now) {}
  errors::Status finish(bool commit, const std::source_location& where);

  DB* parent_ = nullptr;
  PooledConn conn_;
  bool write_ = false;
  bool finished_ = false;
  bool syncOnCommit_ = false;
  int64_t entry_ = 0;
  int where_ = 0;  // the registry position of its entry
  timeutil::Time now_;
};

}  // namespace sql
