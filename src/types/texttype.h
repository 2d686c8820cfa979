// Text-valued named types (enumerations that are stored and shown as their text, identifiers
// with a type of their own) and the masked password text.
//
// A text type is a std::string with a type of its own: it keeps any text, also values it has
// no constant for (a device may report states this program does not know), is stored and
// serialised as the plain text, and prints as the text. PasswordString is different: it is
// stored and serialised as the real password but prints "***" in every log text.
// Plain values; thread-safe as std::string is.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "eventsource/codec.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"

// The constructors of a text type, to open its struct with:
//   struct UserRole : std::string {
//     TYPES_TEXT_TYPE_BODY(UserRole)
//     static const UserRole kAdministrator;  // constants defined inline after the struct
//   };
#define TYPES_TEXT_TYPE_BODY(Name)                   \
  using std::string::string;                         \
  Name() = default;                                  \
  Name(std::string s) : std::string(std::move(s)) {} \
  Name(std::string_view s) : std::string(s) {}       \
  const std::string& str() const { return *this; }

// A text type without constants.
#define TYPES_TEXT_TYPE(Name)  \
  struct Name : std::string {  \
    TYPES_TEXT_TYPE_BODY(Name) \
  }

namespace types {

// A password that never shows in log texts: String() and fmt give "***", QuotedString() the
// quoted mask. Value() is the real password, which is what is stored and serialised.
class PasswordString {
 public:
  PasswordString() = default;
  PasswordString(std::string value) : value_(std::move(value)) {}  // NOLINT
  PasswordString(const char* value) : value_(value) {}             // NOLINT

  const std::string& Value() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::string String() const { return "***"; }
  std::string QuotedString() const { return "\"***\""; }
  bool operator==(const PasswordString&) const = default;

 private:
  std::string value_;
};

}  // namespace types

template <>
struct eventsource::ValueTraits<types::PasswordString> {
  static void Encode(msgpack::Writer& w, const types::PasswordString& v) { w.Str(v.Value()); }
  static errors::Status Decode(msgpack::Reader& r, types::PasswordString& v) {
    if (r.TryNil()) {
      v = {};
      return {};
    }
    auto s = r.ReadStr();
    if (!s) return tl::unexpected(s.error());
    v = types::PasswordString(std::string(*s));
    return {};
  }
  static nlohmann::json ToJson(const types::PasswordString& v) { return v.Value(); }
  static errors::Status FromJson(const nlohmann::json& j, types::PasswordString& v) {
    if (j.is_null()) return {};
    if (!j.is_string()) return errors::Failf("password: want a string, got {}", j.type_name());
    v = types::PasswordString(j.get<std::string>());
    return {};
  }
  static bool IsEmpty(const types::PasswordString& v) { return v.empty(); }
  static constexpr std::string_view kDeclaredName = "types.PasswordString";
  static constexpr const char* kSqlType = nullptr;
};

template <>
struct fmt::formatter<types::PasswordString> : fmt::formatter<std::string_view> {
  auto format(const types::PasswordString&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("***", ctx);
  }
};

// fmt support for records with a String() method: TYPES_FORMAT_AS_STRING(types::Device).
#define TYPES_FORMAT_AS_STRING(T)                                       \
  template <>                                                           \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {         \
    auto format(const T& v, format_context& ctx) const {                \
      return fmt::formatter<std::string_view>::format(v.String(), ctx); \
    }                                                                   \
  }
