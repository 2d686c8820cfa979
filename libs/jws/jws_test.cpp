/*
 * Checks tokens from Compact with a separately written verifier, so that a wrong padding or salt
 * in Sign shows up instead of being mirrored. For each algorithm a token is cut at its dots,
 * decoded, verified, and then refused once its text is changed. The other tests cover which keys
 * FromPEM accepts and the exact escapes of JSONString.
 */
#include "jws/jws.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/base64/base64.h"
#include "testing/certs/certs.h"

namespace jws {
namespace {

// Maps the URL alphabet back to the standard one and restores the padding that tokens omit: a
// 256-byte signature takes 342 characters, so two '=' bring it to 344. The result is dereferenced
// unchecked, so the input must be valid base64.
std::string FromB64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return *base64::Decode(s);
}

// Independent check with explicit parameters: padding, MGF1 hash and salt length are fixed here,
// not taken from the signer.
bool Verify(const std::string& public_pem, const EVP_MD* md, bool pss, int salt,
            const std::string& input, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // A null key makes ok false, which skips the later OpenSSL steps; both frees below accept null,
  // so one exit path serves success and failure.
  bool ok = key && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  ok = ok &&
       EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(JWS, EveryAlgorithmVerifiesWithItsOwnParameters) {
  const std::string pem = *certs::GenerateKey(certs::KeyType::kRSA2048);
  const std::string pub = *certs::PublicKeyPem(pem);
  auto key = RSAKey::FromPEM(pem);
  ASSERT_TRUE(key);
  struct Case {
    Algorithm alg;
    const char* name;
    const EVP_MD* md;
    bool pss;
    // Salt length in bytes, equal to the digest size for PSS: 32 for SHA-256 and 64 for SHA-512.
    // Verify ignores it when pss is false.
    int salt;
  } cases[] = {
      {Algorithm::kRS256, "RS256", EVP_sha256(), false, 0},
      {Algorithm::kRS512, "RS512", EVP_sha512(), false, 0},
      {Algorithm::kPS256, "PS256", EVP_sha256(), true, 32},
      {Algorithm::kPS512, "PS512", EVP_sha512(), true, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Name(c.alg), c.name);
    const std::string header = std::string(R"({"alg":")") + c.name + R"(","typ":"JWT"})";
    auto token = Compact(c.alg, **key, header, R"({"b":1,"a":2})");
    ASSERT_TRUE(token);
    // The dots are dependable separators because the base64url alphabet has none. The signed text
    // is everything before the second dot.
    const size_t a = token->find('.'), b = token->find('.', a + 1);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(FromB64URL(token->substr(0, a)), header);
    EXPECT_EQ(FromB64URL(token->substr(a + 1, b - a - 1)), R"({"b":1,"a":2})");  // order kept
    EXPECT_EQ(token->find_first_of("=+/"), std::string::npos);
    const std::string sig = FromB64URL(token->substr(b + 1));
    EXPECT_TRUE(Verify(pub, c.md, c.pss, c.salt, token->substr(0, b), sig));
    // The same signature over text one character longer must fail, which shows that the check
    // above depends on the signed text.
    EXPECT_FALSE(Verify(pub, c.md, c.pss, c.salt, token->substr(0, b) + "x", sig));
  }
  // PKCS#1 v1.5 is deterministic, PSS is salted.
  EXPECT_EQ(*Sign(Algorithm::kRS256, **key, "x"), *Sign(Algorithm::kRS256, **key, "x"));
  EXPECT_NE(*Sign(Algorithm::kPS256, **key, "x"), *Sign(Algorithm::kPS256, **key, "x"));
}

TEST(JWS, KeysThatAreNotRSAAreRefused) {
  EXPECT_FALSE(RSAKey::FromPEM("not a key"));
  EXPECT_FALSE(RSAKey::FromPEM(""));
  // A valid key of another type gets past the PEM reader and has to be stopped by the type check,
  // hence the exact message below.
  auto ec = RSAKey::FromPEM(*certs::GenerateKey(certs::KeyType::kECP256));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().Message(), "the private key is not an RSA key");
  auto pkcs1 = certs::TraditionalKeyPem(*certs::GenerateKey(certs::KeyType::kRSA2048));
  ASSERT_TRUE(pkcs1);
  EXPECT_TRUE(RSAKey::FromPEM(*pkcs1));
}

TEST(JWS, JSONStringEscapesAsTheCloudsEncoder) {
  EXPECT_EQ(JSONString(""), R"("")");
  EXPECT_EQ(JSONString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(JSONString("x&y<z>"), R"("x\u0026y\u003cz\u003e")");
  EXPECT_EQ(JSONString(std::string("\n\r\t\x01", 4)), R"("\n\r\t\u0001")");
  EXPECT_EQ(JSONString("é"), "\"é\"");  // UTF-8 passes as is
}

}  // namespace
}  // namespace jws
