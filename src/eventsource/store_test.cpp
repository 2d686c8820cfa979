// Transactions and change computation of the entity store, with their events.
#include <gtest/gtest.h>

#include "eventsource/records_test.h"
#include "testing/hex/hex.h"

namespace tit_bad {
// Tests the entity store through its public transactions: what a write stores, which version and
// time stamp it gets, and which events observers then see. NoKeyRecord exists just for the
// registration failure test. The Store fixture registers the record types, and its helpers commit
// one device, read one back and empty a stream. Tests take their stream before the writes they
// watch, since stepping does not reach earlier events, and move clock_ns_ to make stamp changes
// visible. The Split fixture adds a function that derives connection rows from each written
// policy.
struct NoKeyRecord {
  std::uint64_t Version = 0;
};
// Boost.Describe finds a description by argument-dependent lookup, so it has to stand in the
// namespace of the type.
BOOST_DESCRIBE_STRUCT(NoKeyRecord, (), (Version))
EVENTSOURCE_FIELDS(NoKeyRecord, (Version, "version"))
}  // namespace tit_bad

namespace estore {
namespace {

using eventsource::Event;
using eventsource::Stream;
using testing_support::Hex;

class Store : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterAll();
  }
  Device Get(const std::string& id) {
    auto tx = store_->MustBegin(false);
    Device d;
    tx.MustGet(id, &d);
    return d;
  }
  // Each call is a transaction of its own, so a write that changes something raises the version by
  // one and publishes its event before the call returns.
  void Put(const Device& d) {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(d));
    ASSERT_TRUE(tx.Commit());
  }
  // Takes the stream by reference because stepping moves the caller's position; a second call
  // returns just the events that came since.
  std::vector<Event> Drain(Stream<Event>& s) {
    std::vector<Event> out;
    while (s.HasNext()) out.push_back(s.Next());
    return out;
  }
};

// Optional fields left unset are still written, as nil, so the map has an entry for each of them.
// Version is 1 because this is the record's first write.
TEST_F(Store, StoredBytesAreTheCanonicalMapOfTheMergedRecord) {
  Device d = NewDevice("ACCC8E000001", "10.0.0.1");
  d.IsPartOfSite = true;
  d.Warranty = Warranty{"2030-01-01", true, 0};
  d.LastSnapshotTime = timeutil::Time::FromUnix(1, 0);
  Put(d);
  auto obj = Column("Device", "serializedObj", "ACCC8E000001");
  ASSERT_TRUE(obj.Blob());
  // Top-level members under their names, in byte order; the followed record under its
  // members' JSON names (Registered, Years, warrantyDate), also in byte order.
  EXPECT_EQ(Hex(sql::AsText(*obj.Blob())),
            "8a"
            "a441707073c0"                                        // Apps: nil
            "a84465766963654944ac414343433845303030303031"        // DeviceID
            "a24950a831302e302e302e31"                            // IP
            "ac4973506172744f6653697465c3"                        // IsPartOfSite: true
            "a64c6162656c73c0"                                    // Labels: nil
            "b04c617374536e617073686f7454696d65d6ff00000001"      // LastSnapshotTime: 1 s
            "a44e616d65c0"                                        // Name: nil
            "a8f943d24f5ba60fb06d"                                // Password: nil
            "a756657273696f6e01"                                  // Version: 1
            "a857617272616e747983"                                // Warranty: 3 entries
            "aa52656769737465726564c3"                            //   Registered: true
            "a5596561727300"                                      //   Years: 0
            "ac77617272616e747944617465aa323033302d30312d3031");  // warrantyDate
}

TEST_F(Store, PutMergesAbsentFieldsAndReplaceClearsThem) {
  Device d = NewDevice("D1", "10.0.0.1");
  d.Name = "lobby";
  d.Labels = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
  Put(d);

  // Only the key and Labels are set. IP and Name must come from the stored row, while the map is
  // not merged entry by entry: a and b vanish and c alone remains.
  Device partial;
  partial.DeviceID = "D1";
  partial.Labels = std::map<std::string, std::string>{{"c", "3"}};  // replaced whole
  Put(partial);
  Device got = Get("D1");
  EXPECT_EQ(got.IP, "10.0.0.1");
  EXPECT_EQ(got.Name, "lobby");
  EXPECT_EQ(got.Labels, (std::map<std::string, std::string>{{"c", "3"}}));
  EXPECT_EQ(got.Version, 2u);

  // Tells absent from empty: absent Apps would keep the stored value, an empty list overwrites it.
  // As the third change to D1, this write brings the stored version to 3.
  Device empty_list;
  empty_list.DeviceID = "D1";
  empty_list.Apps = std::vector<App>{};  // a present empty list is a value
  Put(empty_list);
  got = Get("D1");
  ASSERT_TRUE(got.Apps);
  EXPECT_TRUE(got.Apps->empty());

  // Replace: absent fields are cleared; a stale version is refused.
  Device whole = NewDevice("D1", "10.0.0.9");
  // The stored version is 3 after three writes, so 1 is stale and the replace must fail without
  // changing the row.
  whole.Version = 1;
  {
    auto tx = store_->MustBegin(true);
    auto s = tx.ReplaceOptimistic(whole);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "optimistic lock error");
  }
  // Now equal to the stored version, so the replace goes through and the result carries version 4.
  whole.Version = 3;
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.ReplaceOptimistic(whole));
    ASSERT_TRUE(tx.Commit());
  }
  got = Get("D1");
  EXPECT_EQ(got.IP, "10.0.0.9");
  EXPECT_FALSE(got.Name);
  EXPECT_FALSE(got.Labels);
  EXPECT_FALSE(got.Apps);
  EXPECT_EQ(got.Version, 4u);

  // Replace of a key without a row creates it without a version check.
  Device fresh = NewDevice("D2", "10.0.0.2");
  // There is no row to compare with, so 77 is neither checked nor kept; the new record starts at
  // version 1.
  fresh.Version = 77;
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.ReplaceOptimistic(fresh));
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(Get("D2").Version, 1u);
}

