// The site database handle: one SQLite file in WAL mode behind a pool of at most 100
// connections, the single-writer transactions of tx.h, the registry of open transactions and
// the start-up maintenance (WAL checkpoint, vacuum when enough pages are free).
//
// Every connection gets a busy time-out of 5 s, WAL journal mode with synchronous NORMAL and
// the SQL function ip2int; every transaction's connection gets journal_size_limit 4 MiB and
// wal_autocheckpoint 1000 pages. A DB is shared by every thread and safe from any of them; it
// must outlive the transactions and connections taken from it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "database/sql/sqlite.h"
#include "database/sql/tx.h"

namespace sql {

// Names of the database and the two files SQLite keeps beside it, in the working directory.
inline constexpr std::string_view kDatabaseFile = "rivizezozud.sqlite3";
inline constexpr std::string_view kWALFile = "rivizezozud.sqlite3-wal";
inline constexpr std::string_view kSHMFile = "rivizezozud.sqlite3-shm";
// The connection string of the running program.
inline constexpr std::string_view kConnectionString = "rivizezozud.sqlite3?_journal_mode=WAL";

// A source location as "file(line)"; empty when unknown.
struct CallerLocation {
  const char* file = nullptr;
  uint32_t line = 0;
  std::string String() const;
};

// One open transaction in the registry.
struct TxEntry {
  bool WriteLock = false;
  CallerLocation CallerSkip3;  // the caller of the code that called Begin, when given
  CallerLocation CallerSkip2;  // the code that called Begin
  std::chrono::system_clock::time_point Time;
};
using TxMap = std::map<int64_t, TxEntry>;

// Transactions open longer than this are reported by TxRunningLong.
inline constexpr std::chrono::seconds kLongTxLimit{900};

// The largest age above kLongTxLimit among the entries at now; 0 when none is that old.
std::chrono::nanoseconds LongestTxDurationOverLimit(const TxMap& entries,
                                                    std::chrono::system_clock::time_point now);

// The vacuum bar for a file of this many bytes: 15 % of it, within 1 MiB .. 64 MiB.
uint64_t VacuumThreshold(uint64_t fileBytes);

class DB {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens a handle on "file?_journal_mode=WAL" (the option is the only one understood). A
  // missing file is created with mode 0600 first. Fails with "could not ping database <err>"
  // when no connection can be opened.
  static errors::Result<std::shared_ptr<DB>> Open(std::string_view connection);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Closes the pool; later Begin calls fail.
  errors::Status Close();

  // Begins a transaction (write: waits for the writer lock, without time limit). where is the
  // code that calls Begin; outer, when a wrapper (the entity store) passes its own caller, the
  // code above it.
  errors::Result<Tx> Begin(bool write, std::source_location where = std::source_location::current(),
                           std::source_location outer = {});
  // As Begin; ends the process with the error on failure.
  Tx MustBegin(bool write, std::source_location where = std::source_location::current(),
               std::source_location outer = {});
  // A connection of the pool for a caller's own use: no transaction, no writer lock, no
  // registry entry.
  errors::Result<PooledConn> RawConn();

  // The age of the oldest transaction open for more than 900 s, and whether there is one.
  std::pair<std::chrono::nanoseconds, bool> TxRunningLong() const;
  // The registry as compact JSON: {"1":{"WriteLock":true,"CallerSkip3":"","CallerSkip2":
  // "a.cpp(12)","Time":"2024-03-01T10:00:00.5Z"}}, members in text order of their numbers.
  // Entry numbers start at 1 and are never reused; the transactions of one thread get
  // consecutive numbers (threads take them in blocks of 16).
  errors::Result<std::string> TxMapDump() const;
  TxMap TxMapSnapshot() const;

  // Start-up maintenance, run before any other user holds the handle: Checkpoint (a failure
  // ends the process), then VacuumIfNeeded (a failure is logged and the file stays as it was).
  void PerformStartupMaintenance();
  // "PRAGMA wal_checkpoint(TRUNCATE);" and a log line with the WAL file's size.
  errors::Status Checkpoint();
  // Vacuum when the free pages reach VacuumThreshold of the file.
  errors::Status VacuumIfNeeded();
  // Rewrites the database into a fresh file and puts it in place of this handle's file. Every
  // connection of this handle must be idle: they are closed before the file is replaced and
  // opened anew afterwards.
  errors::Status Vacuum();

  // Page size x page count; 0 when either query fails.
  uint64_t Size();
  errors::Result<int64_t> JournalSizeLimit();
  errors::Result<int64_t> WALAutoCheckpoint();
  errors::Result<uint64_t> PageSize();
  errors::Result<uint64_t> PageCount();
  errors::Result<uint64_t> FreelistCount();

  // Creates the base schema on a file without one, or writes the program's version (see
  // schema.h).
  errors::Status Initialize();

  const std::string& Path() const { return path_; }
  // Replaces the wall clock of the registry and of transaction time stamps (tests). Call it
  // before the handle is shared.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  friend class Tx;
  DB(std::string connection, std::string path, ConnOptions opts);
  std::chrono::system_clock::time_point now() const;
  // where: the registry position given by Begin (shard and slot).
  void endTx(bool write, int where);
  int64_t nextEntryNumber();
  errors::Result<int64_t> queryInt(std::string_view sql);

  const std::string connection_;
  const std::string path_;
  const ConnOptions opts_;
  std::unique_ptr<Pool> pool_;
  Clock clock_;
  // Held by the one open write transaction; a semaphore because a Tx may end on another
  // thread than the one that began it.
  std::binary_semaphore writeLock_{1};
  // The registry of open transactions, spread over shards by the thread that began them, so
  // that parallel Begin and end calls seldom meet on one mutex.
  static constexpr int kRegistryShards = 16;
  struct RegistrySlot {
    int64_t number = 0;  // 0: free
    TxEntry entry;
  };
  struct alignas(64) RegistryShard {
    std::mutex lock;
    std::vector<RegistrySlot> slots;  // reused, so that Begin allocates nothing
    std::vector<uint32_t> free;
  };
  mutable std::array<RegistryShard, kRegistryShards> txMap_;
  // The last entry number handed out to a thread's block, on a cache line of its own.
  static constexpr int64_t kEntryBlock = 16;
  struct alignas(64) Counter {
    std::atomic<int64_t> value{0};
  };
  Counter txMapIndex_;
  uint64_t id_ = 0;  // tells the handles apart for the threads' number blocks
};

// Size in bytes of kDatabaseFile and kWALFile in the working directory; 0 (and an INFO line)
// when the file cannot be examined.
int64_t BaseFileSize();
int64_t WALFileSize();
// Whether kDatabaseFile can be examined in the file system.
bool DatabaseExists();

}  // namespace sql
