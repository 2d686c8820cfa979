#include "systemreport/dbcopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "database/sql/ip2int.h"
#include "eventsource/msgpack_pool.h"
#include "eventsource/msgpack_pool_impl.h"
#include "types/device.h"
#include "types/policy.h"

namespace systemreport {

namespace {

using DB = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

errors::Error SQLError(sqlite3* db, const char* what) {
  return errors::Error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

errors::Result<DB> OpenDB(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  DB db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return tl::unexpected(SQLError(raw, "open"));
  sqlite3_busy_timeout(raw, 5000);
  // Tables whose index uses ip2int can be written only with it registered.
  sql::RegisterIP2Int(raw);
  return db;
}

errors::Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return tl::unexpected(SQLError(db, sql));
  return errors::Ok();
}

void Blank(types::Device& d) {
  d.Password.reset();
  d.Snapshot.reset();
  d.LeasedAccounts.reset();
}

void Blank(types::Policy& p) {
  if (p.Settings) {
    p.Settings->RootPassword.reset();
    p.Settings->DeviceAccounts.reset();
  }
  if (p.DeviceConnections) {
    for (auto& c : *p.DeviceConnections) c.DetailedStatus.clear();
  }
}

// Rewrites every stored record of the type with its personal fields blanked.
template <class T>
errors::Status BlankRecords(sqlite3* db, const char* type) {
  Stmt sel(nullptr, sqlite3_finalize), upd(nullptr, sqlite3_finalize);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid, data FROM snapshots WHERE type=?", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return tl::unexpected(SQLError(db, "select records"));
  }
  sel.reset(raw);
  if (sqlite3_prepare_v2(db, "UPDATE snapshots SET data=? WHERE rowid=?", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return tl::unexpected(SQLError(db, "update records"));
  }
  upd.reset(raw);
  sqlite3_bind_text(sel.get(), 1, type, -1, SQLITE_STATIC);
  auto codec = eventsource::SharedMessagePackPool().Take();
  std::vector<std::pair<int64_t, std::string>> rows;
  while (sqlite3_step(sel.get()) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(sel.get(), 1));
    rows.emplace_back(
        sqlite3_column_int64(sel.get(), 0),
        std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(sel.get(), 1))));
  }
  for (auto& [rowid, data] : rows) {
    T rec;
    // A record that cannot be read cannot be shown to hold nothing personal: it goes.
    bool ok = static_cast<bool>(codec->DecodeRecord(data, &rec));
    std::string_view out;
    if (ok) {
      Blank(rec);
      out = codec->EncodeRecord(rec);
    }
    sqlite3_reset(upd.get());
    sqlite3_bind_blob(upd.get(), 1, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(upd.get(), 2, rowid);
    if (sqlite3_step(upd.get()) != SQLITE_DONE)
      return tl::unexpected(SQLError(db, "update record"));
  }
  return errors::Ok();
}

}  // namespace

errors::Status CopyRedactedDatabase(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0)
    return errors::Failf("stat {}: {}", src, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errors::Failf("{} is not a regular file", src);
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Failf("create {}: {}", dst, std::strerror(errno));
  ::close(fd);

  auto from = OpenDB(src, SQLITE_OPEN_READONLY);
  if (!from) return tl::unexpected(from.error());
  auto to = OpenDB(dst, SQLITE_OPEN_READWRITE);
  if (!to) return tl::unexpected(to.error());
  {
    std::unique_ptr<sqlite3_backup, int (*)(sqlite3_backup*)> b(
        sqlite3_backup_init(to->get(), "main", from->get(), "main"), sqlite3_backup_finish);
    if (!b) return tl::unexpected(SQLError(to->get(), "backup"));
    // All pages in one step: one read transaction, so one committed state.
    const int rc = sqlite3_backup_step(b.get(), -1);
    if (rc != SQLITE_DONE) return errors::Failf("backup: {}", sqlite3_errstr(rc));
  }
  from->reset();
  sqlite3* db = to->get();
  if (auto s = Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON; BEGIN IMMEDIATE"); !s)
    return s;
  if (auto s = Exec(
          db,
          "DELETE FROM bucket WHERE key LIKE 'privateKey.%' OR key LIKE 'RemoteAccess.PrivateKey%' "
          "OR key IN ('scServer.PrivateKeysTemp', 'scServer.PreProvisioningTLS')");
      !s) {
    return s;
  }
  if (auto s = BlankRecords<types::Device>(db, "Device"); !s) return s;
  if (auto s = BlankRecords<types::Policy>(db, "Policy"); !s) return s;
  if (auto s = Exec(db, "COMMIT"); !s) return s;
  return Exec(db, "VACUUM");
}

}  // namespace systemreport