TEST_F(Store, VersionsIgnoreThePassedValueAndContinueOverRemoveAndRevive) {
  auto stream = store_->ObserveRealtime<Policy>();
  Policy p = NewPolicy("p1", "first");
  p.Notes = "n";
  p.Version = 42;  // ignored
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(p));
    ASSERT_TRUE(tx.Commit());
  }
  // Holds just the key, without the mandatory Name. That is enough to remove an existing row;
  // WriteFaults shows the same call failing when there is no row.
  Policy rm;
  rm.ID = "p1";
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Remove(rm));
    ASSERT_TRUE(tx.Commit());
  }
  {
    auto tx = store_->MustBegin(false);
    Policy got;
    auto s = tx.Get("p1", &got);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(eventsource::ErrNotFound));
    EXPECT_EQ(s.error().Message(), "ErrNotFound");
    EXPECT_FALSE(*tx.Exists<Policy>("p1"));
    EXPECT_TRUE(tx.Keys<Policy>()->empty());
    EXPECT_TRUE(tx.ValueMap<Policy>()->empty());
    // Count includes the row marked deleted, unlike Exists, Keys and ValueMap above. Code that
    // needs the number of live records cannot rely on it.
    EXPECT_EQ(tx.Count<Policy>(), 1);
    auto all = tx.ValueMapAll<Policy>();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_TRUE(all->at("p1").Deleted);
    // The removal is a write like any other: version 1 from the put, 2 from the removal, and 3
    // once the policy is revived below.
    EXPECT_EQ(all->at("p1").Entity.Version, 2u);
  }
  EXPECT_EQ(Column("Policy", "deleted", "p1"), sql::Value(std::int64_t{1}));

  // Revive: a new record whose version continues and whose absent fields come from the row.
  Policy again;
  again.ID = "p1";
  again.Name = "second";
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(again));
    ASSERT_TRUE(tx.Commit());
  }
  auto tx = store_->MustBegin(false);
  Policy got;
  tx.MustGet("p1", &got);
  EXPECT_EQ(got.Version, 3u);
  EXPECT_EQ(got.Name, "second");
  EXPECT_EQ(got.Notes, "n");
  EXPECT_EQ(Column("Policy", "deleted", "p1"), sql::Value(std::int64_t{0}));

  auto events = Drain(stream);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].EventOperation, eventsource::kOperationNew);
  EXPECT_EQ(events[1].EventOperation, eventsource::kOperationDelete);
  EXPECT_EQ(events[1].Before<Policy>()->Name, "first");
  EXPECT_EQ(events[1].After<Policy>()->ID, "");  // the zero policy
  EXPECT_EQ(events[2].EventOperation, eventsource::kOperationNew);
  EXPECT_EQ(events[2].Before<Policy>()->ID, "");  // zero, not the removed row
  EXPECT_EQ(events[2].After<Policy>()->Version, 3u);
}

TEST_F(Store, EveryWrittenChangeIsCounted) {
  EXPECT_EQ(store_->LoadString(), "0:0:0");
  Put(NewDevice("D1", "10.0.0.1"));
  Put(NewDevice("D1", "10.0.0.1"));  // no change: not counted
  {
    auto tx = store_->MustBegin(true);  // counted, though rolled back
    ASSERT_TRUE(tx.Put(NewDevice("D2", "10.0.0.2")));
    ASSERT_TRUE(tx.Rollback());
  }
  DevicePolicyConnectionSending c;  // stored, never published, counted
  c.ID = "c";
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.Put(c));
  ASSERT_TRUE(tx.Commit());
  // The three counted changes are the first write of D1, the rolled-back D2 and the connection c.
  // The repeated D1 adds nothing.
  EXPECT_EQ(store_->LoadString(), "3:3:3");
}

