/*
 * Encodes values by appending a lead byte, any big-endian length or number, and then the payload
 * to the caller's string. Each method tests ranges from the smallest form upward and takes the
 * first that fits, with Byte, Be16, Be32 and Be64 as the common output steps. No state is kept
 * between calls: nothing checks that a container header is followed by the promised elements, so
 * the order and number of calls is up to the caller.
 */
#include "msgpack/writer.h"

#include <bit>
#include <limits>

namespace msgpack {

// The casts keep the low 8 bits, so 300 is written as 01 2c whatever the host's byte order.
void Writer::Be16(std::uint16_t v) {
  Byte(static_cast<std::uint8_t>(v >> 8));
  Byte(static_cast<std::uint8_t>(v));
}

void Writer::Be32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out_->append(b, 4);
}

void Writer::Be64(std::uint64_t v) {
  // The high half goes first to keep the whole number big-endian.
  Be32(static_cast<std::uint32_t>(v >> 32));
  Be32(static_cast<std::uint32_t>(v));
}

void Writer::Nil() { Byte(0xc0); }

void Writer::Bool(bool v) { Byte(v ? 0xc3 : 0xc2); }

// The sign is split off first because the two sides have different short forms. 200 becomes d1 00
// c8, -32 the single byte e0, and -33 becomes d0 df.
void Writer::Int(std::int64_t v) {
  if (v >= 0) {
    // Up to 127 the value is its own lead byte. The one-byte signed form could hold no larger
    // positive number, so the next step is 16 bits.
    if (v <= std::numeric_limits<std::int8_t>::max()) {
      Byte(static_cast<std::uint8_t>(v));
    } else if (v <= std::numeric_limits<std::int16_t>::max()) {
      Byte(0xd1);
      Be16(static_cast<std::uint16_t>(v));
    } else if (v <= std::numeric_limits<std::int32_t>::max()) {
      Byte(0xd2);
      Be32(static_cast<std::uint32_t>(v));
    } else {
      Byte(0xd3);
      Be64(static_cast<std::uint64_t>(v));
    }
  } else if (v >= -32) {
    // The low byte of -32..-1 is 0xe0..0xff, which is exactly the lead byte range for small
    // negative numbers.
    Byte(static_cast<std::uint8_t>(v));
  } else if (v >= std::numeric_limits<std::int8_t>::min()) {
    Byte(0xd0);
    Byte(static_cast<std::uint8_t>(v));
  } else if (v >= std::numeric_limits<std::int16_t>::min()) {
    Byte(0xd1);
    Be16(static_cast<std::uint16_t>(v));
  } else if (v >= std::numeric_limits<std::int32_t>::min()) {
    Byte(0xd2);
    Be32(static_cast<std::uint32_t>(v));
  } else {
    Byte(0xd3);
    Be64(static_cast<std::uint64_t>(v));
  }
}

// Here 200 takes two bytes, cc c8, as the unsigned one-byte form reaches 255.
void Writer::Uint(std::uint64_t v) {
  if (v <= 0x7f) {
    Byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    Byte(0xcc);
    Byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    Byte(0xcd);
    Be16(static_cast<std::uint16_t>(v));
  } else if (v <= 0xffffffffu) {
    Byte(0xce);
    Be32(static_cast<std::uint32_t>(v));
  } else {
    Byte(0xcf);
    Be64(v);
  }
}

// Writes the bit pattern unchanged. The caller chooses the width: Float64 does not shrink a value
// that would fit in 32 bits.
void Writer::Float32(float v) {
  Byte(0xca);
  Be32(std::bit_cast<std::uint32_t>(v));
}

void Writer::Float64(double v) {
  Byte(0xcb);
  Be64(std::bit_cast<std::uint64_t>(v));
}

