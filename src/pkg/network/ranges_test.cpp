/*
 * Checks range parsing through ParseRanges alone: counts, ports, the addresses an iterator yields
 * and the exact error texts. Accepted and refused texts sit in tables, and Walk turns an iterator
 * into a list of dotted addresses to compare.
 */
#include "pkg/network/ranges.h"

#include <gtest/gtest.h>

namespace network {
namespace {

// Takes the iterator by value, so the caller's copy stays at its start. The cap ends the loop even
// if Done never turns true; it lies above the largest range walked here, 512 addresses.
std::vector<std::string> Walk(Iterator it, size_t max = 1000) {
  std::vector<std::string> out;
  for (; !it.Done() && out.size() < max; it.Next()) out.push_back(it.ValueString());
  return out;
}

TEST(ParseRanges, IteratesEveryAddressOnceWithThePort) {
  struct Case {
    std::string text;
    std::int64_t count;
    std::int64_t port;
    std::string first, last;
  };
  // Both ends count, so 10-20 is 11 addresses and 1-255 is 255.
  const std::vector<Case> cases = {
      {"10.0.0.1", 1, 0, "10.0.0.1", "10.0.0.1"},
      {"192.168.1.0/24:8080", 256, 8080, "192.168.1.0", "192.168.1.255"},
      {"10.0.0.5/24", 256, 0, "10.0.0.0", "10.0.0.255"},  // host bits cleared
      {"192.168.1.10-20:80", 11, 80, "192.168.1.10", "192.168.1.20"},
      {"192.168.1.1-255", 255, 0, "192.168.1.1", "192.168.1.255"},
      {"10.1.2.*", 256, 0, "10.1.2.0", "10.1.2.255"},
      {"255.255.255.254/31", 2, 0, "255.255.255.254", "255.255.255.255"},  // no wrap at the top
      {" 10.0.0.0/30 ", 4, 0, "10.0.0.0", "10.0.0.3"},
  };
  for (const auto& c : cases) {
    auto p = ParseRanges({c.text});
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    // Stops the test before Iterators[0] could be read from an empty vector.
    ASSERT_EQ(p->Iterators.size(), 1u);
    EXPECT_EQ(p->Count, c.count) << c.text;
    EXPECT_EQ(p->Iterators[0].Port(), c.port) << c.text;
    auto all = Walk(p->Iterators[0]);
    // Compares the addresses really walked with the expected count, which checks Next and Done
    // apart from the arithmetic in Count.
    ASSERT_EQ(static_cast<std::int64_t>(all.size()), c.count) << c.text;
    EXPECT_EQ(all.front(), c.first) << c.text;
    EXPECT_EQ(all.back(), c.last) << c.text;
  }
}

TEST(ParseRanges, CarriesAcrossBytesAndCountsOverlapsTwice) {
  auto p = ParseRanges({"10.0.0.254/31", "10.0.2.0/23", "10.0.0.254/31"});
  ASSERT_TRUE(p);
  // A /31 holds 2 addresses and a /23 holds 512; the repeated text adds its 2 again.
  EXPECT_EQ(p->Count, 2 + 512 + 2);
  auto all = Walk(p->Iterators[1]);
  ASSERT_EQ(all.size(), 512u);
  // Indexes 255 and 256 lie on either side of the carry from the last byte into the third.
  EXPECT_EQ(all[255], "10.0.2.255");
  EXPECT_EQ(all[256], "10.0.3.0");
  EXPECT_EQ(Walk(p->Iterators[0]), Walk(p->Iterators[2]));
}

// Only the count and the first address are checked, since walking 2^32 addresses would take far
// too long.
TEST(ParseRanges, TheWholeSpaceIsCountedNotRefused) {
  auto p = ParseRanges({"*"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count, std::int64_t{1} << 32);
  EXPECT_EQ(p->Iterators[0].ValueString(), "0.0.0.0");
}

TEST(ParseRanges, FirstBadTextFailsTheWholeList) {
  struct Case {
    std::vector<std::string> texts;
    std::string error;
  };
  // "abc" stands between two good texts to show that they do not rescue the list. "fe80::1" has
  // its first colon at index 4, so it is refused before any address parsing.
  const std::vector<Case> cases = {
      {{"10.0.0.1", "abc", "10.0.0.2"},
       "unable to parse subrange abc: invalid sub range \"abc\", invalid range abc, range was not "
       "properly formatted"},
      {{"1.2.3:80"}, "unable to parse subrange 1.2.3:80: invalid range \"1.2.3:80\""},
      {{"fe80::1"}, "unable to parse subrange fe80::1: invalid range \"fe80::1\""},
      {{"192.168.1.20-20"},
       "unable to parse subrange 192.168.1.20-20: invalid sub range \"192.168.1.20-20\", invalid "
       "range 192.168.1.20-20, second ip must be larger than the first"},
      {{"10.0.0.1:http"},
       "unable to parse subrange 10.0.0.1:http: invalid range 10.0.0.1, strconv.Atoi: parsing "
       "\"http\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto p = ParseRanges(c.texts);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace network