TEST_F(Store, NoOpWriteStoresNothingAndPublishesNothing) {
  Device d = NewDevice("D1", "10.0.0.1");
  d.Name = "x";
  d.Apps = std::vector<App>{{"a", 1}};
  Put(d);
  const auto stamp = Column("Device", "lastUpdated", "D1");
  auto stream = store_->ObserveRealtime();
  // Moves the clock by one second, so any write that did reach the row would show up as a
  // different lastUpdated.
  clock_ns_ += 1'000'000'000;
  Device same = d;
  same.Version = 0;  // stale: updates normally, and here nothing differs
  Put(same);
  // With nothing but the key set, every other field is taken from the row, so the merged record
  // equals the stored one and no write follows.
  Device only_key;
  only_key.DeviceID = "D1";
  Put(only_key);
  EXPECT_FALSE(stream.HasNext());
  EXPECT_EQ(Get("D1").Version, 1u);
  EXPECT_EQ(Column("Device", "lastUpdated", "D1"), stamp);
}

TEST_F(Store, GdprOrLocalChangeIsStoredAndPublishedButKeepsLastUpdated) {
  Put(NewDevice("D1", "10.0.0.1"));
  const auto stamp = Column("Device", "lastUpdated", "D1");
  EXPECT_EQ(stamp, sql::Value(clock_ns_.load()));
  auto stream = store_->ObserveRealtime<Device>();
  clock_ns_ += 1'000'000'000;
  // Touches only Password and LastSnapshotTime, the two fields that ChangedRowFeed finds listed as
  // local. Such a change is stored and published, but the stamp stays at its old value although
  // the clock has moved.
  Device pw;
  pw.DeviceID = "D1";
  pw.Password = "secret";
  pw.LastSnapshotTime = timeutil::Time::FromUnix(5, 0);
  Put(pw);
  auto events = Drain(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventOperation, eventsource::kOperationUpdate);
  EXPECT_EQ(Get("D1").Password, "secret");
  EXPECT_EQ(Column("Device", "lastUpdated", "D1"), stamp);

  // Name is an ordinary field, so this write does move the stamp to the current clock.
  Device name;
  name.DeviceID = "D1";
  name.Name = "n";
  Put(name);
  EXPECT_EQ(Column("Device", "lastUpdated", "D1"), sql::Value(clock_ns_.load()));
}

TEST_F(Store, UpdateEventCarriesBeforeAndAfter) {
  Device d = NewDevice("D1", "10.0.0.1");
  d.Name = "old";
  d.IsPartOfSite = true;
  Put(d);
  auto stream = store_->ObserveRealtime<Device>();
  Device rename;
  rename.DeviceID = "D1";
  rename.Name = "new";
  Put(rename);
  auto events = Drain(stream);
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.EntityTypeName, "Device");
  EXPECT_EQ(e.EventOperation, eventsource::kOperationUpdate);
  ASSERT_TRUE(e.Before<Device>() && e.After<Device>());
  // Asking an event for a record of another type gives null, so a reader of the global stream has
  // to check the result or the type name before using it.
  EXPECT_EQ(e.Before<Policy>(), nullptr);
  EXPECT_EQ(e.Before<Device>()->Name, "old");
  EXPECT_EQ(e.Before<Device>()->Version, 1u);
  EXPECT_EQ(e.After<Device>()->Name, "new");
  // The rename carried no IP; the event's After holds the merged record, not the value that was
  // passed in.
  EXPECT_EQ(e.After<Device>()->IP, "10.0.0.1");
  EXPECT_EQ(e.After<Device>()->IsPartOfSite, true);
  EXPECT_EQ(e.After<Device>()->Version, 2u);
  // The text form of a UUID has 36 characters in groups of 8-4-4-4-12, so index 14 is the first
  // digit of the third group, which gives the UUID version.
  EXPECT_EQ(e.IDString().size(), 36u);
  EXPECT_EQ(e.IDString()[14], '4');  // version 4
  EXPECT_NE(e.PrettyDiff().find("Name: \"old\" -> \"new\""), std::string::npos) << e.PrettyDiff();
}

TEST_F(Store, MandatoryFieldsAreCheckedOnCreateAndReplaceOnly) {
  Device no_ip;
  no_ip.DeviceID = "D1";
  no_ip.Name = "n";
  {
    auto tx = store_->MustBegin(true);
    auto s = tx.Put(no_ip);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "nil value supplied for mandatory field IP");
  }
  Put(NewDevice("D1", "10.0.0.1"));
  // D1 now exists, so the missing IP is filled from the row and the mandatory check has nothing to
  // refuse.
  Put(no_ip);  // an existing record keeps its IP
  EXPECT_EQ(Get("D1").IP, "10.0.0.1");
  Device replace = no_ip;
  // Matches the stored version after the two puts, so the refusal below is due to the missing IP
  // and not to the optimistic lock. A replace does not fill absent fields from the row.
  replace.Version = 2;
  auto tx = store_->MustBegin(true);
  auto s = tx.ReplaceOptimistic(replace);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nil value supplied for mandatory field IP");
}

