#include "systemreport/dbcopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "database/sql/ip2int.h"
#include "systemreport/redact.h"

namespace systemreport {

namespace {

using namespace std::chrono_literals;
using DB = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// How long a lock held by the service may keep the copy waiting.
constexpr auto kBusyWait = 5s;
constexpr auto kBusyPause = 10ms;
// Pages per backup step and rows per batch: the stop is looked at between them.
constexpr int kPagesPerStep = 256;
constexpr int kRowsPerBatch = 256;

// Waits for a lock in short pauses while no stop is asked for, up to kBusyWait.
struct BusyWait {
  std::stop_token stop;
  static int OnBusy(void* self, int count) {
    auto* w = static_cast<BusyWait*>(self);
    if (w->stop.stop_requested() || count * kBusyPause >= kBusyWait) return 0;
    return utils::Sleep(w->stop, kBusyPause) ? 1 : 0;
  }
  static int OnProgress(void* self) { return static_cast<BusyWait*>(self)->stop.stop_requested(); }
};

errors::Error SQLError(sqlite3* db, std::string_view what) {
  return errors::Error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

errors::Result<DB> OpenDB(const std::string& path, int flags, BusyWait& wait) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  DB db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return tl::unexpected(SQLError(raw, "open"));
  sqlite3_busy_handler(raw, &BusyWait::OnBusy, &wait);
  sqlite3_progress_handler(raw, 1000, &BusyWait::OnProgress, &wait);
  // Tables whose index uses ip2int can be written only with it registered.
  sql::RegisterIP2Int(raw);
  return db;
}

std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

errors::Status Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return tl::unexpected(SQLError(db, sql));
  return errors::Ok();
}

errors::Result<Stmt> Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return tl::unexpected(SQLError(db, sql));
  return Stmt(raw, sqlite3_finalize);
}

std::string_view Bytes(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  return {p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col))};
}

// The tables of the database and their columns.
errors::Result<std::map<std::string, std::set<std::string>>> Tables(sqlite3* db) {
  std::map<std::string, std::set<std::string>> out;
  auto names = Prepare(db, "SELECT name FROM sqlite_master WHERE type='table'");
  if (!names) return tl::unexpected(names.error());
  while (sqlite3_step(names->get()) == SQLITE_ROW) out[std::string(Bytes(names->get(), 0))];
  for (auto& [table, columns] : out) {
    auto info = Prepare(db, "PRAGMA table_info(" + Quote(table) + ")");
    if (!info) return tl::unexpected(info.error());
    while (sqlite3_step(info->get()) == SQLITE_ROW) columns.emplace(Bytes(info->get(), 1));
  }
  return out;
}

// What to do with one stored value: keep it, replace it, or drop its row.
struct Change {
  enum Kind { kKeep, kReplace, kDelete } kind = kKeep;
  std::string value;
};
using Rule = std::function<Change(std::string_view key, std::string_view value)>;

