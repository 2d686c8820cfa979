/*
 * Follows cloud tasks through the store: a task is taken in with an outbox row, ended by a
 * dispatch service, listed by the finders and at last taken out of the outbox. The services a test
 * uses work on the fixture's one database, so what one writes shows in the reads of the others and
 * in the raw SQL checks. The database's clock moves only when a test advances it, so timestamps
 * compare exactly and rows have a known order.
 */
#include "database/sql/tasks/cloudtasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sql/tasks/dispatch.h"
#include "database/sql/tasks/helpers_test.h"
#include "database/sql/tasks/tasks.h"
#include "testing/logcapture/logcapture.h"
#include "types/payloads.h"

namespace {

using sql::Value;
using sql::detail::UUIDText;

class CloudTasksTest : public sqltest::TaskDBTest {
 protected:
  void SetUp() override {
    TaskDBTest::SetUp();
    cloud_ = std::make_unique<sql::CloudTaskService>(db_);
    outbox_ = std::make_unique<sql::UnSynchronizedTaskService>(db_);
  }
  // Draws new task and group IDs on each call; a test that offers a task again copies the first
  // value instead.
  types::CloudTask Offer(const std::string& target, std::int32_t app = 1) {
    types::RestartApplicationTaskPayload p;
    p.ApplicationID = app;
    return {*sql::detail::NewUUID(), *sql::detail::NewUUID(), target, p};
  }
  // The status is set by ID alone, so this restart service also ends tasks of other kinds, such as
  // the local add-device tasks below.
  void End(const types::UUID& id, types::TaskEndStatus s) {
    sql::DispatchTaskService<types::RestartApplicationTaskPayload> d(db_);
    ASSERT_TRUE(d.SetEndStatus(id, s));
  }
  std::vector<types::UUID> CloudIDs() {
    auto l = outbox_->FindCloudTasks();
    EXPECT_TRUE(l) << l.error().Message();
    std::vector<types::UUID> out;
    if (l) {
      for (const auto& t : *l) out.push_back(t.ID);
    }
    return out;
  }
  // Joins the columns into one string so that a single comparison of two snapshots covers the
  // kind, source, group, target, payload, status and both times.
  std::string Row(const types::UUID& id) {
    auto v =
        One("SELECT task_type_id || '|' || task_source_id || '|' || task_group || '|' || target || "
            "'|' || CAST(payload AS TEXT) || '|' || task_status_id || '|' || created_at || '|' || "
            "updated_at FROM task WHERE id = ?",
            {UUIDText(id)});
    return v.Text() ? *v.Text() : "";
  }

  std::unique_ptr<sql::CloudTaskService> cloud_;
  std::unique_ptr<sql::UnSynchronizedTaskService> outbox_;
};

TEST_F(CloudTasksTest, AddTaskStoresTheCloudsIDsAndWaitsUntilEnded) {
  auto offer = Offer("ACCC8E000001", 4);
  ASSERT_TRUE(cloud_->AddTask(offer));
  // Read from the left: kind 9, source 1 (cloud), the offer's group and target, the payload as
  // JSON, status 1 (dispatched), and the same time twice because nothing has changed the row
  // since.
  EXPECT_EQ(Row(offer.TaskID), fmt::format("9|1|{}|ACCC8E000001|{{\"applicationID\":4}}|1|{}|{}",
                                           UUIDText(offer.GroupID), RFC3339(now_), RFC3339(now_)));
  EXPECT_EQ(One("SELECT count(*) FROM task_unsynchronized WHERE id = ?", {UUIDText(offer.TaskID)}),
            Value(1));
  EXPECT_TRUE(CloudIDs().empty());

  sql::DispatchTaskService<types::RestartApplicationTaskPayload> d(db_);
  auto waiting = d.FindTasks(5, 0);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->Tasks.size(), 1u);
  EXPECT_EQ(waiting->Tasks[0].ID, offer.TaskID);

  End(offer.TaskID, types::TaskEndStatus::kCanceled);
  auto listed = outbox_->FindCloudTasks();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, offer.TaskID);
  EXPECT_EQ((*listed)[0].Status, types::TaskEndStatus::kCanceled);
}