TEST_F(Store, WriteFaults) {
  // The refused calls share one transaction: a refusal does not end it, so the next call still
  // reports its own fault.
  auto tx = store_->MustBegin(true);
  auto s = tx.Remove(NewDevice("D1", "10.0.0.1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "entity not deletable");
  // Removing a key without a row, lacking a mandatory field: the mandatory field first.
  Policy nameless;
  nameless.ID = "p9";
  s = tx.Remove(nameless);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nil value supplied for mandatory field Name");
  s = tx.Put(NewDevice("", "10.0.0.1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "you must supply a nonempty key");
  // This type is not among the registered ones. The write error names it with its namespace, the
  // read error without.
  Stranger st;
  st.ID = "x";
  s = tx.Put(st);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "you must register the type estore.Stranger with a call to MustAddEntityType");
  Stranger out;
  auto g = tx.Get("x", &out);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "unknown entity type while looking for a Stranger value");
  ASSERT_TRUE(tx.Rollback());

  auto ro = store_->MustBegin(false);
  s = ro.Put(NewDevice("D1", "10.0.0.1"));
  ASSERT_FALSE(s);
  // The message gains a prefix naming the record, yet the original error is still found with Is,
  // so callers should test for the error and not for the text.
  EXPECT_TRUE(s.error().Is(sql::ErrWriteInReadTx));
  EXPECT_EQ(
      s.error().Message(),
      "could not update snapshot for estore.Device{DeviceID:\"D1\"} can't do write in read tx");
}

TEST_F(Store, RemovingAKeyWithoutRowWritesADeletedRowAndAnEvent) {
  auto stream = store_->ObserveRealtime<Policy>();
  auto tx = store_->MustBegin(true);
  // The policy is complete, with a Name, so it passes the mandatory check that applies when the
  // key has no row. The removal then creates the row already marked deleted.
  ASSERT_TRUE(tx.Remove(NewPolicy("ghost", "g")));
  ASSERT_TRUE(tx.Commit());
  auto events = Drain(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventOperation, eventsource::kOperationDelete);
  // There was no earlier record, so Before is the zero policy; an observer of deletions must
  // expect an empty ID here.
  EXPECT_EQ(events[0].Before<Policy>()->ID, "");
  EXPECT_EQ(Column("Policy", "deleted", "ghost"), sql::Value(std::int64_t{1}));
  auto ro = store_->MustBegin(false);
  EXPECT_EQ(ro.ValueMapAll<Policy>()->at("ghost").Entity.Version, 1u);
}

TEST_F(Store, AutoIncrementKeysSortAsNumbers) {
  auto tx = store_->MustBegin(true);
  for (int i = 0; i < 10; ++i) {
    // The ID is left empty on purpose: for this type the store makes the key itself, while a
    // device with an empty key is refused.
    LogEntry e;
    e.Text = "entry " + std::to_string(i + 1);
    ASSERT_TRUE(tx.Put(e));
  }
  ASSERT_TRUE(tx.Commit());
  auto ro = store_->MustBegin(false);
  auto keys = ro.Keys<LogEntry>();
  ASSERT_TRUE(keys);
  // Sorts as text to show that text order is number order: the letter counts the digits, a for one
  // and b for two, so "b10" follows "a9", whereas plain "10" would come before "9".
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9",
                                             "b10"}));
  LogEntry tenth;
  ro.MustGet("b10", &tenth);
  EXPECT_EQ(tenth.Text, "entry 10");
  EXPECT_EQ(tenth.ID, "b10");

  EXPECT_EQ(eventsource::EncNumSort(1), "a1");
  EXPECT_EQ(eventsource::EncNumSort(42), "b42");
  EXPECT_EQ(eventsource::EncNumSort(100), "c100");
  EXPECT_EQ(*eventsource::DecNumSort("c100"), 100u);
  // The letter b promises two digits but one follows, so the length check refuses it. "b1x" below
  // has the right length and fails later, when "1x" is parsed as a number.
  EXPECT_EQ(eventsource::DecNumSort("b1").error().Message(),
            "the string 'b1' is not encoded correctly");
  EXPECT_EQ(eventsource::DecNumSort("").error().Message(),
            "the string '' is not encoded correctly");
  EXPECT_EQ(eventsource::DecNumSort("b1x").error().Message(),
            "strconv.ParseUint: parsing \"1x\": invalid syntax");
}

