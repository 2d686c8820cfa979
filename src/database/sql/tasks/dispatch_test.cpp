/*
 * Checks the dispatch services against a real database: paging of waiting tasks, payload decoding,
 * end statuses and the blanking of passwords. Tasks enter through the local task service or, where
 * a test needs an ended, cloud or malformed row at once, through RawTask. Results are read back
 * through the services and by raw SQL, since the dispatch listing no longer shows a task once it
 * has ended. The database's clock stands still unless a test or helper moves it, so order and
 * timestamps are exact.
 */
#include "database/sql/tasks/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sql/tasks/cloudtasks.h"
#include "database/sql/tasks/helpers_test.h"
#include "database/sql/tasks/tasks.h"
#include "testing/logcapture/logcapture.h"

namespace {

using sql::Value;
using sql::detail::UUIDText;
using ::testing::HasSubstr;

class DispatchTest : public sqltest::TaskDBTest {
 protected:
  // Adds the tasks one at a time and a second apart, so the returned IDs are in oldest-first order
  // and ids[i] belongs to the target with number i, as dev-007 for ids[7].
  template <class P>
  std::vector<types::UUID> Store(int n, const P& payload, const std::string& prefix = "dev") {
    sql::TaskService service(db_);
    std::vector<types::UUID> ids;
    for (int i = 0; i < n; ++i) {
      auto t = service.AddLocalTasks({{fmt::format("{}-{:03}", prefix, i), payload}});
      EXPECT_TRUE(t) << t.error().Message();
      if (t) ids.push_back((*t)[0]->ID);
      Advance();
    }
    return ids;
  }
  template <class P>
  static std::vector<std::string> Targets(const types::FoundTasks<P>& f) {
    std::vector<std::string> out;
    for (const auto& t : f.Tasks) out.push_back(t.TargetID);
    return out;
  }
};

TEST_F(DispatchTest, FindTasksPagesTheOldestWaitingTasksOfItsKind) {
  sql::DispatchTaskService<types::RestartApplicationTaskPayload> service(db_);
  auto empty = service.FindTasks(100, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Tasks.empty());
  EXPECT_EQ(empty->Total, 0);

  types::RestartApplicationTaskPayload restart;
  restart.ApplicationID = 3;
  auto ids = Store(250, restart);
  // Neither another kind nor an ended task of this kind is waiting.
  Store(3, types::AddDeviceV1TaskPayload{"u"}, "other");
  // One row of kind 9 in each end status. Without its status condition the query would count 254
  // instead of 250, and without its kind condition 253.
  for (int s : {2, 3, 4, 5}) {
    RawTask(9, s, R"({"applicationID":1})", 2, fmt::format("ended-{}", s));
  }

  auto page = service.FindTasks(100, 0);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 250);
  ASSERT_EQ(page->Tasks.size(), 100u);
  for (size_t i = 0; i < page->Tasks.size(); ++i) {
    EXPECT_EQ(page->Tasks[i].ID, ids[i]);
    EXPECT_EQ(page->Tasks[i].TargetID, fmt::format("dev-{:03}", i));
    EXPECT_EQ(page->Tasks[i].Payload.ApplicationID, 3);
  }
  auto later = service.FindTasks(100, 200);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Tasks.size(), 50u);
  EXPECT_EQ(later->Tasks.front().TargetID, "dev-200");

  for (auto [limit, offset] : {std::pair{0, 0}, std::pair{-1, -1}}) {
    auto all = service.FindTasks(limit, offset);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Tasks.size(), 250u);
    EXPECT_EQ(all->Total, 250);
  }

  // A task leaves the list once it has an end status.
  ASSERT_TRUE(service.SetEndStatus(ids[0], types::TaskEndStatus::kDone));
  auto after = service.FindTasks(1, 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Total, 249);
  EXPECT_EQ(after->Tasks.at(0).ID, ids[1]);
}

