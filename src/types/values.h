// Helpers for the optional fields of the records: read with a default, make a present value,
// and tell whether a field changed between two versions of a record. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "eventsource/codec.h"

namespace types {

inline bool Bool(const std::optional<bool>& v) { return v.value_or(false); }
inline bool BoolOr(const std::optional<bool>& v, bool def) { return v.value_or(def); }
inline std::int64_t Int(const std::optional<std::int64_t>& v) { return v.value_or(0); }
inline std::int64_t IntOr(const std::optional<std::int64_t>& v, std::int64_t def) {
  return v.value_or(def);
}
inline std::string String(const std::optional<std::string>& v) { return v.value_or(""); }
inline std::string StringOr(const std::optional<std::string>& v, std::string_view def) {
  return v ? *v : std::string(def);
}

inline std::optional<bool> BoolPtr(bool v) { return v; }
inline std::optional<std::int64_t> IntPtr(std::int64_t v) { return v; }
inline std::optional<std::string> StringPtr(std::string_view v) { return std::string(v); }
inline std::optional<std::string> StringPtrNilIfEmpty(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// True when the two values are not deeply equal: two absent values are equal, an absent and
// a present one differ (also an absent and an empty list), present ones compare by content.
template <class T>
bool HasChanged(const T& before, const T& after) {
  return !eventsource::Equal(before, after);
}

}  // namespace types