TEST_F(Store, FailingValueEndsTheCallAndRollbackRemovesTheEarlierOnes) {
  auto stream = store_->ObserveRealtime();
  {
    auto tx = store_->MustBegin(true);
    Device bad;
    bad.DeviceID = "D3";  // new, without its mandatory IP
    // The values are written in the order given, so D1 is already in the transaction when the
    // third value fails. The caller has to roll back to undo it.
    auto s = tx.Put(NewDevice("D1", "10.0.0.1"), NewDevice("D2", "10.0.0.2"), bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(*tx.Exists<Device>("D1"));  // written inside the open transaction
    ASSERT_TRUE(tx.Rollback());
  }
  // Events are held back until the commit, so the rows that were written and then rolled back
  // reach no observer.
  EXPECT_FALSE(stream.HasNext());
  auto ro = store_->MustBegin(false);
  EXPECT_FALSE(*ro.Exists<Device>("D1"));
}

TEST_F(Store, RolledBackOrFailedCommitPublishesNothing) {
  auto stream = store_->ObserveRealtime();
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(NewDevice("D1", "10.0.0.1")));
    ASSERT_TRUE(tx.Rollback());
  }
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(NewDevice("D1", "10.0.0.1")));
    // End the SQL transaction behind the store's back: the COMMIT itself then fails.
    ASSERT_TRUE(tx.GetDBTransaction().Connection().Exec("ROLLBACK"));
    auto s = tx.Commit();
    ASSERT_FALSE(s);
    // A failed commit ends the transaction as well, so the usual clean-up call succeeds instead of
    // reporting a second error.
    EXPECT_TRUE(tx.Rollback());  // the transaction has ended; nothing more to do
  }
  EXPECT_FALSE(stream.HasNext());
  // The writer lock was released: the next write transaction begins.
  Put(NewDevice("D1", "10.0.0.1"));
  EXPECT_TRUE(stream.HasNext());
}

TEST_F(Store, CommitAndRollbackAfterCommit) {
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.Put(NewDevice("D1", "10.0.0.1")));
  ASSERT_TRUE(tx.Commit());
  EXPECT_TRUE(tx.Rollback());
  // Committing again is accepted and does nothing, so clean-up code may call either function after
  // the end of the transaction.
  EXPECT_TRUE(tx.Commit());  // publishes nothing twice
  EXPECT_TRUE(*store_->MustBegin(false).Exists<Device>("D1"));
}

TEST_F(Store, StreamsPerTypeAndGlobalInWriteOrder) {
  // Events published before a stream was taken are not reached by stepping.
  for (int i = 0; i < 3; ++i) {
    Device d = NewDevice("D1", "10.0.0.1");
    d.Name = std::to_string(i);
    Put(d);
  }
  auto late = store_->ObserveRealtime<Device>();
  // A new stream stands on the latest event already published, here the write of "2", so Value
  // gives it although HasNext is false.
  ASSERT_NE(late.Value(), nullptr);
  EXPECT_EQ(late.Value()->After<Device>()->Name, "2");
  EXPECT_FALSE(late.HasNext());

  auto all = store_->ObserveRealtime();
  auto policies = store_->ObserveRealtime<Policy>();
  auto connections = store_->ObserveRealtime<DevicePolicyConnectionSending>();
  // Writes three types in one transaction. The global stream must show the device before the
  // policy, as they were written, and leave out the connection.
  auto tx = store_->MustBegin(true);
  Device d = NewDevice("D1", "10.0.0.1");
  d.Name = "3";
  ASSERT_TRUE(tx.Put(d));
  DevicePolicyConnectionSending c;
  c.ID = "p1_D1";
  ASSERT_TRUE(tx.Put(NewPolicy("p1", "pol"), c));
  ASSERT_TRUE(tx.Commit());

  auto g = Drain(all);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].EntityTypeName, "Device");
  EXPECT_EQ(g[1].EntityTypeName, "Policy");
  auto p = Drain(policies);
  ASSERT_EQ(p.size(), 1u);
  // The event in the type's stream has the same ID as the one in the global stream, so a reader of
  // both can recognise it.
  EXPECT_EQ(p[0].ID, g[1].ID);
  EXPECT_FALSE(connections.HasNext());
  ASSERT_EQ(late.Next().After<Device>()->Name, "3");
  // The connection row was stored all the same.
  EXPECT_TRUE(*store_->MustBegin(false).Exists<DevicePolicyConnectionSending>("p1_D1"));
}

TEST_F(Store, EveryStreamReadsTheOneEventOfAChange) {
  auto all = store_->ObserveRealtime();
  auto devices = store_->ObserveRealtime<Device>();
  auto again = store_->ObserveRealtime<Device>();
  Put(NewDevice("D1", "10.0.0.1"));
  ASSERT_TRUE(all.HasNext() && devices.HasNext() && again.HasNext());
  // Compares addresses, not contents: the streams hand out one shared event object, so it must be
  // treated as read-only.
  const Event* e = &all.Next();
  EXPECT_EQ(&devices.Next(), e);
  EXPECT_EQ(&again.Next(), e);
  EXPECT_EQ(all.SharedValue().get(), e);
}

TEST_F(Store, PutOptimisticCommitsAndPublishesAtOnce) {
  auto stream = store_->ObserveRealtime<Device>();
  // The call returns an optional error, so an empty result means success.
  EXPECT_FALSE(store_->PutOptimistic(NewDevice("D1", "10.0.0.1")));  // new: no check
  Device stale;
  stale.DeviceID = "D1";
  stale.Name = "n";
  auto err = store_->PutOptimistic(stale);  // version 0, stored 1
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "optimistic lock error");
  stale.Version = 1;
  EXPECT_FALSE(store_->PutOptimistic(stale));
  // The creation and the accepted update each publish one event; the refused write publishes none.
  EXPECT_EQ(Drain(stream).size(), 2u);
  EXPECT_EQ(Get("D1").IP, "10.0.0.1");  // merged
}

