// A unit of work on the entity store: reads, writes and one commit.
//
// Begun from the Handler for reading or writing (a write transaction holds the database's
// writer lock until Commit or Rollback). Writes:
//   Put(values...)                merge: a present field replaces the stored one whole, an
//                                 absent (std::nullopt) field keeps the stored value;
//   ReplaceOptimistic(values...)  every field taken from the value (absent clears), refused
//                                 with "optimistic lock error" unless the value carries the
//                                 stored version;
//   Remove(values...)             soft delete (deletable types): the row is kept, marked
//                                 deleted, its fields merged as by Put.
// Every write sets the key and stores the version plus one (continuing over a removed row
// that is written again). A write that changes nothing is not stored and makes no event.
// Mandatory fields are checked when a record is created or replaced. Events are published
// after a successful Commit, in the order of the writes; a failed commit publishes nothing.
//
// Reads see live rows (not removed) unless they say otherwise. Iterators must not outlive the
// transaction: Commit and Rollback close any still open. A Transaction belongs to one thread;
// destroying it unfinished rolls it back.
#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "database/sql/tx.h"
#include "eventsource/entity.h"
#include "eventsource/handler.h"
#include "eventsource/rows.h"

namespace eventsource {

// The key form of auto-increment keys: decimal digits behind a letter that gives their count
// ("a1", "b42", "c100"), so that text order is numeric order.
std::string EncNumSort(std::uint64_t n);
errors::Result<std::uint64_t> DecNumSort(std::string_view s);

namespace detail {

struct Cursor {
  sql::Stmt stmt;
  bool open = true;
};

template <class T>
errors::Result<std::optional<CommittedObj>> WriteOne(Transaction& t, const EntityType& et,
                                                     const void* value, WriteMode mode, bool del);

std::array<std::uint8_t, 16> NewEventID();

}  // namespace detail

// A cursor over the matching live rows of T.
template <class T>
class Iterator {
 public:
  struct NextResult {
    bool more = false;
    std::optional<T> value;
    std::optional<errors::Error> err;
  };

  Iterator() = default;

  // Advances to the next row; false (and closed) after the last one or on a read failure.
  bool Next();
  // The current row's record, decoded into a new one.
  errors::Result<T> Value();
  // The next record: more = false at the end. A failure comes with more = true and no
  // record, so that the caller's loop sees it; a failure still pending at the end is given
  // once, then more = false.
  NextResult NextValue();
  errors::Status Err() const;
  errors::Status Close();
  bool HasVirtualSortField() const { return hasVirtualSortField_; }

 private:
  friend class Transaction;
  Iterator(std::shared_ptr<detail::Cursor> c, bool virtual_sort)
      : cursor_(std::move(c)), hasVirtualSortField_(virtual_sort) {}
  std::shared_ptr<detail::Cursor> cursor_;
  bool hasVirtualSortField_ = false;
  std::optional<errors::Error> err_;
  std::optional<errors::Error> rowsErr_;
  bool reported_ = false;
};

// Records of one query, by key and in query order.
template <class T>
class OrderedMap {
 public:
  struct Entry;
  using MapIterFunc = std::function<Entry()>;
  struct Entry {
    std::string key;
    const T* value = nullptr;
    MapIterFunc next;  // empty past the last key
  };

  const std::vector<std::string>& Order() const { return order_; }
  const std::map<std::string, T>& Map() const { return mapz_; }
  std::size_t Len() const { return order_.size(); }
  // A function with its own position, before the first key; each call advances it and
  // gives the next key, its record and the function for the entry after it (none past the
  // last key).
  MapIterFunc Iterate() const { return IterFrom(std::make_shared<std::size_t>(0)); }

 private:
  friend class Transaction;
  MapIterFunc IterFrom(std::shared_ptr<std::size_t> pos) const;
  std::map<std::string, T> mapz_;
  std::vector<std::string> order_;
};

class Transaction {
 public:
  Transaction(Transaction&& o) noexcept = default;
  // The transaction held before is rolled back when it was not finished.
  Transaction& operator=(Transaction&& o) noexcept {
    if (this != &o) {
      CloseCursors();
      EndCommitCount();
      parent_ = o.parent_;
      tx_ = std::move(o.tx_);
      sendFuncs_ = std::move(o.sendFuncs_);
      isCommitted_ = o.isCommitted_;
      cursors_ = std::move(o.cursors_);
      startGenerations_ = std::move(o.startGenerations_);
      snapshotTaken_ = o.snapshotTaken_;
      written_ = std::move(o.written_);
      counting_ = std::move(o.counting_);
      rawWrite_ = o.rawWrite_;
    }
    return *this;
  }
  ~Transaction() {
    CloseCursors();
    EndCommitCount();
  }

