/*
 * Covers the address counting, the range list operations of a site, its predicates and JSON names,
 * and the small optional helpers of values.h. Everything runs on plain values without a store.
 * CountRanges comes first because AddIPRange and IPCount build on its results. Its error messages
 * are compared in full, so rewording one, even in the network parser underneath, fails here.
 */
#include "types/site.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/values.h"

namespace types {
namespace {

TEST(CountRanges, CountsAndErrors) {
  struct Case {
    std::vector<std::string> ranges;
    std::int64_t want;
    std::string error;  // empty: success
  };
  // A /24 leaves 8 free bits, so 256 addresses; "10-20" includes both ends, so 11. A star frees
  // its own octet and those after it: "10.1.*" gives 256 * 256 = 65536, and "10.*.5.6" gives 256
  // cubed whatever follows the star. "*" gives 2 to the power of 32, which needs the 64-bit count.
  // A port does not change the number, and two equal /30 blocks count 4 each.
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"10.0.0.1"}, 1, ""},
      {{"192.168.1.0/24:8080"}, 256, ""},
      {{"192.168.1.10-20:80"}, 11, ""},
      {{"192.168.1.1-255"}, 255, ""},
      {{"10.1.*"}, 65536, ""},
      {{"10.1.2.*"}, 256, ""},
      {{"10.*.5.6"}, 16777216, ""},
      {{"*"}, 4294967296, ""},
      {{" 10.0.0.0/30 ", "10.0.0.0/30"}, 8, ""},  // not merged
      {{"192.168.1.20-20"},
       0,
       "unable to parse subrange 192.168.1.20-20: invalid sub range \"192.168.1.20-20\", invalid "
       "range 192.168.1.20-20, second ip must be larger than the first"},
      {{"192.168.1.1-256"},
       0,
       "unable to parse subrange 192.168.1.1-256: invalid sub range \"192.168.1.1-256\", invalid "
       "range 192.168.1.1-256, ending ip should be 0 < {ip} < 255"},
      {{"abc"},
       0,
       "unable to parse subrange abc: invalid sub range \"abc\", invalid range abc, range was not "
       "properly formatted"},
      {{"10.0.0.1", "1.2.3:80"},
       0,
       "unable to parse subrange 1.2.3:80: invalid range \"1.2.3:80\""},
      {{"10.0.0.1:"}, 0, "unable to parse subrange 10.0.0.1:: invalid range \"10.0.0.1:\""},
      {{"fe80::1"}, 0, "unable to parse subrange fe80::1: invalid range \"fe80::1\""},
      {{"10.0.0.1 :80"},
       0,
       "unable to parse subrange 10.0.0.1 :80: invalid sub range \"10.0.0.1 :80\", invalid range "
       "10.0.0.1 , range was not properly formatted"},
      {{"10.0.0.1:http"},
       0,
       "unable to parse subrange 10.0.0.1:http: invalid range 10.0.0.1, strconv.Atoi: parsing "
       "\"http\": invalid syntax"},
      {{"10.1.2*"},
       0,
       "unable to parse subrange 10.1.2*: invalid sub range \"10.1.2*\", invalid range 10.1.2*, "
       "range was not properly formatted"},
      {{"10.0.0.0/33"},
       0,
       "unable to parse subrange 10.0.0.0/33: invalid sub range \"10.0.0.0/33\", invalid range "
       "10.0.0.0/33, range was not properly formatted"},
  };
  for (const auto& c : cases) {
    auto got = CountRanges(c.ranges);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Site, AddIPRangeWithinTheLimit) {
  Site s;
  auto r = s.AddIPRange("office", {"10.0.0.0/24", "10.0.1.0/24"});
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // Two /24 blocks of 256 addresses each.
  EXPECT_EQ(r.Count, 512);
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(r.ID.size(), 36u);
  ASSERT_TRUE(s.IPRanges);
  ASSERT_EQ(s.IPRanges->size(), 1u);
  EXPECT_EQ(s.IPRanges->at(0).ID, r.ID);
  EXPECT_EQ(s.IPRanges->at(0).Name, "office");
  EXPECT_EQ(s.IPRanges->at(0).IPCount(), 512);

  auto r2 = s.AddIPRange("lab", {"10.0.2.1-10"});
  ASSERT_FALSE(r2.Err);
  EXPECT_EQ(r2.Count, 10);  // the new entry alone
  EXPECT_NE(r2.ID, r.ID);
  EXPECT_EQ(s.IPRanges->size(), 2u);
}

TEST(Site, AddIPRangeLimitIsExact) {
  Site s;
  // 100 blocks of 256: exactly 25600.
  std::vector<std::string> ranges;
  for (int i = 0; i < 100; ++i) ranges.push_back("10.0." + std::to_string(i) + ".0/24");
  auto r = s.AddIPRange("all", ranges);
  ASSERT_FALSE(r.Err) << r.Err->Message();
  // Reaching the limit exactly is still accepted.
  EXPECT_EQ(r.Count, 25600);

  auto over = s.AddIPRange("one more", {"10.1.0.1"});
  ASSERT_TRUE(over.Err);
  EXPECT_TRUE(over.Err->Is(ErrIPRangeCountTooLarge));
  EXPECT_EQ(over.Err->Message(), "ip range count is larger than allowed (25600)");
  // With this error Count is the total that was refused, 25600 + 1, and not the single address of
  // the new entry.
  EXPECT_EQ(over.Count, 25601);
  EXPECT_TRUE(over.ID.empty());
  ASSERT_EQ(s.IPRanges->size(), 1u);  // unchanged
  EXPECT_EQ(s.IPRanges->at(0).Name, "all");
}

