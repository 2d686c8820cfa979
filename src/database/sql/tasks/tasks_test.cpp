/*
 * Checks the task service and its helpers against the database of the base fixture. Tasks go in
 * through AddLocalTasks or as raw rows, and are read back both through the service and with plain
 * SQL, so the stored form is tested apart from the returned objects. Expected time stamps come
 * from now_, and Advance moves the clock between calls, which gives tasks of separate calls a
 * fixed order. The last two tests need no database and call the helpers directly.
 */
#include "database/sql/tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "database/sql/tasks/helpers_test.h"
#include "testing/logcapture/logcapture.h"
#include "types/payloads.h"

namespace {

using sql::Value;
using sql::detail::UUIDText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds the service and two shortcuts for filling the table to the base fixture, so each test
// starts with its own service object.
class TaskServiceTest : public sqltest::TaskDBTest {
 protected:
  // The base must run first, because the service takes its share of db_ when it is built.
  void SetUp() override {
    TaskDBTest::SetUp();
    service_ = std::make_unique<sql::TaskService>(db_);
  }

  // Gives a task of type 10, whose payload holds a password. Tests that only care about order,
  // count or target use it as a filler with a telling target name.
  static types::LocalTask AddDevice(const std::string& target) {
    types::AddDeviceV2TaskPayload p;
    p.UserID = "user-1";
    p.Username = "root";
    p.Password = "secret";
    return {target, p};
  }
  // A failed call is recorded as a test failure and yields an empty vector; EXPECT does not stop
  // the test. The streamed message is evaluated only on failure, so error() is not asked of a
  // success.
  std::vector<std::shared_ptr<types::Task>> Add(std::vector<types::LocalTask> tasks) {
    auto added = service_->AddLocalTasks(tasks);
    EXPECT_TRUE(added) << added.error().Message();
    return added ? *added : std::vector<std::shared_ptr<types::Task>>{};
  }

