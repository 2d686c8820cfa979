/*
 * Decodes MessagePack values from a byte string by dispatching on the lead byte at pos_. The basic
 * readers follow one path: check with Need that the bytes are there, assemble big-endian fields
 * with BeAt, then advance pos_ as the last step, so an early return leaves the value unread. Peek
 * classifies without consuming, and Mismatch turns its answer into an error text. ReadStr and
 * ReadBin share RawLen, the two container headers share ContainerLen, and Skip walks whole values
 * by calling the other readers recursively.
 */
#include "msgpack/reader.h"

#include <bit>
#include <limits>

namespace msgpack {

namespace {

// Bounds the recursion of SkipDepth, and with it the stack that nested input can use. The
// outermost value has depth 0, so a container at depth 256 passes only if it is empty: its
// elements would be at 257.
constexpr int kMaxDepth = 256;

}  // namespace

// The names end up in the "found ..." part of Mismatch. The switch has no default, which lets
// compilers warn about an enumerator that was added but not named here.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNil:
      return "nil";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kFloat32:
      return "float32";
    case Type::kFloat64:
      return "float64";
    case Type::kStr:
      return "str";
    case Type::kBin:
      return "bin";
    case Type::kArray:
      return "array";
    case Type::kMap:
      return "map";
    case Type::kExt:
      return "ext";
  }
  return "unknown";
}

errors::Status Reader::Need(std::size_t n) const {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. Written as pos_ + n > size, a
  // huge n could overflow and pass.
  if (data_.size() - pos_ < n) {
    return errors::Failf("msgpack: unexpected end of data at offset {}", pos_);
  }
  return {};
}

// Does no bounds check: callers must have covered i + bytes with Need. At most 8 bytes fit before
// the top ones are shifted out. The bytes 01 2c give 1, then 0x100 | 0x2c = 300.
std::uint64_t Reader::BeAt(std::size_t i, int bytes) const {
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | At(i + k);
  return v;
}

// Looks at the lead byte only, so a value cut off in its payload still gets a type here and fails
// in the read that follows. The range tests depend on their order: 0x93 fails the first two and is
// therefore an array at <= 0x9f.
errors::Result<Type> Reader::Peek() const {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  if (b <= 0x7f) return Type::kUint;
  if (b <= 0x8f) return Type::kMap;
  if (b <= 0x9f) return Type::kArray;
  if (b <= 0xbf) return Type::kStr;
  if (b >= 0xe0) return Type::kInt;
  switch (b) {
    case 0xc0:
      return Type::kNil;
    case 0xc2:
    case 0xc3:
      return Type::kBool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Type::kBin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Type::kExt;
    case 0xca:
      return Type::kFloat32;
    case 0xcb:
      return Type::kFloat64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Type::kUint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Type::kInt;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Type::kStr;
    case 0xdc:
    case 0xdd:
      return Type::kArray;
    case 0xde:
    case 0xdf:
      return Type::kMap;
    default:
      break;  // 0xc1 is never used
  }
  return errors::Failf("msgpack: invalid byte 0x{:02x} at offset {}", b, pos_);
}

errors::Error Reader::Mismatch(std::string_view want) const {
  auto t = Peek();
  // At the end of the data or on an invalid byte, Peek's own error wins over the type mismatch.
  // ReadNil and ReadBool rely on this and come here without calling Need first.
  if (!t) return t.error();
  return errors::Error(
      fmt::format("msgpack: expected {}, found {} at offset {}", want, TypeName(*t), pos_));
}

// The end of the data also gives false, with no error; the next Read call reports it.
bool Reader::TryNil() {
  if (pos_ < data_.size() && At(pos_) == 0xc0) {
    ++pos_;
    return true;
  }
  return false;
}

errors::Status Reader::ReadNil() {
  if (TryNil()) return {};
  return tl::unexpected(Mismatch("nil"));
}

errors::Result<bool> Reader::ReadBool() {
  if (pos_ < data_.size()) {
    if (At(pos_) == 0xc2 || At(pos_) == 0xc3) return At(pos_++) == 0xc3;
  }
  return tl::unexpected(Mismatch("bool"));
}

