// The registry entry of one record type and the type-erased operations the store needs on
// its records. Made once at registration from the type's declarations (describe.h) and
// read-only afterwards; internal to the store.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/codec.h"
#include "eventsource/event.h"
#include "eventsource/msgpack_pool.h"
#include "eventsource/observable.h"
#include "eventsource/typeinfo.h"

namespace eventsource {

class Transaction;
struct EntityType;

// "ErrNotFound": no live record has the key.
inline const errors::Sentinel ErrNotFound{"ErrNotFound"};
// "errOldDeletedObjectFound": the key's row is a removed record (reads that allow them).
inline const errors::Sentinel ErrOldDeletedObjectFound{"errOldDeletedObjectFound"};

// kMerge: Put and Remove; kReplace: ReplaceOptimistic; kMergeChecked: PutOptimistic;
// kReplaceUnchecked: the items a split adds to a ReplaceOptimistic call (their versions are
// the store's own, so they are not checked).
enum class WriteMode { kMerge, kReplace, kMergeChecked, kReplaceUnchecked };
inline bool ReplacesAll(WriteMode m) {
  return m == WriteMode::kReplace || m == WriteMode::kReplaceUnchecked;
}
inline bool ChecksVersion(WriteMode m) {
  return m == WriteMode::kReplace || m == WriteMode::kMergeChecked;
}

// One work item of a write call: a record value and its delete flag.
struct WorkItem {
  std::type_index type = typeid(void);
  const void* value = nullptr;
  std::shared_ptr<const void> owned;  // keeps a value made by a split alive
  bool del = false;

  template <class T>
  static WorkItem Of(T value, bool del) {
    auto p = std::make_shared<const T>(std::move(value));
    WorkItem w;
    w.type = typeid(T);
    w.value = p.get();
    w.owned = std::move(p);
    w.del = del;
    return w;
  }
  template <class T>
  static WorkItem Ref(const T& value, bool del) {
    WorkItem w;
    w.type = typeid(T);
    w.value = &value;
    w.del = del;
    return w;
  }
};

// One written change waiting for publication.
struct CommittedObj {
  Event event;
  std::shared_ptr<Property<Event>> typeProperty;  // the stream of the event's type
  bool published = true;
};

// An indexed field of a type: its path, whether it is counted, and its column.
struct IndexedField {
  std::string name;  // field path, "Warranty/Registered"
  bool countField = false;
  std::string column;  // "Warranty_Registered", "InstalledApplications_count"
  const FieldInfo* info = nullptr;
};

// Role of a top-level member in a write.
struct MemberRole {
  bool key = false;
  bool version = false;
  bool mandatory = false;
  bool irrelevant = false;  // GDPR or local: changes alone do not move lastUpdated
};

struct RecordOps {
  std::string name;       // "Device"
  std::string qualified;  // "types.Device"
  std::shared_ptr<void> (*make)() = nullptr;
  errors::Status (*decode)(MsgPack&, std::string_view, void*) = nullptr;
  EventRecordOps event_ops{};
};

struct EntityType {
  std::type_index type = typeid(void);
  RecordOps ops;
  TypeInfo attributes;
  std::vector<IndexedField> ifields;
  std::vector<MemberRole> roles;  // per top-level member, declaration order
  std::function<std::string(const void*)> key;
  // The record's InternalDeleted member when it has a boolean one (legacy rows).
  std::function<std::optional<bool>(const void*)> internalDeleted;
  std::shared_ptr<Property<Event>> eventsProperty;
  bool published = true;  // false: registered with TypeOptions::unpublished
  // The type's position among the store's commit counters (TypeGeneration), kept when the
  // type is registered again.
  std::size_t generation = 0;
  // The typed write of one item.
  errors::Result<std::optional<CommittedObj>> (*write)(Transaction&, const EntityType&,
                                                       const void* value, WriteMode mode,
                                                       bool del) = nullptr;
  // Extra work items after a value of this type (the policy connection split).
  std::function<errors::Result<std::vector<WorkItem>>(Transaction&, const void* value, bool del)>
      split;
};

namespace detail {

template <class T>
std::shared_ptr<void> MakeRecord() {
  return std::make_shared<T>();
}

template <class T>
errors::Status DecodeRecordInto(MsgPack& codec, std::string_view bytes, void* out) {
  return codec.DecodeRecord(bytes, static_cast<T*>(out));
}

template <class T>
nlohmann::json RecordJson(const void* record) {
  return ToJson(*static_cast<const T*>(record));
}

// A getter of the text member called name.
template <class T>
std::function<std::string(const void*)> TextMember(const std::string& name) {
  std::function<std::string(const void*)> get;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    if constexpr (Text<M>) {
      if (name == D::name) {
        get = [](const void* p) { return std::string(static_cast<const T*>(p)->*D::pointer); };
      }
    }
  });
  return get;
}

template <class T>
std::function<std::optional<bool>(const void*)> InternalDeletedMember() {
  std::function<std::optional<bool>(const void*)> get;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    if constexpr (std::same_as<M, bool> || std::same_as<M, std::optional<bool>>) {
      if (std::string_view(D::name) == "InternalDeleted") {
        get = [](const void* p) -> std::optional<bool> {
          const M& m = static_cast<const T*>(p)->*D::pointer;
          if constexpr (std::same_as<M, bool>) {
            return m;
          } else {
            return m;
          }
        };
      }
    }
  });
  return get;
}

}  // namespace detail

}  // namespace eventsource