  std::unique_ptr<sql::TaskService> service_;
};

TEST_F(TaskServiceTest, AddLocalTasksStoresOneGroupWithOutboxRowsAndTheTransactionTime) {
  auto tasks = Add({AddDevice("ACCC8E000001"), AddDevice("ACCC8E000002")});
  ASSERT_EQ(tasks.size(), 2u);
  // Taken from the fixture's clock, so the stamps can be compared exactly instead of within a
  // tolerance.
  const std::string at = RFC3339(now_);
  for (const auto& t : tasks) {
    EXPECT_EQ(t->GroupID, tasks[0]->GroupID);
    EXPECT_EQ(t->Type, types::TaskType::kAddDeviceToSiteV2);
    EXPECT_EQ(t->Source, types::TaskSource::kLocal);
    EXPECT_EQ(t->Status, types::TaskStatus::kDispatched);
    EXPECT_EQ(t->CreatedAt.FormatRFC3339(), at);
    EXPECT_EQ(t->UpdatedAt, t->CreatedAt);
  }
  EXPECT_NE(tasks[0]->ID, tasks[1]->ID);
  EXPECT_EQ(tasks[0]->TargetID, "ACCC8E000001");
  EXPECT_EQ(tasks[1]->TargetID, "ACCC8E000002");

  // The key for the SQL checks below. The row is compared as one text joined with '|', where type
  // 10, source 2 and status 1 appear as the numbers on disk. A NULL column would make the whole
  // text NULL and fail the comparison.
  const std::string id = UUIDText(tasks[0]->ID);
  ASSERT_EQ(id.size(), 36u);
  // Parsing the text and writing it again must give the same characters, so the stored form is the
  // one later lookups by ID will bind.
  EXPECT_EQ(id, sql::detail::UUIDText(*types::ParseUUID(id)));
  EXPECT_EQ(tasks[0]->ID.version(), boost::uuids::uuid::version_random_number_based);
  // The row as the other services and the cloud read it.
  EXPECT_EQ(
      One("SELECT task_type_id || '|' || task_source_id || '|' || task_group || '|' || "
          "target || '|' || task_status_id || '|' || created_at || '|' || updated_at "
          "FROM task WHERE id = ?",
          {id}),
      Value(fmt::format("10|2|{}|ACCC8E000001|1|{}|{}", UUIDText(tasks[0]->GroupID), at, at)));
  // SQLite keeps the storage class with each value, so this tells a payload bound as bytes from
  // one bound as text, which would read the same.
  EXPECT_EQ(One("SELECT typeof(payload) FROM task WHERE id = ?", {id}), Value("blob"));
  EXPECT_EQ(
      Payload(tasks[0]->ID),
      R"({"factoryDefaultPassword":"","password":"secret","userID":"user-1","username":"root"})");
  // One outbox row for each of the two tasks.
  EXPECT_EQ(One("SELECT count(*) FROM task_unsynchronized"), Value(2));

  // A second call makes a group of its own.
  Advance();
  // The clock has moved, so this call must show both a new group and the new time.
  auto more = Add({AddDevice("ACCC8E000003")});
  ASSERT_EQ(more.size(), 1u);
  EXPECT_NE(more[0]->GroupID, tasks[0]->GroupID);
  EXPECT_EQ(more[0]->CreatedAt.FormatRFC3339(), RFC3339(now_));
}

// An empty batch is no error: the transaction commits without an insert.
TEST_F(TaskServiceTest, AddLocalTasksWithNoTasksStoresNothing) {
  auto tasks = Add({});
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(One("SELECT count(*) FROM task"), Value(0));
}

TEST_F(TaskServiceTest, AFailingInsertStoresNoneOfTheGroup) {
  // The trigger aborts only the third insert, so two tasks and their outbox rows are already
  // written in the transaction when it fails. The zero counts below then prove a rollback, not
  // merely a refusal at the start.
  Exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON task WHEN NEW.target = 'dev3' "
      "BEGIN SELECT RAISE(ABORT, 'third refused'); END");
  std::vector<types::LocalTask> five;
  for (int i = 1; i <= 5; ++i) five.push_back(AddDevice("dev" + std::to_string(i)));
  auto added = service_->AddLocalTasks(five);
  ASSERT_FALSE(added);
  // The database's own message must reach the caller.
  EXPECT_THAT(added.error().Message(), HasSubstr("third refused"));
  EXPECT_EQ(One("SELECT count(*) FROM task"), Value(0));
  EXPECT_EQ(One("SELECT count(*) FROM task_unsynchronized"), Value(0));

