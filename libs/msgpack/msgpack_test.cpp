/*
 * Checks the MessagePack writer against exact bytes written as hex, and the reader against the
 * same bytes and against damaged input. Encode runs a writer callback and returns hex; Unhex goes
 * the other way to feed the reader. The integer and timestamp tables are used in both directions,
 * so each row pins the encoding and the value read back. Their rows sit on both sides of the
 * limits where the encoding changes size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "msgpack/reader.h"
#include "msgpack/writer.h"
#include "testing/hex/hex.h"

namespace msgpack {
namespace {

using testing_support::Hex;

// Takes lower-case digits only, as the letter branch subtracts 'a'; a last unpaired digit is
// ignored.
std::string Unhex(std::string_view h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Stepping back one before the loop adds two moves on by a single character, past the space.
      // At index 0 the unsigned value wraps and comes back to 1.
      --i;
      continue;
    }
    out += static_cast<char>(v(h[i]) * 16 + v(h[i + 1]));
  }
  return out;
}

// The writer appends to the string it was given, so b holds the whole encoding once f returns.
std::string Encode(const std::function<void(Writer&)>& f) {
  std::string b;
  Writer w(b);
  f(w);
  return Hex(b);
}

// Int picks the shortest signed form even for positive values: 128 does not fit a signed byte, so
// it becomes d1 0080 and not the unsigned cc 80. On the negative side -32 still fits in the single
// byte e0, while -33 needs d0 df.
TEST(Writer, SignedIntegersKeepTheSignedForms) {
  struct Case {
    std::int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "d10080"},
      {32767, "d17fff"},
      {32768, "d200008000"},
      {2147483647, "d27fffffff"},
      {2147483648, "d30000000080000000"},
      {std::numeric_limits<std::int64_t>::max(), "d37fffffffffffffff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648LL, "d280000000"},
      {-2147483649LL, "d3ffffffff7fffffff"},
      {std::numeric_limits<std::int64_t>::min(), "d38000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode([&](Writer& w) { w.Int(c.v); }), c.hex) << c.v;
    std::string b = Unhex(c.hex);
    Reader r(b);
    auto got = r.ReadInt();
    ASSERT_TRUE(got) << c.v;
    EXPECT_EQ(*got, c.v);
    // Shows that the reader took the whole encoding, not just a prefix that happens to give the
    // right value.
    EXPECT_TRUE(r.AtEnd());
  }
}

// The same number has different bytes here than through Int: 128 is cc80 and 256 is cd0100. Up to
// 127 the two agree on one byte.
TEST(Writer, UnsignedIntegersKeepTheUnsignedForms) {
  struct Case {
    std::uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295u, "ceffffffff"},
      {4294967296ull, "cf0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "cfffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode([&](Writer& w) { w.Uint(c.v); }), c.hex) << c.v;
    std::string b = Unhex(c.hex);
    Reader r(b);
    auto got = r.ReadUint();
    ASSERT_TRUE(got) << c.v;
    EXPECT_EQ(*got, c.v);
  }
}

// Lengths are chosen at the header limits. A string of 31 bytes has its length in the first byte
// (bf), 32 needs a length byte (d920), 256 two and 65536 four. Binaries have no such short form,
// so even an empty one takes c400. Arrays and maps go straight from 15 in the first byte to a
// two-byte count at 16.
TEST(Writer, ScalarsStringsBinariesAndHeaders) {
  EXPECT_EQ(Encode([](Writer& w) { w.Nil(); }), "c0");
  EXPECT_EQ(Encode([](Writer& w) { w.Bool(false); }), "c2");
  EXPECT_EQ(Encode([](Writer& w) { w.Bool(true); }), "c3");
  EXPECT_EQ(Encode([](Writer& w) { w.Float32(1.5f); }), "ca3fc00000");
  EXPECT_EQ(Encode([](Writer& w) { w.Float64(1.5); }), "cb3ff8000000000000");
  EXPECT_EQ(Encode([](Writer& w) { w.Str(""); }), "a0");
  EXPECT_EQ(Encode([](Writer& w) { w.Str("abc"); }), "a3616263");
  // For long payloads only the header and the first 'x' (78) are compared.
  EXPECT_EQ(Encode([](Writer& w) { w.Str(std::string(31, 'x')); }).substr(0, 4), "bf78");
  EXPECT_EQ(Encode([](Writer& w) { w.Str(std::string(32, 'x')); }).substr(0, 6), "d92078");
  EXPECT_EQ(Encode([](Writer& w) { w.Str(std::string(255, 'x')); }).substr(0, 6), "d9ff78");
  EXPECT_EQ(Encode([](Writer& w) { w.Str(std::string(256, 'x')); }).substr(0, 8), "da010078");
  EXPECT_EQ(Encode([](Writer& w) { w.Str(std::string(65536, 'x')); }).substr(0, 12),
            "db0001000078");
  EXPECT_EQ(Encode([](Writer& w) { w.Bin(std::string_view()); }), "c400");
  EXPECT_EQ(Encode([](Writer& w) { w.Bin(std::string_view("\x01\x02", 2)); }), "c4020102");
  EXPECT_EQ(Encode([](Writer& w) { w.Bin(std::string(256, 'x')); }).substr(0, 8), "c5010078");
  EXPECT_EQ(Encode([](Writer& w) { w.Bin(std::string(65536, 'x')); }).substr(0, 12),
            "c60001000078");
  EXPECT_EQ(Encode([](Writer& w) { w.ArrayHeader(0); }), "90");
  EXPECT_EQ(Encode([](Writer& w) { w.ArrayHeader(15); }), "9f");
  EXPECT_EQ(Encode([](Writer& w) { w.ArrayHeader(16); }), "dc0010");
  EXPECT_EQ(Encode([](Writer& w) { w.ArrayHeader(65536); }), "dd00010000");
  EXPECT_EQ(Encode([](Writer& w) { w.MapHeader(1); }), "81");
  EXPECT_EQ(Encode([](Writer& w) { w.MapHeader(16); }), "de0010");
  EXPECT_EQ(Encode([](Writer& w) { w.MapHeader(65536); }), "df00010000");
  // Payloads of 1 and 16 bytes have headers of their own, with no length byte; 3 bytes does not,
  // so its length is written before the type.
  EXPECT_EQ(Encode([](Writer& w) { w.Ext(5, "\x01"); }), "d40501");
  EXPECT_EQ(Encode([](Writer& w) { w.Ext(5, "abc"); }), "c70305616263");
  EXPECT_EQ(Encode([](Writer& w) { w.Ext(5, std::string(16, 'x')); }).substr(0, 6), "d80578");
}

// Four bytes serve when nsec is 0 and the seconds fit 32 bits. Eight bytes serve up to 34 bits of
// seconds, with nsec shifted left by two above them: for {1, 1} the upper word is 1 * 4 = 4 and
// the lower is 1. Larger or negative seconds take twelve bytes, nsec first and then signed 64-bit
// seconds.
TEST(Writer, TimestampTakesTheShortestForm) {
  struct Case {
    std::int64_t sec;
    std::uint32_t nsec;
    const char* hex;
  } cases[] = {
      {0, 0, "d6ff00000000"},
      {1, 0, "d6ff00000001"},
      {4294967295LL, 0, "d6ffffffffff"},
      {4294967296LL, 0, "d7ff0000000100000000"},
      {1, 1, "d7ff0000000400000001"},
      {1709287200, 500000000, "d7ff7735940065e1a720"},
      {17179869183LL, 999999999, "d7ffee6b27ffffffffff"},
      {17179869184LL, 0, "c70cff000000000000000400000000"},
      {-1, 0, "c70cff00000000ffffffffffffffff"},
      // 0001-01-01T00:00:00Z, the zero time.
      {-62135596800LL, 0, "c70cff00000000fffffff1886e0900"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode([&](Writer& w) { w.Timestamp(c.sec, c.nsec); }), c.hex) << c.sec;
    std::string b = Unhex(c.hex);
    Reader r(b);
    auto t = r.ReadTimestamp();
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->sec, c.sec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_TRUE(r.AtEnd());
  }
}

// The reader goes by the value, not the stored form: an integer is accepted by either integer read
// if it fits the result.
TEST(Reader, ConversionsBetweenCompatibleForms) {
  std::string b = Unhex("cc80");  // uint 8 read as int
  EXPECT_EQ(*Reader(b).ReadInt(), 128);
  b = Unhex("d10080");  // int 16 holding a positive value read as uint
  EXPECT_EQ(*Reader(b).ReadUint(), 128u);
  // This byte is -1, which no unsigned result can hold.
  b = Unhex("ff");
  EXPECT_FALSE(Reader(b).ReadUint());
  // The largest unsigned 64-bit value is beyond the signed range.
  b = Unhex("cfffffffffffffffff");
  EXPECT_FALSE(Reader(b).ReadInt());
  b = Unhex("05");
  EXPECT_EQ(*Reader(b).ReadFloat(), 5.0);
  b = Unhex("ca3fc00000");
  EXPECT_EQ(*Reader(b).ReadFloat(), 1.5);
  // String and binary payloads can each be read as the other.
  b = Unhex("a3616263");
  EXPECT_EQ(*Reader(b).ReadBin(), "abc");
  b = Unhex("c403616263");
  EXPECT_EQ(*Reader(b).ReadStr(), "abc");
}

// After a failed read the offset is unchanged, so a caller may try another type on the same value,
// as the ReadStr at the end does.
TEST(Reader, TypeMismatchConsumesNothing) {
  std::string b = Unhex("a3616263");
  Reader r(b);
  auto i = r.ReadInt();
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Message(), "msgpack: expected int, found str at offset 0");
  EXPECT_EQ(r.Offset(), 0u);
  EXPECT_EQ(*r.ReadStr(), "abc");
}

// Skip has to report an error for each input, including lengths and counts far larger than the
// bytes that follow.
TEST(Reader, RejectsTruncatedAndCorruptInput) {
  const char* bad[] = {
      "",                              // nothing
      "d1ff",                          // int 16 cut short
      "a36162",                        // str cut short
      "dbffffffff",                    // str 32 claiming 4 GiB
      "ddffffffff",                    // array claiming more elements than bytes
      "c1",                            // never-used byte
      "d6ff",                          // timestamp cut short
      "c70cff3b9aca0000000000000000",  // 12-byte timestamp with nsec = 1e9 (short)
  };
  for (const char* h : bad) {
    std::string b = Unhex(h);
    Reader r(b);
    EXPECT_FALSE(r.Skip()) << h;
  }
  // Here all twelve bytes are present, so the cause of failure is nsec: 3b9aca00 is 1000000000,
  // one above the largest allowed value.
  std::string big_nsec = Unhex("c70cff3b9aca000000000000000000");
  EXPECT_FALSE(Reader(big_nsec).ReadTimestamp());
  // The size is right for a four-byte timestamp, but the extension type is 5 instead of -1.
  std::string not_ts = Unhex("d60500000000");
  EXPECT_FALSE(Reader(not_ts).ReadTimestamp());
}

// One Skip must pass the whole map with the array inside it. The Bool written after the map reads
// back correctly only if Skip stopped exactly at the map's end; the 300-byte binary adds a
// two-byte length to step over.
TEST(Reader, SkipPassesOverNestedValues) {
  std::string b;
  Writer w(b);
  w.MapHeader(2);
  w.Str("a");
  w.ArrayHeader(3);
  w.Int(-200);
  w.Float64(2.5);
  w.Timestamp(1, 1);
  w.Str("b");
  w.Bin(std::string(300, 'z'));
  w.Bool(true);
  Reader r(b);
  ASSERT_TRUE(r.Skip());
  EXPECT_EQ(*r.ReadBool(), true);
  EXPECT_TRUE(r.AtEnd());
}

TEST(Reader, SkipLimitsNestingDepth) {
  // Each 0x91 opens an array of one element, and the final 0x00 fills the innermost. The input is
  // therefore well formed, and depth is the only ground for refusing it.
  std::string b(100000, static_cast<char>(0x91));
  b.push_back(0x00);
  Reader r(b);
  auto s = r.Skip();
  ASSERT_FALSE(s);
  // Checks the reason too, so that some other error cannot pass for the depth limit.
  EXPECT_NE(s.error().Message().find("nesting"), std::string::npos);
}

}  // namespace
}  // namespace msgpack
