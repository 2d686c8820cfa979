/*
 * Runs the pull and push cycles against a real SQLite database and a fake client that records what
 * it is sent. The tests call PullOnce and PushOnce directly instead of Start, so no timer or loop
 * thread takes part and pauses are noted rather than waited for. Tasks are stored, ended through
 * the dispatch service and then looked for in the client's records and in the lists of
 * unsynchronised tasks. A store that fails and the plain mapping to external tasks are tested at
 * the end.
 */
#include "tasks/engine/cloud.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "database/sql/db.h"
#include "database/sql/tasks/cloudtasks.h"
#include "database/sql/tasks/dispatch.h"
#include "database/sql/tasks/tasks.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Builds a fixed id that carries n in its last byte, so a test can read the number back. The byte
// limits n to 0 to 255; 256 would wrap to 0. Bytes 6 and 8 hold the version 4 and variant marks of
// a UUID.
types::UUID Id(int n) {
  types::UUID u{};
  u.data[6] = 0x40;
  u.data[8] = 0x80;
  u.data[15] = static_cast<std::uint8_t>(n);
  return u;
}
const types::UUID kOrg = Id(200), kSite = Id(201);

// The task service as the loops see it: scripted waiting tasks, recorded reports.
class FakeClient final : public types::TaskClient {
 public:
  errors::Result<std::vector<types::CloudTask>> GetWaitingTasks(const types::UUID& org,
                                                                const types::UUID& site) override {
    EXPECT_EQ(org, kOrg);
    EXPECT_EQ(site, kSite);
    if (unreachable) return errors::Fail("[GetWaitingTasks] failed to do request");
    // The list is not emptied, so a second pull is offered the same tasks again.
    return waiting;
  }
  errors::Status PostExternalTask(const types::ExternalTask& t) override {
    std::lock_guard l(mu);
    // Recorded before the failure is decided: attempts on an unreachable service count too, and a
    // test must clear the list before it checks a later cycle.
    posted.push_back(t);
    if (unreachable) return errors::Fail("connection refused");
    return {};
  }
  errors::Status UpdateTaskStatus(const types::UpdateTask& t) override {
    std::lock_guard l(mu);
    // Byte 15 is the number given to Id, so {2, 3} reads as task 2 reported as done.
    updates.emplace_back(t.TaskID.data[15], static_cast<int>(t.TaskStatus));
    if (unreachable) return errors::Fail("connection refused");
    return {};
  }
  // Taken while a report is recorded; the tests read the lists without it because the cycles run
  // on their own thread.
  std::mutex mu;
  std::vector<types::CloudTask> waiting;
  std::vector<std::pair<int, int>> updates;  // task number, status
  std::vector<types::ExternalTask> posted;
  bool unreachable = false;
};

// Opens a database file of its own for each test, so no rows carry over. An ASSERT that fails in
// SetUp keeps the test body from running.
class CloudLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::DB::Open((dir_ / "t.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
  }
  types::TaskStatus StatusOf(const types::UUID& id) {
    auto f = sql::TaskService(db_).FindTasks({.TaskID = id});
    EXPECT_TRUE(f);
    EXPECT_EQ(f->Tasks.size(), 1u);
    return f->Tasks.empty() ? types::TaskStatus{} : f->Tasks[0]->Status;
  }
  // The service is instantiated for one payload kind, yet the tests end tasks of other kinds
  // through it: here the id alone picks the row.
  void End(const types::UUID& id, types::TaskEndStatus s) {
    ASSERT_TRUE(sql::DispatchTaskService<types::SetTaskStatusTaskPayload>(db_).SetEndStatus(id, s));
  }
  // Returns true at once, meaning no stop came, so a cycle runs through without waiting. It writes
  // into the fixture, which must outlive the loop that holds it.
  engine::Pause Recorder() {
    return [this](std::stop_token, std::chrono::nanoseconds d) {
      pauses_.push_back(d);
      return true;
    };
  }

  // Declared before the database so that it is destroyed after it, and the handle is released
  // while the directory still exists.
  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

TEST_F(CloudLoops, PullStoresEachTaskOnceAndAcknowledgesIt) {
  auto client = std::make_shared<FakeClient>();
  client->waiting = {
      {.TaskID = Id(1),
       .GroupID = Id(9),
       .TargetID = "ACCC8E000001",
       .Payload = types::RestartApplicationTaskPayload{.ApplicationID = 4}},
      {.TaskID = Id(2),
       .GroupID = Id(9),
       .TargetID = "ACCC8E000002",
       .Payload = types::RemoveDeviceFromSiteTaskPayload{}},
  };
  // No pause and no interval are given, since neither matters unless Start is called.
  engine::CloudPull pull(client, std::make_shared<sql::CloudTaskService>(db_), kOrg, kSite);
  pull.PullOnce();
  pull.PullOnce();  // the service offers both again: no second row, acknowledged again
  EXPECT_EQ(client->updates, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {1, 2}, {2, 2}}));
  auto all = sql::TaskService(db_).FindTasks({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Tasks.size(), 2u);
  const auto& t = *all->Tasks[0];
  EXPECT_EQ(t.ID, Id(1));
  EXPECT_EQ(t.GroupID, Id(9));
  EXPECT_EQ(t.Type, types::TaskType::kRestartApp);
  EXPECT_EQ(t.Status, types::TaskStatus::kDispatched);
  EXPECT_EQ(t.Source, types::TaskSource::kCloud);

  // Offered again after the first has ended: only the one still running is acknowledged; the
  // ended one's end status goes out with the next push instead.
  End(Id(1), types::TaskEndStatus::kDone);
  // Drops the four acknowledgements so far, so the next comparison sees the third pull alone.
  client->updates.clear();
  {
    testing_support::LogCapture log;
    pull.PullOnce();
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "[Start] failed to create cloud task"));
  }
  EXPECT_EQ(client->updates, (std::vector<std::pair<int, int>>{{2, 2}}));
  // The refused offer did not disturb the ended task: it still waits here for the push.
  auto outbox = sql::UnSynchronizedTaskService(db_).FindCloudTasks();
  ASSERT_TRUE(outbox);
  ASSERT_EQ(outbox->size(), 1u);
  EXPECT_EQ((*outbox)[0].ID, Id(1));

  testing_support::LogCapture log;
  // A failed fetch is logged as a warning, whereas a task that cannot be stored is logged as an
  // error.
  client->unreachable = true;
  pull.PullOnce();
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn,
                           "[Start] error occurred while fetching waiting tasks in the cloud, "));
}

