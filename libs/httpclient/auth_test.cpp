/*
 * Checks the authentication helpers against literal expected text, from the Basic value through
 * challenge parsing and qop choice to the digest and the finished directive list. The cases share
 * no state and can run in any order. Only the client nonce is random, so it is checked for its
 * form and for two draws differing.
 */
#include "httpclient/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http::client {
namespace {

TEST(AuthTest, BasicAuthorization) {
  EXPECT_EQ(BasicAuthorization("root", "pass"), "Basic cm9vdDpwYXNz");
  // With both parts empty the colon is still encoded: the single byte 0x3A gives "Og==".
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
}

TEST(AuthTest, ParseAuthParams) {
  auto p = ParseAuthParams(
      R"( realm="TARN_ACCC8E000001", nonce="a\"b", qop="auth,auth-int", stale=false)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("realm"), "TARN_ACCC8E000001");
  EXPECT_EQ(p->at("nonce"), "a\"b");
  EXPECT_EQ(p->at("qop"), "auth,auth-int");
  EXPECT_EQ(p->at("stale"), "false");
  // A following challenge of another scheme ends the parameters.
  auto two = ParseAuthParams(R"( realm="r", nonce="n", Basic realm="r2")");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // In turn: a name without "=", a quote never closed, an empty name, and two parameters with no
  // comma between them.
  for (const char* bad :
       {R"( realm)", R"( realm="unterminated)", R"( ="x")", R"( realm="a" nonce="b")"}) {
    auto r = ParseAuthParams(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "digest header malformed");
  }
}

TEST(AuthTest, ChooseQop) {
  // "auth" is found in second place and after a blank, while "auth-int" alone must not pass for it
  // by its prefix.
  for (auto [offered, chosen] : std::vector<std::pair<std::string, std::string>>{
           {"auth", "auth"}, {"auth-int, auth", "auth"}, {"auth-int", "auth-int"}, {"", ""}}) {
    EXPECT_EQ(ChooseQop(offered), chosen) << offered;
  }
}

// RFC 2617, section 3.5.
TEST(AuthTest, DigestResponseOfTheRfcExample) {
  // Filled by position (username, password, realm, nonce, method, uri); all six are strings, so a
  // reordering of the fields would still compile.
  DigestAnswer a{
      "Mufasa", "Circle Of Life", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
      "GET",    "/dir/index.html"};
  a.qop = "auth";
  a.nc = NonceCountText(1);
  a.cnonce = "0a4f113b";
  EXPECT_EQ(a.nc, "00000001");
  EXPECT_EQ(a.Response(), "6629fae49393a05397450978507c4ef1");
  a.qop.reset();
  // nc and cnonce are still set here, so this also shows that they stay out of the digest without
  // a qop.
  EXPECT_EQ(a.Response(),
            MD5Hex(MD5Hex("Mufasa:testrealm@host.com:Circle Of Life") +
                   ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + MD5Hex("GET:/dir/index.html")));
}

TEST(AuthTest, DigestAuthorizationQuotesAndEscapes) {
  EXPECT_EQ(
      DigestAuthorization({{"username", "a\"b\\c"}, {"nc", "00000001", false}, {"opaque", ""}}),
      R"(Digest username="a\"b\\c", nc=00000001, opaque="")");
  auto n1 = NewClientNonce(), n2 = NewClientNonce();
  ASSERT_TRUE(n1 && n2);
  EXPECT_THAT(*n1, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(*n1, *n2);
}

}  // namespace
}  // namespace http::client
