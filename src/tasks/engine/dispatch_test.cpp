#include "tasks/engine/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "database/sql/db.h"
#include "database/sql/tasks/cloudtasks.h"
#include "database/sql/tasks/dispatch.h"
#include "database/sql/tasks/tasks.h"
#include "tasks/workers/settaskstatus/worker.h"
#include "testing/eventually/eventually.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Payload = types::SetTaskStatusTaskPayload;
using Task = types::DispatchedTask<Payload>;

types::UUID Id(int n) {
  types::UUID u{};
  u.data[15] = static_cast<std::uint8_t>(n);
  return u;
}
int Num(const types::UUID& u) { return u.data[15]; }

// One ordered record of what the dispatcher did, and a pause that the test steps through.
class Script {
 public:
  void Note(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // How many end statuses were stored.
  long Ended() {
    std::lock_guard l(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [](const std::string& x) { return x.starts_with("end "); });
  }
  // Each wait is noted with its length; the pause returns false (stop) after `rounds` waits.
  engine::Pause Pause(int rounds) {
    return [this, rounds](std::stop_token, std::chrono::nanoseconds d) {
      std::unique_lock l(mu_);
      events_.push_back(
          "wait " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) +
          "s");
      return ++waits_ <= rounds;
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  int waits_ = 0;
};

class FakeService final : public types::DispatchTaskService<Payload> {
 public:
  FakeService(Script& s, std::vector<std::vector<Task>> polls) : s_(s), polls_(std::move(polls)) {}
  errors::Result<types::FoundTasks<Payload>> FindTasks(std::int64_t limit,
                                                       std::int64_t offset) override {
    s_.Note("find " + std::to_string(limit) + " " + std::to_string(offset));
    if (next_ >= polls_.size()) return types::FoundTasks<Payload>{};
    auto& batch = polls_[next_++];
    if (batch.empty() && failNext) {
      failNext = false;
      return errors::Fail("database is locked");
    }
    return types::FoundTasks<Payload>{batch, static_cast<std::int64_t>(batch.size())};
  }
  errors::Status SetEndStatus(const types::UUID& id, types::TaskEndStatus st) override {
    s_.Note("end " + std::to_string(Num(id)) + " " + std::to_string(static_cast<int>(st)));
    return {};
  }
  bool failNext = false;

 private:
  Script& s_;
  std::vector<std::vector<Task>> polls_;
  std::size_t next_ = 0;
};

// Holds every task until `release` of them run at once, so the test sees the concurrency bound.
class GateWorker final : public types::TaskWorker<Payload> {
 public:
  GateWorker(Script& s, int release) : s_(s), release_(release) {}
  types::TaskOutcome Perform(const Task& t) override {
    std::unique_lock l(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    s_.Note("run " + std::to_string(Num(t.ID)));
    cv_.notify_all();
    cv_.wait_for(l, 60s, [&] { return running_ >= release_ || released_; });
    released_ = true;  // once the bound was reached, the rest run through
    --running_;
    return t.Payload.Status == types::SetTaskStatusTaskPayloadTaskStatus{}
               ? types::TaskEndStatus::kDone
               : static_cast<types::TaskEndStatus>(t.Payload.Status);
  }
  int MaxRunning() {
    std::lock_guard l(mu_);
    return maxRunning_;
  }

 private:
  Script& s_;
  int release_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, maxRunning_ = 0;
  bool released_ = false;
};

// Holds every task until the test lets them go.
class HeldWorker final : public types::TaskWorker<Payload> {
 public:
  explicit HeldWorker(Script& s) : s_(s) {}
  types::TaskOutcome Perform(const Task& t) override {
    s_.Note("run " + std::to_string(Num(t.ID)));
    std::unique_lock l(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return types::TaskEndStatus::kDone;
  }
  bool WaitRunning(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return running_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Script& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
};

std::vector<Task> Tasks(int from, int to) {
  std::vector<Task> v;
  for (int i = from; i <= to; ++i) v.push_back({Id(i), "ACCC8E000001", {}});
  return v;
}

TEST(Dispatch, FirstPollOneIntervalAfterStartNextOneAfterTheBatchEnds) {
  Script s;
  auto svc = std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{Tasks(1, 2), {}});
  auto worker = std::make_shared<GateWorker>(s, 1);
  {
    engine::Dispatch<Payload> d(worker, svc, 2, 75s, 2, s.Pause(2));
    d.Start();
  }  // the script's pause ends the loop after its rounds; the destructor waits for that
  auto e = s.Events();
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e[0], "wait 75s");
  EXPECT_EQ(e[1], "find 2 0");
  // Both tasks ran and ended (in either order) before the next wait.
  std::vector<std::string> mid(e.begin() + 2, e.begin() + 6);
  std::sort(mid.begin(), mid.end());
  EXPECT_EQ(mid, (std::vector<std::string>{"end 1 2", "end 2 2", "run 1", "run 2"}));
  EXPECT_EQ(e[6], "wait 75s");
  EXPECT_EQ(e[7], "find 2 0");
  EXPECT_EQ(e[8], "wait 75s");  // an empty poll runs nothing; the stop ends the loop here
}

TEST(Dispatch, AtMostTheConcurrencyLimitRunAtOnce) {
  Script s;
  auto svc = std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{Tasks(1, 7)});
  auto worker = std::make_shared<GateWorker>(s, 5);
  {
    engine::Dispatch<Payload> d(worker, svc, 100, 10s, 5, s.Pause(1));
    d.Start();
  }
  auto e = s.Events();
  EXPECT_EQ(worker->MaxRunning(), 5);
  // The first five start in fetched order before any ends; the next poll waits for all seven.
  std::vector<std::string> first(e.begin() + 2, e.begin() + 7);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"run 1", "run 2", "run 3", "run 4", "run 5"}));
  EXPECT_EQ(e.back(), "wait 10s");
  EXPECT_EQ(std::count(e.begin(), e.end(), "wait 10s"), 2);
}