TEST(Site, AddIPRangeRejectsUnparsableRanges) {
  Site s;
  auto r = s.AddIPRange("bad", {"10.0.0.1", "nonsense"});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrIPRangeNotValid));
  EXPECT_EQ(r.Err->Message(), "ip range not valid");
  EXPECT_EQ(r.Count, 0);
  // The valid first range is not kept either, and the list stays absent rather than becoming
  // empty.
  EXPECT_FALSE(s.IPRanges);

  // A stored entry that no longer parses counts 0 toward the limit.
  s.IPRanges = std::vector<types::IPRanges>{{"x", "old", {"garbage"}}};
  // The entry was placed in the list directly, since AddIPRange would have refused it.
  EXPECT_EQ(s.IPRanges->at(0).IPCount(), 0);
  // The total is 0 for the old entry plus 256, well inside the limit.
  auto ok = s.AddIPRange("new", {"10.0.0.0/24"});
  ASSERT_FALSE(ok.Err);
  EXPECT_EQ(s.IPRanges->size(), 2u);
}

TEST(Site, DeleteIPRange) {
  Site s;
  s.DeleteIPRange("none");  // absent list: no effect
  EXPECT_FALSE(s.IPRanges);
  s.IPRanges = std::vector<types::IPRanges>{{"a", "A", {}}, {"b", "B", {}}, {"c", "C", {}}};
  s.DeleteIPRange("unknown");
  EXPECT_EQ(s.IPRanges->size(), 3u);
  // Removing the middle entry shows that both neighbours survive in their order.
  s.DeleteIPRange("b");
  ASSERT_EQ(s.IPRanges->size(), 2u);
  EXPECT_EQ(s.IPRanges->at(0).ID, "a");
  EXPECT_EQ(s.IPRanges->at(1).ID, "c");
}

TEST(Site, Predicates) {
  Site s;
  // An unset version is treated as an empty text, which matches neither prefix.
  EXPECT_FALSE(s.IsTNOS6());
  // "1.60" matches since the prefix "1.6" has no closing dot, "16.0" starts with neither prefix,
  // and in "5.6.1" the "6." is not at the start.
  for (const auto& [v, want] : std::vector<std::pair<std::string, bool>>{{"6.50.1", true},
                                                                         {"1.60", true},
                                                                         {"1.6", true},
                                                                         {"", false},
                                                                         {"16.0", false},
                                                                         {"5.6.1", false}}) {
    s.TNOSFWVersion = v;
    EXPECT_EQ(s.IsTNOS6(), want) << v;
  }
  EXPECT_FALSE(s.IsComHostEnabled());
  s.CommunicationAgentEnabled = true;
  EXPECT_TRUE(s.IsComHostEnabled());
}

TEST(Site, JsonNamesOfNestedRecords) {
  types::IPRanges r{"id1", "office", {"10.0.0.0/24"}};
  // The lower-case names come from the EVENTSOURCE_FIELDS entries and not from the C++ members, so
  // renaming a member need not alter the JSON. Parsed objects are compared by content, so the
  // order of keys does not matter.
  EXPECT_EQ(eventsource::ToJson(r),
            nlohmann::json::parse(R"({"id":"id1","name":"office","ranges":["10.0.0.0/24"]})"));
  SupportedApplication a{.ID = 3, .Name = "n", .Hidden = true, .AllowDowngrade = false};
  EXPECT_EQ(eventsource::ToJson(a),
            nlohmann::json::parse(R"({"id":3,"name":"n","hidden":true,"allowDowngrade":false})"));
}

TEST(ValueHelpers, DefaultsAndChanges) {
  EXPECT_FALSE(Bool(std::nullopt));
  EXPECT_TRUE(Bool(true));
  // The fallback applies to an absent value alone: a present false, or the empty text further
  // down, is returned as it is.
  EXPECT_TRUE(BoolOr(std::nullopt, true));
  EXPECT_FALSE(BoolOr(false, true));
  EXPECT_EQ(Int(std::nullopt), 0);
  EXPECT_EQ(IntOr(std::nullopt, 7), 7);
  EXPECT_EQ(IntOr(3, 7), 3);
  EXPECT_EQ(String(std::nullopt), "");
  EXPECT_EQ(StringOr(std::nullopt, "d"), "d");
  EXPECT_EQ(StringOr(std::string(""), "d"), "");
  EXPECT_EQ(BoolPtr(false), std::optional<bool>(false));
  EXPECT_EQ(IntPtr(0), std::optional<std::int64_t>(0));
  EXPECT_EQ(StringPtr(""), std::optional<std::string>(""));
  // The one helper here that turns an empty text into an absent value; StringPtr keeps it present.
  EXPECT_FALSE(StringPtrNilIfEmpty(""));
  EXPECT_EQ(StringPtrNilIfEmpty("x"), std::optional<std::string>("x"));

  using List = std::optional<std::vector<std::string>>;
  EXPECT_FALSE(HasChanged(List(), List()));
  // Absent and empty are different states, so going from one to the other counts as a change.
  EXPECT_TRUE(HasChanged(List(), List(std::vector<std::string>{})));
  EXPECT_FALSE(HasChanged(List({"a"}), List({"a"})));
  EXPECT_TRUE(HasChanged(List({"a"}), List({"a", "b"})));
  std::optional<types::IPRanges> a = types::IPRanges{"1", "n", {"r"}};
  // A separate copy, so the push_back below alters b and leaves a as it was; the difference lies
  // inside a nested list and must still be noticed.
  auto b = a;
  EXPECT_FALSE(HasChanged(a, b));
  b->Ranges.push_back("s");
  EXPECT_TRUE(HasChanged(a, b));
}

}  // namespace
}  // namespace types
