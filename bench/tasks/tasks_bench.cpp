// 10,000 test tasks through the task engine against a real database: pulled from a task
// service that answers at once (one AddTask commit each), run by the test task's dispatcher
// (its row limit and concurrency, no pause between polls; one end-status commit each) and
// reported by the push loop (no rate-limit pause; one outbox commit each). Beside it, in the
// same run, bare sqlite3 commits of one small row, same file settings (WAL, synchronous
// NORMAL), as the ceiling.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "database/sql/db.h"
#include "database/sql/tasks/cloudtasks.h"
#include "database/sql/tasks/dispatch.h"
#include "tasks/engine/cloud.h"
#include "tasks/engine/dispatch.h"
#include "tasks/workers/settaskstatus/worker.h"

namespace {

constexpr int kTasks = 10000;

std::string TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and t then holds the real path.
  std::string t = (std::filesystem::temp_directory_path() / "tasksbench_XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

// Builds a distinct UUID for each n. The two fixed bytes set the version to 4 and the standard
// variant, and n fills the last four bytes with the highest byte first: Id(258) ends in 00 00 01
// 02.
types::UUID Id(int n) {
  types::UUID u{};
  u.data[6] = 0x40;
  u.data[8] = 0x80;
  for (int i = 0; i < 4; ++i) u.data[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return u;
}

// Answers from memory with no delay, so the rates measured reflect the engine and the database
// rather than a network. Each GetWaitingTasks call returns the same kTasks tasks, with IDs from
// Id(1) up.
class InstantService final : public types::TaskClient {
 public:
  errors::Result<std::vector<types::CloudTask>> GetWaitingTasks(const types::UUID&,
                                                                const types::UUID&) override {
    std::vector<types::CloudTask> v;
    v.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      v.push_back({.TaskID = Id(i + 1),
                   .GroupID = Id(0),
                   .TargetID = "ACCC8E000001",
                   .Payload = types::SetTaskStatusTaskPayload{
                       .Status = types::SetTaskStatusTaskPayloadTaskStatus::kDone}});
    }
    return v;
  }
  errors::Status PostExternalTask(const types::ExternalTask&) override { return {}; }
  errors::Status UpdateTaskStatus(const types::UpdateTask&) override {
    ++reports;
    return {};
  }
  // Atomic, so the count stays right whichever thread the engine reports from.
  std::atomic<int> reports{0};
};

// Runs pull, dispatch and push strictly one after another on one database. Each phase's end time
// is the next one's start, so the three durations add up to the total behind tasks/s.
void BM_TaskRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = TempDir();
    auto db = *sql::DB::Open(dir + "/t.sqlite3?_journal_mode=WAL");
    (void)db->Initialize();
    auto service = std::make_shared<InstantService>();
    auto start = std::chrono::steady_clock::now();

    engine::CloudPull pull(service, std::make_shared<sql::CloudTaskService>(db), Id(1), Id(2));
    pull.PullOnce();
    auto pulled = std::chrono::steady_clock::now();

    auto svc = std::make_shared<sql::DispatchTaskService<types::SetTaskStatusTaskPayload>>(db);
    {
      // The wait function passed in returns at once instead of sleeping, and gives false once a
      // stop is requested. The enclosing scope destroys the dispatcher before the ran time is
      // taken, so its shutdown counts as dispatch time.
      engine::Dispatch<types::SetTaskStatusTaskPayload> d(
          std::make_shared<settaskstatus::Worker>(), svc, 10, std::chrono::nanoseconds(0), 1,
          [](std::stop_token st, std::chrono::nanoseconds) { return !st.stop_requested(); });
      d.Start();
      // Total is used as the number of tasks still to run, so a limit of one row is enough. The 5
      // ms sleep can add about that much to the dispatch time.
      while (svc->FindTasks(1, 0)->Total > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto ran = std::chrono::steady_clock::now();

    // The wait function returns true at once, which removes the pause between reports.
    engine::CloudPush push(Id(1), Id(2), service,
                           std::make_shared<sql::UnSynchronizedTaskService>(db),
                           std::chrono::seconds(60), std::chrono::nanoseconds(0),
                           [](std::stop_token, std::chrono::nanoseconds) { return true; });
    push.PushOnce();
    auto pushed = std::chrono::steady_clock::now();

    auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    // Each rate divides the same kTasks by its own span. Phases of 2, 5 and 3 s would show 5,000,
    // 2,000 and 3,333 tasks per second, and 1,000 overall.
    state.counters["tasks/s"] = kTasks / secs(start, pushed);
    state.counters["pull tasks/s"] = kTasks / secs(start, pulled);
    state.counters["dispatch tasks/s"] = kTasks / secs(pulled, ran);
    state.counters["push tasks/s"] = kTasks / secs(ran, pushed);
    // To be compared with kTasks: a lower number means that some tasks were never reported and the
    // push rate is overstated.
    state.counters["reports"] = service->reports.load();
    // db is still open here; POSIX allows open files to be unlinked.
    std::filesystem::remove_all(dir);
  }
}
// One iteration already covers 10,000 tasks. Wall time is used because the main thread sleeps
// while the dispatcher works.
BENCHMARK(BM_TaskRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RawSQLiteCommits(benchmark::State& state) {
  const std::string dir = TempDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/raw.sqlite3").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // Prepared once outside the loop, so parsing the SQL is not part of the cost of a commit.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t (id, v) VALUES (?, 'DISPATCHED')", -1, &ins,
                     nullptr);
  int i = 0;
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at the start of the transaction rather than at the first
    // write.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The ids repeat after kTasks, so 30,000 iterations write each row three times and the table
    // stops growing at 10,000 rows. REPLACE keeps the repeated ids from failing on the primary
    // key.
    sqlite3_bind_int(ins, 1, i++ % kTasks);
    sqlite3_step(ins);
    // Without the reset, binding the next id to the same statement would be refused.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // prepared statements.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawSQLiteCommits)->Iterations(30000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
