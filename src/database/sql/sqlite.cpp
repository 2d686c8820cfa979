/*
 * Wraps SQLite's C interface in owning handles and shares connections among threads. A caller
 * acquires a PooledConn from Pool, runs SQL on its Conn and reads rows through Stmt; destroying
 * the handles returns a cached statement to its connection and the connection to the pool.
 * Statements must be gone before their connection is given back. Pool counts open connections,
 * idle and in use together, in open_ under mu_, while each shard guards its idle list with its own
 * mutex. Where both are held, mu_ is locked first.
 */
#include "database/sql/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "database/sql/ip2int.h"

namespace sql {

namespace {

// Per connection. Reaching it drops the cached statements not in use, all at once.
constexpr size_t kMaxCachedStatements = 128;

// The handle's message is used only while its last error code is still rc; otherwise it would
// describe another call, and the general text for rc is returned. A null db takes that path too.
errors::Error sqliteError(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return errors::Error(sqlite3_errmsg(db));
  return errors::Error(sqlite3_errstr(rc));
}

// Whether the statement text begins with the keyword PRAGMA.
bool isPragma(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  if (i == sql.size() || (sql[i] != 'P' && sql[i] != 'p')) return false;
  constexpr std::string_view kw = "PRAGMA";
  // Checked first, so the loop below stays inside the text.
  if (sql.size() - i < kw.size()) return false;
  for (size_t k = 0; k < kw.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != kw[k]) return false;
  }
  return true;
}

bool onlySpace(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

void initLibrary() {
  static std::once_flag once;
  // The configuration call is refused once SQLite is initialized, so it comes first, and both run
  // once per process before the first connection is opened.
  std::call_once(once, [] {
    // Allocation statistics take a process-wide mutex on every allocation; nothing reads them.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

}  // namespace

std::string_view Value::TypeName() const {
  // The numbers follow the order of the alternatives in the variant; reordering them there changes
  // the names here.
  switch (v_.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "bool";
    case 4:
      return "string";
    default:
      return "[]uint8";
  }
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), slot_(o.slot_) {
  // The source is emptied so that its destructor does not release the same statement again.
  o.conn_ = nullptr;
  o.stmt_ = nullptr;
  o.slot_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far is given up first, or its cache slot would stay marked as in use.
    Release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    slot_ = o.slot_;
    o.conn_ = nullptr;
    o.stmt_ = nullptr;
    o.slot_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  // With a slot the statement belongs to the connection's cache and is only made ready for the
  // next user; without one it belongs to this object and is finalized. Clearing the bindings also
  // drops pointers set by BindTextRef and BindBlobRef, whose buffers may be gone by then.
  if (slot_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->inUse = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  conn_ = nullptr;
}

errors::Error Stmt::LastError(int rc) const { return sqliteError(sqlite3_db_handle(stmt_), rc); }

int Stmt::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

// Positions count from 1, as in SQLite; this holds for the other bind methods too.
errors::Status Stmt::BindNull(int pos) {
  int rc = sqlite3_bind_null(stmt_, pos);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Stmt::BindInt64(int pos, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, pos, v);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

errors::Status Stmt::BindDouble(int pos, double v) {
  int rc = sqlite3_bind_double(stmt_, pos, v);
  if (rc != SQLITE_OK) return errors::Fail(LastError(rc));
  return {};
}

namespace {
// SQLITE_TRANSIENT copies the value at once; SQLITE_STATIC reads the caller's buffer when the
// statement steps.
int bindText(sqlite3_stmt* st, int pos, std::string_view v, sqlite3_destructor_type how) {
  return sqlite3_bind_text64(st, pos, v.data(), v.size(), how, SQLITE_UTF8);
}
int bindBlob(sqlite3_stmt* st, int pos, std::span<const std::uint8_t> v,
             sqlite3_destructor_type how) {
  // A null pointer would bind NULL; an empty byte string stays a zero-length blob.
  static const std::uint8_t kEmpty = 0;
  const void* p = v.empty() ? &kEmpty : v.data();
  return sqlite3_bind_blob64(st, pos, p, v.size(), how);
}

errors::Status bound(sqlite3_stmt* st, int rc) {
  if (rc != SQLITE_OK) return errors::Fail(sqliteError(sqlite3_db_handle(st), rc));
  return {};
}
}  // namespace

errors::Status Stmt::BindText(int pos, std::string_view v) {
  return bound(stmt_, bindText(stmt_, pos, v, SQLITE_TRANSIENT));
}

errors::Status Stmt::BindBlob(int pos, std::span<const std::uint8_t> v) {
  return bound(stmt_, bindBlob(stmt_, pos, v, SQLITE_TRANSIENT));
}

// The caller's buffer must stay alive and unchanged until the statement has been stepped and
// rebound, cleared or released.
errors::Status Stmt::BindTextRef(int pos, std::string_view v) {
  return bound(stmt_, bindText(stmt_, pos, v, SQLITE_STATIC));
}

errors::Status Stmt::BindBlobRef(int pos, std::span<const std::uint8_t> v) {
  return bound(stmt_, bindBlob(stmt_, pos, v, SQLITE_STATIC));
}

errors::Status Stmt::Bind(int pos, const Value& v) {
  struct Visitor {
    Stmt* s;
    int pos;
    errors::Status operator()(std::monostate) { return s->BindNull(pos); }
    errors::Status operator()(int64_t i) { return s->BindInt64(pos, i); }
    errors::Status operator()(double d) { return s->BindDouble(pos, d); }
    errors::Status operator()(bool b) { return s->BindBool(pos, b); }
    // Text and blobs are bound by copy, so the Value may be destroyed before the statement runs.
    errors::Status operator()(const std::string& t) { return s->BindText(pos, t); }
    errors::Status operator()(const Bytes& b) { return s->BindBlob(pos, b); }
  };
  return std::visit(Visitor{this, pos}, v.storage());
}

errors::Status Stmt::BindValues(std::span<const Value> args) {
  int want = ParameterCount();
  // SQLite would treat a parameter left unbound as NULL without complaint, so the count is
  // compared first.
  if (static_cast<size_t>(want) != args.size()) {
    return errors::Failf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto st = Bind(static_cast<int>(i) + 1, args[i]); !st) return st;
  }
  return {};
}

errors::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is read before the reset, which may change the connection's error state. The reset
  // ends the failed run, so the statement can be used again.
  errors::Error e = LastError(rc);
  sqlite3_reset(stmt_);
  return errors::Fail(std::move(e));
}

errors::Status Stmt::Run() {
  while (true) {
    auto r = Step();
    if (!r) return errors::Fail(r.error());
    if (!*r) return {};
  }
}

void Stmt::Reset() { sqlite3_reset(stmt_); }
void Stmt::ClearBindings() { sqlite3_clear_bindings(stmt_); }

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string_view Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n == nullptr ? std::string_view() : std::string_view(n);
}
ColumnType Stmt::Type(int col) const {
  // The cast relies on ColumnType having the same numbers as SQLite's type codes.
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string_view Stmt::Text(int col) const {
  // Text is fetched before its length, since the first call may convert the value. The view points
  // into SQLite's memory and ends with the next step, reset or release.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string_view() : std::string_view(p, n);
}
std::span<const std::uint8_t> Stmt::Blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, n);
}
Value Stmt::Column(int col) const {
  // The type is asked before a value is read, because reading in another form may convert the
  // column. The result is a copy that outlives the row.
  switch (Type(col)) {
    case ColumnType::kInteger:
      return Value(Int64(col));
    case ColumnType::kFloat:
      return Value(Double(col));
    case ColumnType::kText:
      return Value(std::string(Text(col)));
    case ColumnType::kBlob: {
      auto b = Blob(col);
      return Value(Bytes(b.begin(), b.end()));
    }
    case ColumnType::kNull:
      break;
  }
  return Value();
}

std::string_view Stmt::Sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// ---- Conn ----

errors::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const ConnOptions& opts) {
  initLibrary();
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock per connection, so a connection may be used by one thread at
  // a time; the pool hands each to a single holder.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    errors::Error e = sqliteError(db, rc);
    // A failed opening can still return a handle, which has to be closed; its message is read
    // before that.
    sqlite3_close_v2(db);
    return errors::Fail(std::move(e));
  }
  // From here c owns the handle, so the early returns below close it.
  std::unique_ptr<Conn> c(new Conn(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(opts.busyTimeout.count()));
  // Registered before other statements run, so a schema with an index on ip2int can be used from
  // the start.
  if (rc = RegisterIP2Int(db); rc != SQLITE_OK) return errors::Fail(sqliteError(db, rc));
  if (opts.wal) {
    if (auto st = c->enterWAL(opts.busyTimeout); !st) return errors::Fail(st.error());
    // WAL's default durability on Debian's build is FULL (an fsync at every commit); the
    // controller runs WAL with NORMAL: a power cut may lose the last commits, never integrity.
    if (auto st = c->Exec("PRAGMA synchronous=NORMAL;"); !st) return errors::Fail(st.error());
  }
  return c;
}

errors::Status Conn::enterWAL(std::chrono::milliseconds patience) {
  auto mode = [&]() -> errors::Result<std::string> {
    auto s = Prepare("PRAGMA journal_mode;");
    if (!s) return errors::Fail(s.error());
    auto row = s->Step();
    if (!row) return errors::Fail(row.error());
    return std::string(*row ? s->Text(0) : "");
  };
  // The lambda's statement is released when it returns, so no read is pending when the mode is
  // switched.
  auto m = mode();
  if (!m) return errors::Fail(m.error());
  if (*m == "wal") return {};  // the usual case: the file is in WAL mode already
  // Switching takes a write lock without the busy handler, so connections that open a new
  // file together can meet here: try again for as long as the busy time-out allows.
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    auto st = Exec("PRAGMA journal_mode=WAL;");
    if (st) return {};
    // The low byte is the primary code: the extended code 517, a form of busy, becomes 5,
    // SQLITE_BUSY.
    int rc = sqlite3_errcode(db_) & 0xff;
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

errors::Status Conn::Run(TxStatement which) {
  // Must stay in the order of the TxStatement enumerators, which index both this array and
  // txStatements_.
  static constexpr const char* kText[] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  // A reference into the array, so the statement prepared below is kept for later calls. It stays
  // outside cache_, where dropping old entries cannot reach it.
  sqlite3_stmt*& s = txStatements_[static_cast<size_t>(which)];
  if (s == nullptr) {
    int rc = sqlite3_prepare_v3(db_, kText[static_cast<size_t>(which)], -1,
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      s = nullptr;
      return errors::Fail(sqliteError(db_, rc));
    }
  }
  int rc = sqlite3_step(s);
  errors::Status st;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) st = errors::Fail(sqliteError(db_, rc));
  // Reset on success and failure alike, so the next call can step it again; the error text was
  // taken before.
  sqlite3_reset(s);
  return st;
}

Conn::~Conn() {
  // Statements are finalized before the close, because SQLite keeps a connection alive while it
  // still has some. Finalizing a null entry does nothing.
  for (auto* s : txStatements_) sqlite3_finalize(s);
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
  sqlite3_close_v2(db_);
}

// Autocommit is off between BEGIN and the end of the transaction.
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

errors::Error Conn::LastError() const { return errors::Error(sqlite3_errmsg(db_)); }

errors::Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (configured && isPragma(sql)) configured = false;
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(this, it->second.stmt, &it->second);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
  if (rc != SQLITE_OK) return errors::Fail(sqliteError(db_, rc));
  // SQLite succeeds with no statement when the text is empty or just a comment.
  if (s == nullptr) return errors::Fail("sql: empty statement");
  if (!onlySpace(tail, sql.data() + sql.size())) {
    sqlite3_finalize(s);
    return errors::Fail("sql: more than one statement in the text");
  }
  // The slot can serve one user at a time, so a second one gets a private statement that is
  // finalized on release.
  if (it != cache_.end()) return Stmt(this, s, nullptr);  // the cached one is busy
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto e = cache_.begin(); e != cache_.end();) {
      // A live Stmt points at this slot, so it must stay. If all are in use the cache grows past
      // its limit.
      if (e->second.inUse) {
        ++e;
      } else {
        sqlite3_finalize(e->second.stmt);
        e = cache_.erase(e);
      }
    }
  }
  auto [ins, ok] = cache_.emplace(std::string(sql), detail::StmtSlot{s, true});
  (void)ok;
  // The Stmt keeps the slot's address, so cache_ must be a container whose elements do not move
  // when others are added or removed.
  return Stmt(this, s, &ins->second);
}