// Goes through four cycles: one with the service unreachable, one that delivers everything, one
// with nothing to do, and one after the running task has ended.
TEST_F(CloudLoops, PushReportsEndedTasksOnceAndKeepsWhatFailed) {
  sql::CloudTaskService cloud(db_);
  // Entry i belongs to task i + 1, which gives the pairs {1, 1}, {2, 3}, {3, 4}, {4, 5} expected
  // below.
  const std::pair<types::TaskEndStatus, int> ends[] = {{types::TaskEndStatus::kCanceled, 1},
                                                       {types::TaskEndStatus::kDone, 3},
                                                       {types::TaskEndStatus::kFailed, 4},
                                                       {types::TaskEndStatus::kUnsupported, 5}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(cloud.AddTask({.TaskID = Id(i + 1),
                               .GroupID = Id(9),
                               .TargetID = "ACCC8E000001",
                               .Payload = types::UpdateDeviceSoftwareTaskPayload{}}));
    End(Id(i + 1), ends[i].first);
  }
  ASSERT_TRUE(
      cloud.AddTask({.TaskID = Id(5),
                     .GroupID = Id(9),
                     .TargetID = "ACCC8E000001",
                     .Payload = types::UpdateDeviceSoftwareTaskPayload{}}));  // still running
  // These two kinds have an external counterpart; a local task of a kind without one would fail in
  // the mapping and not be posted.
  auto local = sql::TaskService(db_).AddLocalTasks(
      {{.TargetID = "ACCC8E0000AA",
        .Payload = types::DiscoverAddDeviceTaskPayload{.SerialNumber = "ACCC8E0000AA",
                                                       .IP = "192.0.2.7",
                                                       .Username = "root",
                                                       .Password = "pass"}},
       {.TargetID = "ACCC8E0000BB",
        .Payload = types::AddDeviceV2TaskPayload{.Username = "root", .Password = "pass"}}});
  ASSERT_TRUE(local);
  for (auto& t : *local) End(t->ID, types::TaskEndStatus::kDone);

  auto client = std::make_shared<FakeClient>();
  auto unsynced = std::make_shared<sql::UnSynchronizedTaskService>(db_);
  engine::CloudPush push(kOrg, kSite, client, unsynced, 60s, 2s, Recorder());

  client->unreachable = true;  // every task is tried once a cycle, with the pause after each
  {
    testing_support::LogCapture log;
    ASSERT_TRUE(push.PushOnce());
    // Four cloud tasks and two local ones give one error each. The six pauses checked next show
    // that the last task of a list is followed by one too.
    EXPECT_EQ(log.Messages(logger::LogLevel::kError).size(), 6u);
  }
  EXPECT_EQ(pauses_, std::vector<std::chrono::nanoseconds>(6, 2s));
  // A failed report must leave the task unmarked, or the next cycle would not find it.
  EXPECT_EQ(unsynced->FindCloudTasks()->size(), 4u);

  client->unreachable = false;
  client->updates.clear();
  client->posted.clear();
  ASSERT_TRUE(push.PushOnce());
  std::sort(client->updates.begin(), client->updates.end());  // created in one second
  EXPECT_EQ(client->updates, (std::vector<std::pair<int, int>>{{1, 1}, {2, 3}, {3, 4}, {4, 5}}));
  ASSERT_EQ(client->posted.size(), 2u);
  // The order of the two posts is not relied on: they are swapped if needed, so that index 0
  // matches the first local task.
  if (client->posted[0].TaskType != types::ExternalTaskType::kDiscoverAndAddDevice) {
    std::swap(client->posted[0], client->posted[1]);
  }
  EXPECT_EQ(client->posted[0].TaskType, types::ExternalTaskType::kDiscoverAndAddDevice);
  EXPECT_EQ(client->posted[0].TaskStatus, types::ExternalTaskStatus::kDone);
  EXPECT_EQ(client->posted[0].TaskID, (*local)[0]->ID);
  EXPECT_EQ(client->posted[0].GroupID, (*local)[0]->GroupID);
  EXPECT_EQ(client->posted[0].CreatedAt.Unix(), (*local)[0]->CreatedAt.Unix());
  EXPECT_EQ(client->posted[1].TaskType, types::ExternalTaskType::kAddDeviceV2);
  EXPECT_EQ(client->posted[1].OrganizationID, kOrg);
  EXPECT_TRUE(unsynced->FindCloudTasks()->empty());
  EXPECT_TRUE(unsynced->FindLocalTasks()->empty());

  client->updates.clear();
  ASSERT_TRUE(push.PushOnce());  // nothing left; the running task is never reported
  EXPECT_TRUE(client->updates.empty());
  // Once ended, the fifth task turns up in the next cycle alone, as the four before it are already
  // marked.
  End(Id(5), types::TaskEndStatus::kDone);
  ASSERT_TRUE(push.PushOnce());
  EXPECT_EQ(client->updates, (std::vector<std::pair<int, int>>{{5, 3}}));
}

