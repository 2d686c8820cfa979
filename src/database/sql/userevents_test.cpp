/*
 * Checks how user events are stored, listed, limited, deleted and refused, against the database
 * that the fixture opens. Insert commits one event in a write transaction of its own, while All
 * and IDs read in a separate read transaction, so the tests compare committed rows. Expected
 * orders are written out by hand, and events are inserted out of time order where sorting matters.
 */
#include "database/sql/userevents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sql/tasks/helpers_test.h"

namespace {

using sql::Value;
using ::testing::HasSubstr;

class UserEventsTest : public sqltest::TaskDBTest {
 protected:
  void Insert(const std::string& user, const std::string& op, const timeutil::Time& at,
              const std::string& data) {
    auto tx = db_->MustBegin(true);
    auto st = sql::InsertUserEvent(tx, user, op, at, data);
    // A failed insert leaves here before the commit; ASSERT ends just this helper, and the calling
    // test goes on.
    ASSERT_TRUE(st) << st.error().Message();
    tx.MustCommit();
  }
  std::vector<sql::UserEvent> All() {
    auto tx = db_->MustBegin(false);
    auto rows = sql::AllUserEvents(tx);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<sql::UserEvent> out;
    if (!rows) return out;
    while (rows->Next()) out.push_back(rows->Event());
    // Next gives false at the end of the rows and also on a failed read, so Err has to tell the
    // two apart.
    EXPECT_TRUE(rows->Err());
    EXPECT_TRUE(rows->Close());
    return out;
  }
  std::vector<int64_t> IDs() {
    std::vector<int64_t> out;
    for (const auto& e : All()) out.push_back(e.ID);
    return out;
  }
};

TEST_F(UserEventsTest, EventsQueueWithMicrosecondsAndComeNewestFirst) {
  EXPECT_TRUE(All().empty());
  const auto second = timeutil::Time::FromUnix(1709287200);
  // The extra 1500 nanoseconds come back as one whole microsecond, 1709287200000001; the remaining
  // 500 are cut off.
  Insert("u1", "addDevices", timeutil::Time::FromUnix(1709287200, 1500), "{\"n\":1}");
  Insert("u2", "removeDevices", second.Add(std::chrono::seconds(5)), "");
  Insert("u3", "login", second.Add(std::chrono::seconds(-5)), std::string("\x01\x02", 2));

  auto events = All();
  ASSERT_EQ(events.size(), 3u);
  // Insertion order was u1, u2, u3, so u2 in front shows sorting by timestamp and not by ID.
  EXPECT_EQ(events[0].UserID, "u2");
  EXPECT_EQ(events[0].Timestamp, 1709287205000000);
  EXPECT_EQ(events[1].UserID, "u1");
  EXPECT_EQ(events[1].UserOperation, "addDevices");
  EXPECT_EQ(events[1].Timestamp, 1709287200000001);
  EXPECT_EQ(events[1].Data, "{\"n\":1}");
  EXPECT_EQ(events[2].Data, std::string("\x01\x02", 2));
  // Data is stored as text whatever it holds: JSON, the empty string or control bytes.
  EXPECT_EQ(One("SELECT group_concat(typeof(data)) FROM user_events"), Value("text,text,text"));
}

TEST_F(UserEventsTest, OldestComeFirstAndAtMostTheLimit) {
  const auto t = timeutil::Time::FromUnix(1709287200);
  Insert("late", "op", t.Add(std::chrono::seconds(9)), "");
  Insert("tie-1", "op", t, "");
  Insert("tie-2", "op", t, "");
  Insert("early", "op", t.Add(std::chrono::seconds(-9)), "");
  auto read = [this](std::int64_t limit) {
    auto tx = db_->MustBegin(false);
    auto rows = sql::OldestUserEvents(tx, limit);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    while (rows && rows->Next()) out.push_back(rows->Event().UserID);
    return out;
  };
  // The limit cuts off "late", and the two events with equal timestamps keep their insertion
  // order.
  EXPECT_EQ(read(3), (std::vector<std::string>{"early", "tie-1", "tie-2"}));
  EXPECT_EQ(read(10), (std::vector<std::string>{"early", "tie-1", "tie-2", "late"}));
}

TEST_F(UserEventsTest, DeleteByIDRemovesOnlyTheListedEventsAndIDsAreNotReused) {
  for (int i = 1; i <= 8; ++i) {
    Insert("u", "op", timeutil::Time::FromUnix(1709287200 + i), std::to_string(i));
  }
  {
    auto tx = db_->MustBegin(true);
    const int64_t ids[] = {3, 7};
    ASSERT_TRUE(sql::DeleteUserEventsByID(tx, ids));
    // An empty list is a success that removes nothing.
    ASSERT_TRUE(sql::DeleteUserEventsByID(tx, {}));
    tx.MustCommit();
  }
  EXPECT_EQ(IDs(), (std::vector<int64_t>{8, 6, 5, 4, 2, 1}));
  {
    auto tx = db_->MustBegin(true);
    const int64_t ids[] = {8};
    ASSERT_TRUE(sql::DeleteUserEventsByID(tx, ids));
    tx.MustCommit();
  }
  Insert("u", "op", timeutil::Time::FromUnix(1709290000), "new");
  // With 8 deleted the highest remaining ID is 6, so a plain "highest plus one" would give 7; 9
  // shows that used IDs stay used.
  EXPECT_EQ(IDs().front(), 9);
}

TEST_F(UserEventsTest, WritesNeedAWriteTransactionAndErrorsAreWrapped) {
  auto tx = db_->MustBegin(false);
  auto ins = sql::InsertUserEvent(tx, "u", "op", timeutil::Time::Now(), "");
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().Message(), "failed to execute statement: can't do write in read tx");
  EXPECT_TRUE(ins.error().Is(sql::ErrWriteInReadTx));
  const int64_t ids[] = {1};
  EXPECT_TRUE(sql::DeleteUserEventsByID(tx, ids).error().Is(sql::ErrWriteInReadTx));
  tx.MustRollback();

  // With the table gone the read fails at the call itself, before any Next.
  Exec("DROP TABLE user_events");
  auto rtx = db_->MustBegin(false);
  auto rows = sql::AllUserEvents(rtx);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Message(), HasSubstr("failed to query database: "));
}

}  // namespace
