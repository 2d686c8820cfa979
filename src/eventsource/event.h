// Change events: one Event per committed change of a stored record.
//
// Before and After are record values of the event's type, shared read-only by every observer
// (take them with Before<T>() / After<T>(), which give nullptr for another type):
//   new (0):    Before the zero record (also for a revived removed record), After the merged
//               record as written;
//   update (1): Before the stored record, After the merged record;
//   delete (2): Before the stored record, After the zero record.
// Events are plain values, safe to copy and to read from any thread; the store publishes each
// one once, shared read-only by the per-type and the global stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "base/timeutil/time.h"

namespace eventsource {

inline constexpr int kOperationNew = 0;
inline constexpr int kOperationUpdate = 1;
inline constexpr int kOperationDelete = 2;

// The type-erased view of a record that events need (JSON form for PrettyDiff).
struct EventRecordOps {
  nlohmann::json (*to_json)(const void* record);
};

struct Event {
  std::array<std::uint8_t, 16> ID{};  // random UUID (version 4)
  std::string EntityTypeName;         // "Device", "Policy", ...
  timeutil::Time Timestamp;           // when the write built the change, UTC
  int EventOperation = kOperationNew;

  std::type_index type = typeid(void);
  std::shared_ptr<const void> before;
  std::shared_ptr<const void> after;
  const EventRecordOps* ops = nullptr;

  template <class T>
  bool Is() const {
    return type == typeid(T);
  }
  template <class T>
  const T* Before() const {
    return Is<T>() ? static_cast<const T*>(before.get()) : nullptr;
  }
  template <class T>
  const T* After() const {
    return Is<T>() ? static_cast<const T*>(after.get()) : nullptr;
  }

  // The UUID in its canonical lower-case text form.
  std::string IDString() const;
  // One line per differing leaf of the JSON forms: "<path>: <before> -> <after>".
  std::string PrettyDiff() const;
};

// Counts the leaves by which two JSON trees differ (added, removed or modified) and lists them.
struct JsonDiff {
  int added = 0;
  int removed = 0;
  int modified = 0;
  std::vector<std::string> lines;
};
JsonDiff DiffJson(const nlohmann::json& before, const nlohmann::json& after);

}  // namespace eventsource