// Fails on the cloud list and counts requests for the local one, so a test can tell that the cycle
// ended before it got there.
class FailingStore final : public types::UnSynchronizedTaskService {
 public:
  errors::Result<std::vector<types::UnSynchronizedCloudTask>> FindCloudTasks() override {
    return errors::Fail("database is locked");
  }
  errors::Result<std::vector<types::UnSynchronizedLocalTask>> FindLocalTasks() override {
    ++localAsked;
    return std::vector<types::UnSynchronizedLocalTask>{};
  }
  errors::Status SetSynchronized(const types::UUID&) override { return {}; }
  int localAsked = 0;
};

// PushOnce must still return true here, since false would end the loop over a passing database
// error.
TEST_F(CloudLoops, NoLocalTaskIsPostedInACycleWhoseCloudListFailed) {
  auto store = std::make_shared<FailingStore>();
  engine::CloudPush push(kOrg, kSite, std::make_shared<FakeClient>(), store, 60s, 2s, Recorder());
  testing_support::LogCapture log;
  EXPECT_TRUE(push.PushOnce());
  EXPECT_EQ(store->localAsked, 0);
  EXPECT_TRUE(log.Contains(
      logger::LogLevel::kError,
      "[Start] cloudpush routine failed to fetch unsynced cloud tasks, database is locked"));
}

TEST(MapToExternalTask, TypesAndStatuses) {
  types::UnSynchronizedLocalTask t{.ID = Id(1),
                                   .GroupID = Id(2),
                                   .TargetID = "ACCC8E000001",
                                   .Type = types::TaskType::kAddDeviceToSite,
                                   .Status = types::TaskEndStatus::kUnsupported};
  auto e = engine::MapToExternalTask(kOrg, kSite, t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->TaskType, types::ExternalTaskType::kAddDevice);
  EXPECT_EQ(e->TaskStatus, types::ExternalTaskStatus::kUnsupported);
  t.Type = types::TaskType::kConfigureDevice;
  EXPECT_EQ(engine::MapToExternalTask(kOrg, kSite, t).error().what(),
            "[mapToExternalTaskType] invalid task type");
  // The type is still invalid from the step before, so getting the status error shows that the
  // status is checked first.
  t.Status = static_cast<types::TaskEndStatus>(9);
  EXPECT_EQ(engine::MapToExternalTask(kOrg, kSite, t).error().what(),
            "[mapToExternalTaskStatus] invalid task status");
}

}  // namespace