TEST_F(Store, IndexedColumnsFollowTheValueAsPassed) {
  Device d = NewDevice("D1", "10.0.0.1");
  d.Apps = std::vector<App>{{"a", 1}, {"b", 2}, {"c", 3}};
  d.Warranty = Warranty{"2031-02-03", true, 1};
  Put(d);
  EXPECT_EQ(Column("Device", "IP", "D1"), sql::Value("10.0.0.1"));
  EXPECT_EQ(Column("Device", "Apps_count", "D1"), sql::Value(std::int64_t{3}));
  // A bool is stored as an integer, 1 for true, and the members of the nested Warranty get columns
  // prefixed with its name.
  EXPECT_EQ(Column("Device", "Warranty_Registered", "D1"), sql::Value(std::int64_t{1}));
  EXPECT_EQ(Column("Device", "Warranty_WarrantyDate", "D1"), sql::Value("2031-02-03"));
  EXPECT_EQ(Column("Device", "Name", "D1"), sql::Value());

  // A merge write without them keeps the stored columns, except the count, which is 0.
  Device rename;
  rename.DeviceID = "D1";
  rename.Name = "n";
  Put(rename);
  EXPECT_EQ(Column("Device", "IP", "D1"), sql::Value("10.0.0.1"));
  EXPECT_EQ(Column("Device", "Warranty_Registered", "D1"), sql::Value(std::int64_t{1}));
  EXPECT_EQ(Column("Device", "Name", "D1"), sql::Value("n"));
  EXPECT_EQ(Column("Device", "Apps_count", "D1"), sql::Value(std::int64_t{0}));
}

TEST_F(Store, ReadsWithConditionsOrderAndPaging) {
  for (int i = 1; i <= 5; ++i) {
    Device d = NewDevice("D" + std::to_string(i), "10.0.0." + std::to_string(i));
    // Odd numbers are part of the site, so D1, D3 and D5 match the conditions below.
    d.IsPartOfSite = i % 2 == 1;
    Put(d);
  }
  auto tx = store_->MustBegin(false);
  EXPECT_EQ(tx.MustCountWhere<Device>("IsPartOfSite = ?", {sql::Value(true)}), 3);
  // In descending order the matches are D5, D3, D1; offset 1 drops D5 and the limit of 2 keeps the
  // rest.
  EXPECT_EQ(tx.MustKeysWhere<Device>(2, 1, "id DESC", "IsPartOfSite = ?", {sql::Value(true)}),
            (std::vector<std::string>{"D3", "D1"}));
  // The virtual field s is 1 for the odd devices and 0 for the even ones, with ifnull turning an
  // unset column into 0. The id then breaks ties inside each group.
  auto om =
      tx.MustValueMapWhere<Device>(-1, -1, "ifnull(IsPartOfSite, 0) AS s", "s DESC, id ASC", "");
  EXPECT_EQ(om.Order(), (std::vector<std::string>{"D1", "D3", "D5", "D2", "D4"}));
  EXPECT_EQ(om.Len(), 5u);
  auto f = om.Iterate();
  std::vector<std::string> seen;
  // Each entry carries the function that yields the following one; an entry whose next is empty
  // marks the end and holds no row.
  for (auto e = f(); e.next; e = e.next()) {
    seen.push_back(e.key);
    EXPECT_EQ(e.value->DeviceID, e.key);
  }
  EXPECT_EQ(seen, om.Order());
  auto keys = tx.Keys<Device>();
  auto bad = tx.IterateWhere<Device>(-1, 5, "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "you cannot specify an offset without a limit");

  auto it = tx.MustIterateWhere<Device>(-1, -1, "", "id ASC", "IsPartOfSite");
  std::vector<std::string> ids;
  for (auto r = it.NextValue(); r.more; r = it.NextValue()) {
    ASSERT_FALSE(r.err) << r.err->Message();
    ids.push_back(r.value->DeviceID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"D1", "D3", "D5"}));
  // Err tells a finished loop from a broken one. It returns a status, so true means that no
  // failure occurred.
  EXPECT_TRUE(it.Err());
  auto r = it.NextValue();
  EXPECT_FALSE(r.more);
}

