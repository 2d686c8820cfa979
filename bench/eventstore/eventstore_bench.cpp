// Entity store throughput and footprint with the site's device records (types::Device):
//   BM_RawReadModifyWrite         the floor under the store: the same rows read, changed (same
//                                 size) and written back with SQLite's C interface alone, one
//                                 row per committed transaction, on the store's own table
//                                 (same indexes, WAL, synchronous=NORMAL);
//   BM_PartialUpdate/<observers>  one partial update (name and network status of one device)
//                                 per committed write transaction, with 0 or 10 observers
//                                 each following its own stream on its own thread;
//   BM_Memory10k                  10,000 stored devices: database bytes, and heap held by the
//                                 10,000 records read back (ValueMap).
// On a shared machine compare the figures of one run, e.g. with
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "types/device.h"
#include "types/register.h"

namespace {

using types::Device;

// Owns a fresh directory and deletes it with its contents at the end, so whatever keeps files open
// in it should be destroyed first.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "esbench_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, which is why it gets the string's
    // own writable buffer and why path_ is set only afterwards.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& n) const { return (path_ / n).string(); }

 private:
  std::filesystem::path path_;
};

// Fills nearly all fields, so that rows have a realistic size. The result depends only on the two
// arguments, which lets BM_Memory10k encode one more record like the stored ones to learn its
// size.
Device FullDevice(int i, std::size_t snapshot_bytes) {
  Device d;
  d.DeviceID = fmt::format("ACCC8E{:06X}", i);
  d.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
  d.PresentationURL = "https://" + *d.IP + "/";
  d.HTTPPort = 80;
  d.HTTPSPort = 443;
  d.DeviceType = "Network Camera";
  d.Manufacturer = "Tarn";
  d.ModelName = "Q1656-LE";
  d.ModelNumber = "Q1656-LE";
  d.HardwareID = "7A1.3";
  d.FirmwareVersion = "11.8.64";
  d.FirmwareInformation = types::FirmwareInformation{
      .Track =
          types::FirmwareTrack{.Name = "LTS 2024", .IsLatest = true, .LatestVersion = "11.8.64"},
      .IsLatest = true,
      .LatestVersion = "11.8.64",
      .IsUnknown = false};
  d.InactiveFirmwareVersion = "11.7.57";
  d.ModelDescription = "Tarn Q1656-LE Box Camera";
  d.SSDPFriendlyName = "Q1656-LE - " + d.DeviceID;
  d.BonjourFriendlyName = d.SSDPFriendlyName;
  d.Name = "Camera " + std::to_string(i);
  d.Comment = "Entrance, north side";
  d.Hostname = "cam" + std::to_string(i);
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.Username = "TarnDeviceMgmt";
  d.Password = "s3cr3t-p4ssw0rd-0123456789";
  d.IsRootPasswordNotSet = false;
  d.CredentialsStatus = true;
  d.HasScSpecificCredentials = true;
  d.FactoryDefaulted = false;
  d.HasDefaultPassword = false;
  // With 0 the field stays unset instead of holding an empty vector.
  if (snapshot_bytes > 0) d.Snapshot = std::vector<std::uint8_t>(snapshot_bytes, 0xab);
  d.LastSnapshotTime = timeutil::Time::FromUnix(1'709'287'200, 0);
  d.DailyNetworkLoss = 0;
  d.IsPartOfSite = true;
  d.MaintenanceWindow =
      types::MaintenanceWindow{.StartDate = timeutil::Time(),
                               .Weekdays = {types::Weekday::kMonday, types::Weekday::kWednesday},
                               .StartHour = 22,
                               .Duration = 4,
                               .WeekInterval = 1,
                               .ASAP = false};
  std::vector<types::InstalledApplication> installed;
  std::vector<types::DesiredApplication> desired;
  // The installed and desired lists agree in ID, name and version (1000 to 1002, 1.2.0 to 1.2.2),
  // and the selection below takes the first two of these IDs.
  for (int a = 0; a < 3; ++a) {
    const std::string name = "app" + std::to_string(a);
    const std::string version = "1.2." + std::to_string(a);
    installed.push_back({.Name = name,
                         .NiceName = "Application " + std::to_string(a),
                         .Version = version,
                         .ID = 1000 + a,
                         .Status = types::ApplicationStatus::kRunning,
                         .ConfigurationPage = "/local/" + name + "/index.html",
                         .OperationsBlocked = false});
    desired.push_back(
        {.ID = 1000 + a,
         .Name = name,
         .Version = version,
         .URLToBin = "https://downloads.example.com/apps/" + name + "_" + version + "_aarch64.eap",
         .APIKeyToBin = "k3y-0123456789abcdef0123456789abcdef",
         .Hash = std::string(64, 'e')});
  }
  d.InstalledApplications = std::move(installed);
  d.SelectedApplications = std::vector<types::SelectedApplication>{{.ID = 1000}, {.ID = 1001}};
  d.DesiredApplications = std::move(desired);
  // The figures fit together: the state changed 1,709,000,000 - 1,708,999,000 = 1000 seconds after
  // the start, which is the Duration.
  d.ApplicationDeploys = std::vector<types::ApplicationDeployment>{
      {.ID = 1000,
       .Name = "app0",
       .FromVersion = "1.1.0",
       .ToVersion = "1.2.0",
       .State = types::ApplicationDeploymentState::kCompleted,
       .StateChanged = timeutil::Time::FromUnix(1'709'000'000, 0),
       .StartTime = timeutil::Time::FromUnix(1'708'999'000, 0),
       .Duration = 1000,
       .Status = "done"}};
  d.Warranty = types::Warranty{.WarrantyStartDate = "2024-01-01",
                               .WarrantyDate = "2029-01-01",
                               .WarrantyYears = 5,
                               .State = types::WarrantyState::kSuccess,
                               .Registered = true,
                               .InfoMissing = false};
  d.SalesUnitID = 12345;
  d.HTTPSStatus = types::HTTPSStatus::kSupported;
  d.IsSupported = true;
  // Sorted by user name, as the store keeps them.
  d.Users = std::vector<types::User>{
      {.Username = "TarnDeviceMgmt", .Role = types::UserRole::kAdministrator},
      {.Username = "root", .Role = types::UserRole::kAdministrator},
      {.Username = "viewer", .Role = types::UserRole::kViewer}};
  return d;
}

// A store filled with the given number of devices in a directory of its own. Members are destroyed
// in reverse order, so the store goes first, then this hold on the database, and the directory
// last; keep the declarations in this order.
struct Env {
  TempDir dir;
  std::shared_ptr<sql::DB> db;
  std::unique_ptr<eventsource::Handler> store;

  explicit Env(int devices, std::size_t snapshot_bytes) {
    auto opened = sql::DB::Open(dir.File("bench.sqlite3") + "?_journal_mode=WAL");
    if (!opened) std::abort();
    db = *opened;
    if (!db->Initialize()) std::abort();
    store = std::make_unique<eventsource::Handler>(db);
    // Done before the first put, so that the store knows the record types when the devices arrive.
    types::RegisterEntityTypes(*store);
    // Filling in batches avoids one commit per device: 10,000 devices take 20 transactions, and
    // 200 devices fit in one, where std::min cuts the batch short.
    constexpr int kBatch = 500;
    for (int start = 0; start < devices; start += kBatch) {
      auto tx = store->MustBegin(true);
      for (int i = start; i < std::min(devices, start + kBatch); ++i) {
        tx.MustPut(FullDevice(i, snapshot_bytes));
      }
      tx.MustCommit();
    }
  }
};

// Both update benchmarks use the same count and snapshot size, so they work on the same rows and
// their times can be compared. The snapshots alone come to 200 * 16 KiB, about 3.3 MB.
constexpr int kDevices = 200;
constexpr std::size_t kSnapshotBytes = 16 * 1024;

// One prepared statement of the raw benchmark.
class RawStmt {
 public:
  RawStmt(sqlite3* db, const char* text) {
    // The flag tells SQLite that the statement will be kept and used many times; -1 makes it read
    // the text up to its terminating zero.
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  // A copy would finalize the same statement twice.
  RawStmt(const RawStmt&) = delete;
  RawStmt& operator=(const RawStmt&) = delete;
  ~RawStmt() { sqlite3_finalize(st_); }
  sqlite3_stmt* get() const { return st_; }
  // Steps a statement without rows and resets it.
  void Run() {
    // Any other result aborts, be it a row, a busy database or an error, so a failed write cannot
    // pass as a fast one. The reset is needed before new values can be bound.
    if (sqlite3_step(st_) != SQLITE_DONE) std::abort();
    sqlite3_reset(st_);
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// The store creates and fills the table, then a second connection to the same file does the timed
// work, with none of the store's code in the loop.
void BM_RawReadModifyWrite(benchmark::State& state) {
  Env env(kDevices, kSnapshotBytes);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(env.db->Path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::abort();
  }
  // Apart from the WAL mode, which is recorded in the database file, these settings belong to a
  // connection. The new one does not take them over from the store's and has to set them itself.
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                   "PRAGMA journal_size_limit=4194304; PRAGMA wal_autocheckpoint=1000;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  {
    // IMMEDIATE takes the write lock before the read, so the row cannot change between reading and
    // updating it. The enclosing block finalizes the four statements before sqlite3_close, which
    // refuses to close a connection that still has statements.
    RawStmt begin(db, "BEGIN IMMEDIATE");
    RawStmt commit(db, "COMMIT");
    RawStmt read(db, "SELECT serializedObj, deleted FROM \"Device\" WHERE id = ?1");
    // The columns the store's partial update writes: the stored form, the time stamp and the
    // indexed fields of the value as passed.
    RawStmt write(db,
                  "UPDATE \"Device\" SET serializedObj = ?2, deleted = 0, lastUpdated = ?3, "
                  "\"Name\" = ?4, \"NetworkStatus\" = ?5, \"InstalledApplications_count\" = ?6 "
                  "WHERE id = ?1");
    // Lives outside the loop so that its buffer is reused from one iteration to the next.
    std::string row;
    std::int64_t n = 0;
    for (auto _ : state) {
      // Goes through the devices in turn: n = 199 updates the last one and n = 200 the first
      // again.
      const std::string id = fmt::format("ACCC8E{:06X}", n % kDevices);
      const std::string name = "Camera renamed " + std::to_string(n);
      begin.Run();
      // SQLITE_STATIC means that SQLite keeps the pointer and makes no copy. id, name and row
      // therefore have to stay unchanged until the statements using them have run; each iteration
      // binds them anew.
      sqlite3_bind_text(read.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(read.get()) != SQLITE_ROW) std::abort();
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(read.get(), 0));
      // Copied out before the reset, because the column's memory belongs to the statement and is
      // valid only until it is stepped, reset or finalized.
      row.assign(blob, static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 0)));
      sqlite3_reset(read.get());
      // Same size, new content: the counter over the first bytes of the snapshot's middle.
      std::memcpy(row.data() + row.size() / 2, &n, sizeof n);
      sqlite3_bind_text(write.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_blob(write.get(), 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
      sqlite3_bind_int64(write.get(), 3, timeutil::Time::Now().UnixNano());
      sqlite3_bind_text(write.get(), 4, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      // Alternates between the two states, as BM_PartialUpdate does with its enum values.
      sqlite3_bind_int64(write.get(), 5, n % 2);
      // The update being imitated passes no application list, so there is nothing to count.
      sqlite3_bind_int64(write.get(), 6, 0);
      write.Run();
      commit.Run();
      ++n;
    }
    state.SetItemsProcessed(n);
    // The size of the last row read. The change overwrites bytes in place, so it does not alter
    // the size.
    state.counters["row_bytes"] = static_cast<double>(row.size());
  }
  sqlite3_close(db);
}
// Wall time is used because a commit may wait for the disk, which processor time would leave out.
BENCHMARK(BM_RawReadModifyWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The followers are set up before the loop, and each update is a transaction of its own, so the
// time per item includes a full commit.
void BM_PartialUpdate(benchmark::State& state) {
  Env env(kDevices, kSnapshotBytes);
  const int observers = static_cast<int>(state.range(0));
  // Increased from the followers' threads and read from this one. It is declared before followers
  // and so outlives them, as their callbacks hold a reference to it.
  std::atomic<std::int64_t> received{0};
  std::vector<eventsource::Follower> followers;
  for (int o = 0; o < observers; ++o) {
    followers.push_back(
        eventsource::Follow(env.store->ObserveRealtime<Device>(), [&](const eventsource::Event& e) {
          // Makes each observer ask for the new value, so the cost of delivering a record is part
          // of the load, not just the wake-up.
          benchmark::DoNotOptimize(e.After<Device>());
          // Relaxed order is enough for a plain count, since no other data is published through
          // it.
          received.fetch_add(1, std::memory_order_relaxed);
        }));
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    Device d;
    d.DeviceID = fmt::format("ACCC8E{:06X}", n % kDevices);
    d.Name = "Camera renamed " + std::to_string(n);
    // kDevices is even, so a given device gets the same status each time round (device 7 always
    // kDisconnected); the name, which contains n, is what changes with every update.
    d.NetworkStatus =
        n % 2 ? types::NetworkStatus::kDisconnected : types::NetworkStatus::kReachable;
    auto tx = env.store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
    ++n;
  }
  // Each observer is due one event per update: with 10 observers and 1000 updates 10,000 are
  // expected, and 9,950 received would leave a backlog of 50. It is read before the followers are
  // cleared, so it shows how far they were behind when the loop ended.
  const std::int64_t behind = observers * n - received.load();
  followers.clear();
  state.SetItemsProcessed(n);
  state.counters["observer_backlog_at_end"] = static_cast<double>(behind);
}
BENCHMARK(BM_PartialUpdate)->Arg(0)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Adds the blocks that malloc maps separately (hblkhd) to those in its arenas (uordblks). Large
// allocations go to the former and would otherwise be missed.
std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_Memory10k(benchmark::State& state) {
  constexpr int kRecords = 10'000;
  const auto snapshot = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Env env(kRecords, snapshot);
    const double db_bytes = static_cast<double>(env.db->Size());
    // Taken once the store is filled, so the difference covers reading the records back and not
    // the set-up.
    const std::size_t before = HeapInUse();
    std::map<std::string, Device> all;
    {
      // The inner block ends the transaction before the second measurement, so its own memory is
      // not counted; all is declared outside and keeps the records alive.
      auto tx = env.store->MustBegin(false);
      all = tx.MustValueMap<Device>();
    }
    const std::size_t after = HeapInUse();
    // With a different number of records the figures would not be per 10,000.
    if (all.size() != kRecords) std::abort();
    state.counters["db_bytes_per_10k"] = db_bytes;
    state.counters["heap_bytes_per_10k"] = static_cast<double>(after - before);
    eventsource::MsgPack codec;
    // One record encoded on its own, without the indexes and page overhead that are part of the
    // database size.
    state.counters["stored_form_bytes"] =
        static_cast<double>(codec.EncodeRecord(FullDevice(1, snapshot)).size());
  }
}
// Run without and with a 16 KiB snapshot. One iteration is enough, because the result is the
// counters, not the time, and each iteration would fill a whole new database.
BENCHMARK(BM_Memory10k)->Arg(0)->Arg(16 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