errors::Result<std::int64_t> Reader::ReadInt() {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  if (b <= 0x7f || b >= 0xe0) {
    ++pos_;
    // The single-byte forms hold the value in the lead byte itself: as int8, 0x05 stays 5, 0xe0
    // becomes -32 and 0xff becomes -1.
    return static_cast<std::int64_t>(static_cast<std::int8_t>(b));
  }
  int bytes = 0;
  bool is_signed = true;
  switch (b) {
    case 0xd0:
      bytes = 1;
      break;
    case 0xd1:
      bytes = 2;
      break;
    case 0xd2:
      bytes = 4;
      break;
    case 0xd3:
      bytes = 8;
      break;
    case 0xcc:
      bytes = 1;
      is_signed = false;
      break;
    case 0xcd:
      bytes = 2;
      is_signed = false;
      break;
    case 0xce:
      bytes = 4;
      is_signed = false;
      break;
    case 0xcf:
      bytes = 8;
      is_signed = false;
      break;
    default:
      return tl::unexpected(Mismatch("int"));
  }
  // One lead byte plus the payload; BeAt below depends on this check.
  if (auto s = Need(1 + bytes); !s) return tl::unexpected(s.error());
  const std::uint64_t raw = BeAt(pos_ + 1, bytes);
  std::int64_t v;
  if (is_signed) {
    // Moves the payload's sign bit up to bit 63, and the arithmetic right shift then copies it
    // down. For one byte 0xfe the shift is 56 and the result is -2; for 8 bytes the shift is 0.
    const int shift = 64 - 8 * bytes;  // sign-extend
    v = static_cast<std::int64_t>(raw << shift) >> shift;
  } else {
    // Compared as unsigned, because 2^63 and above would turn negative in the cast. pos_ has not
    // moved yet, so the caller can still take the value with ReadUint.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return errors::Failf("msgpack: integer {} overflows int64 at offset {}", raw, pos_);
    }
    v = static_cast<std::int64_t>(raw);
  }
  pos_ += 1 + bytes;
  return v;
}

errors::Result<std::uint64_t> Reader::ReadUint() {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  if (b <= 0x7f) {
    ++pos_;
    return b;
  }
  int bytes = 0;
  switch (b) {
    case 0xcc:
      bytes = 1;
      break;
    case 0xcd:
      bytes = 2;
      break;
    case 0xce:
      bytes = 4;
      break;
    case 0xcf:
      bytes = 8;
      break;
    default: {
      auto t = Peek();
      // Signed forms are accepted when the value is not negative. Writer::Int encodes 200 as d1 00
      // c8, and that reads here as 200.
      if (t && *t == Type::kInt) {
        const std::size_t at = pos_;
        auto v = ReadInt();
        if (!v) return tl::unexpected(v.error());
        if (*v < 0) {
          // ReadInt has already consumed the value, so the position is put back to keep a failed
          // read from consuming anything.
          pos_ = at;
          return errors::Failf("msgpack: negative integer {} for uint at offset {}", *v, at);
        }
        return static_cast<std::uint64_t>(*v);
      }
      return tl::unexpected(Mismatch("uint"));
    }
  }
  if (auto s = Need(1 + bytes); !s) return tl::unexpected(s.error());
  const std::uint64_t v = BeAt(pos_ + 1, bytes);
  pos_ += 1 + bytes;
  return v;
}

// Takes both float widths and, through the integer readers, all integer forms. Widening float32 is
// exact, while integers beyond 2^53 in magnitude may be rounded to the nearest double.
errors::Result<double> Reader::ReadFloat() {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  if (b == 0xca) {
    if (auto s = Need(5); !s) return tl::unexpected(s.error());
    const auto v = std::bit_cast<float>(static_cast<std::uint32_t>(BeAt(pos_ + 1, 4)));
    pos_ += 5;
    return static_cast<double>(v);
  }
  if (b == 0xcb) {
    if (auto s = Need(9); !s) return tl::unexpected(s.error());
    const auto v = std::bit_cast<double>(BeAt(pos_ + 1, 8));
    pos_ += 9;
    return v;
  }
  // If Peek fails, both tests below are skipped and Mismatch returns that same error.
  auto t = Peek();
  if (t && *t == Type::kUint) {
    auto v = ReadUint();
    if (!v) return tl::unexpected(v.error());
    return static_cast<double>(*v);
  }
  if (t && *t == Type::kInt) {
    auto v = ReadInt();
    if (!v) return tl::unexpected(v.error());
    return static_cast<double>(*v);
  }
  return tl::unexpected(Mismatch("float"));
}