// A record that failed to decode here would be ended as failed and drop out of the list, so the
// sizes show that the stored payloads were accepted.
TEST_F(DispatchTest, EmptyPayloadRecordsDecodeFromTheStoredObject) {
  Store(2, types::UpdateDeviceSoftwareTaskPayload{});
  Store(1, types::RemoveDeviceFromSiteTaskPayload{});
  sql::DispatchTaskService<types::UpdateDeviceSoftwareTaskPayload> update(db_);
  sql::DispatchTaskService<types::RemoveDeviceFromSiteTaskPayload> remove(db_);
  auto u = update.FindTasks(50, 0);
  auto r = remove.FindTasks(100, 0);
  ASSERT_TRUE(u);
  ASSERT_TRUE(r);
  EXPECT_EQ(u->Tasks.size(), 2u);
  EXPECT_EQ(r->Tasks.size(), 1u);
}

TEST_F(DispatchTest, AnUndecodablePayloadEndsItsTaskAsFailedAndTheOthersRun) {
  types::RestartApplicationTaskPayload restart;
  restart.ApplicationID = 3;
  auto before = Store(1, restart, "before");
  // A string where the record has a number. Source 1 makes it a cloud task, which the cloud finder
  // at the end of the test depends on.
  auto poison = RawTask(9, 1, R"({"applicationID":"seven"})", 1, "poison");
  Advance();
  auto after = Store(2, restart, "after");

  sql::DispatchTaskService<types::RestartApplicationTaskPayload> service(db_);
  testing_support::LogCapture log;
  auto found = service.FindTasks(5, 0);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(Targets(*found), (std::vector<std::string>{"before-000", "after-000", "after-001"}));
  // The query counted four waiting tasks; one was ended during the fetch, and its number is taken
  // off to give three.
  EXPECT_EQ(found->Total, 3);
  EXPECT_EQ(Status(poison), 3);  // FAILED
  EXPECT_TRUE(
      log.Contains(logging::Level::kError, UUIDText(poison) + " of type 9 - \"RESTART_APP\""));

  // Later fetches no longer meet it, and the cloud hears of the failure.
  auto again = service.FindTasks(5, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tasks.size(), 3u);
  sql::UnSynchronizedTaskService outbox(db_);
  auto cloud = outbox.FindCloudTasks();
  ASSERT_TRUE(cloud);
  // The three good tasks are local and still waiting, so the bad one is the sole ended cloud task.
  ASSERT_EQ(cloud->size(), 1u);
  EXPECT_EQ((*cloud)[0].ID, poison);
  EXPECT_EQ((*cloud)[0].Status, types::TaskEndStatus::kFailed);
}

TEST_F(DispatchTest, SetEndStatusStoresTheMatchingStatusAndTime) {
  sql::DispatchTaskService<types::AddDeviceV1TaskPayload> service(db_);
  const std::string created = RFC3339(now_);
  struct Case {
    types::TaskEndStatus end;
    int64_t stored;
  };
  for (auto c :
       {Case{types::TaskEndStatus::kCanceled, 4}, Case{types::TaskEndStatus::kDone, 2},
        Case{types::TaskEndStatus::kFailed, 3}, Case{types::TaskEndStatus::kUnsupported, 5}}) {
    SetNow(1709287200);
    auto id = Store(1, types::AddDeviceV1TaskPayload{"u"})[0];
    // An hour after creation: created_at must keep the first time while updated_at takes the
    // second. Setting the clock anew in each round undoes the second that Store adds.
    SetNow(1709290800);
    ASSERT_TRUE(service.SetEndStatus(id, c.end));
    EXPECT_EQ(Status(id), c.stored);
    EXPECT_EQ(One("SELECT created_at || ' ' || updated_at FROM task WHERE id = ?", {UUIDText(id)}),
              Value(created + " " + RFC3339(1709290800)));
  }

  // Any other value writes nothing; an unknown ID changes nothing and succeeds.
  auto id = Store(1, types::AddDeviceV1TaskPayload{"u"})[0];
  for (int bad : {0, 5}) {
    auto st = service.SetEndStatus(id, static_cast<types::TaskEndStatus>(bad));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid task end status");
  }
  EXPECT_EQ(Status(id), 1);
  // Joins the ID, status and update time of every task into one value, so a change to any row
  // would show after the call with the unknown ID.
  const Value snapshot = One("SELECT group_concat(id || task_status_id || updated_at) FROM task");
  EXPECT_TRUE(service.SetEndStatus(*sql::detail::NewUUID(), types::TaskEndStatus::kDone));
  EXPECT_EQ(One("SELECT group_concat(id || task_status_id || updated_at) FROM task"), snapshot);
}