// The runner pool every kind shares bounds a batch beside the poll's own thread, and a pool
// that some other work holds slows the batch without stalling it.
TEST(Dispatch, ABatchRunsOnItsPollsThreadAndTheSharedRunners) {
  struct Case {
    const char* name;
    bool poolHeld;
    int expectMax;  // one poll thread plus the pool's two runners, or the poll's thread alone
  };
  for (const Case& c : {Case{"free pool", false, 3}, Case{"held pool", true, 1}}) {
    SCOPED_TRACE(c.name);
    Script s;
    utils::WorkerPool runners({.threads = c.poolHeld ? 1u : 2u, .name = "test runners"});
    std::promise<void> release;
    std::promise<void> holding;
    if (c.poolHeld) {
      runners.Submit([&, f = release.get_future().share()](std::stop_token) {
        holding.set_value();
        f.wait();
      });
      holding.get_future().wait();
    }
    auto svc = std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{Tasks(1, 7)});
    auto worker = std::make_shared<GateWorker>(s, c.expectMax);
    {
      engine::Dispatch<Payload> d(worker, svc, 100, 10s, 5, s.Pause(1), &runners);
      d.Start();
    }
    EXPECT_EQ(worker->MaxRunning(), c.expectMax);
    EXPECT_EQ(s.Ended(), 7);
    if (c.poolHeld) release.set_value();
  }
}

TEST(Dispatch, AFetchErrorCostsOneCycle) {
  Script s;
  auto svc = std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{{}, Tasks(3, 3)});
  svc->failNext = true;
  auto worker = std::make_shared<GateWorker>(s, 1);
  {
    engine::Dispatch<Payload> d(worker, svc, 5, 85s, 5, s.Pause(2));
    d.Start();
  }
  EXPECT_EQ(s.Events(), (std::vector<std::string>{"wait 85s", "find 5 0", "wait 85s", "find 5 0",
                                                  "run 3", "end 3 2", "wait 85s"}));
}

TEST(Dispatch, StopDuringABatchLetsItFinish) {
  Script s;
  auto svc = std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{Tasks(1, 3)});
  auto worker = std::make_shared<HeldWorker>(s);
  // The first pause hands over the loop's stop token and polls at once; later ones end only
  // on the stop.
  std::mutex mu;
  std::stop_token loopStop;
  engine::Pause pause = [&, first = true](std::stop_token st, std::chrono::nanoseconds) mutable {
    if (first) {
      first = false;
      std::lock_guard l(mu);
      loopStop = st;
      return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, st, [] { return false; });
    return false;
  };
  engine::Dispatch<Payload> d(worker, svc, 10, 1ms, 3, pause);
  std::jthread stopper;
  struct ReleaseAtEnd {
    HeldWorker& w;
    ~ReleaseAtEnd() { w.Release(); }
  } releaseAtEnd{*worker};  // a failed assertion must not leave the batch held
  d.Start();
  ASSERT_TRUE(worker->WaitRunning(3));
  stopper = std::jthread(
      [&] { d.Stop(); });  // returns once the batch has ended and the loop saw the stop
  ASSERT_TRUE(testing_support::Eventually([&] {
    std::lock_guard l(mu);
    return loopStop.stop_requested();
  }));
  EXPECT_EQ(s.Events().size(), 4u);  // one poll, three tasks running, none ended
  worker->Release();
  stopper.join();
  auto e = s.Events();
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto& x) { return x.rfind("end", 0) == 0; }), 3);
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto& x) { return x.rfind("find", 0) == 0; }), 1);
}

