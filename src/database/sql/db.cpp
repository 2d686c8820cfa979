#include "database/sql/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "base/log/log.h"
#include "base/utils/utils.h"

namespace sql {

namespace {

constexpr int kMaxOpenConns = 100;
// Enough idle connections for every thread that reads at once to keep its own (and its
// prepared statements) instead of reopening; the rest are closed when they come back.
constexpr int kMaxIdleConns = 32;

constexpr int64_t kJournalSizeLimit = 4194304;
constexpr int64_t kWALAutoCheckpoint = 1000;

// A system error's text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

errors::Result<int64_t> statSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errors::Failf("stat {}: {}", path, errnoText(errno));
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t getSize(const std::string& path) {
  auto s = statSize(path);
  if (!s) {
    logging::Infof("Could not get file size for {}: {}", path, s.error());
    return 0;
  }
  return *s;
}

// A new directory "<dir>/<prefix><random number>", as os.MkdirTemp makes it.
errors::Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int i = 0; i < 10000; ++i) {
    std::string name = fmt::format("{}{}", prefix, static_cast<uint32_t>(gen()));
    std::string path = dir.empty() || dir == "." ? name : dir + "/" + name;
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (int err = errno; err != EEXIST) {
      return errors::Failf("mkdirtemp {}{}*: {}", dir.empty() || dir == "." ? "" : dir + "/",
                           prefix, errnoText(err));
    }
  }
  return errors::Failf("mkdirtemp {}*: file exists", prefix);
}

std::string parentDir(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

errors::Status setIntPragma(Conn& c, std::string_view name, int64_t value) {
  auto s = c.Prepare(fmt::format("PRAGMA {}={};", name, value));
  if (!s) return errors::Fail(s.error());
  return s->Run();
}

// The pragmas every transaction's connection gets. Running them costs two implicit read
// transactions, so a connection that still has them in force (no PRAGMA ran on it since) is
// not set again.
errors::Status configureConnection(Conn& c) {
  if (c.configured) return {};
  if (auto st = setIntPragma(c, "journal_size_limit", kJournalSizeLimit); !st) return st;
  if (auto st = setIntPragma(c, "wal_autocheckpoint", kWALAutoCheckpoint); !st) return st;
  c.configured = true;
  return {};
}

}  // namespace

std::string CallerLocation::String() const {
  if (file == nullptr || line == 0) return "";
  return fmt::format("{}({})", file, line);
}

std::chrono::nanoseconds LongestTxDurationOverLimit(const TxMap& entries,
                                                    std::chrono::system_clock::time_point now) {
  std::chrono::nanoseconds longest{0};
  for (const auto& [n, e] : entries) {
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.Time);
    if (age > kLongTxLimit && age > longest) longest = age;
  }
  return longest;
}

uint64_t VacuumThreshold(uint64_t fileBytes) {
  constexpr uint64_t kMin = 1048576;
  constexpr uint64_t kMax = 67108864;
  auto t = static_cast<uint64_t>(static_cast<double>(fileBytes) * 0.15);
  if (t < kMin) t = kMin;
  if (t > kMax) t = kMax;
  return t;
}

// ---- opening ----

DB::DB(std::string connection, std::string path, ConnOptions opts)
    : connection_(std::move(connection)),
      path_(std::move(path)),
      opts_(opts),
      pool_(std::make_unique<Pool>(path_, opts_, kMaxOpenConns, kMaxIdleConns)),
      clock_([] { return std::chrono::system_clock::now(); }) {
  static std::atomic<uint64_t> handles{0};
  id_ = ++handles;
}

DB::~DB() { pool_->Close(); }

int64_t DB::nextEntryNumber() {
  // Each thread takes numbers in blocks, so that parallel Begin calls do not all write one
  // shared counter; a thread's transactions still get consecutive numbers, starting at 1 for
  // the first block of the handle.
  struct Block {
    uint64_t db = 0;
    int64_t next = 0;
    int64_t end = 0;
  };
  thread_local Block block;
  if (block.db != id_ || block.next == block.end) {
    int64_t first = txMapIndex_.value.fetch_add(kEntryBlock) + 1;
    block = Block{id_, first, first + kEntryBlock};
  }
  return block.next++;
}