  // A task without payload is refused before anything is written.
  auto none = service_->AddLocalTasks({AddDevice("dev1"), types::LocalTask{"dev2", {}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "task has no payload");
  // The first task has a payload and is inserted before the second is refused, so this zero shows
  // a rollback as well.
  EXPECT_EQ(One("SELECT count(*) FROM task"), Value(0));
}

TEST_F(TaskServiceTest, GroupSummaryCountsPerStatus) {
  auto tasks = Add({AddDevice("a"), AddDevice("b"), AddDevice("c")});
  ASSERT_EQ(tasks.size(), 3u);
  // A task of another group with the same status; it would raise the counts if the query did not
  // filter by group.
  Add({AddDevice("other-group")});
  // Moves "b" from status 1 to status 2, leaving two tasks in one status and one in the other.
  Exec("UPDATE task SET task_status_id = 2 WHERE id = ?", {UUIDText(tasks[1]->ID)});

  auto summary = service_->GetGroupSummary(tasks[0]->GroupID);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ((*summary)->GroupID, tasks[0]->GroupID);
  EXPECT_EQ((*summary)->NbrOfTasks, 3);
  ASSERT_EQ((*summary)->GroupStatuses.size(), 2u);
  // Keyed by status and compared as sets, so this test does not depend on the order of statuses or
  // targets.
  std::map<types::TaskStatus, std::set<std::string>> targets;
  std::map<types::TaskStatus, int64_t> counts;
  for (const auto& s : (*summary)->GroupStatuses) {
    targets[s->Status] = {s->TargetIDs.begin(), s->TargetIDs.end()};
    counts[s->Status] = s->NbrOfTasks;
  }
  EXPECT_EQ(targets[types::TaskStatus::kDispatched], (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(counts[types::TaskStatus::kDispatched], 2);
  EXPECT_EQ(targets[types::TaskStatus::kDone], (std::set<std::string>{"b"}));
  EXPECT_EQ(counts[types::TaskStatus::kDone], 1);

  // A freshly drawn random ID, which no stored task carries.
  auto unknown = service_->GetGroupSummary(*sql::detail::NewUUID());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "group ID could not be found");
}

TEST_F(TaskServiceTest, GroupSummaryCountsTasksWhateverTheTargetsHold) {
  // A target with a comma must stay one target and count as one task.
  auto tasks = Add({AddDevice("x,y"), AddDevice(""), AddDevice("z")});
  ASSERT_EQ(tasks.size(), 3u);
  auto summary = service_->GetGroupSummary(tasks[0]->GroupID);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ((*summary)->NbrOfTasks, 3);
  ASSERT_EQ((*summary)->GroupStatuses.size(), 1u);
  EXPECT_EQ((*summary)->GroupStatuses[0]->NbrOfTasks, 3);
  // Compared as a vector, so it also pins the insertion order that the query takes from rowid
  // within a status.
  EXPECT_EQ((*summary)->GroupStatuses[0]->TargetIDs, (std::vector<std::string>{"x,y", "", "z"}));
}

TEST_F(TaskServiceTest, FindTasksFiltersPagesAndCounts) {
  // 35 tasks in 35 seconds: 20 of one group (type 10), 15 of another (type 7).
  std::vector<std::shared_ptr<types::Task>> all;
  for (int i = 0; i < 20; ++i) {
    // Each Add draws a group of its own, so every task here is alone in its group. The zero-padded
    // number makes the target name tell the position.
    auto t = Add({AddDevice(fmt::format("g1-{:02}", i))});
    all.push_back(t[0]);
    Advance();
  }
  for (int i = 0; i < 15; ++i) {
    types::DiscoverAddDeviceTaskPayload p;
    p.IP = "10.0.0." + std::to_string(i);
    auto t = Add({{fmt::format("g2-{:02}", i), p}});
    all.push_back(t[0]);
    Advance();
  }
  // Takes "g1-04" out of the dispatched tasks, so one task has status 3 and 19 of the 20 with type
  // 10 keep status 1.
  Exec("UPDATE task SET task_status_id = 3 WHERE id = ?", {UUIDText(all[4]->ID)});

  // Reduces a result to its target names, which say at once which tasks came back and in what
  // order.
  auto targets = [](const sql::TaskService::FoundTasks& f) {
    std::vector<std::string> out;
    for (const auto& t : f.Tasks) out.push_back(t->TargetID);
    return out;
  };

  auto every = service_->FindTasks({});
  ASSERT_TRUE(every) << every.error().Message();
  EXPECT_EQ(every->Total, 35);
  ASSERT_EQ(every->Tasks.size(), 35u);
  EXPECT_EQ(every->Tasks.front()->TargetID, "g1-00");  // oldest first
  EXPECT_EQ(every->Tasks.back()->TargetID, "g2-14");

  types::TaskFilter page;
  // Skips the 20 tasks of the first loop, so the page starts at "g2-00", while Total still counts
  // all 35.
  page.Limit = 10;
  page.Offset = 20;
  auto paged = service_->FindTasks(page);
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->Total, 35);
  ASSERT_EQ(paged->Tasks.size(), 10u);
  EXPECT_EQ(paged->Tasks.front()->TargetID, "g2-00");

  struct Case {
    const char* name;
    types::TaskFilter filter;
    std::vector<std::string> want;
    int64_t total;
  };
  // Index 21 is the second task of the second loop, hence "g2-01". The paged case skips one of 15
  // and takes two; the combined filter matches 19 but returns one. In each case the total ignores
  // the paging.
  std::vector<Case> cases = {
      {"by id", {.TaskID = all[3]->ID}, {"g1-03"}, 1},
      {"by group", {.GroupID = all[21]->GroupID}, {"g2-01"}, 1},
      {"by type, paged",
       {.TaskType = types::TaskType::kDiscoverAndAddDevice, .Limit = 2, .Offset = 1},
       {"g2-01", "g2-02"},
       15},
      {"by status", {.Status = types::TaskStatus::kFailed}, {"g1-04"}, 1},
      {"type and status",
       {.TaskType = types::TaskType::kAddDeviceToSiteV2,
        .Status = types::TaskStatus::kDispatched,
        .Limit = 1},
       {"g1-00"},
       19},
      {"no match", {.TaskType = types::TaskType::kRestartApp}, {}, 0},
  };
  for (const auto& c : cases) {
    auto found = service_->FindTasks(c.filter);
    ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
    EXPECT_EQ(targets(*found), c.want) << c.name;
    EXPECT_EQ(found->Total, c.total) << c.name;
  }

  // SQLite takes OFFSET only behind LIMIT.
  EXPECT_FALSE(service_->FindTasks({.Offset = 5}));
}

TEST_F(TaskServiceTest, FindTasksReadsBackEveryPayloadKind) {
  types::SetMaintenanceWindowTaskPayload window;
  window.StartHour = 22;
  window.StartDate = types::SetMaintenanceWindowTaskPayloadStartDate{2024, 3, 1};
  window.Duration = 4;
  window.WeekInterval = 2;
  types::ConfigureDeviceTaskPayload configure;
  configure.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{"Europe/Stockholm"};
  types::DiscoverAddDeviceTaskPayload discover;
  discover.IP = "10.0.0.9";
  discover.HTTPPort = 8080;
  discover.NiceName = "Lobby";
  types::UpgradeFirmwareTaskPayload upgrade;
  upgrade.Version = "11.2.3";
  types::SetTaskStatusTaskPayload test;
  test.Status = types::SetTaskStatusTaskPayloadTaskStatus::kFailed;
  types::RestartApplicationTaskPayload restart;
  restart.ApplicationID = 7;
  types::SetUpdateWindowTaskPayload update;
  update.StartHour = 23;

  // One payload for each type that mapTaskPayload knows. A new type there needs an entry here to
  // have its round trip tested.
  const std::vector<types::Payloader> payloads = {
      test,
      upgrade,
      types::ClearUpdateWindowTaskPayload{},
      update,
      types::AddDeviceV1TaskPayload{"u1"},
      discover,
      configure,
      restart,
      types::AddDeviceV2TaskPayload{"u2", "", "", "factory"},
      types::UpdateDeviceSoftwareTaskPayload{},
      window,
      types::RemoveDeviceFromSiteTaskPayload{}};
  std::vector<types::LocalTask> tasks;
  for (const auto& p : payloads) tasks.push_back({"dev", p});
  auto added = Add(tasks);
  ASSERT_EQ(added.size(), payloads.size());

  auto found = service_->FindTasks({});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Tasks.size(), payloads.size());
  // All tasks were added in one call and share a time stamp, so they are matched by type and not
  // by position.
  std::map<types::TaskType, std::shared_ptr<types::Task>> byType;
  for (const auto& t : found->Tasks) byType[t->Type] = t;
  for (const auto& p : payloads) {
    const auto& t = byType[p.TaskType()];
    // operator[] gives a null pointer for a type that did not come back, so this must stop the
    // test before the pointer is used.
    ASSERT_TRUE(t) << types::String(p.TaskType());
    ASSERT_TRUE(t->Payload) << types::String(p.TaskType());
    EXPECT_EQ(t->Payload.TaskType(), p.TaskType());
    // Comparing the JSON covers every serialised field without a comparison for each record type.
    EXPECT_EQ(t->Payload.ToJSON(), p.ToJSON()) << types::String(p.TaskType());
  }
  EXPECT_EQ(Payload(added[9]->ID), "{}");  // the empty records
  ASSERT_TRUE(byType[types::TaskType::kDiscoverAndAddDevice]
                  ->Payload.As<types::DiscoverAddDeviceTaskPayload>());
  EXPECT_EQ(byType[types::TaskType::kDiscoverAndAddDevice]
                ->Payload.As<types::DiscoverAddDeviceTaskPayload>()
                ->NiceName,
            "Lobby");
}

TEST_F(TaskServiceTest, FindTasksKeepsTasksWhosePayloadDoesNotDecode) {
  RawTask(11, 1, "not json at all");  // the empty record, whatever the bytes hold
  // Each row needs a later time than the one before, since the checks below address the tasks by
  // index.
  Advance();
  RawTask(1, 1, "{}");  // no kind
  Advance();
  // A known type with valid JSON but text where a number belongs, so it fails inside the decoder
  // and not in the switch.
  RawTask(9, 1, R"({"applicationID":"seven"})");
  Advance();
  // Text instead of blob is read as well.
  RawTask(6, 1, R"({"userID":"u"})");

  // Must exist before FindTasks runs, to catch what it logs.
  testing_support::LogCapture log;
  auto found = service_->FindTasks({});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->Tasks.size(), 4u);
  EXPECT_EQ(found->Tasks[0]->Type, types::TaskType::kUpdateDeviceSoftware);
  EXPECT_TRUE(found->Tasks[0]->Payload.As<types::UpdateDeviceSoftwareTaskPayload>());
  EXPECT_FALSE(found->Tasks[1]->Payload);
  EXPECT_FALSE(found->Tasks[2]->Payload);
  ASSERT_TRUE(found->Tasks[3]->Payload.As<types::AddDeviceV1TaskPayload>());
  EXPECT_EQ(found->Tasks[3]->Payload.As<types::AddDeviceV1TaskPayload>()->UserID, "u");
  int errors = 0;
  bool unknown = false;
  for (const auto& e : log.Entries()) {
    if (e.Level != logging::Level::kError) continue;
    ++errors;
    unknown = unknown || e.Message == "unknown task type";
  }
  // Types 1 and 9 log one error each; the other two tasks decode and log none.
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(unknown);
}

