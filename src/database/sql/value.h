// Dynamic SQL values: statement arguments and column values of the database layer.
//
// A Value is NULL, a 64-bit integer, a double, a boolean (bound as 0 or 1), text or a byte
// string. Points in time go through NullTime (tx.h), which gives their stored text form.
// Plain values, safe to copy and share.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sql {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes>;

  Value() = default;        // NULL
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {}               // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}                           // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                         // NOLINT(google-explicit-constructor)
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  Value(Bytes v) : v_(std::move(v)) {}               // NOLINT(google-explicit-constructor)
  Value(std::span<const std::uint8_t> v)             // NOLINT(google-explicit-constructor)
      : v_(Bytes(v.begin(), v.end())) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const double* Double() const { return std::get_if<double>(&v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const Bytes* Blob() const { return std::get_if<Bytes>(&v_); }
  const Storage& storage() const { return v_; }

  // The name of the driver value's type: "<nil>", "int64", "float64", "bool",
  // "string", "[]uint8".
  std::string_view TypeName() const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

}  // namespace sql
