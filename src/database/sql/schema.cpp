/*
 * Creates the base tables and manages two version numbers: the one stored in the bucket table and
 * the one the running program announces. MustOpenCreateDB opens the file, restricts its mode,
 * reads the stored version and calls DB::Initialize when that is -1. Initialize either creates the
 * tables or, when they exist, writes the program's version, so a new file needs two openings to
 * gain its entry. The program's version is a process-wide atomic that has to be set before the
 * opening that stores it.
 */
#include "database/sql/schema.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "base/text/text.h"

namespace sql {

namespace {

// None of the four scripts says IF NOT EXISTS: a table already in the file makes its script fail,
// and createSchema then rolls back the whole set.
constexpr std::string_view kEventSourceSchema = R"(
CREATE TABLE snapshots (id VARCHAR NOT NULL, type VARCHAR NOT NULL, data BLOB NOT NULL, lastUpdated INTEGER DEFAULT 0);
CREATE UNIQUE INDEX snapshots_type_id ON snapshots (type, id);
DELETE FROM snapshots;
CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);
CREATE UNIQUE INDEX bucket_key ON bucket (key);
DELETE FROM bucket;
)";

constexpr std::string_view kDailyNetworkLossSchema = R"(
CREATE TABLE projection_deviceDailyNetworkLoss (device_id VARCHAR NOT NULL, time TEXT, counter INTEGER);
CREATE UNIQUE INDEX projection_deviceDailyNetworkLoss_deviceId_counter ON projection_deviceDailyNetworkLoss (device_id, time);
DELETE FROM projection_deviceDailyNetworkLoss;
)";

// Task rows store the numeric ids of these fixed rows, so renumbering one would change what saved
// tasks mean. The lookup tables come before the task table that refers to them.
constexpr std::string_view kTaskSchema = R"(
CREATE TABLE "task_source" (
    id INTEGER NOT NULL PRIMARY KEY,
    source_text TEXT
);
INSERT INTO task_source(id, source_text) VALUES
    (1, 'CLOUD'),
    (2, 'LOCAL');
CREATE TABLE "task_type" (
    id INTEGER NOT NULL PRIMARY KEY,
    type_text TEXT
);
INSERT INTO task_type(id, type_text) VALUES
    (1, 'UNKNOWN'),
    (2, 'TEST_TYPE'),
    (3, 'UPGRADE_FIRMWARE'),
    (4, 'CLEAR_UPDATE_WINDOW'),
    (5, 'SET_UPDATE_WINDOW'),
    (6, 'ADD_DEVICE_TO_SITE'),
    (7, 'DISCOVER_AND_ADD_DEVICE'),
    (8, 'CONFIGURE_DEVICE'),
    (9, 'RESTART_APP'),
    (10, 'ADD_DEVICE_TO_SITE_V2'),
    (11, 'UPDATE_DEVICE_SOFTWARE'),
    (12, 'SET_MAINTENANCE_WINDOW'),
    (13, 'REMOVE_DEVICE_FROM_SITE');
CREATE TABLE "task_status" (
    id INTEGER NOT NULL PRIMARY KEY,
    status_text TEXT
);
INSERT INTO task_status(id, status_text) VALUES
    (1, 'DISPATCHED'),
    (2, 'DONE'),
    (3, 'FAILED'),
    (4, 'CANCELED'),
    (5, 'UNSUPPORTED');
CREATE TABLE "task" (
    id TEXT NOT NULL PRIMARY KEY,
    task_type_id INTEGER NOT NULL REFERENCES task_type (id) ON DELETE CASCADE,
    task_source_id INTEGER NOT NULL REFERENCES task_source (id) ON DELETE CASCADE,
    task_group TEXT NOT NULL,
    target TEXT NOT NULL,
    payload TEXT NOT NULL,
    task_status_id INTEGER NOT NULL REFERENCES task_status (id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX task_task_type_id_task_status_id_idx ON task (task_type_id, task_status_id);
CREATE INDEX task_task_source_id_task_status_id_idx ON task (task_source_id, task_status_id);
CREATE INDEX task_task_group_idx ON task (task_group);
CREATE TABLE "task_unsynchronized" (
    id TEXT NOT NULL PRIMARY KEY REFERENCES task (id) ON DELETE RESTRICT
);
)";

constexpr std::string_view kUserEventsSchema = R"(
CREATE TABLE user_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    user_operation TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    data BLOB
);
)";

// Stands both for a missing stored version and for an unset program version, so -1 cannot be used
// as a real one.
constexpr int64_t kNoVersion = -1;
std::atomic<int64_t> programVersion{kNoVersion};

// strconv.ParseInt(s, 10, 64), with its error texts.
errors::Result<int64_t> parseInt(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty())
    return errors::Failf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(s));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') {
      return errors::Failf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(s));
    }
    // Up to 1844674407370955160, v * 10 + 9 still fits 64 bits. Beyond that the value exceeds the
    // int64 range anyway, so v is frozen while the loop goes on looking for bad characters:
    // 99999999999999999999x is a syntax error, not a range error.
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    return errors::Failf("strconv.ParseInt: parsing {}: value out of range", text::Quote(s));
  }
  // Negating as unsigned avoids signed overflow for the magnitude 2^63, which has no positive
  // int64.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The four scripts in one write transaction; nothing stays when one fails.
