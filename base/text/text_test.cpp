#include "base/text/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Quote, EscapesAsGoDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
}

TEST(Duration, FormatTable) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {65200ms, "1m5.2s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1s, "3h2m1s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::FormatDuration(c.d), c.want);
}

TEST(Duration, ParseTable) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"5s", 5s},       {"300ms", 300ms}, {"1.5h", 90min},
      {"2h45m", 165min}, {"-1m30s", -90s}, {"+10us", 10us},  {"1\xC2\xB5s", 1us},
      {"100ns", 100ns},  {".5s", 500ms},   {"1.s", 1s},      {"1m5.2s", 65200ms},
  };
  for (const auto& c : cases) {
    auto r = text::ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in, msg;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"10x", R"(time: unknown unit "x" in duration "10x")"},
      {".s", R"(time: invalid duration ".s")"},
      {"99999999999h", R"(time: invalid duration "99999999999h")"},
  };
  for (const auto& c : cases) {
    auto r = text::ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

TEST(Duration, RoundTrip) {
  for (std::chrono::nanoseconds d :
       {std::chrono::nanoseconds(1ns), std::chrono::nanoseconds(999us),
        std::chrono::nanoseconds(1500ms), std::chrono::nanoseconds(61s),
        std::chrono::nanoseconds(25h + 1ns)}) {
    EXPECT_EQ(*text::ParseDuration(text::FormatDuration(d)), d);
  }
}

TEST(MaskURLPassword, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://u:p@127.0.0.1:3128", "http://u:xxxxx@127.0.0.1:3128"},
      {"https://user:s3cr%40t@proxy/x?y", "https://user:xxxxx@proxy/x?y"},
      {"u:p@host:8080", "u:xxxxx@host:8080"},
      {"http://user@host:1", "http://user@host:1"},
      {"http://host:3128", "http://host:3128"},
      {"NOT_SET", "NOT_SET"},
      {"", ""},
      {"http://host/path@x:y", "http://host/path@x:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::MaskURLPassword(c.in), c.want) << c.in;
}

TEST(Text, AsciiCaseAndSpace) {
  EXPECT_EQ(text::ToLower("WWW-Authenticate: Digest ÄB"), "www-authenticate: digest Äb");
  EXPECT_EQ(text::ToUpper("digest realm=\"x\" é"), "DIGEST REALM=\"X\" é");
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},       {" \t\r\n", ""},
      {"a", "a"},     {"  a b \r\n", "a b"},
      {"\va\f", "a"}, {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::TrimSpace(c.in), c.want) << text::Quote(c.in);
}
