// Throughput of the database layer against a bare sqlite3 handle doing the same work:
//   *WriteTx: small write transactions (BEGIN IMMEDIATE; REPLACE one row; COMMIT) per second;
//   *ReadTx:  read transactions (BEGIN; SELECT one row by key; COMMIT) per second from 8
//             threads while one background thread commits small writes at a steady 2000/s
//             (the rate reached is the "writes/s" counter).
// Both sides use one file in WAL mode with synchronous NORMAL, a 4 MiB journal size limit and
// auto-checkpoints every 1000 pages, in a fresh temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "database/sql/db.h"

namespace {

// Runs the same keyed writes and reads through two environments, one built on the database layer
// and one on plain SQLite connections, each with its own temporary database of 1,000 rows. The
// write benchmarks own their environment and use it from one thread. The read benchmarks share a
// global environment: setup creates it and starts the background writer, the reader threads run,
// and teardown stops the writer before destroying what it uses. Every transaction's result is
// checked, so a failure aborts the process rather than flattering a figure.
constexpr int kKeys = 1000;
constexpr int kReaders = 8;
constexpr auto kWriteInterval = std::chrono::microseconds(500);  // 2000 writes/s

std::string makeTempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "dbbench_XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// ---- the layer ----

struct LayerEnv {
  // Initialised before the constructor body runs, which needs the path to open the database.
  std::string dir = makeTempDir();
  std::shared_ptr<sql::DB> db;
  LayerEnv() {
    auto d = sql::DB::Open(dir + "/bench.sqlite3?_journal_mode=WAL");
    check(d.has_value(), "open");
    db = *d;
    auto tx = db->MustBegin(true);
    check(tx.Exec("CREATE TABLE kv (k INTEGER PRIMARY KEY, v TEXT NOT NULL)").has_value(), "ddl");
    // Fills keys 0 to 999, the full range of i % kKeys, so a read always finds its row.
    for (int k = 0; k < kKeys; ++k) {
      check(tx.Exec("INSERT INTO kv VALUES (?, ?)", k, "initial value").has_value(), "fill");
    }
    tx.MustCommit();
  }
  ~LayerEnv() {
    // Lets go of the database before its directory is deleted.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  // Keys wrap, so i = 1000 writes key 0 again and the table stays at 1,000 rows. If Exec fails,
  // the transaction is left uncommitted and goes out of scope.
  bool write(int64_t i) {
    auto tx = db->Begin(true);
    if (!tx) return false;
    if (!tx->Exec("REPLACE INTO kv (k, v) VALUES (?, ?)", i % kKeys, "a small value")) return false;
    return tx->Commit().has_value();
  }
  // A missing row counts as a failure, not as an empty read. The statement is replaced by an empty
  // one before the commit, because in SQLite a statement still being stepped keeps the read
  // transaction open.
  bool read(int64_t i) {
    auto tx = db->Begin(false);
    if (!tx) return false;
    auto s = tx->Prepare("SELECT v FROM kv WHERE k = ?");
    if (!s || !s->BindInt64(1, i % kKeys)) return false;
    auto row = s->Step();
    if (!row || !*row) return false;
    benchmark::DoNotOptimize(s->Text(0).size());
    *s = sql::Stmt();
    return tx->Commit().has_value();
  }
};

// ---- a bare handle ----

struct RawConn {
  sqlite3* db = nullptr;
  // Null until prepare runs; finalizing a null statement does nothing, so the destructor also
  // works without it.
  sqlite3_stmt *begin = nullptr, *beginImmediate = nullptr, *commit = nullptr, *put = nullptr,
               *get = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so one connection must never be used
  // by two threads at once.
  explicit RawConn(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "raw open");
    // Waits up to five seconds for a lock instead of failing at once, which matters when several
    // connections share the file.
    sqlite3_busy_timeout(db, 5000);
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                       "PRAGMA journal_size_limit=4194304; PRAGMA wal_autocheckpoint=1000;",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "raw pragmas");
  }
  // Kept apart from the constructor because REPLACE and SELECT compile only once the table exists,
  // and the writer has to be open to create it.
  void prepare() {
    auto p = [&](const char* q, sqlite3_stmt** s) {
      check(sqlite3_prepare_v3(db, q, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) == SQLITE_OK, q);
    };
    p("BEGIN", &begin);
    p("BEGIN IMMEDIATE", &beginImmediate);
    p("COMMIT", &commit);
    p("REPLACE INTO kv (k, v) VALUES (?, ?)", &put);
    p("SELECT v FROM kv WHERE k = ?", &get);
  }
  ~RawConn() {
    // Statements go first; a connection with live statements would stay allocated after close.
    for (auto* s : {begin, beginImmediate, commit, put, get}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  // The reset makes the statement ready for its next use and ends its hold on the transaction,
  // whatever the step returned.
  static bool run(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  // The commit is evaluated first in the return, so it runs even when the put failed and the
  // connection is not left inside a transaction. The caller still sees the failure.
  bool write(int64_t i) {
    if (!run(beginImmediate)) return false;
    sqlite3_bind_int64(put, 1, i % kKeys);
    sqlite3_bind_text(put, 2, "a small value", -1, SQLITE_TRANSIENT);
    bool ok = run(put);
    sqlite3_clear_bindings(put);
    return run(commit) && ok;
  }
  bool read(int64_t i) {
    if (!run(begin)) return false;
    sqlite3_bind_int64(get, 1, i % kKeys);
    bool ok = sqlite3_step(get) == SQLITE_ROW;
    // The size must be read before the reset, which discards the current row.
    benchmark::DoNotOptimize(sqlite3_column_bytes(get, 0));
    sqlite3_reset(get);
    return run(commit) && ok;
  }
};

struct RawEnv {
  std::string dir = makeTempDir();
  std::string path = dir + "/bench.sqlite3";
  std::unique_ptr<RawConn> writer;
  std::unique_ptr<RawConn> readers[kReaders];
  RawEnv() {
    // The sequence is fixed: create the table, prepare the writer, fill and commit, then open the
    // readers, whose statements need the committed table.
    writer = std::make_unique<RawConn>(path);
    check(sqlite3_exec(writer->db, "CREATE TABLE kv (k INTEGER PRIMARY KEY, v TEXT NOT NULL)",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "raw ddl");
    writer->prepare();
    // An explicit transaction makes the fill one commit instead of 1,000.
    check(sqlite3_exec(writer->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "raw begin");
    for (int k = 0; k < kKeys; ++k) {
      std::string q = "INSERT INTO kv VALUES (" + std::to_string(k) + ", 'initial value')";
      check(sqlite3_exec(writer->db, q.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "fill");
    }
    check(sqlite3_exec(writer->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    for (auto& r : readers) {
      r = std::make_unique<RawConn>(path);
      r->prepare();
    }
  }
  ~RawEnv() {
    writer.reset();
    for (auto& r : readers) r.reset();
    std::filesystem::remove_all(dir);
  }
};

// ---- background writer for the read benchmarks ----

std::unique_ptr<LayerEnv> layer;
// While a read benchmark runs, just one of layer and raw is set. Setup and teardown run outside
// the reader threads, so the pointers need no lock.
std::unique_ptr<RawEnv> raw;
std::jthread background;
std::atomic<int64_t> backgroundWrites{0};
std::chrono::steady_clock::time_point backgroundStart;

template <class Env>
void startWriter(Env& env, bool useRawWriter) {
  backgroundWrites = 0;
  backgroundStart = std::chrono::steady_clock::now();
  // The thread holds env by reference, so it must be joined before the environment is destroyed.
  background = std::jthread([&env, useRawWriter](std::stop_token stop) {
    // A steady pace, the same for both sides, so that the readers meet the same amount of
    // change; the counter shows the rate reached.
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; !stop.stop_requested(); ++i) {
      // The schedule advances from the previous slot, not from the current time, so a late writer
      // catches up. After a write of 2 ms, the next four slots are already due and follow without
      // sleeping.
      next += kWriteInterval;
      std::this_thread::sleep_until(next);
      bool ok;
      // Chosen at compile time, because RawEnv has no write method of its own and the other branch
      // would not compile for it.
      if constexpr (std::is_same_v<Env, RawEnv>) {
        (void)useRawWriter;
        ok = env.writer->write(i);
      } else {
        ok = env.write(i);
      }
      check(ok, "background write");
      ++backgroundWrites;
    }
  });
}

void setupLayerRead(const benchmark::State&) {
  layer = std::make_unique<LayerEnv>();
  startWriter(*layer, false);
}
void setupRawRead(const benchmark::State&) {
  raw = std::make_unique<RawEnv>();
  startWriter(*raw, true);
}
// The writer is stopped and joined first, since it uses one of the two environments. Resetting the
// one that was never created does nothing, so both read benchmarks can share this.
void teardown(const benchmark::State&) {
  background.request_stop();
  background.join();
  layer.reset();
  raw.reset();
}

void reportWriter(benchmark::State& state) {
  // Counters are summed over threads, so reporting from all eight would show eight times the rate.
  if (state.thread_index() != 0) return;
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - backgroundStart).count();
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(backgroundWrites) / secs);
}

// ---- benchmarks ----

void BM_LayerWriteTx(benchmark::State& state) {
  LayerEnv env;
  int64_t i = 0;
  for (auto _ : state) check(env.write(i++), "write");
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteTx(benchmark::State& state) {
  RawEnv env;
  int64_t i = 0;
  for (auto _ : state) check(env.writer->write(i++), "write");
  state.SetItemsProcessed(state.iterations());
}

void BM_LayerReadTx(benchmark::State& state) {
  // Spreads the threads over the keys: 7919 modulo 1000 is 919, so thread 1 starts at key 919,
  // thread 2 at 838, and no two of the eight start on the same one.
  int64_t i = state.thread_index() * 7919;
  for (auto _ : state) check(layer->read(i++), "read");
  state.SetItemsProcessed(state.iterations());
  reportWriter(state);
}

void BM_RawReadTx(benchmark::State& state) {
  // Each thread takes its own connection, as NOMUTEX requires.
  RawConn& conn = *raw->readers[state.thread_index()];
  int64_t i = state.thread_index() * 7919;
  for (auto _ : state) check(conn.read(i++), "read");
  state.SetItemsProcessed(state.iterations());
  reportWriter(state);
}

BENCHMARK(BM_LayerWriteTx)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawWriteTx)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LayerReadTx)
    ->Threads(kReaders)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Setup(setupLayerRead)
    ->Teardown(teardown);
// The thread count must not exceed the size of the readers array, which is indexed by thread; both
// use kReaders.
BENCHMARK(BM_RawReadTx)
    ->Threads(kReaders)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Setup(setupRawRead)
    ->Teardown(teardown);

}  // namespace

int main(int argc, char** argv) {
  // The library configuration the layer uses (no allocation statistics), for both sides,
  // whichever benchmark runs first.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_initialize();
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program here, before any database is created.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
