// The description of a record type that registration makes from its declarations
// (describe.h): which member is the key, whether the store assigns keys, whether records may
// be removed, which member holds the version, and per field path its flags.
//
// A field path is a member's name; for a member of a followed record (option "follow") it is
// the following member's name, "/" and the path inside the followed record
// ("Warranty/Registered"). The following member keeps its own entry too.
//
// GetTypeInfo<T>() checks the options and returns the first fault with its message ("key
// must be a string", "the type Device has no primary key", ...); registration stops the
// process with it. Descriptions are made at start-up and read-only afterwards.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/codec.h"
#include "eventsource/describe.h"

namespace eventsource {

// "object field not found": a field path that names no member or passes through a list.
inline const errors::Sentinel ErrObjectFieldNotFound{"object field not found"};

struct FieldInfo {
  bool mandatory = false;
  bool ifield = false;
  bool GDPR = false;
  bool local = false;
  bool ifieldCount = false;
  std::string declaredType;  // the declared type, e.g. "*string"

  // Column type of the value (an optional taken by the type it holds); nullptr: none.
  const char* sqlType = nullptr;
  // The field's value in a record of the described type (pointer to that record): absent
  // (std::nullopt) when an optional on the way has no value; ErrObjectFieldNotFound when the
  // path passes through a list; "could not find SQL type for %v" for a value without a column.
  std::function<errors::Result<std::optional<ColumnValue>>(const void*)> column;
  // The number of elements of a list field, absent when an optional on the way has no value.
  std::function<errors::Result<std::optional<std::int64_t>>(const void*)> count;
  // Whether the member's type is a list or an optional list.
  bool isList = false;
};

struct TypeInfo {
  std::string primaryKeyName;
  bool autoIncrementKey = false;
  bool deletable = false;
  std::string versionFieldName;
  std::map<std::string, FieldInfo> fields;
};

namespace detail {

// The type's name without its namespace ("Device").
std::string ShortName(const std::type_info& t);
std::string ShortName(const char* mangled);
// The options of one tag, split at "," with blanks trimmed.
std::vector<std::string> SplitOptions(std::string_view tag);

}  // namespace detail

// The description of T, or the first fault of its declarations.
template <class T>
errors::Result<TypeInfo> GetTypeInfo();

}  // namespace eventsource

#include "eventsource/typeinfo_impl.h"
