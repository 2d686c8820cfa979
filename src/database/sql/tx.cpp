/*
 * Runs statements in a transaction on a pooled connection and ends it exactly once. Commit,
 * Rollback, the destructor and move assignment all go through finish, which sends COMMIT or
 * ROLLBACK, gives the connection back and then tells the parent. From then on Exec, Prepare and
 * PrepareWrite return ErrTxDone, and the query and bucket methods, being built on them, do too.
 * NullTime and FormatLimitOffset convert values for the SQL of other code.
 */
#include "database/sql/tx.h"

#include <sqlite3.h>

#include "base/log/log.h"
#include "database/sql/db.h"

namespace sql {

// Zero or negative values drop their part: (10, 20) gives "LIMIT 10 OFFSET 20" and (0, 0) gives
// nothing. An offset alone gives a bare OFFSET, which SQLite rejects on prepare.
std::string FormatLimitOffset(int64_t limit, int64_t offset) {
  if (limit > 0 && offset > 0) return fmt::format("LIMIT {} OFFSET {}", limit, offset);
  if (limit > 0) return fmt::format("LIMIT {}", limit);
  if (offset > 0) return fmt::format("OFFSET {}", offset);
  return "";
}

errors::Status NullTime::Scan(const sql::Value& v) {
  if (v.IsNull()) {
    time = timeutil::Time();
    return {};
  }
  if (const std::string* s = v.Text()) {
    auto t = timeutil::Time::ParseRFC3339(*s);
    // Text that does not parse becomes the zero time without an error, so one bad stamp does not
    // fail a whole read.
    time = t ? *t : timeutil::Time();
    return {};
  }
  return errors::Failf("[NullTime/Scan]: cannot scan to time.Time: {}", v.TypeName());
}

sql::Value NullTime::Value() const {
  // The zero time is stored as NULL, which Scan turns back into the zero time.
  if (time.IsZero()) return {};
  return timeutil::Time::FromUnix(time.Unix()).UTC().FormatRFC3339();
}

// ---- Tx ----

namespace {

// What synchronous FULL adds to a commit in WAL mode: a sync of the write-ahead log. In
// rollback-journal mode the commit has synced the database file already and the journal is
// closed.
errors::Status syncJournal(Conn& c) {
  // Stays null when SQLite has no journal to name, and pMethods is null when the file is not open;
  // in both cases there is nothing to sync.
  sqlite3_file* journal = nullptr;
  int rc = sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal);
  if (rc == SQLITE_OK && journal != nullptr && journal->pMethods != nullptr) {
    rc = journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL);
  }
  // SQLITE_NOTFOUND means the file layer does not know this request, which is not treated as a
  // failed commit.
  if (rc != SQLITE_OK && rc != SQLITE_NOTFOUND) {
    return errors::Failf("could not sync the commit: {}", sqlite3_errstr(rc));
  }
  return {};
}

}  // namespace

Tx::Tx(Tx&& o) noexcept
    : parent_(o.parent_),
      conn_(std::move(o.conn_)),
      write_(o.write_),
      finished_(o.finished_),
      syncOnCommit_(o.syncOnCommit_),
      entry_(o.entry_),
      where_(o.where_),
      now_(o.now_) {
  // The source is marked as finished without a parent, so its destructor does nothing and only the
  // new object ends the transaction.
  o.parent_ = nullptr;
  o.finished_ = true;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this == &o) return *this;
  // The target's own open transaction must end before its members are overwritten, or its parent
  // would not be told.
  if (parent_ != nullptr && !finished_) {
    if (auto st = Rollback(); !st) logging::Warnf("{}", st.error());
  }
  parent_ = o.parent_;
  conn_ = std::move(o.conn_);
  write_ = o.write_;
  finished_ = o.finished_;
  syncOnCommit_ = o.syncOnCommit_;
  entry_ = o.entry_;
  where_ = o.where_;
  now_ = o.now_;
  o.parent_ = nullptr;
  o.finished_ = true;
  return *this;
}

Tx::~Tx() {
  if (parent_ == nullptr || finished_) return;
  if (auto st = Rollback(); !st) logging::Warnf("{}", st.error());
}

errors::Status Tx::finish(bool commit, const std::source_location& where) {
  // Ending twice is harmless: a Rollback after a Commit does nothing and reports success.
  if (finished_ || parent_ == nullptr) return {};
  errors::Status st =
      conn_->Run(commit ? Conn::TxStatement::kCommit : Conn::TxStatement::kRollback);
  if (st && commit && syncOnCommit_) st = syncJournal(*conn_);
  // Only commit failures are logged here; a failed rollback is left to the caller, such as the
  // destructor, which logs it as a warning.
  bool logFailure = commit;
  if (!st) {
    if (logFailure) {
      logging::Log(logging::Level::kError,
                   logging::Fmt<const std::string&>(fmt::runtime("Could not commit Tx: {}"), where),
                   st.error().Message());
    }
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY): end it, and never hand a
    // connection in an unknown state back to the pool.
    if (conn_->InTransaction()) {
      auto rb = conn_->Run(Conn::TxStatement::kRollback);
      if (!rb || conn_->InTransaction()) conn_.Discard();
    }
  }
  // The connection is returned before the parent hears of the end, so endTx runs when this object
  // no longer holds one.
  conn_ = PooledConn();  // back to the pool
  parent_->endTx(write_, where_);
  finished_ = true;
  return st;
}

