/*
 * Pins down how a 401's WWW-Authenticate values are parsed into digest components, and how such
 * components become an Authorization value. The parsing test feeds responses built by Challenge
 * and checks either the exact error text or entries of the resulting map. The layout tests start
 * from a hand-filled map and recompute the response hash with MD5Hex, so a change in the order of
 * the hashed parts shows up.
 */
#include "pkg/httpnet/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/auth.h"

namespace httpnet {
namespace {

using http::client::MD5Hex;
using ::testing::MatchesRegex;

// Add keeps values side by side under the one name, which the case with two challenges needs.
http::client::Response Challenge(std::vector<std::string> values) {
  http::client::Response r;
  r.status_code = 401;
  for (auto& v : values) r.header.Add("WWW-Authenticate", v);
  return r;
}

TEST(DigestTest, ReadingChallenges) {
  struct Case {
    std::vector<std::string> values;
    std::string error;  // "" = success
    std::string qop;
  } cases[] = {
      {{R"(Digest realm="r", nonce="n", qop="auth")"}, "", "auth"},
      {{R"(Digest realm="r", nonce="n", qop="auth-int,auth")"}, "", "auth"},
      {{R"(Digest realm="r", nonce="n", qop=auth)"}, "", "auth"},
      {{R"(Digest realm="r", nonce="n")"}, "", ""},
      {{R"(DIGEST realm="r", nonce="n")"},
       "could not find nonce in digest authentication header",
       ""},
      {{R"(Digest nonce="n")"}, "could not find realm in digest authentication header", ""},
      {{R"(Digest realm="r")"}, "could not find nonce in digest authentication header", ""},
      {{R"(Digest realm="r", nonce)"}, "digest header malformed", ""},
      {{R"(Basic realm="r")"}, "could not find nonce in digest authentication header", ""},
      // A later Digest value overrides the keys it repeats.
      {{R"(Digest realm="r1", nonce="n1")", R"(Digest nonce="n2")"}, "", ""},
  };
  // A failing case stops after its message, since there is then no map to look into.
  for (const auto& c : cases) {
    auto r = GetResponseDigestComponents(Challenge(c.values));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.values[0];
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.values[0] << ": " << r.error().Message();
    // An empty qop in the table means the key must be absent, not present with an empty value.
    if (c.qop.empty()) {
      EXPECT_EQ(r->count("qop"), 0u);
    } else {
      EXPECT_EQ(r->at("qop"), c.qop);
    }
  }
  // Index 9 is the two-value case, the last in the table; a case put in before it shifts this
  // index. The second value repeats only nonce, so realm keeps r1 while nonce becomes n2.
  auto later = GetResponseDigestComponents(Challenge(cases[9].values));
  EXPECT_EQ(later->at("realm"), "r1");
  EXPECT_EQ(later->at("nonce"), "n2");
}

TEST(DigestTest, HeaderLayoutWithoutQop) {
  DigestComponents c{{"realm", "r"},    {"nonce", "n"},    {"uri", "/x?a=1"},
                     {"method", "GET"}, {"username", "u"}, {"password", "p"}};
  // The uri is hashed with its query. Without qop the response covers just ha1, the nonce and ha2,
  // with no cnonce or nc between them.
  std::string ha1 = MD5Hex("u:r:p"), ha2 = MD5Hex("GET:/x?a=1");
  EXPECT_EQ(BuildAuthHeaderDigest(c),
            "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x?a=1\", response=\"" +
                MD5Hex(ha1 + ":n:" + ha2) + "\"");
}

TEST(DigestTest, HeaderLayoutWithQopAndOpaqueAndNonceCount) {
  DigestComponents c{{"realm", "r"}, {"nonce", "n"},     {"qop", "auth"},   {"opaque", "o"},
                     {"uri", "/x"},  {"method", "POST"}, {"username", "u"}, {"password", "p"}};
  // The count goes on from earlier headers in the process, so the expected values are relative:
  // the two builds must take before + 1 and before + 2.
  uint64_t before = CurrentNonceCount();
  std::string h1 = BuildAuthHeaderDigest(c);
  std::string h2 = BuildAuthHeaderDigest(c);
  EXPECT_THAT(h1, MatchesRegex("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", "
                               "cnonce=\"[0-9a-f]{16}\", nc=\"[0-9a-f]{8}\", qop=\"auth\", "
                               "response=\"[0-9a-f]{32}\", algorithm=MD5, opaque=\"o\""));
  EXPECT_NE(h1.find(fmt::format("nc=\"{:08x}\"", before + 1)), std::string::npos);
  EXPECT_NE(h2.find(fmt::format("nc=\"{:08x}\"", before + 2)), std::string::npos);
  // The response covers nc, cnonce and qop.
  size_t cn = h1.find("cnonce=\"") + 8;
  // The 8 added above is the length of the text up to and including the opening quote, so cn
  // points at the first of the 16 hex digits.
  std::string cnonce = h1.substr(cn, 16);
  // nc enters the hash as the same eight hex digits the header shows, for example 00000001 when
  // before is 0.
  std::string expect = MD5Hex(MD5Hex("u:r:p") + ":n:" + fmt::format("{:08x}", before + 1) + ":" +
                              cnonce + ":auth:" + MD5Hex("POST:/x"));
  EXPECT_NE(h1.find("response=\"" + expect + "\""), std::string::npos);
}

TEST(DigestTest, QuotedFieldsAreEscaped) {
  DigestComponents c{{"realm", "r"},    {"nonce", "n"},          {"uri", "/"},
                     {"method", "GET"}, {"username", "a\"b\\c"}, {"password", "p"}};
  // rfind from position 0 is a starts-with test. The quote and the backslash each gain a
  // backslash, so a"b\c is sent as a\"b\\c.
  EXPECT_EQ(BuildAuthHeaderDigest(c).rfind(R"(Digest username="a\"b\\c", realm="r")", 0), 0u);
}

}  // namespace
}  // namespace httpnet
