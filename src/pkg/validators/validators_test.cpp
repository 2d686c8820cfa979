/*
 * Checks the address, serial and port validators against accepted and refused input. The cases
 * concentrate on near misses, where a looser parser would say yes: leading zeros, stray blanks,
 * embedded NUL bytes and numbers just outside a range.
 */
#include "pkg/validators/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsValidIP, Addresses) {
  struct Case {
    // A std::string rather than a C string, so that a case can hold a NUL byte; the last two rows
    // give the length explicitly for that reason.
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {"192.168.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.10", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"01.2.3.4", false},  // leading zeros
      {"1.2.3.00", false},
      {"1.2.3.0010", false},
      {"0x1.2.3.4", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"1.2.3.-4", false},
      {"+1.2.3.4", false},
      {"", false},
      {"localhost", false},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", true},
      {"::ffff:192.168.0.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::ffff:01.2.3.4", false},
      {"::ffff:1.2.3", false},
      {"fe80::1%eth0", false},  // no zone
      {"fe80::1%1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"12345::1", false},
      {"g::1", false},
      {"[::1]", false},
      {"::1 ", false},
      {std::string("::1\0", 4), false},
      {std::string("1.2.3.4\0", 8), false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the address
  // printed tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(validators::IsValidIP(c.ip), c.want) << c.ip;
}

TEST(IsValidSerial, TwelveUpperCaseHexDigits) {
  EXPECT_TRUE(validators::IsValidSerial("ACCC8E012345"));
  EXPECT_TRUE(validators::IsValidSerial("000000000000"));
  EXPECT_TRUE(validators::IsValidSerial("FFFFFFFFFFFF"));
  EXPECT_FALSE(validators::IsValidSerial("accc8e012345"));  // lower case
  EXPECT_FALSE(validators::IsValidSerial("ACCC8E01234"));
  EXPECT_FALSE(validators::IsValidSerial("ACCC8E0123456"));
  EXPECT_FALSE(validators::IsValidSerial("ACCC8E01234G"));
  // A trailing newline must fail, although in some regex dialects "$" also matches just before
  // one.
  EXPECT_FALSE(validators::IsValidSerial("ACCC8E012345\n"));
  EXPECT_FALSE(validators::IsValidSerial(std::string("ACCC8E012345\0", 13)));
  EXPECT_FALSE(validators::IsValidSerial(""));
}

TEST(IsValidPort, Range) {
  EXPECT_FALSE(validators::IsValidPort(0));
  EXPECT_TRUE(validators::IsValidPort(1));
  EXPECT_TRUE(validators::IsValidPort(443));
  EXPECT_TRUE(validators::IsValidPort(65535));
  EXPECT_FALSE(validators::IsValidPort(65536));
  EXPECT_FALSE(validators::IsValidPort(-1));
  // The value is 4294967376, whose low 32 bits are 80; narrowing it before the range check would
  // accept it.
  EXPECT_FALSE(validators::IsValidPort(int64_t{1} << 32 | 80));  // no truncation to 80
}

}  // namespace