// Answers interrupted for the tasks it is told, the payload's status for the others.
class StoppedWorker final : public types::TaskWorker<Payload> {
 public:
  StoppedWorker(Script& s, std::vector<int> interrupted)
      : s_(s), interrupted_(std::move(interrupted)) {}
  types::TaskOutcome Perform(const Task& t) override {
    s_.Note("run " + std::to_string(Num(t.ID)));
    if (std::find(interrupted_.begin(), interrupted_.end(), Num(t.ID)) != interrupted_.end())
      return types::TaskOutcome::Interrupted();
    return types::TaskEndStatus::kDone;
  }

 private:
  Script& s_;
  std::vector<int> interrupted_;
};

// A run the stop broke off stores nothing, and the batch starts no further task: the stop
// would break those off too. Nor does the dispatcher poll again: a task run again during the
// stop would begin work that the stop then cuts short.
TEST(Dispatch, AnInterruptedRunStoresNothingAndEndsTheBatchAndThePolls) {
  Script s;
  auto svc =
      std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{Tasks(1, 3), Tasks(1, 3)});
  auto worker = std::make_shared<StoppedWorker>(s, std::vector<int>{2});
  {
    engine::Dispatch<Payload> d(worker, svc, 10, 5s, 1, s.Pause(2));
    d.Start();
  }
  EXPECT_EQ(s.Events(),
            (std::vector<std::string>{"wait 5s", "find 10 0", "run 1", "end 1 2", "run 2"}));
}

class RefusingService final : public types::DispatchTaskService<Payload> {
 public:
  errors::Result<types::FoundTasks<Payload>> FindTasks(std::int64_t, std::int64_t) override {
    return types::FoundTasks<Payload>{Tasks(1, 1), 1};
  }
  errors::Status SetEndStatus(const types::UUID&, types::TaskEndStatus) override {
    return errors::Fail("invalid task end status");
  }
};

// A task whose end cannot be stored would run again and again: the process ends instead.
TEST(DispatchDeathTest, AnEndStatusThatCannotBeStoredEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Script s;
        engine::Dispatch<Payload> d(std::make_shared<GateWorker>(s, 1),
                                    std::make_shared<RefusingService>(), 1, 1ms, 1);
        d.Start();
        std::promise<void>().get_future().wait();  // the first task's end ends the process
      },
      "failed to update status for task \"00000000-0000-0000-0000-000000000001\", invalid task end "
      "status");
}

// The whole path through the task table: the test task ends with the status it names.
// A batch lasts as long as its tasks wait (an update window, a device's progress): batches of
// more kinds than the scheduler has workers (16) all run, and hold none of those workers.
TEST(Dispatch, WaitingBatchesHoldNoSchedulerWorker) {
  constexpr int kKinds = 17;
  Script s;
  auto worker = std::make_shared<HeldWorker>(s);
  std::vector<std::unique_ptr<engine::Dispatch<Payload>>> kinds;
  for (int i = 1; i <= kKinds; ++i) {
    auto svc = std::make_shared<FakeService>(s, std::vector<std::vector<Task>>{Tasks(i, i)});
    kinds.push_back(std::make_unique<engine::Dispatch<Payload>>(worker, svc, 1, 1ms, 1));
    kinds.back()->Start();
  }
  EXPECT_TRUE(worker->WaitRunning(kKinds));
  // And a timer of the scheduler still runs meanwhile.
  std::promise<void> ran;
  auto timer =
      utils::Scheduler::Process().Start(1ms, [&](std::stop_token) -> utils::Scheduler::Next {
        ran.set_value();
        return std::nullopt;
      });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  worker->Release();
  kinds.clear();  // each waits for its batch's end
  EXPECT_EQ(s.Ended(), kKinds);
}

