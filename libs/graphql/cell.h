// A view of one field value read straight from a caller's C++ record (record.h): null, a
// truth value, a number, a text (borrowed from the record or owned), a JSON value borrowed
// from the record, a nested record, or a list whose elements are read one at a time. The
// executor completes cells without making a Value or a JSON document per field.
//
// A cell borrows from the record it was read from: it is valid while that record lives
// (the executor keeps the root record alive for the whole execution). Plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

#include "graphql/error.h"

namespace graphql {

class Cell {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kFloat, kString, kJson, kRecord, kList };
  // Reads element i of a list cell.
  using ElementReader = Cell (*)(const void* element);

  Cell() = default;
  static Cell Bool(bool b) {
    Cell c(Kind::kBool);
    c.int_ = b;
    return c;
  }
  static Cell Int(std::int64_t i) {
    Cell c(Kind::kInt);
    c.int_ = i;
    return c;
  }
  static Cell Float(double d) {
    Cell c(Kind::kFloat);
    c.float_ = d;
    return c;
  }
  // Text that the record holds (or a literal).
  static Cell String(std::string_view s) {
    Cell c(Kind::kString);
    c.view_ = s;
    return c;
  }
  // Text made while reading (a formatted time, an encoded image).
  static Cell Text(std::string s) {
    Cell c(Kind::kString);
    c.owned_ = std::move(s);
    c.ownsText_ = true;
    return c;
  }
  static Cell JsonView(const Json& j) {
    Cell c(Kind::kJson);
    c.ptr_ = &j;
    return c;
  }
  // A nested record; type is its most-derived C++ type, which names its object type.
  static Cell Record(const void* record, const std::type_info& type) {
    Cell c(Kind::kRecord);
    c.ptr_ = record;
    c.type_ = &type;
    return c;
  }
  // count elements of stride bytes from first, each read by element.
  static Cell List(const void* first, std::size_t count, std::size_t stride,
                   ElementReader element) {
    Cell c(Kind::kList);
    c.ptr_ = first;
    c.count_ = count;
    c.stride_ = stride;
    c.element_ = element;
    return c;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return int_ != 0; }
  std::int64_t AsInt() const { return int_; }
  double AsFloat() const { return float_; }
  std::string_view AsString() const { return ownsText_ ? std::string_view(owned_) : view_; }
  const Json& AsJson() const { return *static_cast<const Json*>(ptr_); }
  const void* RecordPtr() const { return ptr_; }
  const std::type_info& RecordType() const { return *type_; }
  std::size_t Count() const { return count_; }
  Cell Element(std::size_t i) const {
    return element_(static_cast<const char*>(ptr_) + i * stride_);
  }

 private:
  explicit Cell(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kNull;
  bool ownsText_ = false;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string_view view_;
  std::string owned_;
  const void* ptr_ = nullptr;
  const std::type_info* type_ = nullptr;
  std::size_t count_ = 0, stride_ = 0;
  ElementReader element_ = nullptr;
};

// What a resolver that sits on a record-backed type gets as its source (Value::As<RecordRef>()).
struct RecordRef {
  const void* ptr = nullptr;
  const std::type_info* type = nullptr;
  template <class T>
  const T& As() const {
    return *static_cast<const T*>(ptr);
  }
};

}  // namespace graphql
