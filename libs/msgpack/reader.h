// MessagePack reader.
//
// A pull reader over a byte string that it does not own: each Read call consumes one value (or
// one container header) from the front and fails without consuming anything when the next
// value has another type. It reads every format of the current MessagePack format and
// the old raw forms, and it accepts the conversions a decoder needs for data written by other
// codecs: any integer form into Int/Uint when the value fits, integers into Float, str into
// Bin and bin into Str.
//
// Untrusted input is safe to read: lengths are checked against the bytes left, so a container
// header never claims more elements than bytes remain, and Skip limits nesting depth.
//
// Not thread-safe; one reader per task. The bytes must outlive the reader and every view it
// returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "msgpack/format.h"

namespace msgpack {

enum class Type { kNil, kBool, kInt, kUint, kFloat32, kFloat64, kStr, kBin, kArray, kMap, kExt };

// Name of a type in error messages ("int", "str", ...).
std::string_view TypeName(Type t);

struct ExtValue {
  std::int8_t type = 0;
  std::string_view data;
};

struct TimestampValue {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  std::size_t Offset() const { return pos_; }
  std::size_t Remaining() const { return data_.size() - pos_; }

  // Type of the next value; kInt for negative integers and the signed forms, kUint for
  // positive fixint and the unsigned forms.
  errors::Result<Type> Peek() const;
  // True (and consumed) when the next value is nil.
  bool TryNil();

  errors::Status ReadNil();
  errors::Result<bool> ReadBool();
  errors::Result<std::int64_t> ReadInt();
  errors::Result<std::uint64_t> ReadUint();
  errors::Result<double> ReadFloat();
  errors::Result<std::string_view> ReadStr();
  errors::Result<std::string_view> ReadBin();
  errors::Result<std::uint32_t> ReadArrayHeader();
  errors::Result<std::uint32_t> ReadMapHeader();
  errors::Result<ExtValue> ReadExt();
  errors::Result<TimestampValue> ReadTimestamp();
  // Passes over one complete value, containers included.
  errors::Status Skip();

 private:
  errors::Status Need(std::size_t n) const;
  std::uint8_t At(std::size_t i) const { return static_cast<std::uint8_t>(data_[i]); }
  std::uint64_t BeAt(std::size_t i, int bytes) const;
  errors::Error Mismatch(std::string_view want) const;
  // Length of a str/bin/raw value at pos_: {header size, payload size}.
  errors::Result<std::pair<std::size_t, std::size_t>> RawLen(bool want_str) const;
  errors::Status SkipDepth(int depth);
  errors::Result<std::uint32_t> ContainerLen(std::uint8_t fix_base, std::uint8_t b16,
                                             std::uint8_t b32, std::size_t min_elem_bytes,
                                             std::string_view what);

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace msgpack