errors::Status Tx::Commit(std::source_location where) { return finish(true, where); }

void Tx::MustCommit(std::source_location where) {
  if (auto st = Commit(where); !st) logging::Panicf("{}", st.error());
}

errors::Status Tx::Rollback() { return finish(false, std::source_location::current()); }

void Tx::MustRollback() {
  if (auto st = Rollback(); !st) logging::Panicf("{}", st.error());
}

errors::Status Tx::Exec(std::string_view sql, std::span<const Value> args) {
  if (finished_) return errors::Fail(ErrTxDone);
  if (!write_) return errors::Fail(ErrWriteInReadTx);
  // The common single statement runs from the statement cache; scripts go through Conn::Exec.
  auto s = conn_->Prepare(sql);
  // Any failed prepare comes here, so for plainly wrong SQL the caller sees the error of
  // Conn::Exec.
  if (!s) return conn_->Exec(sql, args);
  if (auto st = s->BindValues(args); !st) return st;
  return s->Run();
}

errors::Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (finished_) return errors::Fail(ErrTxDone);
  return conn_->Prepare(sql);
}

errors::Result<Stmt> Tx::PrepareWrite(std::string_view sql) {
  if (finished_) return errors::Fail(ErrTxDone);
  if (!write_) return errors::Fail(ErrWriteInReadTx);
  return conn_->Prepare(sql);
}

namespace {
errors::Status checkOneColumn(const Stmt& s) {
  if (s.ColumnCount() != 1) {
    return errors::Failf("sql: expected {} destination arguments in Scan, not 1", s.ColumnCount());
  }
  return {};
}
}  // namespace

// Collects the single column of every row. The column count is checked per row, so a query without
// rows gives an empty list whatever its columns.
errors::Result<std::vector<Value>> Tx::Query(std::string_view sql, std::span<const Value> args) {
  auto s = Prepare(sql);
  if (!s) return errors::Fail(s.error());
  if (auto st = s->BindValues(args); !st) return errors::Fail(st.error());
  std::vector<Value> out;
  while (true) {
    auto row = s->Step();
    if (!row) return errors::Fail(row.error());
    if (!*row) break;
    if (auto st = checkOneColumn(*s); !st) return errors::Fail(st.error());
    out.push_back(s->Column(0));
  }
  return out;
}

// Takes the first row and ignores later ones; no row is the error ErrNoRows, not a null value.
errors::Result<Value> Tx::QueryRow(std::string_view sql, std::span<const Value> args) {
  auto s = Prepare(sql);
  if (!s) return errors::Fail(s.error());
  if (auto st = s->BindValues(args); !st) return errors::Fail(st.error());
  auto row = s->Step();
  if (!row) return errors::Fail(row.error());
  if (!*row) return errors::Fail(ErrNoRows);
  if (auto st = checkOneColumn(*s); !st) return errors::Fail(st.error());
  return s->Column(0);
}

// ---- bucket ----

errors::Result<Bytes> Tx::GetValue(std::string_view key) {
  auto s = Prepare("Select value from bucket where key=?");
  if (!s) return errors::Fail(s.error());
  if (auto st = s->BindText(1, key); !st) return errors::Fail(st.error());
  auto row = s->Step();
  if (!row) return errors::Fail(row.error());
  if (!*row) return errors::Fail(ErrValueNotFound);
  // A value stored as text is read as bytes too, and is copied into Bytes before the statement
  // ends.
  auto b = s->Type(0) == ColumnType::kText ? AsBytes(s->Text(0)) : s->Blob(0);
  return Bytes(b.begin(), b.end());
}

errors::Status Tx::SetValue(std::string_view key, std::span<const std::uint8_t> value) {
  auto s = Prepare("Replace into bucket (key, value) values ($1, $2)");
  if (!s) return errors::Fail(s.error());
  // SQLite numbers $ parameters in order of first appearance, so $1 is index 1 and $2 is index 2.
  if (auto st = s->BindText(1, key); !st) return st;
  if (auto st = s->BindBlob(2, value); !st) return st;
  return s->Run();
}

errors::Status Tx::DeleteValue(std::string_view key) {
  // Going through Exec refuses the delete in a read transaction. An absent key deletes no row and
  // is no error.
  return Exec("Delete from bucket where key=$1", key);
}

}  // namespace sql
