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
#include <string>
#include <string_view>
#include <vector>

#include "database/sql/tx.h"
#include "eventsource/entity.h"
#include "eventsource/handler.h"
#include "eventsource/rows.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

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
  bool Next() {
    if (!cursor_ || !cursor_->open) return false;
    auto row = cursor_->stmt.Step();
    if (!row) rowsErr_ = row.error();
    if (!row || !*row) {
      Close();
      return false;
    }
    return true;
  }
  // The current row's record, decoded into a new one.
  errors::Result<T> Value() {
    if (!cursor_ || !cursor_->open) {
      err_ = errors::Error("sql: Rows are closed");
      return tl::unexpected(*err_);
    }
    const sql::Stmt& st = cursor_->stmt;
    T record;
    auto codec = SharedMessagePackPool().Take();
    if (auto s = codec->DecodeRecord(sql::AsText(st.Blob(1)), &record); !s) {
      err_ = s.error();
      return tl::unexpected(*err_);
    }
    return record;
  }
  // The next record: more = false at the end. A failure comes with more = true and no
  // record, so that the caller's loop sees it; a failure still pending at the end is given
  // once, then more = false.
  NextResult NextValue() {
    if (Next()) {
      auto v = Value();
      if (!v) return {true, std::nullopt, v.error()};
      return {true, std::move(*v), std::nullopt};
    }
    if (!reported_ && (err_ || rowsErr_)) {
      reported_ = true;
      return {true, std::nullopt, err_ ? *err_ : *rowsErr_};
    }
    return {};
  }
  errors::Status Err() const {
    if (err_) return tl::unexpected(*err_);
    if (rowsErr_) return tl::unexpected(*rowsErr_);
    return {};
  }
  errors::Status Close() {
    if (cursor_ && cursor_->open) {
      cursor_->stmt = sql::Stmt();
      cursor_->open = false;
    }
    return {};
  }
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
  MapIterFunc IterFrom(std::shared_ptr<std::size_t> pos) const {
    return [this, pos]() -> Entry {
      if (*pos >= order_.size()) return {};
      const std::string& k = order_[(*pos)++];
      return {k, &mapz_.at(k), IterFrom(pos)};
    };
  }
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
      parent_ = o.parent_;
      tx_ = std::move(o.tx_);
      sendFuncs_ = std::move(o.sendFuncs_);
      isCommitted_ = o.isCommitted_;
      cursors_ = std::move(o.cursors_);
    }
    return *this;
  }
  ~Transaction() { CloseCursors(); }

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
  errors::Result<std::vector<std::string>> Keys() {
    auto et = parent_->EntityForType<T>();
    if (!et) return tl::unexpected(et.error());
    return GetKeysByType(tx_, (*et)->ops.name);
  }
  template <class T>
  std::vector<std::string> MustKeysWhere(std::int64_t limit, std::int64_t offset,
                                         std::string_view order, std::string_view where,
                                         const Args& args = {}) {
    auto et = Must(parent_->EntityForType<T>());
    return Must(GetKeysByTypeWhere(tx_, et->ops.name, limit, offset, order, where, args));
  }
  template <class T>
  errors::Result<std::map<std::string, T>> ValueMap() {
    auto m = ValueMapWhere<T>(-1, -1, "", "", "", {});
    if (!m) return tl::unexpected(m.error());
    return std::move(m->mapz_);
  }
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
  errors::Result<std::int64_t> CountWhere(std::string_view where, const Args& args = {}) {
    auto et = parent_->EntityForType<T>();
    if (!et) return tl::unexpected(et.error());
    return eventsource::CountWhere(tx_, (*et)->ops.name, where, args);
  }
  template <class T>
  std::int64_t MustCountWhere(std::string_view where, const Args& args = {}) {
    return Must(CountWhere<T>(where, args));
  }
  // Every row of the type, removed ones included; ends the process on a failure.
  template <class T>
  std::int64_t Count() {
    auto et = Must(parent_->EntityForType<T>());
    return Must(CountSnapshot(tx_, et->ops.name));
  }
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

  sql::Tx& GetDBTransaction() { return tx_; }
  Handler& Parent() { return *parent_; }

 private:
  friend class Handler;
  // One write call: the values with their split items, in order; the call's events queued
  // when every item succeeded.
  errors::Status Write(std::vector<WorkItem> values, WriteMode mode, bool del);
  Transaction(Handler* parent, sql::Tx tx) : parent_(parent), tx_(std::move(tx)) {}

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
};

// ---- template definitions ----

template <class T>
errors::Result<const EntityType*> Handler::EntityForType() const {
  const EntityType* et = Entity(typeid(T));
  if (et == nullptr) {
    return errors::Failf("unknown entity type while looking for a {} value",
                         detail::ShortName(typeid(T)));
  }
  return et;
}