errors::Status Conn::Exec(std::string_view sql, std::span<const Value> args) {
  // A single statement with a cached form is the common case; scripts are prepared piecewise.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  size_t used = 0;
  // Each statement is compiled after the one before it has run, so an INSERT can name a table
  // created earlier in the same text. Without a transaction around it, a failure leaves the
  // earlier statements' effects in place.
  while (p < end && !onlySpace(p, end)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), 0, &raw, &tail);
    if (rc != SQLITE_OK) return errors::Fail(sqliteError(db_, rc));
    p = tail;
    if (raw == nullptr) continue;  // a comment or a lone ";"
    Stmt s(this, raw, nullptr);
    if (configured && isPragma(s.Sql())) configured = false;
    size_t n = static_cast<size_t>(s.ParameterCount());
    if (used + n > args.size()) {
      return errors::Failf("sql: expected {} arguments, got {}", used + n, args.size());
    }
    for (size_t i = 0; i < n; ++i) {
      // Arguments are shared out in order: with two parameters in the first statement and one in
      // the second, the second starts at args[2].
      if (auto st = s.Bind(static_cast<int>(i) + 1, args[used + i]); !st) return st;
    }
    used += n;
    if (auto st = s.Run(); !st) return st;
  }
  if (used != args.size()) {
    return errors::Failf("sql: expected {} arguments, got {}", used, args.size());
  }
  return {};
}

