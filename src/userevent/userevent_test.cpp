/*
 * Runs the handler against a real SQLite file in a temporary directory and a fake registry that
 * records each batch. The tests that send call SendAndDeleteEvents themselves, so a cycle runs at
 * a known moment on the test's thread; the last one starts the background sender instead. The
 * fake's fields steer its answers, and the database file outlives the handler, so a test can
 * reopen it as after a restart.
 */
#include "userevent/userevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/eventually/eventually.h"
#include "testing/tempdir/tempdir.h"

namespace userevent {
namespace {

using namespace std::chrono_literals;

// A registry that records every batch and answers with the status it is given.
class FakeRegistry : public Registry {
 public:
  errors::Result<RegistryAnswer> PublishAndReturnBody(std::string_view data,
                                                      std::string_view url) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu);
      batches.push_back(nlohmann::json::parse(data));
      urls.emplace_back(url);
      // The batch is recorded before this, so failed deliveries show up in batches as well.
      if (down) return errors::Fail("connection refused");
      during = std::exchange(duringNext, {});
    }
    // Runs after the lock is released, so the callback may use the fake itself; the exchange above
    // has emptied duringNext, so it runs once.
    if (during) during();
    return RegistryAnswer{status, body};
  }
  std::size_t Batches() {
    std::lock_guard lock(mu);
    return batches.size();
  }

  std::mutex mu;
  std::vector<nlohmann::json> batches;
  std::vector<std::string> urls;
  // The tests set down, status and body while no cycle is running; the last two are read without
  // the lock.
  bool down = false;
  int status = 201;
  std::string body;
  std::function<void()> duringNext;
};

class UserEventTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // Also serves as a restart: the handler shares ownership of the database, so both are released
  // before the same file is opened again. The directory and registry_ stay.
  void Open() {
    handler_.reset();
    db_.reset();
    auto db = sql::DB::Open((dir_ / "test.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
    handler_ = std::make_unique<Handler>(
        db_, Options{.registry_url = "https://ops.%s.example/registeruseroperations",
                     .interval = 20ms,
                     .batch_limit = 500});
    handler_->SetRegistry(registry_);
  }
  std::size_t Stored() {
    auto all = handler_->AllUserEvents();
    EXPECT_TRUE(all) << all.error().Message();
    return all ? all->size() : 0;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::unique_ptr<Handler> handler_;
};

TEST_F(UserEventTest, BatchFormAndStoredForm) {
  Data policy;
  policy.Policy = userevent::Policy{};  // an update without a new name
  auto e1 = NewUserEvent("", "policy-updated", policy);
  // The last three digits are below a microsecond and must be gone from the expected .123456Z.
  e1.Timestamp = timeutil::Time::FromUnix(1709287200, 123456789);
  auto e2 = NewApplicationStateSetUserEvent("u1", "ACCC8E000001", "42", "Running");
  e2.Timestamp = timeutil::Time::FromUnix(1709287300, 500000000);
  ASSERT_TRUE(handler_->RegisterUserEvents({e1, e2}));
  auto sent = handler_->SendAndDeleteEvents();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 2u);
  ASSERT_EQ(registry_->batches.size(), 1u);
  EXPECT_EQ(
      registry_->batches[0].dump(),
      R"([{"data":{"app":{"id":"42"},"appState":"Running","device":{"id":"ACCC8E000001"}},)"
      R"("operation":"application-state-set","timestamp":"2024-03-01T10:01:40.5Z","userId":"u1"},)"
      R"({"data":{"policy":{}},"operation":"policy-updated","timestamp":"2024-03-01T10:00:00.123456Z","userId":""}])");
  // The member order of the registry's form.
  EXPECT_EQ(BatchJSON({e2}).substr(0, 30), R"([{"data":{"device":{"id":"ACCC)");
  // Checked on the raw text: the recorded batch was parsed into nlohmann::json, which keeps its
  // keys sorted, so the dump above cannot show this order.
  EXPECT_NE(
      BatchJSON({e2}).find(R"("userId":"u1","operation":"application-state-set","timestamp")"),
      std::string::npos);
  EXPECT_EQ(registry_->urls[0], "https://ops.%s.example/registeruseroperations");
  EXPECT_EQ(Stored(), 0u);
  // Nothing stored: nothing sent.
  EXPECT_EQ(*handler_->SendAndDeleteEvents(), 0u);
  EXPECT_EQ(registry_->batches.size(), 1u);
}

TEST_F(UserEventTest, MakeUserEventsKeepsTheOrder) {
  auto events = MakeUserEvents("u1", {"A", "B", "C"}, NewDevicesRefreshedUserEvent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Data.Device->ID, "C");
  EXPECT_EQ(events[0].Operation, "devices-refreshed");
  EXPECT_EQ(events[0].UserID, "u1");
}

TEST_F(UserEventTest, RefusedBatchesStayAndSurviveARestart) {
  handler_->RegisterUserEventsLogError(
      MakeUserEvents("u1", {"A", "B", "C"}, NewDevicesAddedToSiteUserEvent));
  struct Case {
    bool down;
    int status;
    std::string want;
  };
  // With down set the fake fails before it uses the status, so the 0 has no effect. The two
  // refusals must carry both the status and the body in the error.
  for (const auto& c :
       std::vector<Case>{{true, 0, "failed to do request: connection refused"},
                         {false, 400, "got non-200 status: 400, error: bad batch"},
                         {false, 500, "got non-200 status: 500, error: bad batch"}}) {
    registry_->down = c.down;
    registry_->status = c.status;
    registry_->body = "bad batch";
    auto sent = handler_->SendAndDeleteEvents();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.want);
    EXPECT_EQ(Stored(), 3u);
  }
  Open();  // a restart
  registry_->down = false;
  registry_->status = 200;
  EXPECT_EQ(Stored(), 3u);
  EXPECT_EQ(*handler_->SendAndDeleteEvents(), 3u);
  EXPECT_EQ(registry_->batches.back().size(), 3u);
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(UserEventTest, AnEventRegisteredDuringACycleGoesWithTheNext) {
  handler_->RegisterUserEventsLogError({NewDevicesRefreshedUserEvent("u1", "A")});
  registry_->duringNext = [this] {
    handler_->RegisterUserEventsLogError({NewDevicesRefreshedUserEvent("u1", "B")});
  };
  // Returns 1, not 2: B is stored while A's batch is being answered, and a batch of 1 is below the
  // limit of 500, so the cycle ends without another read. Deletion by ID leaves B in place.
  EXPECT_EQ(*handler_->SendAndDeleteEvents(), 1u);
  auto left = handler_->AllUserEvents();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Data.Device->ID, "B");
  EXPECT_EQ(*handler_->SendAndDeleteEvents(), 1u);
}