template <class T>
errors::Status Handler::GetWithTransaction(sql::Tx& tx, std::string_view key, T* out,
                                           bool allow_deleted) {
  auto et = EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto snap = GetSnapshot(tx, key, (*et)->ops.name);
  if (!snap) {
    if (snap.error().Is(sql::ErrValueNotFound)) return errors::Fail(ErrNotFound);
    return tl::unexpected(snap.error());
  }
  if (snap->data.empty()) return errors::Fail(ErrNotFound);
  const bool deleted = snap->deleted && (*et)->attributes.deletable;
  if (deleted && !allow_deleted) return errors::Fail(ErrNotFound);
  auto codec = SharedMessagePackPool().Take();
  if (auto s = codec->DecodeRecord(snap->data, out); !s) {
    return errors::Failf(
        "could not unmarshal latest value while looking for value *{}.{}. Error was: {}",
        (*et)->ops.qualified, key, s.error());
  }
  if (deleted) return errors::Fail(ErrOldDeletedObjectFound);
  return {};
}

template <class T>
errors::Result<std::map<std::string, ValueMapAllEntity<T>>>
Handler::ValueMapAllAfterWithTransaction(std::optional<timeutil::Time> after, sql::Tx& tx) {
  auto codec = SharedMessagePackPool().Take();
  auto et = EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto rows = GetAllByTypeAndAfterTime(tx, (*et)->ops.name, after);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> local;
  for (const auto& [path, f] : (*et)->attributes.fields) {
    if (f.GDPR || f.local) local.push_back(path);
  }
  std::map<std::string, ValueMapAllEntity<T>> out;
  for (auto& [key, rec] : *rows) {
    ValueMapAllEntity<T> e;
    e.Deleted = (*et)->attributes.deletable && rec.Deleted;
    if (auto s = codec->DecodeRecord(rec.Data, &e.Entity); !s) return tl::unexpected(s.error());
    e.VersionField = (*et)->attributes.versionFieldName;
    e.LocalFields = local;
    out.emplace(key, std::move(e));
  }
  return out;
}

template <class T>
void Handler::MustAddEntityType() {
  auto info = GetTypeInfo<T>();
  if (!info) logging::Panicf("{}", info.error());
  auto et = std::make_unique<EntityType>();
  et->type = typeid(T);
  et->ops.name = detail::ShortName(typeid(T));
  et->ops.qualified = detail::QualifiedName(typeid(T));
  et->ops.make = &detail::MakeRecord<T>;
  et->ops.decode = &detail::DecodeRecordInto<T>;
  et->ops.event_ops.to_json = &detail::RecordJson<T>;
  et->attributes = std::move(*info);
  et->ifields = IndexedFieldsOf(et->attributes);
  for (const auto& f : StructMeta<T>::Get().fields()) {
    const FieldInfo& fi = et->attributes.fields.at(std::string(f.name));
    MemberRole role;
    role.key = f.name == et->attributes.primaryKeyName;
    role.version = f.name == et->attributes.versionFieldName;
    role.mandatory = fi.mandatory;
    role.irrelevant = fi.GDPR || fi.local;
    et->roles.push_back(role);
  }
  et->key = detail::TextMember<T>(et->attributes.primaryKeyName);
  et->internalDeleted = detail::InternalDeletedMember<T>();
  et->eventsProperty = std::make_shared<Property<Event>>();
  et->published = et->ops.name != "DevicePolicyConnectionSending";
  et->write = &detail::WriteOne<T>;
  const EntityType& ref = *et;
  entityMap_[typeid(T)] = std::move(et);
  if (auto s = EnsureCorrectDBModel(*db_, ref); !s) logging::Panicf("{}", s.error());
}

template <class T>
void Handler::SetWriteSplit(
    std::function<errors::Result<std::vector<WorkItem>>(Transaction&, const T&, bool del)> fn) {
  auto it = entityMap_.find(typeid(T));
  if (it == entityMap_.end()) {
    logging::Panicf("Unknown entity {} type in SetWriteSplit", detail::ShortName(typeid(T)));
  }
  it->second->split = [fn = std::move(fn)](Transaction& t, const void* v, bool del) {
    return fn(t, *static_cast<const T*>(v), del);
  };
}

template <class T>
Stream<Event> Handler::ObserveRealtime() const {
  const EntityType* et = Entity(typeid(T));
  if (et == nullptr) {
    logging::Panicf("Unknown entity {} type in ObserveRealtime", detail::ShortName(typeid(T)));
  }
  return et->eventsProperty->Observe();
}