void Writer::Str(std::string_view v) {
  const auto n = v.size();
  if (n <= 31) {
    // With n at most 31 the length uses only the low five bits and cannot disturb the 0xa0 marker.
    // A length of 40 goes to the next form, d9 28.
    Byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    Byte(0xd9);
    Byte(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    Byte(0xda);
    Be16(static_cast<std::uint16_t>(n));
  } else {
    Byte(0xdb);
    Be32(static_cast<std::uint32_t>(n));
  }
  out_->append(v);
}

// Bytes have no form with the length inside the lead byte, so even an empty value takes two bytes,
// c4 00.
void Writer::Bin(std::string_view v) {
  const auto n = v.size();
  if (n <= 0xff) {
    Byte(0xc4);
    Byte(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    Byte(0xc5);
    Be16(static_cast<std::uint16_t>(n));
  } else {
    Byte(0xc6);
    Be32(static_cast<std::uint32_t>(n));
  }
  out_->append(v);
}

void Writer::Bin(std::span<const std::uint8_t> v) {
  Bin(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

void Writer::ArrayHeader(std::uint32_t n) {
  if (n <= 15) {
    Byte(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    Byte(0xdc);
    Be16(static_cast<std::uint16_t>(n));
  } else {
    Byte(0xdd);
    Be32(n);
  }
}

// n counts pairs, so 2 * n values must follow. Three pairs give 0x83; 16 no longer fits the low
// nibble and gives de 00 10.
void Writer::MapHeader(std::uint32_t n) {
  if (n <= 15) {
    Byte(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    Byte(0xde);
    Be16(static_cast<std::uint16_t>(n));
  } else {
    Byte(0xdf);
    Be32(n);
  }
}

void Writer::ExtHeader(std::int8_t type, std::uint32_t len) {
  // Lengths 1, 2, 4, 8 and 16 have lead bytes that imply the length. Others, 0 included, carry it
  // explicitly: a length of 3 starts with c7 03.
  switch (len) {
    case 1:
      Byte(0xd4);
      break;
    case 2:
      Byte(0xd5);
      break;
    case 4:
      Byte(0xd6);
      break;
    case 8:
      Byte(0xd7);
      break;
    case 16:
      Byte(0xd8);
      break;
    default:
      if (len <= 0xff) {
        Byte(0xc7);
        Byte(static_cast<std::uint8_t>(len));
      } else if (len <= 0xffff) {
        Byte(0xc8);
        Be16(static_cast<std::uint16_t>(len));
      } else {
        Byte(0xc9);
        Be32(len);
      }
  }
  // The type follows the length in all forms, where Reader::ReadExt expects it; -1 is written as
  // ff.
  Byte(static_cast<std::uint8_t>(type));
}

void Writer::Ext(std::int8_t type, std::string_view data) {
  ExtHeader(type, static_cast<std::uint32_t>(data.size()));
  out_->append(data);
}

void Writer::Timestamp(std::int64_t sec, std::uint32_t nsec) {
  // 32-bit form: seconds fit in 32 unsigned bits and no nanoseconds; 64-bit form: 30 bits of
  // nanoseconds and 34 of seconds; otherwise the 96-bit form with signed seconds.
  if (sec >= 0 && (static_cast<std::uint64_t>(sec) >> 34) == 0) {
    const std::uint64_t data =
        (static_cast<std::uint64_t>(nsec) << 34) | static_cast<std::uint64_t>(sec);
    // The upper half is zero only when nsec is 0 and sec is below 2^32. With sec = 2^32 and nsec =
    // 0, bit 32 is set and the 8-byte form is used.
    if ((data & 0xffffffff00000000ull) == 0) {
      ExtHeader(kTimestampExt, 4);
      Be32(static_cast<std::uint32_t>(data));
    } else {
      ExtHeader(kTimestampExt, 8);
      Be64(data);
    }
    return;
  }
  // Reached for negative seconds and for 2^34 and above. The nanoseconds come first, the reverse
  // of their order in ExtValue-style fields read as sec then nsec.
  ExtHeader(kTimestampExt, 12);
  Be32(nsec);
  Be64(static_cast<std::uint64_t>(sec));
}

// Appended without inspection; each value in it counts as one element of an enclosing container.
void Writer::Raw(std::string_view encoded) { out_->append(encoded); }

}  // namespace msgpack
