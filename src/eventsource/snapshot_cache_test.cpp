// The snapshot cache: served only to transactions that see exactly the rows it was built
// from, refilled after commits of its types, never filled from a write or an older snapshot.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "eventsource/records_test.h"

namespace estore {
namespace {

using Names = std::map<std::string, std::string>;  // device ID -> name

class Cache : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterAll();
  }
  void PutName(const std::string& id, const std::string& name) {
    Device d = NewDevice(id, "10.0.0.1");
    d.Name = name;
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(d));
    ASSERT_TRUE(tx.Commit());
  }
  static errors::Result<Names> Read(eventsource::Transaction& tx) {
    auto rows = tx.ValueMap<Device>();
    if (!rows) return tl::unexpected(rows.error());
    Names out;
    for (const auto& [id, d] : *rows) out[id] = d.Name.value_or("");
    return out;
  }
  // The cached names in tx, counting the builds.
  Names Get(eventsource::Transaction& tx) {
    auto v = cache_.Get(tx, [this](eventsource::Transaction& t) {
      ++builds_;
      return Read(t);
    });
    EXPECT_TRUE(v) << v.error().Message();
    return v ? **v : Names{};
  }
  Names GetInReadTx() {
    auto tx = store_->MustBegin(false);
    return Get(tx);
  }

  eventsource::SnapshotCache<Names> cache_{{typeid(Device)}};
  std::atomic<int> builds_{0};
};

TEST_F(Cache, ServesUntilItsTypeIsCommittedThenShowsTheCommit) {
  PutName("A", "one");
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  EXPECT_EQ(builds_, 1);

  // Another type's commit keeps the value.
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(NewPolicy("P", "policy")));
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  EXPECT_EQ(builds_, 1);

  PutName("A", "two");
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "two"}}));
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "two"}}));
  EXPECT_EQ(builds_, 2);

  // A write that changes nothing stores nothing and keeps the value.
  PutName("A", "two");
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "two"}}));
  EXPECT_EQ(builds_, 2);
}

TEST_F(Cache, ReadTransactionsBegunBeforeACommitKeepTheirOwnSnapshot) {
  PutName("A", "one");
  // Snapshot taken before the commit, and one begun before it but taken after it.
  auto taken = store_->MustBegin(false);
  EXPECT_EQ(Get(taken), (Names{{"A", "one"}}));
  auto begun = store_->MustBegin(false);

  PutName("A", "two");
  const int builds = builds_;
  // The late snapshot reads the new rows under the old counts: it must not keep them for
  // the older snapshot, nor be served the value of the older one.
  auto own = Read(begun);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (Names{{"A", "two"}}));
  EXPECT_EQ(Get(begun), *own);
  EXPECT_EQ(Get(taken), (Names{{"A", "one"}}));
  EXPECT_EQ(builds_, builds + 2);

  EXPECT_EQ(GetInReadTx(), (Names{{"A", "two"}}));  // fills from the new generation
  EXPECT_EQ(Get(taken), (Names{{"A", "one"}}));     // and is not served to the older one
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "two"}}));
  EXPECT_EQ(builds_, builds + 4);
}

TEST_F(Cache, WriteTransactionSeesItsOwnWritesAndFillsNothing) {
  PutName("A", "one");
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  {
    auto tx = store_->MustBegin(true);
    Device d = NewDevice("A", "10.0.0.1");
    d.Name = "uncommitted";
    ASSERT_TRUE(tx.Put(d));
    EXPECT_EQ(Get(tx), (Names{{"A", "uncommitted"}}));
    ASSERT_TRUE(tx.Rollback());
  }
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
}

TEST_F(Cache, RawSQLWriteThroughTheTransactionCountsForEveryType) {
  PutName("A", "one");
  PutName("B", "two");
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}, {"B", "two"}}));
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.GetDBTransaction().Exec("DELETE FROM \"Device\" WHERE id = ?", "B"));
    // Committed by the caller on the SQL transaction itself.
    ASSERT_TRUE(tx.GetDBTransaction().Commit());
    EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  }
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  const int builds = builds_;
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  EXPECT_EQ(builds_, builds);  // settled again once the transaction ended
}

int RefuseCommit(void*) { return 1; }

TEST_F(Cache, FailedCommitLeavesTheCountsSettled) {
  PutName("A", "one");
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  {
    auto tx = store_->MustBegin(true);
    Device d = NewDevice("A", "10.0.0.1");
    d.Name = "lost";
    ASSERT_TRUE(tx.Put(d));
    sqlite3* raw = tx.GetDBTransaction().Connection().raw();
    sqlite3_commit_hook(raw, &RefuseCommit, nullptr);
    EXPECT_FALSE(tx.Commit());
    sqlite3_commit_hook(raw, nullptr, nullptr);
  }
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  const int builds = builds_;
  EXPECT_EQ(GetInReadTx(), (Names{{"A", "one"}}));
  EXPECT_EQ(builds_, builds);
}

// A writer commits without pause while readers compare the cached value with their own
// uncached read in the same transaction: a value served across an overlapping commit shows.
TEST_F(Cache, CachedReadsMatchTheirTransactionUnderConcurrentCommits) {
  PutName("A", "0");
  PutName("B", "0");
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 1; !stop; ++i) {
      auto tx = store_->MustBegin(true);
      Device a = NewDevice("A", "10.0.0.1"), b = NewDevice("B", "10.0.0.2");
      a.Name = b.Name = std::to_string(i);
      if (!tx.Put(a, b) || !tx.Commit()) return;
      if (i % 4 == 0) std::this_thread::yield();
    }
  });
  std::atomic<int> mismatches{0}, served{0};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < 400; ++i) {
          auto tx = store_->MustBegin(false);
          const int before = builds_;
          auto cached = cache_.Get(tx, [this](eventsource::Transaction& t) {
            ++builds_;
            return Read(t);
          });
          if (builds_ == before) ++served;
          auto own = Read(tx);
          if (!cached || !own || **cached != *own) ++mismatches;
        }
      });
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches, 0);
  RecordProperty("served", served.load());
}

}  // namespace
}  // namespace estore
