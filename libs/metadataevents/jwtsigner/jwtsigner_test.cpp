/*
 * Signs with a throwaway RSA key and a fixed clock, then takes the token apart to check its exact
 * header and payload text, its signature against the certificate, and the error for each bad
 * input.
 */
#include "metadataevents/jwtsigner/jwtsigner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"

namespace metadataevents::jwtsigner {
namespace {

// Returns the decoded i-th dot-separated part, counting from 0. For the last part find gives npos,
// and the huge length makes substr run to the end.
std::string Part(const std::string& token, int i) {
  size_t a = 0;
  for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
  std::string s = token.substr(a, token.find('.', a) - a);
  // Tokens use the URL-safe alphabet without padding, so both are put back before decoding.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return *base64::Decode(s);
}

TEST(JwtSigner, Token) {
  auto ca = certs::NewCA({.common_name = "site CA"});
  auto site = certs::NewLeaf(*ca, {.subject = {.common_name = "site"}}, certs::KeyType::kRSA2048);
  ASSERT_TRUE(site);
  auto key = jws::RSAKey::FromPEM(site->key_pem);
  ASSERT_TRUE(key);
  // 2026-12-27T12:00:00.999Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798372800999));
  JwtSigner s(*key, "PS512", [&] { return at; });
  auto t1 = s.GenerateSignedToken("site_1", "org_A");
  auto t2 = s.GenerateSignedToken("site_1", "org_A");
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(Part(*t1, 0), R"({"alg":"PS512","kid":"org_A_site_1","typ":"JWT"})");
  // 1798372800.999 is floored to 1798372800, and adding 300 gives 1798373100.
  EXPECT_EQ(Part(*t1, 1), R"({"exp":1798373100})");
  EXPECT_EQ(t1->substr(0, t1->rfind('.')), t2->substr(0, t2->rfind('.')));
  EXPECT_NE(*t1, *t2) << "PSS signatures carry a random salt";
  EXPECT_TRUE(testjwt::VerifyPS512WithCertificate(*t1, site->cert_pem));

  struct Case {
    // With both ids empty the site is reported, which pins the order of the checks.
    std::string site, org, error;
  } cases[] = {
      {"", "", "siteID was empty"}, {"", "o", "siteID was empty"}, {"s", "", "orgID was empty"}};
  for (const auto& c : cases) {
    auto r = s.GenerateSignedToken(c.site, c.org);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  JwtSigner unknown(*key, "HS256");
  EXPECT_FALSE(unknown.GenerateSignedToken("s", "o"));
}

}  // namespace
}  // namespace metadataevents::jwtsigner