// Accepts the str and bin forms alike; want_str only chooses the name in the error message. Leaves
// pos_ alone, so the caller must advance by header plus length. On success the whole payload is
// known to be present. 0xa5 gives {1, 5}, and d9 20 gives {2, 32}.
errors::Result<std::pair<std::size_t, std::size_t>> Reader::RawLen(bool want_str) const {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  std::size_t header = 0;
  std::size_t len = 0;
  if (b >= 0xa0 && b <= 0xbf) {
    header = 1;
    len = b & 0x1f;
  } else {
    int bytes = 0;
    switch (b) {
      case 0xd9:
      case 0xc4:
        bytes = 1;
        break;
      case 0xda:
      case 0xc5:
        bytes = 2;
        break;
      case 0xdb:
      case 0xc6:
        bytes = 4;
        break;
      default:
        return tl::unexpected(Mismatch(want_str ? "str" : "bin"));
    }
    // The length field must be present before it can be read; the payload it announces is checked
    // separately below.
    if (auto s = Need(1 + bytes); !s) return tl::unexpected(s.error());
    header = 1 + bytes;
    len = BeAt(pos_ + 1, bytes);
  }
  if (auto s = Need(header + len); !s) return tl::unexpected(s.error());
  return std::pair{header, len};
}

errors::Result<std::string_view> Reader::ReadStr() {
  auto hl = RawLen(true);
  if (!hl) return tl::unexpected(hl.error());
  // The view points into the reader's bytes and nothing is copied. RawLen has checked the range,
  // so substr neither throws nor shortens it. An empty string still consumes its header.
  auto v = data_.substr(pos_ + hl->first, hl->second);
  pos_ += hl->first + hl->second;
  return v;
}

errors::Result<std::string_view> Reader::ReadBin() {
  auto hl = RawLen(false);
  if (!hl) return tl::unexpected(hl.error());
  auto v = data_.substr(pos_ + hl->first, hl->second);
  pos_ += hl->first + hl->second;
  return v;
}

// Consumes the header only; the caller then reads the elements. The returned count is bounded by
// the bytes left, so dd ff ff ff ff with little behind it fails before anyone loops or allocates
// for 4294967295 elements. The product is taken in 64 bits and cannot overflow with the minimums
// of 1 and 2 used here, and Remaining() - header cannot wrap because the header was checked first.
errors::Result<std::uint32_t> Reader::ContainerLen(std::uint8_t fix_base, std::uint8_t b16,
                                                   std::uint8_t b32, std::size_t min_elem_bytes,
                                                   std::string_view what) {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  std::size_t header = 0;
  std::uint64_t n = 0;
  // The high nibble marks the short form and the low one is the count: 0x93 & 0xf0 is 0x90, with 3
  // elements.
  if ((b & 0xf0) == fix_base) {
    header = 1;
    n = b & 0x0f;
  } else if (b == b16 || b == b32) {
    const int bytes = b == b16 ? 2 : 4;
    if (auto s = Need(1 + bytes); !s) return tl::unexpected(s.error());
    header = 1 + bytes;
    n = BeAt(pos_ + 1, bytes);
  } else {
    return tl::unexpected(Mismatch(what));
  }
  // Every element takes at least one byte: a header claiming more is corrupt.
  if (n * min_elem_bytes > Remaining() - header) {
    return errors::Failf("msgpack: {} of {} elements exceeds the data at offset {}", what, n, pos_);
  }
  pos_ += header;
  return static_cast<std::uint32_t>(n);
}

errors::Result<std::uint32_t> Reader::ReadArrayHeader() {
  return ContainerLen(0x90, 0xdc, 0xdd, 1, "array");
}

errors::Result<std::uint32_t> Reader::ReadMapHeader() {
  // The count is in pairs, and a key and a value take at least one byte each, hence the minimum of
  // 2. A header 0x82 followed by three bytes is refused, since 2 * 2 > 3.
  return ContainerLen(0x80, 0xde, 0xdf, 2, "map");
}

// In every form the type byte is the last byte of the header, right before the payload. 0xd6 has
// header 2 and length 4; c7 0c has header 3 and length 12, with the type at pos_ + 2.
errors::Result<ExtValue> Reader::ReadExt() {
  if (auto s = Need(1); !s) return tl::unexpected(s.error());
  const std::uint8_t b = At(pos_);
  std::size_t header = 0;
  std::size_t len = 0;
  switch (b) {
    case 0xd4:
      header = 2;
      len = 1;
      break;
    case 0xd5:
      header = 2;
      len = 2;
      break;
    case 0xd6:
      header = 2;
      len = 4;
      break;
    case 0xd7:
      header = 2;
      len = 8;
      break;
    case 0xd8:
      header = 2;
      len = 16;
      break;
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      const int bytes = b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4;
      if (auto s = Need(1 + bytes); !s) return tl::unexpected(s.error());
      len = BeAt(pos_ + 1, bytes);
      header = 2 + bytes;
      break;
    }
    default:
      return tl::unexpected(Mismatch("ext"));
  }
  if (auto s = Need(header + len); !s) return tl::unexpected(s.error());
  ExtValue v{static_cast<std::int8_t>(At(pos_ + header - 1)), data_.substr(pos_ + header, len)};
  pos_ += header + len;
  return v;
}

