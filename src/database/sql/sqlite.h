// The thin RAII layer on the SQLite C API: one connection (Conn), its prepared statements
// (Stmt) and a bounded pool of connections to one database file (Pool, PooledConn).
//
// Thread safety: a Conn and its statements are used by one thread at a time (the pool hands
// each connection to one user); a Pool is safe from any thread. Statements borrow their
// connection: destroy them before the connection goes back to the pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/errors.h"
#include "database/sql/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

class Conn;

namespace detail {
// A small number in [0, shards) fixed per thread, the threads spread over it in turn: the
// shard of a sharded structure that this thread prefers.
int ThreadShard(int shards);

struct StmtSlot {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};
}  // namespace detail

// SQLite's storage classes of a column value.
enum class ColumnType { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// One prepared statement. Most come from their connection's statement cache: on destruction
// the statement is reset, its bindings cleared and it goes back to the cache. Positions of
// parameters and columns are as SQLite counts them: parameters from 1, columns from 0.
// Bound text and blobs are copied, so the caller's buffers may go away after the Bind call;
// the *Ref forms borrow the buffer instead, which must then stay unchanged until the statement
// has run to its end (or is reset, rebound or destroyed): no copy of a large value per write.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  explicit operator bool() const { return stmt_ != nullptr; }

  int ParameterCount() const;
  errors::Status BindNull(int pos);
  errors::Status BindInt64(int pos, int64_t v);
  errors::Status BindDouble(int pos, double v);
  errors::Status BindBool(int pos, bool v) { return BindInt64(pos, v ? 1 : 0); }
  errors::Status BindText(int pos, std::string_view v);
  errors::Status BindBlob(int pos, std::span<const std::uint8_t> v);
  errors::Status BindTextRef(int pos, std::string_view v);
  errors::Status BindBlobRef(int pos, std::span<const std::uint8_t> v);
  errors::Status Bind(int pos, const Value& v);
  // Binds args to positions 1..n; n must be the statement's parameter count.
  errors::Status BindValues(std::span<const Value> args);
  template <class... A>
  requires(std::constructible_from<Value, const A&>&&...) errors::Status BindAll(const A&... args) {
    const Value vals[] = {Value(args)..., Value()};
    return BindValues(std::span<const Value>(vals, sizeof...(A)));
  }

  // One step: true when a result row is ready, false when the statement has run to its end.
  errors::Result<bool> Step();
  // Steps to the end, dropping any rows.
  errors::Status Run();
  // Ready to run again; keeps the bindings.
  void Reset();
  void ClearBindings();

  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  ColumnType Type(int col) const;
  bool IsNull(int col) const { return Type(col) == ColumnType::kNull; }
  int64_t Int64(int col) const;
  double Double(int col) const;
  // Valid until the next Step, Reset or destruction.
  std::string_view Text(int col) const;
  std::span<const std::uint8_t> Blob(int col) const;
  // A copy of the column in its storage class: INTEGER -> int64, FLOAT -> double, TEXT ->
  // text, BLOB -> bytes, NULL -> NULL.
  Value Column(int col) const;

  std::string_view Sql() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  using CacheSlot = detail::StmtSlot;
  Stmt(Conn* conn, sqlite3_stmt* stmt, CacheSlot* slot) : conn_(conn), stmt_(stmt), slot_(slot) {}
  errors::Error LastError(int rc) const;
  void Release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheSlot* slot_ = nullptr;  // null: an uncached statement, finalized on destruction
};

struct ConnOptions {
  bool wal = false;  // put the connection into WAL journal mode
  std::chrono::milliseconds busyTimeout{5000};
};

// One SQLite connection with ip2int registered and the options applied.
class Conn {
 public:
  static errors::Result<std::unique_ptr<Conn>> Open(const std::string& path,
                                                    const ConnOptions& opts);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // A prepared statement of a single SQL statement, from the cache when possible.
  errors::Result<Stmt> Prepare(std::string_view sql);
  // Runs every statement of the text. Arguments are consumed in order, each statement taking
  // as many as it has parameters; all of them must be used.
  errors::Status Exec(std::string_view sql, std::span<const Value> args = {});
  template <class... A>
  requires(sizeof...(A) > 0 && (std::constructible_from<Value, const A&> && ...)) errors::Status
      Exec(std::string_view sql, const A&... args) {
    const Value vals[] = {Value(args)...};
    return Exec(sql, std::span<const Value>(vals));
  }

  // The transaction statements, kept prepared apart from the cache.
  enum class TxStatement { kBegin, kBeginImmediate, kCommit, kRollback };
  errors::Status Run(TxStatement which);

  // True while an SQL transaction is open on the connection.
  bool InTransaction() const;
  // Set by the owner once it has applied its per-connection settings; cleared whenever a
  // PRAGMA statement runs through this connection, which may have changed them.
  bool configured = false;
  errors::Error LastError() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  errors::Status enterWAL(std::chrono::milliseconds patience);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, 4> txStatements_{};
  std::unordered_map<std::string, detail::StmtSlot, Hash, std::equal_to<>> cache_;
};

class Pool;

// A connection lent by a Pool; it goes back to the pool when this goes out of scope.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& o) noexcept;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Closes the connection instead of giving it back (used when its state is unknown).
  void Discard();

 private:
  friend class Pool;
  PooledConn(Pool* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// At most maxOpen connections to one file, opened on demand; up to maxIdle of those returned
// are kept for reuse. Acquire waits while all maxOpen are lent out. Idle connections are kept
// in shards that threads prefer in turn, so that a thread mostly gets back the connection it
// used last (its caches stay warm) without all threads meeting on one mutex.
class Pool {
 public:
  Pool(std::string path, ConnOptions opts, int maxOpen, int maxIdle);
  ~Pool();

  errors::Result<PooledConn> Acquire();
  // Closes the idle connections; connections lent out are closed when they come back, and
  // Acquire fails from now on.
  void Close();
  // Closes every connection and holds back new ones until Resume, so the file can be
  // replaced. Fails, changing nothing, when connections are lent out.
  errors::Status Suspend();
  void Resume();

  int InUse() const;
  const std::string& path() const { return path_; }

 private:
  friend class PooledConn;
  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<Conn>> idle;
  };
  void Release(std::unique_ptr<Conn> c, bool discard);
  std::unique_ptr<Conn> popIdle();
  void notifyWaiters();
  // Every idle connection, taken out of the shards; mu_ is held.
  std::vector<std::unique_ptr<Conn>> drainLocked();

  const std::string path_;
  const ConnOptions opts_;
  const int maxOpen_;
  const size_t maxIdlePerShard_;
  std::array<Shard, kShards> shards_;
  // Guards open_ and the changes of closed_ and suspended_; waiters sleep on cv_ under it.
  // Order: mu_ before a shard's mutex.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;  // idle and lent out
  std::atomic<int> waiters_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> suspended_{false};
};

}  // namespace sql