TEST(Dispatch, TestTasksEndWithTheirStatusInTheTaskTable) {
  testing_support::TempDir dir;
  auto db = sql::DB::Open((dir / "tasks.sqlite3").string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Initialize());
  sql::CloudTaskService cloud(*db);
  const std::pair<int, types::TaskStatus> cases[] = {
      {1, types::TaskStatus::kCanceled}, {2, types::TaskStatus::kDone},
      {3, types::TaskStatus::kFailed},   {4, types::TaskStatus::kUnsupported},
      {0, types::TaskStatus::kFailed},  // "invalid status"
  };
  for (const auto& [status, _] : cases) {
    types::CloudTask t{.TaskID = Id(10 + status), .GroupID = Id(99), .TargetID = "ACCC8E000001"};
    t.Payload = Payload{.Async = status == 2,
                        .Status = static_cast<types::SetTaskStatusTaskPayloadTaskStatus>(status)};
    ASSERT_TRUE(cloud.AddTask(t));
  }
  auto svc = std::make_shared<sql::DispatchTaskService<Payload>>(*db);
  auto worker = std::make_shared<settaskstatus::Worker>(10ms);
  {
    engine::Dispatch<Payload> d(worker, svc, 10, 1ms, 1);
    d.Start();
    ASSERT_TRUE(testing_support::Eventually([&] {
      auto left = svc->FindTasks(10, 0);
      return left && left->Tasks.empty();
    }));
  }
  sql::TaskService tasks(*db);
  for (const auto& [status, want] : cases) {
    auto found = tasks.FindTasks({.TaskID = Id(10 + status)});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->Tasks.size(), 1u);
    EXPECT_EQ(found->Tasks[0]->Status, want) << status;
  }
}

// The worker doubles of the stop test: each holds its task until both run, so that both start
// whatever the fetched order; one ends failed for a reason of its own while the stop is asked,
// the other is broken off by that stop.
class StopTimeWorker final : public types::TaskWorker<Payload> {
 public:
  StopTimeWorker(std::stop_token stop, int failing) : stop_(stop), failing_(failing) {}
  types::TaskOutcome Perform(const Task& t) override {
    {
      std::unique_lock l(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(l, [&] { return running_ >= 2; });
    }
    if (!stop_.stop_requested()) return types::TaskEndStatus::kDone;
    if (Num(t.ID) == failing_) return types::TaskEndStatus::kFailed;  // the device refused
    return types::TaskOutcome::Interrupted();
  }

 private:
  std::stop_token stop_;
  int failing_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Through the task table: the task the stop broke off stays DISPATCHED and is not among the
// ended tasks reported to the cloud; the one that failed at stop time for a real reason is
// stored FAILED. A new dispatcher over the same table (the next start) runs the first again.
TEST(Dispatch, AnInterruptedTaskStaysForTheNextStartAFailureAtStopTimeIsStored) {
  testing_support::TempDir dir;
  auto db = sql::DB::Open((dir / "tasks.sqlite3").string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Initialize());
  sql::CloudTaskService cloud(*db);
  for (int n : {1, 2}) {
    types::CloudTask t{.TaskID = Id(n), .GroupID = Id(99), .TargetID = "ACCC8E000001"};
    t.Payload = Payload{.Status = types::SetTaskStatusTaskPayloadTaskStatus(2)};
    ASSERT_TRUE(cloud.AddTask(t));
  }
  auto svc = std::make_shared<sql::DispatchTaskService<Payload>>(*db);
  // One poll, then the loop ends.
  auto onePoll = [] {
    return [first = true](std::stop_token, std::chrono::nanoseconds) mutable {
      return std::exchange(first, false);
    };
  };
  std::stop_source stop;
  stop.request_stop();
  {
    engine::Dispatch<Payload> d(std::make_shared<StopTimeWorker>(stop.get_token(), 1), svc, 10, 85s,
                                5, onePoll());
    d.Start();
  }
  sql::TaskService tasks(*db);
  auto status = [&](int n) {
    auto found = tasks.FindTasks({.TaskID = Id(n)});
    EXPECT_TRUE(found && found->Tasks.size() == 1u);
    return found && !found->Tasks.empty() ? found->Tasks[0]->Status : types::TaskStatus{};
  };
  EXPECT_EQ(status(1), types::TaskStatus::kFailed);
  EXPECT_EQ(status(2), types::TaskStatus::kDispatched);
  auto ended = sql::UnSynchronizedTaskService(*db).FindCloudTasks();
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ(Num((*ended)[0].ID), 1);
  EXPECT_EQ((*ended)[0].Status, types::TaskEndStatus::kFailed);

  {
    engine::Dispatch<Payload> d(std::make_shared<settaskstatus::Worker>(), svc, 10, 85s, 5,
                                onePoll());
    d.Start();
  }
  EXPECT_EQ(status(2), types::TaskStatus::kDone);
}

}  // namespace