template <class... Ts>
std::optional<errors::Error> Handler::PutOptimistic(const Ts&... values) {
  auto t = Begin(true);
  if (!t) return t.error();
  std::optional<errors::Error> result;
  if (auto s = t->Write({WorkItem::Ref(values, false)...}, WriteMode::kMergeChecked, false); !s) {
    result = s.error();
  } else if (auto c = t->Commit(); !c) {
    result = c.error();
  }
  if (auto r = t->Rollback(); !r) logging::Panicf("{}", r.error());
  return result;
}

template <class T>
errors::Result<bool> Transaction::Exists(std::string_view key) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto snap = GetSnapshot(tx_, key, (*et)->ops.name);
  if (!snap) {
    if (snap.error().Is(sql::ErrValueNotFound)) return false;
    return tl::unexpected(snap.error());
  }
  return !snap->data.empty() && !snap->deleted;
}

template <class T>
errors::Result<OrderedMap<T>> Transaction::ValueMapWhere(std::int64_t limit, std::int64_t offset,
                                                         std::string_view extra_column,
                                                         std::string_view order,
                                                         std::string_view where, const Args& args) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto rows = GetAllByType(tx_, (*et)->ops.name, limit, offset, extra_column, order, where, args);
  if (!rows) return tl::unexpected(rows.error());
  auto codec = SharedMessagePackPool().Take();
  OrderedMap<T> out;
  for (const auto& key : rows->order) {
    const std::string& data = rows->rows.at(key);
    if (data.empty()) continue;
    T record;
    if (auto s = codec->DecodeRecord(data, &record); !s) {
      return errors::Failf(
          "could not unmarshal the data while looking for value *{}.{}. Error was: {}",
          (*et)->ops.qualified, key, s.error());
    }
    out.mapz_.insert_or_assign(key, std::move(record));
    out.order_.push_back(key);
  }
  return out;
}

template <class T>
errors::Result<Iterator<T>> Transaction::IterateWhere(std::int64_t limit, std::int64_t offset,
                                                      std::string_view extra_column,
                                                      std::string_view order,
                                                      std::string_view where, const Args& args) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto st =
      GetCursorByType(tx_, (*et)->ops.name, {}, limit, offset, extra_column, order, where, args);
  if (!st) return tl::unexpected(st.error());
  auto cursor = std::make_shared<detail::Cursor>();
  cursor->stmt = std::move(*st);
  cursors_.push_back(cursor);
  return Iterator<T>(std::move(cursor), !extra_column.empty());
}

template <class T>
errors::Result<std::vector<T>> Transaction::SkipAndTake(std::uint64_t skip, std::int64_t take,
                                                        std::string_view order_column) {
  auto et = Must(parent_->EntityForType<T>());
  auto rows = SkipTakeSnapshot(tx_, skip, take, et->ops.name, order_column);
  if (!rows) return tl::unexpected(rows.error());
  auto codec = SharedMessagePackPool().Take();
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& data : *rows) {
    T record;
    if (auto s = codec->DecodeRecord(data, &record); !s) {
      return errors::Failf(
          "could not unmarshal snapshot value while getting by skip and take for value *{}. "
          "Error was: {}",
          et->ops.qualified, s.error());
    }
    out.push_back(std::move(record));
  }
  return out;
}

template <class T>
errors::Status Transaction::PruneByAge(const timeutil::Time& before) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto all = CountSnapshot(tx_, (*et)->ops.name);
  if (!all) return tl::unexpected(all.error());
  auto old = PruneCount(tx_, (*et)->ops.name, before);
  if (!old) return tl::unexpected(old.error());
  if (*old >= *all) return {};
  return eventsource::PruneByAge(tx_, (*et)->ops.name, before);
}