TEST(TaskPayloads, MapTaskPayloadRefusesKindsWithoutPayload) {
  // Numbers on both sides of the known range and one inside the enum's low end, all with valid
  // JSON, so only the type can be the cause of the error.
  for (int t : {0, 1, 14}) {
    auto p = sql::detail::mapTaskPayload(static_cast<types::TaskType>(t), "{}");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "unknown task type");
  }
  // Cut-off JSON fails for a type that is decoded, while the next line passes broken JSON to a
  // type whose bytes are ignored.
  EXPECT_FALSE(sql::detail::mapTaskPayload(types::TaskType::kRestartApp, "{"));
  EXPECT_TRUE(sql::detail::mapTaskPayload(types::TaskType::kRemoveDeviceFromSite, "["));
}

TEST(TaskUUIDs, CanonicalLowerCaseTextAndParsing) {
  // Upper-case input is accepted, but the text written back is lower case, so lookups by text
  // match however the caller spelled the ID.
  auto id = types::ParseUUID("6F1C2E3A-9B4D-4E5F-8A7B-0C1D2E3F4A5B");
  ASSERT_TRUE(id);
  EXPECT_EQ(sql::detail::UUIDText(*id), "6f1c2e3a-9b4d-4e5f-8a7b-0c1d2e3f4a5b");
  EXPECT_FALSE(types::ParseUUID("not-a-uuid"));
  EXPECT_FALSE(types::ParseUUID(""));
}

}  // namespace