errors::Status createSchema(DB& db) {
  auto tx = db.Begin(true);
  if (!tx) return errors::Fail(tx.error());
  // Undoes the scripts already run, then passes on the script's own error. A failed rollback ends
  // the process.
  auto failed = [&](errors::Error e) -> errors::Status {
    if (auto st = tx->Rollback(); !st) logging::Panicf("{}", st.error());
    return errors::Fail(std::move(e));
  };
  if (auto st = tx->Exec(kEventSourceSchema); !st) return failed(st.error());
  if (auto st = tx->Exec(kDailyNetworkLossSchema); !st) return failed(st.error());
  if (auto st = tx->Exec(kTaskSchema); !st) return failed(st.error());
  if (auto st = tx->Exec(kUserEventsSchema); !st) {
    return failed(errors::Error::Wrap(st.error(), "failed to create user events table"));
  }
  return tx->Commit();
}

}  // namespace

errors::Status DB::Initialize() {
  std::string stored;
  bool hasBucket = false;
  {
    // The block gives the statement and the connection back before a write transaction is begun
    // below.
    auto c = RawConn();
    if (!c) return errors::Fail(c.error());
    // A failing Prepare is read as a file without the bucket table and leads to createSchema.
    if (auto s = (*c)->Prepare("Select value from bucket where key =?"); s) {
      if (auto st = s->BindText(1, "version"); !st) return st;
      auto row = s->Step();
      if (row) {
        hasBucket = true;
        // No row leaves stored empty while hasBucket is true: the state right after the first
        // opening. The value may be held as text or as a blob, so both are read.
        if (*row)
          stored = s->Type(0) == ColumnType::kText ? std::string(s->Text(0))
                                                   : std::string(AsText(s->Blob(0)));
      }
    }
  }
  if (!hasBucket) return createSchema(*this);
  // A stored "1" is left alone. Any other value, or a missing entry, is overwritten with the
  // program's version, which is "-1" while none has been announced.
  if (stored == "1") return {};
  auto tx = Begin(true);
  if (!tx) return errors::Fail(tx.error());
  if (auto st = tx->SetValue("version", std::to_string(programVersion.load())); !st) return st;
  if (auto st = tx->Commit(); !st) logging::Panicf("{}", st.error());
  return {};
}

errors::Result<int64_t> GetCurrentDBVersion(DB& db) {
  auto tx = db.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  auto value = tx->GetValue("version");
  errors::Result<int64_t> out = kNoVersion;  // no entry, or no bucket table
  // An entry that is present but not a number becomes an error, not -1, so it is not mistaken for
  // a new file.
  if (value) out = parseInt(AsText(*value));
  // The transaction only read, so it is rolled back; out already holds its own number.
  if (auto st = tx->Rollback(); !st) logging::Panicf("{}", st.error());
  return out;
}

errors::Status SetCurrentDBVersion(Tx& tx, int64_t version) {
  return tx.SetValue("version", std::to_string(version));
}

void SetCurrentProgramDBVersion(int64_t version) {
  logging::Infof("set current program db version to {}", version);
  int64_t expected = kNoVersion;
  // The exchange succeeds only while the value is still -1, so among racing callers the first one
  // wins.
  programVersion.compare_exchange_strong(expected, version);
}

int64_t CurrentProgramDBVersion() {
  int64_t v = programVersion.load();
  if (v == kNoVersion) logging::Panicf("current program version was not set");
  return v;
}

void ResetProgramDBVersionForTesting() { programVersion.store(kNoVersion); }

std::shared_ptr<DB> MustOpenCreateDB() {
  auto db = DB::Open(kConnectionString);
  if (!db) logging::Panicf("could not open sqlite database. Error was: {}", db.error());
  std::string file(kDatabaseFile);
  // Done after the opening, because that is what creates a new file.
  if (::chmod(file.c_str(), 0600) != 0) {
    std::string err = fmt::format("chmod {}: {}", file, std::strerror(errno));
    // Lower-cases the first letter of the system's text, so "No such file" is logged as "no such
    // file".
    if (auto p = err.find(": "); p + 2 < err.size()) {
      err[p + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(err[p + 2])));
    }
    (*db)->Close();
    logging::Warnf("could not change permissions on {}, ({})", file, err);
    // Going on without a handle would only fail later and less clearly.
    logging::Panicf("could not change permissions on {}, ({})", file, err);
  }
  auto version = GetCurrentDBVersion(**db);
  if (!version) logging::Panicf("{}", version.error());
  // True for a new file, for one with tables but no entry, and for a stored "-1".
  if (*version == kNoVersion) {
    if (auto st = (*db)->Initialize(); !st) {
      logging::Errorf("could not migrate the sqlite database {}", st.error());
      logging::Panicf("{}", st.error());
    }
  }
  return std::move(*db);
}

}  // namespace sql