TEST_F(Store, IteratorReportsARowThatDoesNotDecode) {
  Put(NewDevice("D1", "10.0.0.1"));
  {
    auto raw = db_->Begin(true);
    // Overwrites the stored bytes past the store with 0xc1, which msgpack never uses, so the row
    // exists but cannot be decoded.
    ASSERT_TRUE(raw->Exec("UPDATE \"Device\" SET serializedObj = x'c1' WHERE id = 'D1'"));
    ASSERT_TRUE(raw->Commit());
  }
  auto tx = store_->MustBegin(false);
  auto it = tx.MustIterate<Device>();
  auto r = it.NextValue();
  // A row that fails to decode still counts as more, with err set and no value, so a loop must
  // look at err before it uses value.
  EXPECT_TRUE(r.more);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.value);
  r = it.NextValue();  // the pending failure once more at the end, then the end
  EXPECT_TRUE(r.more && r.err);
  EXPECT_FALSE(it.NextValue().more);
  Device d;
  auto g = tx.Get("D1", &d);
  ASSERT_FALSE(g);
  // With a start position of 0, rfind matches only at the beginning, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(g.error().Message().rfind(
                "could not unmarshal latest value while looking for value *estore.Device.D1. "
                "Error was: msgpack: invalid byte 0xc1",
                0),
            0u)
      << g.error().Message();
}

TEST_F(Store, OpenIteratorIsClosedByCommit) {
  Put(NewDevice("D1", "10.0.0.1"));
  Put(NewDevice("D2", "10.0.0.2"));
  auto tx = store_->MustBegin(true);
  auto it = tx.MustIterate<Device>();
  // Reads the first of two rows and leaves the cursor open. The commit has to close it, after
  // which Next gives false although D2 was never read.
  ASSERT_TRUE(it.Next());
  ASSERT_TRUE(tx.Commit());
  EXPECT_FALSE(it.Next());
}

TEST_F(Store, SkipAndTakeAndPruning) {
  auto tx = store_->MustBegin(true);
  for (int i = 0; i < 5; ++i) {
    // Gives the rows lastUpdated values 1000 to 1004, while When runs from 100 to 104 seconds:
    // paging below sorts by When, pruning goes by lastUpdated.
    clock_ns_ = 1000 + i;
    LogEntry e;
    e.Text = std::to_string(i);
    e.When = timeutil::Time::FromUnix(100 + i, 0);
    ASSERT_TRUE(tx.Put(e));
  }
  // Descending by When the texts are 4, 3, 2, 1, 0; skipping one and taking two leaves 3 and 2.
  auto page = tx.SkipAndTake<LogEntry>(1, 2, "When");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Text, "3");
  EXPECT_EQ((*page)[1].Text, "2");
  EXPECT_EQ(tx.SkipAndTake<LogEntry>(0, -1, "When")->size(), 5u);

  // A prune that would empty the table does nothing; otherwise the older rows go.
  ASSERT_TRUE(tx.PruneByAge<LogEntry>(timeutil::Time::FromUnixNano(5000)));
  EXPECT_EQ(tx.Count<LogEntry>(), 5);
  // Removes the rows stamped 1000, 1001 and 1002; the one stamped exactly 1003 stays, along with
  // 1004.
  ASSERT_TRUE(tx.PruneByAge<LogEntry>(timeutil::Time::FromUnixNano(1003)));
  EXPECT_EQ(tx.Count<LogEntry>(), 2);
  ASSERT_TRUE(tx.Commit());
}

TEST_F(Store, ChangedRowFeed) {
  clock_ns_ = 1000;
  Put(NewDevice("D1", "10.0.0.1"));
  clock_ns_ = 2000;
  Device d2 = NewDevice("D2", "10.0.0.2");
  d2.Password = "p";
  Put(d2);
  auto tx = store_->MustBegin(false);
  // The time is an inclusive bound, so D2 stamped 2000 is in the feed and D1 stamped 1000 is not.
  // The feed reads through the SQL transaction of the open store transaction.
  auto rows = store_->ValueMapAllAfterWithTransaction<Device>(timeutil::Time::FromUnixNano(2000),
                                                              tx.GetDBTransaction());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& e = rows->at("D2");
  EXPECT_FALSE(e.Deleted);
  EXPECT_EQ(e.Entity.Password, "p");
  EXPECT_EQ(e.VersionField, "Version");
  auto local = e.LocalFields;
  // Sorted first so that the comparison does not depend on the order in which the fields are
  // listed.
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, (std::vector<std::string>{"LastSnapshotTime", "Password"}));
  EXPECT_EQ(tx.ValueMapAll<Device>()->size(), 2u);
}

TEST_F(Store, EventsReachObserversInCommitOrderUnderConcurrentWriters) {
  constexpr int kWriters = 8;
  constexpr int kWrites = 60;
  Put(NewDevice("D1", "10.0.0.1"));
  auto stream = store_->ObserveRealtime<Device>();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto tx = store_->MustBegin(true);
        Device d;
        d.DeviceID = "D1";
        // The name is unique for each write. A repeated name would change nothing, publish no
        // event and break the count of 8 * 60 = 480.
        d.Name = fmt::format("{}-{}", w, i);
        ASSERT_TRUE(tx.Put(d));
        ASSERT_TRUE(tx.Commit());
      }
    });
  }
  for (auto& t : writers) t.join();
  // The first put left D1 at version 1, so the events must run from 2 to 481 without a gap, each
  // Before matching the After of the one preceding it.
  std::uint64_t last = 1;
  int n = 0;
  Event final_event;
  while (stream.HasNext()) {
    const Event& e = stream.Next();
    ASSERT_EQ(e.After<Device>()->Version, last + 1) << "events out of commit order";
    ASSERT_EQ(e.Before<Device>()->Version, last);
    last = e.After<Device>()->Version;
    final_event = e;
    ++n;
  }
  EXPECT_EQ(n, kWriters * kWrites);
  // The observer ends on the stored record.
  EXPECT_EQ(final_event.After<Device>()->Name, Get("D1").Name);
}

