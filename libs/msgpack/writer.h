// MessagePack writer.
//
// Appends the encoding of values to a byte buffer owned by the caller. The writer always picks
// the shortest form of the current MessagePack format for each value, and it keeps the family
// of an integer: Int() writes the signed forms (fixint, int 8/16/32/64; a non-negative value
// above 127 therefore takes int 16 and up), Uint() the unsigned ones (fixint, uint 8/16/32/64).
// Text is written as str (fixstr, str 8, str 16, str 32), bytes as bin, points in time as the
// timestamp extension (type -1) in its 4-, 8- or 12-byte form.
//
// The writer does not order map entries: a caller that needs the canonical form writes them in
// byte order of their keys (SortedKeys helps). Containers are written as a header followed by
// exactly that many elements (maps: key, value pairs).
//
// Not thread-safe; one writer per task. The buffer must outlive the writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "msgpack/format.h"

namespace msgpack {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  void Nil();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float32(float v);
  void Float64(double v);
  void Str(std::string_view v);
  void Bin(std::span<const std::uint8_t> v);
  void Bin(std::string_view v);
  void ArrayHeader(std::uint32_t n);
  void MapHeader(std::uint32_t n);
  // Header of an extension value of len bytes; the caller appends the bytes with Raw.
  void ExtHeader(std::int8_t type, std::uint32_t len);
  void Ext(std::int8_t type, std::string_view data);
  // Seconds since the Unix epoch (any sign) and nanoseconds 0..999999999.
  void Timestamp(std::int64_t sec, std::uint32_t nsec);
  // Bytes that already hold one or more complete encoded values.
  void Raw(std::string_view encoded);

  std::string& Buffer() { return *out_; }

 private:
  void Byte(std::uint8_t b) { out_->push_back(static_cast<char>(b)); }
  void Be16(std::uint16_t v);
  void Be32(std::uint32_t v);
  void Be64(std::uint64_t v);

  std::string* out_;
};

}  // namespace msgpack