TEST_F(DispatchTest, EndingATaskClearsThePasswordsOfItsPayload) {
  types::AddDeviceV2TaskPayload add{"user-1", "root", "pass", "factory"};
  types::DiscoverAddDeviceTaskPayload discover;
  discover.SerialNumber = "ACCC8E000001";
  discover.IP = "10.0.0.1";
  discover.UserID = "user-2";
  discover.Username = "admin";
  discover.Password = "pass2";
  discover.HTTPPort = 80;
  discover.NiceName = "Lobby";
  types::UpgradeFirmwareTaskPayload upgrade;
  upgrade.Version = "11.1.0";
  const auto addID = Store(1, add)[0];
  const auto discoverID = Store(1, discover)[0];
  const auto upgradeID = Store(1, upgrade)[0];
  // Kind 10, the same as the first task's, but its JSON is cut off, so the password in it cannot
  // be blanked as a field.
  const auto brokenID = RawTask(10, 1, R"({"password":"pass3",)");
  const std::string upgradeBefore = Payload(upgradeID);

  // While the task waits, its worker gets the passwords.
  sql::DispatchTaskService<types::AddDeviceV2TaskPayload> adds(db_);
  // This fetch also ends the broken task, which the checks of its payload and status below rely
  // on.
  auto waiting = adds.FindTasks(100, 0);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->Tasks.size(), 1u);  // the broken one ended as failed
  EXPECT_EQ(waiting->Tasks[0].Payload.Password, "pass");

  ASSERT_TRUE(adds.SetEndStatus(addID, types::TaskEndStatus::kDone));
  sql::DispatchTaskService<types::DiscoverAddDeviceTaskPayload> discovers(db_);
  ASSERT_TRUE(discovers.SetEndStatus(discoverID, types::TaskEndStatus::kFailed));
  sql::DispatchTaskService<types::UpgradeFirmwareTaskPayload> upgrades(db_);
  ASSERT_TRUE(upgrades.SetEndStatus(upgradeID, types::TaskEndStatus::kDone));

  // Compares parsed values, so key order and spacing do not matter. The firmware task's payload is
  // compared as text instead, because with no password in it not a byte may change.
  auto stored = [&](const types::UUID& id) { return nlohmann::json::parse(Payload(id)); };
  EXPECT_EQ(stored(addID), nlohmann::json::parse(R"({"userID":"user-1","username":"root",
                                                    "password":"","factoryDefaultPassword":""})"));
  EXPECT_EQ(stored(discoverID),
            nlohmann::json::parse(R"({"serialNumber":"ACCC8E000001","ip":"10.0.0.1",
              "userID":"user-2","username":"admin","password":"","httpPort":80,"httpsPort":null,
              "nicename":"Lobby"})"));
  EXPECT_EQ(Payload(upgradeID), upgradeBefore);
  // An unparsable payload is replaced whole by an empty object, which takes the password with it.
  EXPECT_EQ(Payload(brokenID), "{}");
  EXPECT_EQ(Status(brokenID), 3);

  // The local task service reads the cleared records.
  sql::TaskService local(db_);
  auto found = local.FindTasks({.TaskID = addID});
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->Tasks.at(0)->Payload.As<types::AddDeviceV2TaskPayload>());
  // The passwords are emptied, not removed, so the record still decodes and keeps its other
  // fields.
  EXPECT_EQ(found->Tasks[0]->Payload.As<types::AddDeviceV2TaskPayload>()->Password, "");
  EXPECT_EQ(found->Tasks[0]->Payload.As<types::AddDeviceV2TaskPayload>()->Username, "root");
}

}  // namespace
