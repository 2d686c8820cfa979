/*
 * Pins the exact bytes of the announce and discover packets, the decoder's tolerance and error
 * texts, the local time format, and the token bucket's refill and waiting. Encoder tests compare
 * whole strings, so a change in key order, spacing or escaping fails them. The time test changes
 * the process-wide TZ variable and puts it back at its end. Refill is tested with times passed in,
 * while waiting runs against the real clock.
 */
#include "pkg/scdiscovery/packet.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/timeutil/time.h"
#include "pkg/scdiscovery/ratelimit.h"

namespace scdiscovery {
namespace {

// Every field is non-empty, so the encoder leaves no member out, and the name holds all three HTML
// characters that must be escaped. The byte-form and round-trip tests share it.
AnnounceInfo FullInfo() {
  return AnnounceInfo{"3f2a9c1e-site", "Main <Site> & Co", "1.42.0", 37443,
                      "org-7",         "Org One",          true,     "2.1.0"};
}

TEST(AnnouncePacket, ByteFormWithEveryField) {
  auto bytes =
      EncodeAnnouncePacket(MakeAnnouncePacket(FullInfo(), "2024-05-01T12:00:00+02:00", 37080));
  EXPECT_EQ(bytes,
            R"({"pt":"announce","id":"3f2a9c1e-site","name":"Main \u003cSite\u003e \u0026 Co",)"
            R"("version":"1.42.0","port":37443,"orgid":"org-7","orgname":"Org One",)"
            R"("sctime":"2024-05-01T12:00:00+02:00","discoverport":37080,"cloudconnected":true,)"
            R"("gqlversion":"2.1.0"})");
}

TEST(AnnouncePacket, EmptyValuesAreLeftOut) {
  EXPECT_EQ(EncodeAnnouncePacket(MakeAnnouncePacket({}, "2024-05-01T10:00:00Z", 37080)),
            R"({"pt":"announce","sctime":"2024-05-01T10:00:00Z","discoverport":37080})");
  // With port 0 as well, only the two members that are written unconditionally remain.
  EXPECT_EQ(EncodeAnnouncePacket(MakeAnnouncePacket({}, "2024-05-01T10:00:00Z", 0)),
            R"({"pt":"announce","sctime":"2024-05-01T10:00:00Z"})");
  AnnounceInfo some;
  some.Name = "n";
  some.OrgName = "o";
  // The two names set here have empty neighbours, which checks that commas stay right around
  // omitted members.
  EXPECT_EQ(EncodeAnnouncePacket(MakeAnnouncePacket(some, "t", 1)),
            R"({"pt":"announce","name":"n","orgname":"o","sctime":"t","discoverport":1})");
}

TEST(AnnouncePacket, StringsAreEscapedLikeGo) {
  AnnounceInfo info;
  // Covers the short escapes, a control character without one, 0x7f, U+2028 as three bytes, a lone
  // invalid byte, and é, which is valid and must come through unescaped.
  info.Name = std::string("a\"b\\c\n\t\r\b\f\x01\x7f") + "\xe2\x80\xa8" + "\xff" + "é";
  EXPECT_EQ(
      EncodeAnnouncePacket(MakeAnnouncePacket(info, "t", 0)),
      "{\"pt\":\"announce\",\"name\":\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\x7f\\u2028\\ufffdé\","
      "\"sctime\":\"t\"}");
}

TEST(DiscoverPacket, IsTheSeventeenBytes) {
  EXPECT_EQ(DiscoverPacket(), R"({"pt":"discover"})");
  EXPECT_EQ(DiscoverPacket().size(), 17u);
  struct Case {
    std::string data;
    bool request;
  };
  // Trailing bytes are accepted, but an added space, a missing brace or an upper-case key is not,
  // although the decoder would take "PT". The two NUL bytes need an explicit length, as a plain
  // literal would end at the first.
  const std::vector<Case> cases = {
      {R"({"pt":"discover"})", true},
      {R"({"pt":"discover"}trailing bytes)", true},
      {R"({"pt":"discover"})" + std::string("\0\0", 2), true},
      {R"({"pt": "discover"})", false},
      {R"({ "pt":"discover"})", false},
      {R"({"PT":"discover"})", false},
      {R"({"pt":"discover")", false},
      {R"({"pt":"announce"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRequest(c.data), c.request) << c.data;
}

TEST(DecodeAnnouncePacket, KeysMatchWithoutCaseAndUnknownOnesAreIgnored) {
  // The unknown member holds nested values, so skipping it must not disturb the members after it.
  auto p = DecodeAnnouncePacket(
      R"({"PT":"announce","Id":"x","NAME":"n","port":37443,"extra":[1,{"a":2}],)"
      R"("SCTime":"2024-05-01T12:00:00Z","discoverPort":37080,"cloudConnected":true,"gqlversion":"2"})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->PacketType, "announce");
  EXPECT_EQ(p->ID, "x");
  EXPECT_EQ(p->Name, "n");
  EXPECT_EQ(p->Port, 37443);
  EXPECT_EQ(p->SCTime, "2024-05-01T12:00:00Z");
  EXPECT_EQ(p->DiscoverPort, 37080);
  EXPECT_TRUE(p->CloudConnected);
  EXPECT_EQ(p->GQLVersion, "2");

  // Round trip of the encoder's form.
  auto full = MakeAnnouncePacket(FullInfo(), "2024-05-01T12:00:00+02:00", 37080);
  auto back = DecodeAnnouncePacket(EncodeAnnouncePacket(full));
  ASSERT_TRUE(back);
  // The packet type has no equality operator; the printed form names every field, so equal texts
  // stand in for equal packets.
  EXPECT_EQ(PacketString(*back), PacketString(full));
}

TEST(DecodeAnnouncePacket, WrongTypesAndBrokenJsonFail) {
  struct Case {
    std::string data;
    std::string error;
  };
  // The cases cover a wrong type for each kind of field, a fraction where an integer is wanted, a
  // document that is no object, truncated and empty input, and numbers too large to hold.
  const std::vector<Case> cases = {
      {R"({"pt":"announce","port":"37443"})",
       R"(announce packet member "port": want a whole number, got string)"},
      {R"({"pt":"announce","port":1.5})",
       R"(announce packet member "port": want a whole number, got number 1.5)"},
      {R"({"pt":5})", R"(announce packet member "pt": want a text, got number 5)"},
      {R"({"cloudconnected":"yes"})",
       R"(announce packet member "cloudconnected": want true or false, got string)"},
      {R"({"name":{}})", R"(announce packet member "name": want a text, got object)"},
      {R"([1])", "announce packet: want a JSON object, got array"},
      {R"({"pt":"announce")", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      // Numbers beyond a double, in any member, fail the packet instead of throwing.
      {R"({"pt":"announce","port":1e400})", "announce packet: a number is out of range"},
      {R"({"pn":[2,-84647039854000000000E000000000000000000000000000775807]})",
       "announce packet: a number is out of range"},
  };
  for (const auto& c : cases) {
    auto p = DecodeAnnouncePacket(c.data);
    ASSERT_FALSE(p) << c.data;
    EXPECT_EQ(p.error().Message(), c.error) << c.data;
  }
  // Only the failure is checked here, not its message.
  EXPECT_FALSE(DecodeAnnouncePacket("hello"));
  // null values leave the fields as they are.
  auto n = DecodeAnnouncePacket(R"({"pt":"announce","id":null,"port":null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, "");
}

// Zero, false and empty values are printed here, unlike in the encoded form.
TEST(PacketString, NamesEveryField) {
  AnnouncePacket p;
  p.PacketType = "hello";
  p.Port = 3;
  EXPECT_EQ(PacketString(p),
            "{PacketType:hello ID: Name: Version: Port:3 OrgID: OrgName: SCTime: DiscoverPort:0 "
            "CloudConnected:false GQLVersion:}");
}

TEST(LocalTimeNow, WholeSecondsWithTheZoneOffset) {
  const char* old = getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer; afterwards the pointer
  // only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* suffix;
  };
  // POSIX TZ offsets count west of UTC, so "XYZ-2" is two hours east and "ABC5" five hours west.
  for (const Case& c : {Case{"UTC0", "Z"}, Case{"XYZ-2", "+02:00"}, Case{"ABC5", "-05:00"}}) {
    setenv("TZ", c.tz, 1);
    // localtime_r is not required to reread TZ, so the change is applied explicitly.
    tzset();
    // The text has whole seconds, so its instant must lie between the seconds read before and
    // after the call.
    auto before = timeutil::Time::Now().Unix();
    std::string t = LocalTimeNow();
    auto after = timeutil::Time::Now().Unix();
    // The shortest form, ending in "Z", has 20 characters; the check also keeps the substr start
    // below from wrapping around.
    ASSERT_GE(t.size(), 20u);
    EXPECT_EQ(t.substr(t.size() - std::strlen(c.suffix)), c.suffix) << t;
    EXPECT_EQ(t.find('.'), std::string::npos) << t;
    auto parsed = timeutil::Time::ParseRFC3339(t);
    ASSERT_TRUE(parsed) << t;
    EXPECT_GE(parsed->Unix(), before);
    EXPECT_LE(parsed->Unix(), after);
  }
  // Unset and empty TZ are different settings, so a variable that was absent is removed again.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(TokenBucket, StartsFullRefillsAtItsRateUpToTheBurst) {
  auto t0 = TokenBucket::Clock::now();
  // At 0.2 tokens a second one token takes five seconds: 0.98 at 4.9 s is refused, exactly 1 at 5
  // s is granted, and 0.02 is left at 5.1 s.
  TokenBucket b(0.2, 3, t0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.Allow(t0));
  EXPECT_FALSE(b.Allow(t0));
  EXPECT_FALSE(b.Allow(t0 + std::chrono::milliseconds(4900)));
  EXPECT_TRUE(b.Allow(t0 + std::chrono::milliseconds(5000)));
  EXPECT_FALSE(b.Allow(t0 + std::chrono::milliseconds(5100)));
  // A long pause refills only up to the burst.
  auto later = t0 + std::chrono::hours(1);
  int n = 0;
  while (b.Allow(later)) ++n;
  // An hour at this rate would bring 720 tokens without the cap.
  EXPECT_EQ(n, 3);
}

TEST(TokenBucket, WaitGivesUpWhenTheTokenComesAfterTheDeadline) {
  // One token a minute with a burst of one: after the first is taken, a 30-second deadline cannot
  // be met.
  TokenBucket pacing(1.0 / 60.0, 1);
  auto now = TokenBucket::Clock::now();
  EXPECT_TRUE(pacing.Wait(now + std::chrono::seconds(60), {}));  // the first token is there
  auto t = TokenBucket::Clock::now();
  EXPECT_FALSE(pacing.Wait(t + std::chrono::seconds(30), {}));        // next one in a minute
  EXPECT_LT(TokenBucket::Clock::now() - t, std::chrono::seconds(5));  // returned at once
  EXPECT_FALSE(pacing.Wait(t - std::chrono::seconds(1), {}));         // deadline already passed

  TokenBucket fast(20, 1);
  // Takes the only token, so the Wait below has to sit out the refill of about 50 ms.
  ASSERT_TRUE(fast.Allow());
  EXPECT_TRUE(fast.Wait(TokenBucket::Clock::now() + std::chrono::seconds(10), {}));
  std::stop_source stopped;
  stopped.request_stop();
  // The next token is due long before the deadline, so false here comes from the stop request.
  EXPECT_FALSE(
      fast.Wait(TokenBucket::Clock::now() + std::chrono::seconds(10), stopped.get_token()));
}

}  // namespace
}  // namespace scdiscovery