// ---- PooledConn ----

PooledConn::PooledConn(PooledConn&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {
  o.pool_ = nullptr;
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to its own pool before pool_ is overwritten.
    if (conn_) pool_->Release(std::move(conn_), false);
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

PooledConn::~PooledConn() {
  if (conn_) pool_->Release(std::move(conn_), false);
}

void PooledConn::Discard() {
  // Moving conn_ out leaves it empty, so the destructor does not give it back a second time.
  if (conn_) pool_->Release(std::move(conn_), true);
}

// ---- Pool ----

int detail::ThreadShard(int shards) {
  static std::atomic<unsigned> next{0};
  // Each thread draws a number at its first call and keeps it; thread number 10 with 8 shards gets
  // shard 2. Threads thus tend to meet their own connections again without contending for one
  // mutex.
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(mine % static_cast<unsigned>(shards));
}

Pool::Pool(std::string path, ConnOptions opts, int maxOpen, int maxIdle)
    : path_(std::move(path)),
      opts_(opts),
      maxOpen_(maxOpen),
      maxIdlePerShard_(static_cast<size_t>(std::max(1, (maxIdle + kShards - 1) / kShards))) {}

Pool::~Pool() {
  // Declared before the lock, so it is destroyed after it and the connections close with mu_
  // released. Close and Suspend arrange the same.
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lk(mu_);
  closed_ = true;
  drop = drainLocked();
}

std::unique_ptr<Conn> Pool::popIdle() {
  int first = detail::ThreadShard(kShards);
  // Begins at the thread's own shard and then tries the others, locking one at a time. open_ stays
  // as it is, since it counts idle and used connections alike.
  for (int i = 0; i < kShards; ++i) {
    Shard& s = shards_[(first + i) % kShards];
    std::lock_guard lk(s.mu);
    if (!s.idle.empty()) {
      auto c = std::move(s.idle.back());
      s.idle.pop_back();
      return c;
    }
  }
  return nullptr;
}

// The caller holds mu_, which protects open_.
std::vector<std::unique_ptr<Conn>> Pool::drainLocked() {
  std::vector<std::unique_ptr<Conn>> out;
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    for (auto& c : s.idle) out.push_back(std::move(c));
    s.idle.clear();
  }
  open_ -= static_cast<int>(out.size());
  return out;
}

void Pool::notifyWaiters() {
  if (waiters_.load() == 0) return;
  // Taking mu_ keeps the wake-up from falling between a waiter's last look and its wait.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

errors::Result<PooledConn> Pool::Acquire() {
  // The usual path takes no pool-wide lock; a miss falls through to the counted wait below.
  if (!closed_ && !suspended_) {
    if (auto c = popIdle()) return PooledConn(this, std::move(c));
  }
  {
    std::unique_lock lk(mu_);
    // Counted before looking again, so that a connection given back meanwhile either shows
    // up in the shards or comes with a wake-up.
    ++waiters_;
    while (true) {
      if (closed_) {
        --waiters_;
        return errors::Fail("sql: database is closed");
      }
      if (!suspended_) {
        if (auto c = popIdle()) {
          --waiters_;
          return PooledConn(this, std::move(c));
        }
        if (open_ < maxOpen_) break;
      }
      // Reached while the pool is suspended or at maxOpen_ with nothing idle. There is no time
      // limit: a release, Resume or Close ends the wait.
      cv_.wait(lk);
    }
    --waiters_;
    // The place is reserved before the opening, so threads opening at the same time cannot exceed
    // maxOpen_; a failure below gives it back and wakes the waiters.
    ++open_;
  }
  // Opening touches the file (and may wait on its locks): outside the pool's mutexes.
  auto c = Conn::Open(path_, opts_);
  if (!c) {
    {
      std::lock_guard lk(mu_);
      --open_;
    }
    notifyWaiters();
    return errors::Fail(c.error());
  }
  return PooledConn(this, std::move(*c));
}

void Pool::Release(std::unique_ptr<Conn> c, bool discard) {
  if (!discard && !closed_ && !suspended_) {
    Shard& s = shards_[detail::ThreadShard(kShards)];
    {
      std::lock_guard lk(s.mu);
      if (s.idle.size() < maxIdlePerShard_) s.idle.push_back(std::move(c));
    }
    // c is empty when the shard took it. With a full shard it is still held and is closed below.
    if (!c) {
      if (closed_) Close();  // closed meanwhile: do not leave it idle
      notifyWaiters();
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    --open_;
  }
  c.reset();  // closes the connection, outside the mutexes
  notifyWaiters();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    // Connections in use are not touched; Release sees the flag and closes them when they come
    // back. Waiters wake and get the closed error.
    closed_ = true;
    drop = drainLocked();
    cv_.notify_all();
  }
}

errors::Status Pool::Suspend() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lk(mu_);
  if (closed_) return errors::Fail("sql: database is closed");
  // Every shard held at once: a consistent count of idle against open.
  std::array<std::unique_lock<std::mutex>, kShards> held;
  int idle = 0;
  for (int i = 0; i < kShards; ++i) {
    held[i] = std::unique_lock(shards_[i].mu);
    idle += static_cast<int>(shards_[i].idle.size());
  }
  // With 5 open and 3 idle the call fails, reporting 2 in use, and changes nothing.
  if (open_ != idle) return errors::Failf("{} database connections are in use", open_ - idle);
  suspended_ = true;
  for (auto& sh : shards_) {
    for (auto& c : sh.idle) drop.push_back(std::move(c));
    sh.idle.clear();
  }
  // The idle connections were all there were. They are closed on the way out, before the caller
  // goes on, so it finds the file without connections from this pool.
  open_ = 0;
  for (auto& h : held) h.unlock();
  return {};
}

void Pool::Resume() {
  std::lock_guard lk(mu_);
  suspended_ = false;
  // Waiters find open_ at 0 and open new connections, which see the file as it is now.
  cv_.notify_all();
}

int Pool::InUse() const {
  std::lock_guard lk(mu_);
  int idle = 0;
  for (auto& s : shards_) {
    std::lock_guard sl(const_cast<std::mutex&>(s.mu));
    idle += static_cast<int>(s.idle.size());
  }
  // A connection still being opened counts as in use, because Acquire raises open_ beforehand.
  return open_ - idle;
}

}  // namespace sql