errors::Result<TimestampValue> Reader::ReadTimestamp() {
  const std::size_t at = pos_;
  auto ext = ReadExt();
  if (!ext) return tl::unexpected(ext.error());
  // ReadExt has moved past the value by the time the checks below run, so each later failure goes
  // through here to restore the position.
  auto fail = [&](std::string_view why) -> errors::Result<TimestampValue> {
    pos_ = at;
    return errors::Failf("msgpack: {} at offset {}", why, at);
  };
  if (ext->type != kTimestampExt) return fail("ext is not a timestamp");
  // Like BeAt, but indexed from the start of the ext payload. It has no bounds check; the length
  // cases below keep the indexes in range.
  auto be = [&](std::size_t i, int bytes) {
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<std::uint8_t>(ext->data[i + k]);
    return v;
  };
  TimestampValue t;
  switch (ext->data.size()) {
    case 4:
      // Unsigned 32-bit seconds; nsec keeps its default of 0.
      t.sec = static_cast<std::int64_t>(be(0, 4));
      break;
    case 8: {
      const std::uint64_t d = be(0, 8);
      // The upper 30 bits are nanoseconds and the lower 34 are seconds, so (1 << 34) | 5 reads as
      // 5 s and 1 ns.
      t.nsec = static_cast<std::uint32_t>(d >> 34);
      t.sec = static_cast<std::int64_t>(d & 0x3ffffffffull);
      break;
    }
    case 12:
      t.nsec = static_cast<std::uint32_t>(be(0, 4));
      // The 12-byte form puts the nanoseconds first, and its 64-bit seconds may be negative.
      t.sec = static_cast<std::int64_t>(be(4, 8));
      break;
    default:
      return fail("timestamp of invalid length");
  }
  // Needed for the 8-byte form too, as 30 bits can hold up to 1073741823.
  if (t.nsec > 999'999'999u) return fail("timestamp nanoseconds out of range");
  return t;
}

errors::Status Reader::Skip() { return SkipDepth(0); }

// Scalars are decoded and thrown away, which reuses the length checks of their readers. An ext is
// skipped by length alone, so a timestamp with odd contents does not stop the walk.
errors::Status Reader::SkipDepth(int depth) {
  if (depth > kMaxDepth) return errors::Failf("msgpack: nesting deeper than {}", kMaxDepth);
  auto t = Peek();
  if (!t) return tl::unexpected(t.error());
  switch (*t) {
    case Type::kNil:
      ++pos_;
      return {};
    case Type::kBool:
      ++pos_;
      return {};
    case Type::kInt:
      if (auto v = ReadInt(); !v) return tl::unexpected(v.error());
      return {};
    case Type::kUint:
      // Must not go through ReadInt, which refuses unsigned values above the int64 maximum.
      if (auto v = ReadUint(); !v) return tl::unexpected(v.error());
      return {};
    case Type::kFloat32:
    case Type::kFloat64:
      if (auto v = ReadFloat(); !v) return tl::unexpected(v.error());
      return {};
    case Type::kStr:
      if (auto v = ReadStr(); !v) return tl::unexpected(v.error());
      return {};
    case Type::kBin:
      if (auto v = ReadBin(); !v) return tl::unexpected(v.error());
      return {};
    case Type::kExt:
      if (auto v = ReadExt(); !v) return tl::unexpected(v.error());
      return {};
    case Type::kArray: {
      auto n = ReadArrayHeader();
      if (!n) return tl::unexpected(n.error());
      for (std::uint32_t i = 0; i < *n; ++i) {
        // Elements sit one level deeper than their container, while siblings share a depth, so a
        // long flat array never reaches the limit.
        if (auto s = SkipDepth(depth + 1); !s) return s;
      }
      return {};
    }
    case Type::kMap: {
      auto n = ReadMapHeader();
      if (!n) return tl::unexpected(n.error());
      for (std::uint32_t i = 0; i < 2 * *n; ++i) {
        if (auto s = SkipDepth(depth + 1); !s) return s;
      }
      return {};
    }
  }
  return {};
}

}  // namespace msgpack