// Applies the rule to every row's column, in batches of rows by rowid; keyColumn (or the empty
// text) is handed to the rule. A replaced value keeps its storage class (text or blob).
errors::Status RewriteColumn(sqlite3* db, const std::string& table, const std::string& column,
                             const std::string& keyColumn, const Rule& rule) {
  auto sel = Prepare(db, fmt::format("SELECT rowid, {}, {} FROM {} WHERE rowid > ? ORDER BY "
                                     "rowid LIMIT {}",
                                     Quote(column), keyColumn.empty() ? "''" : Quote(keyColumn),
                                     Quote(table), kRowsPerBatch));
  if (!sel) return tl::unexpected(sel.error());
  auto upd =
      Prepare(db, fmt::format("UPDATE {} SET {} = ? WHERE rowid = ?", Quote(table), Quote(column)));
  if (!upd) return tl::unexpected(upd.error());
  auto del = Prepare(db, fmt::format("DELETE FROM {} WHERE rowid = ?", Quote(table)));
  if (!del) return tl::unexpected(del.error());
  struct Pending {
    int64_t rowid;
    Change change;
    bool text;
  };
  int64_t after = std::numeric_limits<int64_t>::min();
  int64_t dropped = 0;
  for (;;) {
    std::vector<Pending> batch;
    int rows = 0;
    sqlite3_reset(sel->get());
    sqlite3_bind_int64(sel->get(), 1, after);
    int rc;
    while ((rc = sqlite3_step(sel->get())) == SQLITE_ROW) {
      ++rows;
      after = sqlite3_column_int64(sel->get(), 0);
      if (sqlite3_column_type(sel->get(), 1) == SQLITE_NULL) continue;
      const bool text = sqlite3_column_type(sel->get(), 1) == SQLITE_TEXT;
      Change c = rule(Bytes(sel->get(), 2), Bytes(sel->get(), 1));
      if (c.kind != Change::kKeep) batch.push_back({after, std::move(c), text});
    }
    if (rc != SQLITE_DONE) return tl::unexpected(SQLError(db, "select " + table));
    sqlite3_reset(sel->get());
    for (const auto& p : batch) {
      sqlite3_stmt* st = p.change.kind == Change::kDelete ? del->get() : upd->get();
      sqlite3_reset(st);
      if (p.change.kind == Change::kDelete) {
        sqlite3_bind_int64(st, 1, p.rowid);
        ++dropped;
      } else {
        const auto& v = p.change.value;
        if (p.text) {
          sqlite3_bind_text(st, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(st, 2, p.rowid);
      }
      if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(SQLError(db, "rewrite " + table));
    }
    if (rows < kRowsPerBatch) break;
  }
  if (dropped > 0) {
    logging::Warnf("The system report's database copy leaves out {} unreadable rows of {}", dropped,
                   table);
  }
  return errors::Ok();
}

Change Replaced(std::optional<std::string> v) {
  if (!v) return {};
  return {Change::kReplace, std::move(*v)};
}

// A record that cannot be read cannot be shown to hold no secret: it goes.
Change RedactRecord(std::string_view, std::string_view data) {
  auto out = RedactMessagePack(data);
  if (!out) return {Change::kDelete, {}};
  if (*out == data) return {};
  return {Change::kReplace, std::move(*out)};
}

errors::Status Redact(sqlite3* db) {
  auto tables = Tables(db);
  if (!tables) return tl::unexpected(tables.error());
  for (const auto& [table, columns] : *tables) {
    errors::Status s = errors::Ok();
    if (columns.contains("serializedObj")) {
      s = RewriteColumn(db, table, "serializedObj", "", RedactRecord);
    } else if (table == "snapshots" && columns.contains("data")) {
      s = RewriteColumn(db, table, "data", "", RedactRecord);
    } else if (table == "bucket" && columns.contains("key") && columns.contains("value")) {
      s = RewriteColumn(db, table, "value", "key", [](std::string_view key, std::string_view v) {
        return Replaced(RedactBucketValue(key, v));
      });
    } else if (table == "task" && columns.contains("payload")) {
      s = RewriteColumn(db, table, "payload", "", [](std::string_view, std::string_view v) {
        return Replaced(RedactJSONDocument(v));
      });
    } else if (table == "user_events" && columns.contains("data")) {
      s = RewriteColumn(db, table, "data", "", RedactRecord);  // MessagePack as the records
    }
    if (!s) return s;
  }
  return errors::Ok();
}

// Copies every page inside one read transaction of the source: one committed state, however
// many steps it takes.
errors::Status Backup(sqlite3* from, sqlite3* to, const std::stop_token& stop) {
  if (auto s = Exec(from, "BEGIN; SELECT count(*) FROM sqlite_master"); !s) return s;
  std::unique_ptr<sqlite3_backup, int (*)(sqlite3_backup*)> b(
      sqlite3_backup_init(to, "main", from, "main"), sqlite3_backup_finish);
  if (!b) return tl::unexpected(SQLError(to, "backup"));
  for (int busy = 0;;) {
    if (stop.stop_requested()) return errors::Fail(ErrInterrupted);
    const int rc = sqlite3_backup_step(b.get(), kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy * kBusyPause < kBusyWait) {
      if (!utils::Sleep(stop, kBusyPause)) return errors::Fail(ErrInterrupted);
      continue;
    }
    return errors::Failf("backup: {}", sqlite3_errstr(rc));
  }
  b.reset();
  return Exec(from, "COMMIT");
}

}  // namespace

errors::Status CopyRedactedDatabase(const std::string& src, const std::string& dst,
                                    std::stop_token stop) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0)
    return errors::Failf("stat {}: {}", src, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errors::Failf("{} is not a regular file", src);
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Failf("create {}: {}", dst, std::strerror(errno));
  ::close(fd);

  BusyWait wait{stop};
  auto interrupted = [&](errors::Status s) -> errors::Status {
    if (!s && stop.stop_requested()) return errors::Fail(ErrInterrupted);
    return s;
  };
  auto to = OpenDB(dst, SQLITE_OPEN_READWRITE, wait);
  if (!to) return tl::unexpected(to.error());
  {
    auto from = OpenDB(src, SQLITE_OPEN_READONLY, wait);
    if (!from) return tl::unexpected(from.error());
    if (auto s = interrupted(Backup(from->get(), to->get(), stop)); !s) return s;
  }
  sqlite3* db = to->get();
  if (auto s = interrupted(
          Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON; BEGIN IMMEDIATE"));
      !s) {
    return s;
  }
  if (auto s = interrupted(Redact(db)); !s) return s;
  if (auto s = interrupted(Exec(db, "COMMIT")); !s) return s;
  return interrupted(Exec(db, "VACUUM"));
}

}  // namespace systemreport