TEST_F(CloudTasksTest, ATaskOfferedAgainIsAcknowledgedAndKeptAsStored) {
  auto offer = Offer("ACCC8E000001", 4);
  ASSERT_TRUE(cloud_->AddTask(offer));
  const std::string stored = Row(offer.TaskID);

  // Offered again, with another payload, while it waits.
  Advance(10);
  auto again = offer;
  // A payload of 9 in place of 4, ten seconds later, so that an overwrite would show in the stored
  // payload or in updated_at.
  again.Payload = types::RestartApplicationTaskPayload{9};
  {
    testing_support::LogCapture log;
    ASSERT_TRUE(cloud_->AddTask(again));
    EXPECT_TRUE(log.Contains(logging::Level::kInfo, UUIDText(offer.TaskID)));
  }
  EXPECT_EQ(Row(offer.TaskID), stored);
  EXPECT_EQ(One("SELECT count(*) FROM task"), Value(1));

  // Offered again after its end was reported: its end status goes out once more, and the
  // caller hears that it has ended (no acknowledgement as dispatched after the end status).
  End(offer.TaskID, types::TaskEndStatus::kDone);
  ASSERT_EQ(CloudIDs().size(), 1u);
  ASSERT_TRUE(outbox_->SetSynchronized(offer.TaskID));
  EXPECT_TRUE(CloudIDs().empty());
  const std::string ended = Row(offer.TaskID);
  auto re = cloud_->AddTask(again);
  // The call answers with an error and yet its outbox row must be kept, so this error does not
  // mean that nothing was written.
  ASSERT_FALSE(re);
  EXPECT_TRUE(errors::Is(re.error(), sql::ErrTaskEnded)) << re.error().Message();
  EXPECT_EQ(Row(offer.TaskID), ended);
  auto listed = outbox_->FindCloudTasks();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Status, types::TaskEndStatus::kDone);
}

TEST_F(CloudTasksTest, FindersMapTheStoredStatusAndKeepSourcesApart) {
  struct Case {
    types::TaskEndStatus end;
    int64_t stored;
  };
  // The order here is the order of creation and thus the one expected from the finders. The stored
  // number just builds the target names, as cloud-4 and local-4 for the canceled pair.
  const std::vector<Case> cases = {{types::TaskEndStatus::kCanceled, 4},
                                   {types::TaskEndStatus::kDone, 2},
                                   {types::TaskEndStatus::kFailed, 3},
                                   {types::TaskEndStatus::kUnsupported, 5}};
  sql::TaskService local(db_);
  std::vector<types::UUID> cloudIDs;
  std::vector<std::shared_ptr<types::Task>> localTasks;
  for (const auto& c : cases) {
    auto offer = Offer("cloud-" + std::to_string(c.stored));
    ASSERT_TRUE(cloud_->AddTask(offer));
    cloudIDs.push_back(offer.TaskID);
    End(offer.TaskID, c.end);
    // One second between the additions gives each task in the loop its own created_at; with equal
    // times the oldest-first order would not be settled.
    Advance();
    auto t = local.AddLocalTasks(
        {{"local-" + std::to_string(c.stored), types::AddDeviceV2TaskPayload{"u", "", "", "f"}}});
    ASSERT_TRUE(t);
    localTasks.push_back((*t)[0]);
    End((*t)[0]->ID, c.end);
    Advance();
  }
  // Waiting tasks stay in the outbox unlisted.
  ASSERT_TRUE(cloud_->AddTask(Offer("cloud-waiting")));
  ASSERT_TRUE(local.AddLocalTasks({{"local-waiting", types::AddDeviceV1TaskPayload{"u"}}}));

  auto c = outbox_->FindCloudTasks();
  ASSERT_TRUE(c) << c.error().Message();
  // The outbox holds ten rows by now: four ended cloud tasks, four ended local ones and one
  // waiting task of each source. Each finder may return just its four.
  ASSERT_EQ(c->size(), cases.size());
  auto l = outbox_->FindLocalTasks();
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*c)[i].ID, cloudIDs[i]);  // oldest first
    EXPECT_EQ((*c)[i].Status, cases[i].end);
    const auto& lt = (*l)[i];
    EXPECT_EQ(lt.ID, localTasks[i]->ID);
    EXPECT_EQ(lt.Status, cases[i].end);
    EXPECT_EQ(lt.Type, types::TaskType::kAddDeviceToSiteV2);
    EXPECT_EQ(lt.GroupID, localTasks[i]->GroupID);
    EXPECT_EQ(lt.TargetID, localTasks[i]->TargetID);
    EXPECT_EQ(lt.CreatedAt, localTasks[i]->CreatedAt);
  }

  // A status the finders do not know spoils the whole list.
  Exec("UPDATE task SET task_status_id = 7 WHERE id = ?", {UUIDText(cloudIDs[2])});
  // The changed row is the third of four, so there are good rows before it and the finder must
  // still return an error instead of a partial list. It is a cloud task, so the local list is
  // unaffected.
  auto bad = outbox_->FindCloudTasks();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid task status");
  EXPECT_TRUE(outbox_->FindLocalTasks());
}

TEST_F(CloudTasksTest, SetSynchronizedRemovesOnlyTheOutboxRow) {
  auto offer = Offer("ACCC8E000001");
  ASSERT_TRUE(cloud_->AddTask(offer));
  End(offer.TaskID, types::TaskEndStatus::kFailed);
  const std::string row = Row(offer.TaskID);
  ASSERT_TRUE(outbox_->SetSynchronized(offer.TaskID));
  EXPECT_TRUE(CloudIDs().empty());
  EXPECT_EQ(Row(offer.TaskID), row);
  EXPECT_EQ(One("SELECT count(*) FROM task_unsynchronized"), Value(0));
  EXPECT_TRUE(outbox_->SetSynchronized(offer.TaskID));
  EXPECT_TRUE(outbox_->SetSynchronized(*sql::detail::NewUUID()));
}

}  // namespace
