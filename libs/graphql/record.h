// Object types backed by C++ records: a table of field readers per object type, each reading
// one field of the record as a Cell, so that the executor completes a record's fields
// straight from the struct, with no JSON document built per record.
//
//   graphql::RecordFields<Device>(schema, "Device")
//       .Field("id", &Device::id)                                  // a member
//       .Field("name", [](const Device& d) { return d.Name(); });  // anything ToCell takes
//   ... a root resolver:  return graphql::RecordValue(std::make_shared<const Devices>(list));
//
// ToCell takes bool, integers, floating point, texts, std::optional (null when empty),
// std::shared_ptr (null when empty), std::vector (a list), graphql::Json (borrowed), Cell,
// and any other class type as a nested record, named by its most-derived C++ type (so a
// polymorphic base serves an interface: the registered derived type names the object type).
// A reader that returns a temporary text must return a Cell::Text. Enumeration values and
// custom scalars are written as the readers give them (the readers make the output form:
// an enumeration name, a formatted time); built-in scalars are checked as usual. A field that has a
// resolver keeps it; the resolver gets the record as a RecordRef.
//
// Register everything before the schema is shared (as with Schema::SetResolver).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "graphql/cell.h"
#include "graphql/schema.h"

namespace graphql {

inline Cell ToCell(const Cell& c) { return c; }
inline Cell ToCell(bool b) { return Cell::Bool(b); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Cell ToCell(T i) {
  return Cell::Int(static_cast<std::int64_t>(i));
}
template <class T>
requires std::is_floating_point_v<T> Cell ToCell(T d) {
  return Cell::Float(static_cast<double>(d));
}
inline Cell ToCell(std::string_view s) { return Cell::String(s); }
inline Cell ToCell(const char* s) { return Cell::String(s); }
// Exactly a JSON value (a text or number converts to one implicitly).
template <class J>
requires std::is_same_v<J, Json> Cell ToCell(const J& j) {
  return j.is_null() ? Cell() : Cell::JsonView(j);
}
template <class T>
Cell ToCell(const std::optional<T>& o);
template <class T>
Cell ToCell(const std::shared_ptr<T>& p);
template <class T>
Cell ToCell(const std::vector<T>& v);

// A nested record (any class that is not a text, a JSON value or one of the above).
template <class T>
requires(std::is_class_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
         !std::is_same_v<T, Json> && !std::is_same_v<T, Cell>) Cell ToCell(const T& record) {
  if constexpr (std::is_polymorphic_v<T>)
    return Cell::Record(dynamic_cast<const void*>(&record), typeid(record));
  else
    return Cell::Record(&record, typeid(T));
}

template <class T>
Cell ToCell(const std::optional<T>& o) {
  return o ? ToCell(*o) : Cell();
}
template <class T>
Cell ToCell(const std::shared_ptr<T>& p) {
  return p ? ToCell(*p) : Cell();
}
template <class T>
Cell ToCell(const std::vector<T>& v) {
  return Cell::List(v.data(), v.size(), sizeof(T),
                    [](const void* e) { return ToCell(*static_cast<const T*>(e)); });
}

// A root value over a record (or a list of records) kept alive by the value.
template <class T>
Value RecordValue(std::shared_ptr<const T> owner) {
  Cell c = ToCell(*owner);
  return Value::FromCell(std::shared_ptr<const void>(std::move(owner)), std::move(c));
}

template <class T>
class RecordFields {
 public:
  // Throws std::invalid_argument for an unknown object type.
  RecordFields(Schema& schema, std::string_view objectType) : schema_(schema), type_(objectType) {
    schema_.SetRecordType(type_, typeid(T));
  }
  template <class M>
  RecordFields& Field(std::string_view field, M T::*member) {
    return Field(field, [member](const T& r) -> const M& { return r.*member; });
  }
  template <class F>
  requires std::is_invocable_v<const F&, const T&> RecordFields& Field(std::string_view field,
                                                                       F reader) {
    using R = std::invoke_result_t<const F&, const T&>;
    // A value made by the reader must not be borrowed past its return.
    static_assert(std::is_reference_v<R> || std::is_arithmetic_v<R> || std::is_same_v<R, Cell> ||
                      std::is_same_v<R, std::string> || std::is_same_v<R, std::string_view> ||
                      std::is_same_v<R, const char*>,
                  "a field reader returns a reference into the record, a number, a Cell or a text");
    schema_.SetFieldReader(type_, field, [reader = std::move(reader)](const void* r) -> Cell {
      if constexpr (std::is_same_v<R, std::string>)
        return Cell::Text(reader(*static_cast<const T*>(r)));
      else
        return ToCell(reader(*static_cast<const T*>(r)));
    });
    return *this;
  }

 private:
  Schema& schema_;
  std::string type_;
};

}  // namespace graphql
