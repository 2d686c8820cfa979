/*
 * Checks the encoders and the decoder against fixed vectors, by round trips, and with malformed
 * text whose exact error message is compared. The vectors hold one input with its form in each
 * alphabet. Decoding is tried on the standard form, since the decoder refuses the URL symbols.
 */
#include "base/base64/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Vector {
  std::string data, std, raw_url;
};

// RFC 4648 section 10, plus bytes whose symbols differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xff", "////", "____"},
    {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
};

TEST(Base64, EncodesAndDecodesTheVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64::Encode(v.data), v.std);
    EXPECT_EQ(base64::EncodeRawURL(v.data), v.raw_url);
    auto decoded = base64::Decode(v.std);
    ASSERT_TRUE(decoded) << v.std << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, v.data) << v.std;
  }
}

// Five bytes make one full group and a rest of two, hence the single "=". The default span checks
// that empty input gives empty text.
TEST(Base64, EncodesByteSpansAsStrings) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xfb, 0xff, 0x10, 0x80};
  EXPECT_EQ(base64::Encode(bytes), "APv/EIA=");
  EXPECT_EQ(base64::Encode(std::span<const std::uint8_t>()), "");
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    // Takes the last n bytes, so short inputs consist of high values such as 0xff, where a sign
    // error would show. Lengths 0 to 256 pass through each remainder of three, and the longest
    // holds every byte value.
    const std::string s = all.substr(all.size() - n);
    auto d = base64::Decode(base64::Encode(s));
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(*d, s);
  }
}

// The length is checked before any symbol, so a text with both faults reports the length.
// Otherwise the position is that of the first offending byte: in "Zg=a" the "=" at 2 is allowed
// and the "a" after it at 3 is not.
TEST(Base64, RejectsMalformedInput) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"Zm8", "illegal base64 data: bad length"},
      {"Zg=", "illegal base64 data: bad length"},
      {"Zm9vY", "illegal base64 data: bad length"},
      {"Zm*=", "illegal base64 data at input byte 2"},
      {"Z=8=", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"====", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zm8=", "illegal base64 data at input byte 2"},  // padding before the last group
      {"-_8=", "illegal base64 data at input byte 0"},      // URL alphabet
      {"Zm9v\nZm8=", "illegal base64 data: bad length"},
      {"Zm9\nZm8=", "illegal base64 data at input byte 3"},  // line breaks are not skipped
      {"Zm 8", "illegal base64 data at input byte 2"},
      {std::string("Zm\08", 4), "illegal base64 data at input byte 2"},
      {"Zm8\xc3", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto d = base64::Decode(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.error) << c.in;
  }
}

TEST(Base64, IgnoresUnusedLowBitsOfTheLastSymbol) {
  // "Zh==" and "Zm9=" carry bits that no byte uses; they are dropped, not refused.
  EXPECT_EQ(base64::Decode("Zh==").value(), "f");
  // "9" is 61, binary 111101. Its upper four bits complete the "o"; the lower two would belong to
  // a third byte, which the "=" rules out. "Zm8=" is the form the encoder writes.
  EXPECT_EQ(base64::Decode("Zm9=").value(), "fo");
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                std::string("\0\xff", 2), std::string("\0\xff\x10", 3)}) {
    // The inputs include zero bytes, so text must be carried by length and not end at the first
    // zero.
    auto e = base64::Encode(s);
    auto d = base64::Decode(e);
    ASSERT_TRUE(d) << e;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base64::Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::Encode("fo"), "Zm8=");
  EXPECT_FALSE(base64::Decode("Zm8"));
  EXPECT_FALSE(base64::Decode("Z=8="));
  EXPECT_FALSE(base64::Decode("Zm*="));
}

}  // namespace