  // A commit count that is not settled (a commit of the type was running).
  static constexpr std::uint64_t kUnsettled = UINT64_MAX;
  // For the snapshot caches: the commit counts of the types that this transaction's rows
  // are exactly of, or none when it cannot say (a write transaction, a type with a commit
  // that overlapped the transaction, an unregistered type, a failed read). Takes the
  // transaction's read snapshot first when it has none yet.
  std::optional<std::vector<std::uint64_t>> SnapshotGenerations(
      std::span<const std::type_index> types);

  // ---- reads ----

  // ErrNotFound when no live record has the key (out is left as it was).
  template <class T>
  errors::Status Get(std::string_view key, T* out) {
    return parent_->GetWithTransaction(tx_, key, out);
  }
  template <class T>
  void MustGet(std::string_view key, T* out) {
    if (auto s = Get(key, out); !s) logging::Panicf("{}", s.error());
  }
  template <class T>
  bool TryGet(std::string_view key, T* out) {
    return Get(key, out).has_value();
  }
  template <class T>
  errors::Result<bool> Exists(std::string_view key);
  template <class T>
  bool MustExist(std::string_view key) {
    return Must(Exists<T>(key));
  }
  template <class T>
  errors::Result<std::vector<std::string>> Keys();
  template <class T>
  std::vector<std::string> MustKeysWhere(std::int64_t limit, std::int64_t offset,
                                         std::string_view order, std::string_view where,
                                         const Args& args = {});
  template <class T>
  errors::Result<std::map<std::string, T>> ValueMap();
  template <class T>
  std::map<std::string, T> MustValueMap() {
    return Must(ValueMap<T>());
  }
  template <class T>
  OrderedMap<T> MustValueMapWhere(std::int64_t limit, std::int64_t offset,
                                  std::string_view extra_column, std::string_view order,
                                  std::string_view where, const Args& args = {}) {
    return Must(ValueMapWhere<T>(limit, offset, extra_column, order, where, args));
  }
  // Every row, removed ones included.
  template <class T>
  errors::Result<std::map<std::string, ValueMapAllEntity<T>>> ValueMapAll() {
    return parent_->ValueMapAllAfterWithTransaction<T>(std::nullopt, tx_);
  }
  template <class T>
  errors::Result<std::map<std::string, ValueMapAllEntity<T>>> ValueMapAllAfter(
      const timeutil::Time& after) {
    return parent_->ValueMapAllAfterWithTransaction<T>(after, tx_);
  }
  template <class T>
  errors::Result<std::int64_t> CountWhere(std::string_view where, const Args& args = {});
  template <class T>
  std::int64_t MustCountWhere(std::string_view where, const Args& args = {}) {
    return Must(CountWhere<T>(where, args));
  }
  // Every row of the type, removed ones included; ends the process on a failure.
  template <class T>
  std::int64_t Count();
  template <class T>
  errors::Result<Iterator<T>> IterateWhere(std::int64_t limit, std::int64_t offset,
                                           std::string_view extra_column, std::string_view order,
                                           std::string_view where, const Args& args = {});
  template <class T>
  Iterator<T> MustIterateWhere(std::int64_t limit, std::int64_t offset,
                               std::string_view extra_column, std::string_view order,
                               std::string_view where, const Args& args = {}) {
    return Must(IterateWhere<T>(limit, offset, extra_column, order, where, args));
  }
  template <class T>
  errors::Result<Iterator<T>> Iterate() {
    return IterateWhere<T>(-1, -1, "", "", "");
  }
  template <class T>
  Iterator<T> MustIterate() {
    return Must(Iterate<T>());
  }
  // Rows ordered by the column, descending, removed ones included.
  template <class T>
  errors::Result<std::vector<T>> SkipAndTake(std::uint64_t skip, std::int64_t take,
                                             std::string_view order_column);
  // Deletes the rows last updated before the time, unless that would empty the table.
  template <class T>
  errors::Status PruneByAge(const timeutil::Time& before);

  // ---- writes ----

