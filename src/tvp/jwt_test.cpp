/*
 * Checks the whole bearer-token test against keys and tokens made on the spot: RSA and EC keys are
 * turned into a JSON key set, tokens are minted with a matching or a wrong private key, and every
 * header value must either pass or give its exact error code. One fixed instant feeds both the
 * claims and the checker's clock, so the time cases do not depend on how long the run takes. The
 * table's cases share one checker, whose unknown-key callback counts into a local that is compared
 * after the loop. A second test covers permission IDs on their own.
 */
#include "tvp/jwt.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"

namespace tvp {
namespace {

using nlohmann::json;

constexpr const char* kOrg = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kDevice = "11111111-2222-4333-8444-555555555555";

// Key-set numbers use the URL-safe base64 alphabet without padding. The bytes FB FF encode to
// "+/8=" and come out as "-_8".
std::string RawURL(const std::string& bytes) {
  std::string s = base64::Encode(bytes);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A width of 0 takes the number's shortest big-endian form, as for the RSA n and e. The EC
// coordinates pass 32, so a value with leading zero bytes is padded on the left to the size of the
// P-256 field instead of coming out shorter.
std::string Param(EVP_PKEY* k, const char* name, std::size_t width = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::string out(width ? width : static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return RawURL(out);
}

// The public JWK of a private key PEM.
json JWK(const std::string& pem, const std::string& kid) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  json j{{"kid", kid}, {"use", "sig"}};
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
    j["kty"] = "RSA";
    j["n"] = Param(k, OSSL_PKEY_PARAM_RSA_N);
    j["e"] = Param(k, OSSL_PKEY_PARAM_RSA_E);
  } else {
    // Every key that is not RSA is described as P-256, the one curve generated here; another curve
    // would need its own name and coordinate width.
    j["kty"] = "EC";
    j["crv"] = "P-256";
    j["x"] = Param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    j["y"] = Param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  }
  EVP_PKEY_free(k);
  return j;
}

std::string PublicPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, k);
  char* data = nullptr;
  // data points into the memory BIO's own buffer, so the bytes must be copied into s before
  // BIO_free releases it.
  long n = BIO_get_mem_data(out, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(k);
  return s;
}

TEST(TokenValidatingProxy, EachTokenErrorHasItsCode) {
  const std::string rsa = *certs::GenerateKey(certs::KeyType::kRSA2048);
  const std::string ec = testjwt::GenerateKeyPem("EC", "P-256");
  const std::string stranger = *certs::GenerateKey(certs::KeyType::kRSA2048);
  // The third entry is marked for encryption and carries no n or e: parsing must still succeed,
  // and the key must not be found later.
  auto set = KeySet::Parse(json{
      {"keys", {JWK(rsa, "r1"), JWK(ec, "e1"), {{"kid", "enc"}, {"use", "enc"}, {"kty", "RSA"}}}}}
                               .dump());
  ASSERT_TRUE(set);
  const auto now = std::chrono::system_clock::now();
  // Whole seconds, rounded down, as the claims carry them: t - 1 is surely past and t + 60 surely
  // ahead of the fixed clock.
  const long t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int unknown = 0;
  JWT jwt(
      kOrg, kDevice, [now] { return now; }, [&] { ++unknown; });
  EXPECT_FALSE(jwt.KeysLoaded());
  jwt.SetKeys(*set);
  EXPECT_TRUE(jwt.KeysLoaded());

  const json good{
      {"iss", "Tokenizer"},
      {"organizationId", kOrg},
      {"exp", t + 300},
      {"iat", t - 10},
      {"permissions",
       {{{"ID", std::string("org:site:device:x:") + kDevice}, {"Operations", {"read"}}}}}};
  // A merge patch replaces a list as a whole and removes a member whose new value is null, so
  // {"organizationId", nullptr} gives a token without that claim.
  auto with = [&](json patch) {
    json c = good;
    c.merge_patch(patch);
    return c;
  };
  // The signing key and the key named by kid are chosen apart, which lets a case sign with one key
  // and name another.
  auto mint = [&](const std::string& alg, const std::string& key, const json& claims,
                  const std::string& kid = "r1") {
    return "Bearer " + testjwt::Mint(alg, key, claims, {{"kid", kid}});
  };
  const std::string valid = mint("RS256", rsa, good);
  // The replacement is 'B' when the character already is 'A', so the token differs from the valid
  // one whatever the signature holds.
  std::string tampered = valid;
  // A character inside the signature (the last one may carry only unused bits).
  tampered[tampered.size() - 10] = tampered[tampered.size() - 10] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, header;
    int code;  // -1: valid
    std::string text = "";
  };
  // The length limit counts the token without "Bearer ": 10,000 characters get through to the
  // parser, which refuses them for want of the dots between the parts, and 10,001 do not. A
  // malformed permission ID fails the token even after a matching one, so a match must not end the
  // walk through the list.
  const std::vector<Case> cases = {
      {"valid RS256", valid, -1},
      {"valid PS256", mint("PS256", rsa, good), -1},
      {"valid ES256", mint("ES256", ec, good, "e1"), -1},
      {"permission by slash",
       mint("RS256", rsa, with({{"permissions", {{{"id", std::string("a/b/") + kDevice}}}}})), -1},
      {"empty header", "", kMalformedHeader, "malformed header error"},
      {"no Bearer", "Token abc", kMalformedHeader},
      {"Bearer twice", "Bearer a Bearer b", kMalformedHeader},
      {"text before Bearer", "x " + valid, kMalformedHeader},
      {"blank token", "Bearer    ", kEmptyToken, "empty token error"},
      {"10,001 characters", "Bearer " + std::string(10001, 'a'), kTokenTooLong, "token too long"},
      {"10,000 characters pass the length test", "Bearer " + std::string(10000, 'a'), kMalformed},
      {"HMAC keyed with the public key", mint("HS256", PublicPEM(rsa), good), kKeyInvalidType},
      {"none", mint("none", rsa, good), kKeyInvalidType},
      {"ES256 naming the RSA key", mint("ES256", ec, good, "r1"), kKeyInvalidType},
      {"RS256 naming the EC key", mint("RS256", rsa, good, "e1"), kKeyInvalidType},
      {"unknown algorithm", mint("XX999", rsa, good), kUnverifiable},
      {"unknown key", mint("RS256", rsa, good, "r9"), kUnverifiable},
      {"key for encryption only", mint("RS256", rsa, good, "enc"), kUnverifiable},
      {"signed by another key", mint("RS256", stranger, good), kSignatureInvalid},
      {"tampered signature", tampered, kSignatureInvalid},
      {"expired", mint("RS256", rsa, with({{"exp", t - 1}})), kExpired},
      {"issued in the future", mint("RS256", rsa, with({{"iat", t + 60}})), kUsedBeforeIssued},
      {"not valid yet", mint("RS256", rsa, with({{"nbf", t + 60}})), kNotValidYet},
      {"issuer in lower case", mint("RS256", rsa, with({{"iss", "tokenizer"}})), kWrongIssuer,
       "token issuer is incorrect, "},
      {"another organisation", mint("RS256", rsa, with({{"organizationId", "other"}})),
       kOrgMismatch,
       std::string("OrgID mismatch: tried to validate token for orgId other, but SC is provisioned "
                   "for org ") +
           kOrg},
      {"no organisation", mint("RS256", rsa, with({{"organizationId", nullptr}})), kOrgMismatch},
      {"permissions not a list", mint("RS256", rsa, with({{"permissions", "all"}})),
       kPermissionClaims},
      {"a malformed ID after a match",
       mint("RS256", rsa,
            with({{"permissions", {{{"ID", std::string("x/") + kDevice}}, {{"ID", "bad"}}}}})),
       kMalformedDeviceID, "token device IAM ID field is malformed"},
      {"another device",
       mint("RS256", rsa,
            with({{"permissions", {{{"ID", "x/99999999-2222-4333-8444-555555555555"}}}}})),
       kNoDeviceMatch, "token device IAM ID does not match the device"},
      {"no permissions", mint("RS256", rsa, with({{"permissions", nullptr}})), kNoDeviceMatch},
      {"an ID naming no device", mint("RS256", rsa, with({{"permissions", {{{"ID", "a:b:c"}}}}})),
       kNoDeviceMatch},
  };
  for (const auto& c : cases) {
    auto e = IsValidToken(jwt, c.header);
    if (c.code < 0) {
      // The streamed part is evaluated only when the expectation fails, which is when e holds an
      // error to read.
      EXPECT_FALSE(e) << c.name << ": " << e->code << " " << e->text;
      continue;
    }
    // An assertion that ends the test, since the next lines dereference e.
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name << ": " << e->text;
    if (!c.text.empty()) EXPECT_EQ(e->text, c.text) << c.name;
  }
  // The unknown algorithm gives kUnverifiable too, but names a key the set has, so it must not add
  // to the count.
  EXPECT_EQ(unknown, 2);  // "r9" and "enc" asked for a refresh

  // Without a device IAM ID nothing matches.
  JWT anonymous(kOrg, "", [now] { return now; });
  anonymous.SetKeys(*set);
  EXPECT_EQ(IsValidToken(anonymous, valid)->code, kNoDeviceMatch);
}

TEST(TokenValidatingProxy, PermissionIDs) {
  const std::string u = kDevice;
  // With colons the device is the fifth part: three parts are well formed but name no device,
  // while two or six are malformed. With slashes it is the last part, and it must be a UUID.
  EXPECT_EQ(*ValidateIDString("a:b:c:d:" + u), u);
  EXPECT_EQ(*ValidateIDString("a/b/" + u), u);
  EXPECT_EQ(*ValidateIDString("a:b:c"), std::nullopt);
  for (const std::string& bad :
       std::vector<std::string>{"", "abc", "a:b", "a/b/not-a-uuid", "a:b:c:d:e:" + u})
    EXPECT_FALSE(ValidateIDString(bad)) << bad;
}

}  // namespace
}  // namespace tvp