namespace detail {

// "%#v" of a merged record in error texts: its type and key.
std::string DescribeRecord(const EntityType& et, std::string_view key);

template <class T>
errors::Result<std::optional<CommittedObj>> WriteOne(Transaction& t, const EntityType& et,
                                                     const void* vp, WriteMode mode, bool del) {
  const T& value = *static_cast<const T*>(vp);
  Handler& h = t.Parent();
  sql::Tx& tx = t.GetDBTransaction();
  const TypeInfo& info = et.attributes;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

  std::string key = et.key(vp);
  auto old = std::make_shared<T>();
  bool exists = false;
  bool isNew = true;
  if (auto got = h.GetWithTransaction(tx, key, old.get(), true); got) {
    exists = true;
    isNew = false;
  } else if (got.error().Is(ErrOldDeletedObjectFound)) {
    exists = true;
  } else if (!got.error().Is(ErrNotFound)) {
    return errors::Failf("could not construct entityChange: {}", got.error());
  }

  std::uint64_t oldVersion = 0;
  std::uint64_t specifiedVersion = 0;
  if (exists) {
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      using D = decltype(d);
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
      if constexpr (std::is_unsigned_v<M> && Integer<M>) {
        if (et.roles[i].version) {
          oldVersion = old.get()->*D::pointer;
          specifiedVersion = value.*D::pointer;
        }
      }
      ++i;
    });
  }

  if (isNew && info.autoIncrementKey) {
    auto latest = LatestID(tx, et.ops.name);
    if (!latest) return tl::unexpected(latest.error());
    std::uint64_t n = 0;
    if (!latest->empty()) {
      auto dec = DecNumSort(*latest);
      if (!dec) return tl::unexpected(dec.error());
      n = *dec;
    }
    key = EncNumSort(n + 1);
  }
  if (key.empty()) return errors::Fail("you must supply a nonempty key");

  auto merged = std::make_shared<T>();
  bool changed = false;
  bool relevant = false;
  std::optional<errors::Error> err;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    const MemberRole& role = et.roles[i++];
    if (err) return;
    const M& nv = value.*D::pointer;
    const M& ov = old.get()->*D::pointer;
    M& out = merged.get()->*D::pointer;
    if constexpr (kIsOptional<M>) {
      if (role.mandatory && (isNew || ReplacesAll(mode)) && !nv) {
        err = errors::Error(fmt::format("nil value supplied for mandatory field {}", D::name));
        return;
      }
    }
    if (role.key) {
      if constexpr (Text<M>) {
        out = M(key);
      } else {
        logging::Panicf("primary keys must be strings");
      }
    } else if (role.version) {
      if constexpr (Integer<M>) out = static_cast<M>(oldVersion + 1);
    } else {
      if constexpr (kIsOptional<M>) {
        out = (ReplacesAll(mode) || nv) ? nv : ov;
      } else {
        out = nv;
      }
      if (!Equal(out, ov)) {
        changed = true;
        if (!role.irrelevant) relevant = true;
      }
    }
  });
  if (err) return tl::unexpected(*err);

  // The row: stored form of the merged record, index columns from the value as passed.
  const bool deleted = del;
  std::optional<std::int64_t> stamp;
  const auto now = h.Now();
  if (del) {
    if (!info.deletable) return errors::Fail("entity not deletable");
    stamp = now.UnixNano();
  } else if (isNew) {
    stamp = now.UnixNano();
  } else {
    if (ChecksVersion(mode) && specifiedVersion != oldVersion) {
      return errors::Fail("optimistic lock error");
    }
    if (!changed) return std::optional<CommittedObj>();
    if (relevant) stamp = now.UnixNano();
  }
  {
    auto codec = SharedMessagePackPool().Take();
    const std::string_view bytes = codec->EncodeRecord(*merged);
    std::map<std::string, ColumnValue> columns;
    for (const IndexedField& f : et.ifields) {
      if (f.countField) {
        auto n = f.info->count(vp);
        if (!n) {
          if (!f.info->isList) logging::Panicf("Should be a slice or a pointer to a slice.");
          return tl::unexpected(n.error());
        }
        columns.emplace(f.column, n->value_or(0));
      } else {
        auto v = f.info->column(vp);
        if (!v) return tl::unexpected(v.error());
        if (*v) columns.emplace(f.column, std::move(**v));
      }
    }
    if (auto s = SaveSnapshot(tx, key, et.ops.name, bytes, columns, deleted, stamp); !s) {
      return tl::unexpected(errors::Error::WithText(
          s.error(), fmt::format("could not update snapshot for {} {}", DescribeRecord(et, key),
                                 s.error().Message())));
    }
  }

  static const std::shared_ptr<const T> zero = std::make_shared<const T>();
  CommittedObj obj;
  obj.event.ID = NewEventID();
  obj.event.EntityTypeName = et.ops.name;
  obj.event.Timestamp = now.UTC();
  obj.event.type = typeid(T);
  static const EventRecordOps ops{&RecordJson<T>};
  obj.event.ops = &ops;
  if (del) {
    obj.event.EventOperation = kOperationDelete;
    obj.event.before = std::move(old);
    obj.event.after = zero;
  } else if (isNew) {
    obj.event.EventOperation = kOperationNew;
    obj.event.before = zero;
    obj.event.after = std::move(merged);
  } else {
    obj.event.EventOperation = kOperationUpdate;
    obj.event.before = std::move(old);
    obj.event.after = std::move(merged);
  }
  obj.typeProperty = et.eventsProperty;
  obj.published = et.published;
  h.CountEvent();
  return std::optional<CommittedObj>(std::move(obj));
}

}  // namespace detail
}  // namespace eventsource