  template <class... Ts>
  requires(sizeof...(Ts) > 0) errors::Status Put(const Ts&... values) {
    return Write({WorkItem::Ref(values, false)...}, WriteMode::kMerge, false);
  }
  template <class T>
  errors::Status Put(const std::vector<T>& values) {
    return Write(Items(values, false), WriteMode::kMerge, false);
  }
  template <class... Ts>
  void MustPut(const Ts&... values) {
    if (auto s = Put(values...); !s) logging::Panicf("{}", s.error());
  }
  template <class... Ts>
  requires(sizeof...(Ts) > 0) errors::Status Remove(const Ts&... values) {
    return Write({WorkItem::Ref(values, true)...}, WriteMode::kMerge, true);
  }
  template <class T>
  errors::Status Remove(const std::vector<T>& values) {
    return Write(Items(values, true), WriteMode::kMerge, true);
  }
  template <class... Ts>
  void MustRemove(const Ts&... values) {
    if (auto s = Remove(values...); !s) logging::Panicf("{}", s.error());
  }
  template <class... Ts>
  requires(sizeof...(Ts) > 0) errors::Status ReplaceOptimistic(const Ts&... values) {
    return Write({WorkItem::Ref(values, false)...}, WriteMode::kReplace, false);
  }
  template <class T>
  errors::Status ReplaceOptimistic(const std::vector<T>& values) {
    return Write(Items(values, false), WriteMode::kReplace, false);
  }

  // The database commit, then the publication of the queued events. A failed commit is
  // returned and publishes nothing.
  errors::Status Commit();
  void MustCommit();
  // Nothing after a successful Commit; otherwise rolls the database transaction back.
  errors::Status Rollback();
  void MustRollback();

  // The SQL transaction underneath. Taken from a write transaction, it may write any table:
  // every type then counts as written, from now until the transaction ends.
  sql::Tx& GetDBTransaction() {
    if (tx_.IsWrite() && !rawWrite_) MarkAllWritten();
    return tx_;
  }
  Handler& Parent() { return *parent_; }

 private:
  friend class Handler;
  template <class T>
  friend errors::Result<std::optional<CommittedObj>> detail::WriteOne(Transaction& t,
                                                                      const EntityType& et,
                                                                      const void* value,
                                                                      WriteMode mode, bool del);
  // One write call: the values with their split items, in order; the call's events queued
  // when every item succeeded.
  errors::Status Write(std::vector<WorkItem> values, WriteMode mode, bool del);
  Transaction(Handler* parent, sql::Tx tx, std::vector<std::uint64_t> generations)
      : parent_(parent), tx_(std::move(tx)), startGenerations_(std::move(generations)) {}
  // The SQL transaction for the store's own typed reads and writes.
  sql::Tx& StoreTx() { return tx_; }
  // The type's rows may change at this transaction's commit.
  void MarkWritten(const EntityType& et);
  void MarkAllWritten();
  // Around the SQL COMMIT: the written types' begun counts, then their done counts.
  void BeginCommitCount();
  void EndCommitCount();

  template <class T>
  static std::vector<WorkItem> Items(const std::vector<T>& values, bool del) {
    std::vector<WorkItem> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(WorkItem::Ref(v, del));
    return out;
  }
  template <class R>
  static auto Must(R r) {
    if (!r) logging::Panicf("{}", r.error());
    return std::move(*r);
  }
  template <class T>
  errors::Result<OrderedMap<T>> ValueMapWhere(std::int64_t limit, std::int64_t offset,
                                              std::string_view extra_column, std::string_view order,
                                              std::string_view where, const Args& args);
  void CloseCursors();
  void Publish();

  Handler* parent_;
  sql::Tx tx_;
  std::vector<std::vector<CommittedObj>> sendFuncs_;
  bool isCommitted_ = false;
  std::vector<std::weak_ptr<detail::Cursor>> cursors_;
  // Read transactions: the settled commit counts at Begin, by EntityType::generation.
  std::vector<std::uint64_t> startGenerations_;
  bool snapshotTaken_ = false;
  // Write transactions: the types written, and those whose begun count is raised.
  std::vector<std::size_t> written_;
  std::vector<std::size_t> counting_;
  bool rawWrite_ = false;
};

}  // namespace eventsource

// The template bodies of the store, once Handler and Transaction are both declared.
#include "eventsource/handler_impl.h"
#include "eventsource/transaction_impl.h"