TEST_F(UserEventTest, ABacklogIsCaughtUpInBoundedBatchesNoneLostOrTwice) {
  std::vector<Event> events;
  for (int i = 0; i < 5000; ++i) {
    auto e = NewDevicesRefreshedUserEvent("u1", std::to_string(i));
    e.Timestamp = timeutil::Time::FromUnix(1709287200 + i);
    events.push_back(std::move(e));
  }
  ASSERT_TRUE(handler_->RegisterUserEvents(events));
  registry_->down = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(handler_->SendAndDeleteEvents());
  registry_->down = false;
  // Each of the three failed cycles has recorded one batch; only the successful cycle is to be
  // counted.
  registry_->batches.clear();
  auto sent = handler_->SendAndDeleteEvents();
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, 5000u);
  ASSERT_EQ(registry_->batches.size(), 10u);
  std::set<std::string> ids;
  std::size_t total = 0;
  for (const auto& b : registry_->batches) {
    EXPECT_LE(b.size(), 500u);
    for (const auto& e : b) ids.insert(e["data"]["device"]["id"].get<std::string>());
    total += b.size();
  }
  // Both numbers are needed: a lost event would lower both, while an event sent twice would raise
  // the sum alone.
  EXPECT_EQ(total, 5000u);
  EXPECT_EQ(ids.size(), 5000u);
  // Oldest first: the first batch holds the first 500 events, newest of them first.
  EXPECT_EQ(registry_->batches[0][0]["data"]["device"]["id"], "499");
  EXPECT_EQ(registry_->batches[0][499]["data"]["device"]["id"], "0");
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(UserEventTest, TheSenderRunsEveryIntervalUntilStopped) {
  handler_->RegisterUserEventsLogError({NewDevicesRefreshedUserEvent("u1", "A")});
  handler_->Start();
  EXPECT_TRUE(testing_support::Eventually([&] { return registry_->Batches() > 0; }));
  // The fake counts the batch before its rows are deleted. Stop waits for the running cycle, so
  // the checks below see its finished result; further cycles find an empty table and send nothing.
  handler_->Stop();
  EXPECT_EQ(registry_->Batches(), 1u);
  EXPECT_EQ(Stored(), 0u);
  handler_->Stop();  // again: nothing
}

}  // namespace
}  // namespace userevent
