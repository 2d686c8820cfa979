// Template bodies of handler.h; included by transaction.h (they need Transaction declared),
// not for inclusion elsewhere.
#pragma once

#include "eventsource/transaction.h"

namespace eventsource {

// Turns the null of an unregistered type into an error, so callers can pass it on. The registry
// owns the entry: registering T again destroys it, so the pointer must not be kept across that.
template <class T>
errors::Result<const EntityType*> Handler::EntityForType() const {
  const EntityType* et = Entity(typeid(T));
  if (et == nullptr) {
    return errors::Failf("unknown entity type while looking for a {} value",
                         detail::ShortName(typeid(T)));
  }
  return et;
}

// A missing row, a row without data and a removed record the caller did not allow all end as
// ErrNotFound, with out untouched. Other read errors pass through unchanged.
template <class T>
errors::Status Handler::GetWithTransaction(sql::Tx& tx, std::string_view key, T* out,
                                           bool allow_deleted) {
  auto et = EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto snap = GetSnapshotView(tx, key, (*et)->ops.name);
  if (!snap) {
    if (snap.error().Is(sql::ErrValueNotFound)) return errors::Fail(ErrNotFound);
    return tl::unexpected(snap.error());
  }
  if (snap->data.empty()) return errors::Fail(ErrNotFound);
  // The row's deleted flag counts only for deletable types; for any other type a flagged row is
  // read as a live record.
  const bool deleted = snap->deleted && (*et)->attributes.deletable;
  if (deleted && !allow_deleted) return errors::Fail(ErrNotFound);
  auto codec = SharedMessagePackPool().Take();
  if (auto s = codec->DecodeRecord(snap->data, out); !s) {
    return errors::Failf(
        "could not unmarshal latest value while looking for value *{}.{}. Error was: {}",
        (*et)->ops.qualified, key, s.error());
  }
  // By now out holds the decoded record, so with allow_deleted this error means "found, but
  // removed" and the caller may still use the value.
  if (deleted) return errors::Fail(ErrOldDeletedObjectFound);
  return {};
}

// All or nothing: the first row that fails to decode ends the call with its error, and no partial
// map is returned.
template <class T>
errors::Result<std::map<std::string, ValueMapAllEntity<T>>>
Handler::ValueMapAllAfterWithTransaction(std::optional<timeutil::Time> after, sql::Tx& tx) {
  auto codec = SharedMessagePackPool().Take();
  auto et = EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto rows = GetAllByTypeAndAfterTime(tx, (*et)->ops.name, after);
  if (!rows) return tl::unexpected(rows.error());
  // Gathered once, as the names depend on the type and not on the row; each entry gets its own
  // copy.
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
void Handler::MustAddEntityType(TypeOptions options) {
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
  // Roles are appended in the order of StructMeta's fields, so the role at index i describes field
  // i.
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
  et->published = !options.unpublished;
  et->write = &detail::WriteOne<T>;
  // A type keeps its counter slot for good: with two types at 0 and 1, registering the first again
  // reuses 0. Its counts go on rising instead of restarting.
  if (auto old = entityMap_.find(typeid(T)); old != entityMap_.end()) {
    et->generation = old->second->generation;
  } else {
    et->generation = generations_.size();
    generations_.emplace_back();
  }
  // The table may be rebuilt: counted as a commit of the type.
  TypeGeneration& gen = generations_[et->generation];
  // Until done follows, a read transaction that begins sees the type as unsettled. done is raised
  // before the model error is checked, so the two counts match again even on failure.
  gen.begun.fetch_add(1);
  // Taken before the move empties et; the entry itself stays at the same heap address.
  const EntityType& ref = *et;
  entityMap_[typeid(T)] = std::move(et);
  auto model = EnsureCorrectDBModel(*db_, ref);
  gen.done.fetch_add(1);
  if (!model) logging::Panicf("{}", model.error());
}

template <class T>
void Handler::SetWriteSplit(
    std::function<errors::Result<std::vector<WorkItem>>(Transaction&, const T&, bool del)> fn) {
  auto it = entityMap_.find(typeid(T));
  if (it == entityMap_.end()) {
    logging::Panicf("Unknown entity {} type in SetWriteSplit", detail::ShortName(typeid(T)));
  }
  // Erases T so that the registry can hold splits of all types alike; v must point to a T. The
  // split lives in the entry, so registering T again loses it.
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

// Commit runs only if the write succeeded, and the first error is kept as the result.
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
  // Reached after a successful commit too, so Rollback has to succeed on a finished transaction;
  // an error here ends in a panic, not in the result.
  if (auto r = t->Rollback(); !r) logging::Panicf("{}", r.error());
  return result;
}

}  // namespace eventsource
