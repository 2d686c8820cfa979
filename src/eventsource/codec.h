// Value codecs of the entity store, generic over the member types that describe.h lists.
//
// For every value type T the store knows:
//   Encode / Decode      MessagePack (canonical: map entries and nested-record members in
//                        byte order of their keys; times as the timestamp extension)
//   ToJson / FromJson    the JSON form (encoding/json's: times RFC 3339 with nanoseconds,
//                        bytes base64, nested records keyed by JSON name, omitempty)
//   Equal                equality of the JSON forms (times: same instant and same offset)
//   IsEmpty              the omitempty test (MessagePack rules: zero times and records whose
//                        members are all empty count as empty; JSON rules: records never)
//   DeclaredTypeName     the type's name as messages show it ("*string", "[]types.User")
// A nil decodes into the zero value of a plain type and into an absent optional.
//
// Nested records (described structs) are handled by StructMeta<T>, one table per type, made
// on first use. Top-level records of the store are written under their member names instead
// of JSON names (EncodeFields / DecodeFields).
//
// To teach the store another value type, specialise ValueTraits:
//   template <> struct eventsource::ValueTraits<Uuid> {
//     static void Encode(msgpack::Writer&, const Uuid&);
//     static errors::Status Decode(msgpack::Reader&, Uuid&);
//     static nlohmann::json ToJson(const Uuid&);
//     static errors::Status FromJson(const nlohmann::json&, Uuid&);
//     static bool IsEmpty(const Uuid&);
//     static constexpr std::string_view kDeclaredName = "uuid.UUID";
//     static constexpr const char* kSqlType = "TEXT";  // or nullptr: no indexed column
//     static ColumnValue Column(const Uuid&);           // only with a kSqlType
//   };  // equality is operator==
//
// All functions are pure; StructMeta tables are made once (thread-safe static) and read-only.
#pragma once

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/base64/base64.h"
#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "eventsource/describe.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"

namespace eventsource {

// The value of an indexed column: NULL, integer, real or text.
using ColumnValue = std::variant<std::monostate, std::int64_t, double, std::string>;

template <class T>
struct ValueTraits;  // specialise for value types of your own (see above)

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;

template <class T>
concept Custom = requires {
  ValueTraits<T>::kDeclaredName;
};
template <class T>
concept Text = std::is_class_v<T> && std::is_base_of_v<std::string, T> && !Custom<T>;
template <class T>
concept Bytes = std::same_as<T, std::vector<std::uint8_t>>;
template <class T>
concept Record =
    std::is_class_v<T> && boost::describe::has_describe_members<T>::value && !Custom<T> && !Text<T>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::same_as<T, bool>;

// The type held by an optional, or the type itself.
template <class T>
struct Held {
  using type = T;
};
template <class T>
struct Held<std::optional<T>> {
  using type = T;
};

// "types.Device" for types::Device.
std::string QualifiedName(const std::type_info& t);
std::string QualifiedName(const char* mangled);

// "2024-03-01 10:00:00.5+01:00": the text an indexed time column holds.
std::string TimeColumnText(const timeutil::Time& t);

void EncodeAny(msgpack::Writer& w, const nlohmann::json& v);
errors::Status DecodeAny(msgpack::Reader& r, nlohmann::json& v, int depth = 0);

errors::Error DecodeError(std::string_view what, std::string_view type);

template <class T>
errors::Result<T> NarrowInt(std::int64_t v);
template <class T>
errors::Result<T> NarrowUint(std::uint64_t v);

}  // namespace detail

template <class T>
std::string DeclaredTypeName();
template <class T>
void Encode(msgpack::Writer& w, const T& v);
template <class T>
errors::Status Decode(msgpack::Reader& r, T& v);
template <class T>
nlohmann::json ToJson(const T& v);
template <class T>
errors::Status FromJson(const nlohmann::json& j, T& v);
template <class T>
bool Equal(const T& a, const T& b);
template <class T>
bool IsEmpty(const T& v, bool json_rules);

// The column type of an indexed field of type T (an optional is taken by the type it holds):
// "TEXT", "INTEGER", "REAL", or nullptr when T has none.
template <class T>
constexpr const char* SqlTypeOf();
// The column value of a present field (T as SqlTypeOf admits it).
template <class T>
ColumnValue ColumnOf(const T& v);

// The per-type table of a nested record: members with their names, JSON names and codecs.
template <class T>
class StructMeta {
 public:
  struct Field {
    std::string_view name;     // member name
    std::string_view eventdb;  // store options as declared
    std::string json_name;     // key in the JSON form and in nested stored forms
    bool omitempty = false;
    bool json_skip = false;  // JSON tag "-"
    void (*encode)(msgpack::Writer&, const T&);
    errors::Status (*decode)(msgpack::Reader&, T&);
    bool (*empty)(const T&, bool json_rules);
    void (*to_json)(nlohmann::json&, const T&);
    errors::Status (*from_json)(const nlohmann::json&, T&);
    bool (*equal)(const T&, const T&);
  };

  static const StructMeta& Get() {
    static const StructMeta meta;
    return meta;
  }

  const std::vector<Field>& fields() const { return fields_; }
  // Tag entries that name no described member (reported by registration).
  const std::vector<std::string_view>& unknown_tags() const { return unknown_tags_; }
  int FindByName(std::string_view name) const { return Find(by_name_, name, false); }
  int FindByJson(std::string_view name) const { return Find(by_json_, name, true); }

  // The nested form: a map keyed by JSON name, omitempty members left out when empty.
  void EncodeNested(msgpack::Writer& w, const T& v) const;
  // The top-level form of a stored record: every member under its own name.
  void EncodeFields(msgpack::Writer& w, const T& v) const;
  errors::Status DecodeNested(msgpack::Reader& r, T& v) const { return DecodeMap(r, v, true); }
  errors::Status DecodeFields(msgpack::Reader& r, T& v) const { return DecodeMap(r, v, false); }

  nlohmann::json ToJsonObject(const T& v) const;
  errors::Status FromJsonObject(const nlohmann::json& j, T& v) const;
  bool EqualFields(const T& a, const T& b) const;
  bool AllEmpty(const T& v) const;

 private:
  StructMeta();

  int Find(const std::vector<std::uint16_t>& order, std::string_view name, bool json) const;
  // The name's position in order; order.size() when absent.
  std::size_t Position(const std::vector<std::uint16_t>& order, std::string_view name,
                       bool json) const;
  std::string_view KeyOf(std::uint16_t i, bool json) const {
    return json ? std::string_view(fields_[i].json_name) : fields_[i].name;
  }

  errors::Status DecodeMap(msgpack::Reader& r, T& v, bool json) const;

  std::vector<Field> fields_;
  std::vector<std::uint16_t> by_name_;  // indices in byte order of member names
  std::vector<std::uint16_t> by_json_;  // indices in byte order of JSON names, "-" left out
  std::vector<std::string_view> unknown_tags_;
};

}  // namespace eventsource

#include "eventsource/codec_impl.h"