errors::Result<std::shared_ptr<DB>> DB::Open(std::string_view connection) {
  std::string_view name = connection.substr(0, connection.find('?'));
  ConnOptions opts;
  if (auto q = connection.find('?'); q != std::string_view::npos) {
    std::string_view params = connection.substr(q + 1);
    while (!params.empty()) {
      std::string_view kv = params.substr(0, params.find('&'));
      params.remove_prefix(std::min(params.size(), kv.size() + 1));
      auto eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string value(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
      for (auto& ch : value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if ((key == "_journal_mode" || key == "_journal") && value == "WAL") opts.wal = true;
    }
  }
  if (name.empty()) return errors::Failf("could not open sqlite3 database {}", "empty file name");
  std::string path(name);
  if (path != ":memory:") {
    // The file holds keys and credentials: it never exists with wider permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  std::shared_ptr<DB> db(new DB(std::string(connection), std::move(path), opts));
  if (auto c = db->pool_->Acquire(); !c) {
    db->pool_->Close();
    return errors::Failf("could not ping database {}", c.error());
  }
  return db;
}

errors::Status DB::Close() {
  pool_->Close();
  return {};
}

std::chrono::system_clock::time_point DB::now() const { return clock_(); }

// ---- transactions ----

errors::Result<Tx> DB::Begin(bool write, std::source_location where, std::source_location outer) {
  if (write) writeLock_.acquire();
  auto fail = [&](errors::Error e) -> errors::Result<Tx> {
    if (write) writeLock_.release();
    return errors::Fail(std::move(e));
  };
  auto conn = pool_->Acquire();
  if (!conn) return fail(conn.error());
  if (auto st = configureConnection(**conn); !st) {
    conn->Discard();
    return fail(st.error());
  }
  // A write transaction takes SQLite's write lock at BEGIN, where a brief hold by another
  // connection is waited out (busy time-out); a deferred one that reads first and writes later
  // fails at once with "database is locked" when the lock is held at the moment it upgrades.
  if (auto st =
          (*conn)->Run(write ? Conn::TxStatement::kBeginImmediate : Conn::TxStatement::kBegin);
      !st) {
    conn->Discard();
    return fail(st.error());
  }
  auto begun = now();
  TxEntry entry{write, CallerLocation{outer.file_name(), outer.line()},
                CallerLocation{where.file_name(), where.line()}, begun};
  int64_t n = nextEntryNumber();
  int shardIndex = detail::ThreadShard(kRegistryShards);
  uint32_t slot = 0;
  {
    auto& shard = txMap_[shardIndex];
    std::lock_guard lk(shard.lock);
    if (shard.free.empty()) {
      slot = static_cast<uint32_t>(shard.slots.size());
      shard.slots.push_back(RegistrySlot{n, entry});
    } else {
      slot = shard.free.back();
      shard.free.pop_back();
      shard.slots[slot] = RegistrySlot{n, entry};
    }
  }
  int position = shardIndex << 16 | static_cast<int>(slot);
  auto stamp = timeutil::Time::FromSys(begun).UTC().Truncate(std::chrono::seconds(1));
  return Tx(this, std::move(*conn), write, n, position, stamp);
}

Tx DB::MustBegin(bool write, std::source_location where, std::source_location outer) {
  auto tx = Begin(write, where, outer);
  if (!tx) logging::Panicf("{}", tx.error());
  return std::move(*tx);
}

void DB::endTx(bool write, int where) {
  if (write) writeLock_.release();
  auto& shard = txMap_[where >> 16];
  auto slot = static_cast<uint32_t>(where & 0xffff);
  std::lock_guard lk(shard.lock);
  shard.slots[slot].number = 0;
  shard.free.push_back(slot);
}

errors::Result<PooledConn> DB::RawConn() { return pool_->Acquire(); }

std::pair<std::chrono::nanoseconds, bool> DB::TxRunningLong() const {
  auto at = now();
  std::chrono::nanoseconds d{0};
  for (auto& shard : txMap_) {
    std::lock_guard lk(shard.lock);
    for (const auto& s : shard.slots) {
      auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(at - s.entry.Time);
      if (s.number != 0 && age > kLongTxLimit && age > d) d = age;
    }
  }
  return {d, d.count() != 0};
}

TxMap DB::TxMapSnapshot() const {
  TxMap out;
  for (auto& shard : txMap_) {
    std::lock_guard lk(shard.lock);
    for (const auto& s : shard.slots) {
      if (s.number != 0) out.emplace(s.number, s.entry);
    }
  }
  return out;
}

errors::Result<std::string> DB::TxMapDump() const {
  std::map<std::string, nlohmann::ordered_json> byName;
  for (const auto& [n, e] : TxMapSnapshot()) {
    nlohmann::ordered_json j;
    j["WriteLock"] = e.WriteLock;
    j["CallerSkip3"] = e.CallerSkip3.String();
    j["CallerSkip2"] = e.CallerSkip2.String();
    j["Time"] = timeutil::Time::FromSys(e.Time).UTC().FormatRFC3339Nano();
    byName.emplace(std::to_string(n), std::move(j));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, j] : byName) out[name] = std::move(j);
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(e.what());
  }
}

// ---- maintenance and sizes ----

errors::Result<int64_t> DB::queryInt(std::string_view sql) {
  auto c = pool_->Acquire();
  if (!c) return errors::Fail(c.error());
  auto s = (*c)->Prepare(sql);
  if (!s) return errors::Fail(s.error());
  auto row = s->Step();
  if (!row) return errors::Fail(row.error());
  if (!*row) return errors::Fail(ErrNoRows);
  return s->Int64(0);
}

errors::Result<int64_t> DB::JournalSizeLimit() { return queryInt("PRAGMA journal_size_limit;"); }
errors::Result<int64_t> DB::WALAutoCheckpoint() { return queryInt("PRAGMA wal_autocheckpoint;"); }
errors::Result<uint64_t> DB::PageSize() {
  return queryInt("PRAGMA page_size;").map([](int64_t v) { return static_cast<uint64_t>(v); });
}
errors::Result<uint64_t> DB::PageCount() {
  return queryInt("PRAGMA page_count;").map([](int64_t v) { return static_cast<uint64_t>(v); });
}
errors::Result<uint64_t> DB::FreelistCount() {
  return queryInt("PRAGMA freelist_count;").map([](int64_t v) { return static_cast<uint64_t>(v); });
}

uint64_t DB::Size() {
  auto size = PageSize();
  auto count = PageCount();
  if (!size || !count) return 0;
  return *size * *count;
}

errors::Status DB::Checkpoint() {
  {
    auto c = pool_->Acquire();
    if (!c) return errors::Fail(c.error());
    if (auto st = (*c)->Exec("PRAGMA wal_checkpoint(TRUNCATE);"); !st) return st;
  }
  logging::Debugf("Database WAL file was checkpointed.");
  std::string wal = path_ + "-wal";
  if (auto s = statSize(wal); s) {
    logging::Infof("Checkpointed DB WAL file size is now: {}", *s);
  } else {
    logging::Infof("Could not get file size for {}: {}", wal, s.error());
  }
  return {};
}

errors::Status DB::VacuumIfNeeded() {
  auto count = PageCount();
  if (!count) return errors::Fail(count.error());
  auto freeCount = FreelistCount();
  if (!freeCount) return errors::Fail(freeCount.error());
  auto size = PageSize();
  if (!size) return errors::Fail(size.error());
  uint64_t threshold = VacuumThreshold(*count * *size);
  if (*freeCount * *size < threshold) return {};
  return Vacuum();
}

errors::Status DB::Vacuum() {
  logging::Infof("About to vacuum database");
  auto dir = makeTempDir(parentDir(path_), "temp_vac_rivizezozud_");
  if (!dir) return errors::Fail(dir.error());
  std::string target = *dir + "/vacuum.sqlite3";
  auto removeDir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    if (ec) logging::Warnf("Could not remove temp directory used for vacuuming: {}", ec.message());
  };

  // No connection of this handle may see the file while it is copied and replaced: a commit
  // after the copy would be lost, and an open connection would keep using the old file.
  if (auto st = pool_->Suspend(); !st) {
    removeDir();
    return errors::Wrap(st.error(), "could not close the database connections for the vacuum");
  }
  struct ResumeOnExit {
    Pool* p;
    ~ResumeOnExit() { p->Resume(); }
  } resume{pool_.get()};

  {
    // Created empty with mode 0600, so the copy never has wider permissions than the file.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto second = DB::Open(connection_);
  if (!second) {
    return errors::Failf("could not open sqlite database. Error was: {}", second.error());
  }
  errors::Status copied;
  {
    auto c = (*second)->pool_->Acquire();
    // Bound, not spliced: the path may hold any character, a quote included.
    copied = c ? (*c)->Exec("VACUUM INTO ?;", target) : errors::Status(errors::Fail(c.error()));
  }
  (*second)->Close();
  // The last connection to the old file is closed here, which checkpoints its WAL.
  second->reset();
  if (!copied) return copied;  // the temporary directory stays for inspection

  struct RemoveOnExit {
    std::function<void()> f;
    ~RemoveOnExit() { f(); }
  } cleanup{removeDir};

  if (auto st = utils::SyncPath(target); !st) return st;
  // A log left beside the new file would be replayed into it: remove it first.
  ::unlink((path_ + "-shm").c_str());
  ::unlink((path_ + "-wal").c_str());
  if (::rename(target.c_str(), path_.c_str()) != 0) {
    int err = errno;
    return errors::Failf("could not move vacuumed database {} into {}, err: rename {} {}: {}",
                         target, std::filesystem::path(path_).filename().string(), target, path_,
                         errnoText(err));
  }
  if (auto st = utils::SyncPath(parentDir(path_)); !st) return st;
  pool_->Resume();
  if (auto c = pool_->Acquire(); !c) {
    return errors::Wrap(c.error(), "could not reopen the vacuumed database");
  }
  logging::Infof("Database was vacuumed");
  return {};
}

void DB::PerformStartupMaintenance() {
  if (auto st = Checkpoint(); !st) logging::Panicf("{}", st.error());
  if (auto st = VacuumIfNeeded(); !st) {
    logging::Errorf("could not perform a vacuum of the database: {}", st.error());
  }
}

int64_t BaseFileSize() { return getSize(std::string(kDatabaseFile)); }
int64_t WALFileSize() { return getSize(std::string(kWALFile)); }
bool DatabaseExists() {
  struct stat st {};
  return ::stat(std::string(kDatabaseFile).c_str(), &st) == 0;
}

}  // namespace sql
