// The entity store: records of registered types kept as rows of one table per type (stored
// form: canonical MessagePack), read and written in transactions, with one change event per
// committed change published to real-time observers.
//
//   eventsource::Handler store(db);
//   store.MustAddEntityType<types::Device>();          // at start-up, before any other use
//   auto tx = store.MustBegin(true);
//   types::Device d{.DeviceID = "ACCC8E000001"};
//   d.Name = "Lobby";
//   tx.MustPut(d);                                     // absent fields keep their values
//   tx.MustCommit();                                   // SQL commit, then the events
//
//   auto stream = store.ObserveRealtime<types::Device>();   // or ObserveRealtime() for all
//   while (const Event* e = stream.WaitNext(stop)) { ... e->After<types::Device>() ... }
//   // or on a thread of its own (follow.h; FollowBounded for what a peer can slow down):
//   auto follower = eventsource::Follow(store.ObserveRealtime(), [](const Event& e) { ... });
//
// Thread safety: the registry is filled at start-up and read-only afterwards; Begin, reads,
// writes and observation are safe from any thread (a Transaction belongs to one thread). One
// write transaction runs at a time (the database's writer lock). Events reach every stream in
// commit order: Commit takes the send lock before the database commit releases the writer
// lock and publishes under it; publishing never waits for observers and never drops events.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/timeutil/time.h"
#include "database/sql/db.h"
#include "eventsource/entity.h"
#include "eventsource/observable.h"
#include "eventsource/tables.h"
#include "pkg/eventstat/eventstat.h"

namespace eventsource {

class Transaction;

// A row of the changed-row reads: the record, whether it is removed, the name of its version
// field and the names of the type's GDPR and local fields.
template <class T>
struct ValueMapAllEntity {
  bool Deleted = false;
  T Entity;
  std::string VersionField;
  std::vector<std::string> LocalFields;
};

// How a type is registered.
struct TypeOptions {
  // Rows of the type are stored and read as any others, but their changes are never
  // published: no event reaches any stream (rows only the store's own writers need).
  bool unpublished = false;
};

// Commit counts of one type for the snapshot caches (snapshot_cache.h). A write
// transaction that wrote the type adds one to begun before its SQL COMMIT and one to done
// after it returns, failed or not. A read transaction that found begun == done when it began
// (before its SQL BEGIN), and finds begun unchanged once its snapshot is taken, sees exactly
// the rows of the first begun commits: no commit of the type overlapped. Two counters rather
// than one odd/even one, because the next writer may start before this one's COMMIT returns.
struct TypeGeneration {
  std::atomic<std::uint64_t> begun{0};
  std::atomic<std::uint64_t> done{0};
};

class Handler {
 public:
  using Clock = std::function<timeutil::Time()>;

  // A store over the opened database, with an empty registry and new event statistics.
  explicit Handler(std::shared_ptr<sql::DB> db);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers T (its description, table and event stream); ends the process on any fault.
  // Registering T again replaces its entry: streams of the earlier entry receive nothing more.
  template <class T>
  void MustAddEntityType(TypeOptions options = {});
  // After each value of a T, a write call also writes the items fn returns, in order, each
  // with its own delete flag: WorkItem::Of(record, del) (the policy connection split). fn
  // runs for every value of the call before anything is written and may read through the
  // transaction; its failure ends the call. The items take the call's mode, without the
  // version check (their versions are the store's own). Call after MustAddEntityType<T>.
  template <class T>
  void SetWriteSplit(
      std::function<errors::Result<std::vector<WorkItem>>(Transaction&, const T&, bool del)> fn);
  // Drops the legacy table after all registrations (fails while it holds rows).
  errors::Status EnsureSnapshotTableIsRemoved();

  errors::Result<Transaction> Begin(bool write,
                                    std::source_location where = std::source_location::current());
  Transaction MustBegin(bool write, std::source_location where = std::source_location::current());
  // Merge write with the version check in a write transaction of its own, committed and
  // published at once; the error, or none.
  template <class... Ts>
  std::optional<errors::Error> PutOptimistic(const Ts&... values);

  // The stream of every type's events, or of T's alone. T must be registered.
  Stream<Event> ObserveRealtime() const { return eventsProperty_->Observe(); }
  template <class T>
  Stream<Event> ObserveRealtime() const;

  // Rows of T whose lastUpdated is at or after the time (every row without one), removed ones
  // included, read in the given transaction: the cloud's changed-row feed.
  template <class T>
  errors::Result<std::map<std::string, ValueMapAllEntity<T>>> ValueMapAllAfterWithTransaction(
      std::optional<timeutil::Time> after, sql::Tx& tx);
  // Loads one record in the given database transaction (as Transaction::Get).
  template <class T>
  errors::Status GetWithTransaction(sql::Tx& tx, std::string_view key, T* out,
                                    bool allow_deleted = false);

  errors::Status Close();
  // The event statistics as "1min:5min:15min" counts of written changes.
  std::string LoadString() const { return statistics_->LoadString(); }
  const eventstat::EventStatistics& Statistics() const { return *statistics_; }
  sql::DB& DB() { return *db_; }
  // Replaces the wall clock of time stamps and lastUpdated (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  timeutil::Time Now() const { return clock_ ? clock_() : timeutil::Time::Now(); }

  // The registry entry of a type, or nullptr.
  const EntityType* Entity(std::type_index t) const;
  template <class T>
  const EntityType* Entity() const {
    return Entity(typeid(T));
  }
  // As Entity, with "unknown entity type while looking for a %s value".
  template <class T>
  errors::Result<const EntityType*> EntityForType() const;

  // Counts one written change in the event statistics.
  void CountEvent() const { statistics_->AddEvent(); }

 private:
  friend class Transaction;
  // The settled commit count of every type (kUnsettled while a commit is running), read
  // before a read transaction's SQL BEGIN.
  std::vector<std::uint64_t> SettledGenerations() const;

  std::shared_ptr<sql::DB> db_;
  std::unordered_map<std::type_index, std::unique_ptr<EntityType>> entityMap_;
  // By EntityType::generation; a deque, so that registration never moves a counter.
  std::deque<TypeGeneration> generations_;
  std::shared_ptr<Property<Event>> eventsProperty_ = std::make_shared<Property<Event>>();
  std::mutex eventSendLock_;
  std::unique_ptr<eventstat::EventStatistics> statistics_;
  Clock clock_;
};

}  // namespace eventsource

// Transaction, and the template bodies of both (handler_impl.h, transaction_impl.h).
#include "eventsource/transaction.h"