TEST_F(Store, LaggingObserverNeitherBlocksTheWriterNorLosesEvents) {
  auto lagging = store_->ObserveRealtime<Device>();
  std::atomic<bool> go{false};
  std::vector<std::string> seen;
  std::thread observer([&] {
    while (!go.load()) std::this_thread::yield();
    // Never asked to stop, so WaitNext can only return once an event is there.
    std::stop_source never;
    for (int i = 0; i < 2000; ++i) {
      const Event* e = lagging.WaitNext(never.get_token());
      seen.push_back(*e->After<Device>()->Name);
    }
  });
  // The observer reads nothing until every write has committed.
  for (int i = 0; i < 2000; ++i) {
    Device d = NewDevice("D1", "10.0.0.1");
    d.Name = std::to_string(i);
    Put(d);
  }
  // Set only after the last write, so a writer that waited for the observer would never get here
  // and the test would hang.
  go = true;
  observer.join();
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], std::to_string(i));
}

TEST_F(Store, RegistrationPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(store_->ObserveRealtime<Stranger>(),
               "Unknown entity Stranger type in ObserveRealtime");
  EXPECT_DEATH(store_->MustAddEntityType<tit_bad::NoKeyRecord>(),
               "the type NoKeyRecord has no primary key");
}

}  // namespace
}  // namespace estore

namespace estore {
namespace {

// A split like the policy connection split: one connection row per tag of the policy.
class Split : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RegisterAll();
    // Derives one connection per tag, with the ID made of policy and tag, such as "p1_D1". A
    // policy without tags gives an empty list, not an error, and del is handed on to each item.
    store_->SetWriteSplit<Policy>(
        [](eventsource::Transaction&, const Policy& p,
           bool del) -> errors::Result<std::vector<eventsource::WorkItem>> {
          std::vector<eventsource::WorkItem> items;
          if (!p.Tags) return items;
          for (const auto& t : *p.Tags) {
            DevicePolicyConnectionSending c;
            c.ID = p.ID + "_" + t;
            c.DeviceID = t;
            items.push_back(eventsource::WorkItem::Of(c, del));
          }
          return items;
        });
  }
};

TEST_F(Split, ItemsFollowTheirValueAndAreStoredButNotPublished) {
  auto all = store_->ObserveRealtime();
  Policy p = NewPolicy("p1", "pol");
  p.Tags = std::vector<std::string>{"D1", "D2"};
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.Put(p));
  ASSERT_TRUE(tx.Commit());
  auto ro = store_->MustBegin(false);
  EXPECT_EQ(*ro.Keys<DevicePolicyConnectionSending>(),
            (std::vector<std::string>{"p1_D1", "p1_D2"}));
  ASSERT_TRUE(all.HasNext());
  EXPECT_EQ(all.Next().EntityTypeName, "Policy");
  EXPECT_FALSE(all.HasNext());
}

TEST_F(Split, ReplaceOptimisticDoesNotCheckTheVersionsOfSplitItems) {
  Policy p = NewPolicy("p1", "pol");
  p.Tags = std::vector<std::string>{"D1"};
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(p));
    ASSERT_TRUE(tx.Commit());
  }
  // The connection row exists with version 1; the split's item carries 0.
  p.Version = 1;
  p.Name = "renamed";
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.ReplaceOptimistic(p));
  ASSERT_TRUE(tx.Commit());
  auto ro = store_->MustBegin(false);
  Policy got;
  ro.MustGet("p1", &got);
  EXPECT_EQ(got.Name, "renamed");
  // The policy has just been read, so its own version is current, and its tag makes the split
  // yield the same connection again with version 0.
  EXPECT_FALSE(store_->PutOptimistic(got));  // the same for the merge write with the check
}

TEST_F(Split, RegisteringATypeAgainReplacesItsStream) {
  auto old_stream = store_->ObserveRealtime<Device>();
  // Streams taken before this call stay usable but receive no further events, so observers should
  // be taken after the types are registered.
  store_->MustAddEntityType<Device>();
  auto new_stream = store_->ObserveRealtime<Device>();
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.Put(NewDevice("D1", "10.0.0.1")));
  ASSERT_TRUE(tx.Commit());
  EXPECT_FALSE(old_stream.HasNext());
  EXPECT_TRUE(new_stream.HasNext());
}

}  // namespace
}  // namespace estore
