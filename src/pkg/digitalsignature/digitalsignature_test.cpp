/*
 * Checks the tokens of all three signing methods with a newly made RSA key. A token is taken from
 * the header, split into its decoded parts, verified with OpenSSL directly and not through the
 * signing library, and its claims are then compared with the fields that should be covered. The
 * last test goes through the failures: no key, no map, and key texts that are not RSA private
 * keys.
 */
#include "pkg/digitalsignature/digitalsignature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"

namespace digitalsignature {
namespace {

// Turns the URL-safe alphabet back into the standard one and restores the padding, because
// EVP_DecodeBlock takes whole groups of four characters.
std::string B64URLDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as zero bytes: "YWI=" returns 3, and taking off its one '='
  // leaves the 2 bytes "ab". The text must hold at least two characters.
  out.resize(static_cast<size_t>(n) - std::count(s.end() - 2, s.end(), '='));
  return out;
}

// The decoded parts of a token, and in signing_input the still encoded "header.claims" text that
// the signature is made over.
struct Parts {
  std::string header, claims, signature, signing_input;
};
Parts Split(const std::string& token) {
  // The two dots bound the three parts. signing_input is cut out of the token unchanged, since the
  // signature covers those exact characters and not the decoded JSON.
  size_t a = token.find('.'), b = token.find('.', a + 1);
  return {B64URLDecode(token.substr(0, a)), B64URLDecode(token.substr(a + 1, b - a - 1)),
          B64URLDecode(token.substr(b + 1)), token.substr(0, b)};
}

// Independent check: OpenSSL's verify of RSASSA-PSS with SHA-512, MGF1 SHA-512, salt 64.
bool VerifyPS512(const std::string& public_pem, const Parts& p) {
  // The memory BIO reads public_pem in place, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // EVP_DigestVerifyInit fills pctx, so the padding, salt and MGF1 settings have to come after it
  // and before the verify call. pctx belongs to ctx and is freed with it. The chain stops at the
  // first failure, a null key included, and the frees below run either way.
  bool ok = key && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha512(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 64) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(p.signature.data()),
                             p.signature.size(),
                             reinterpret_cast<const unsigned char*>(p.signing_input.data()),
                             p.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// SetUp runs before each test, so no key is shared between tests.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_pem_ = *certs::GenerateKey(certs::KeyType::kRSA2048);
    public_pem_ = *certs::PublicKeyPem(key_pem_);
    key_ = *PrivateKey::FromPEM(key_pem_);
  }
  std::string key_pem_, public_pem_;
  std::shared_ptr<const PrivateKey> key_;
};

TEST_F(SignatureTest, CachedTokenIsReusedAndVerifies) {
  Handler h("org1_site1", key_);
  http::client::Request r1, r2;
  ASSERT_TRUE(h.SignUsingCachedJWTRequest(r1));
  ASSERT_TRUE(h.SignUsingCachedJWTRequest(r2));
  const std::string token = r1.header.Get(kHeaderName);
  // Equal tokens show reuse: signing again would have given another random salt and so another
  // signature.
  EXPECT_EQ(token, r2.header.Get(kHeaderName));
  Parts p = Split(token);
  EXPECT_TRUE(VerifyPS512(public_pem_, p));
  auto header = nlohmann::json::parse(p.header);
  // Parsed objects are compared, so the order of the members does not matter here.
  EXPECT_EQ(header, (nlohmann::json{{"alg", "PS512"}, {"kid", "org1_site1"}, {"typ", "JWT"}}));
  EXPECT_EQ(p.claims, "{}");

  Handler other("org1_site1", key_);
  http::client::Request r3;
  ASSERT_TRUE(other.SignUsingCachedJWTRequest(r3));
  EXPECT_NE(r3.header.Get(kHeaderName), token);  // PSS is randomised: a new handler, a new token
}

TEST_F(SignatureTest, RequestSignatureCoversFirstValuesButHost) {
  Handler h("k", key_);
  http::client::Request req;
  // The lower-case name shows that the claim uses the canonical form, Content-Type.
  req.header.Set("content-type", "application/json");
  req.header.Add("X-Tarn-Correlation-Id", "c1");
  req.header.Add("X-Tarn-Correlation-Id", "c2");
  req.header.Set("Host", "cloud.example");
  // The old token has to appear in the claim and then be replaced, which leaves one value in the
  // header.
  req.header.Set(kHeaderName, "old");
  ASSERT_TRUE(h.CreateRequestSignature(req));
  Parts p = Split(req.header.Get(kHeaderName));
  EXPECT_TRUE(VerifyPS512(public_pem_, p));
  // In nlohmann's notation {"c1"} is an array of one element: the second correlation value, c2,
  // must be missing.
  EXPECT_EQ(nlohmann::json::parse(p.claims),
            (nlohmann::json{{"headers",
                             {{"Content-Type", {"application/json"}},
                              {"X-Tarn-Correlation-Id", {"c1"}},
                              {"X-Tarn-Qlx-Site-Jwt", {"old"}}}}}));
  EXPECT_EQ(req.header.Values(kHeaderName).size(), 1u);
}

TEST_F(SignatureTest, SignRequestCoversAllValues) {
  Handler h("k", key_);
  http::client::Header m;
  m.Add("X-B", "2");
  m.Add("X-B", "3");
  m.Add("A-Amp", "x&y<z>");
  m.Add("Host", "h");
  auto signed_map = h.SignRequest(&m);
  ASSERT_TRUE(signed_map);
  // The result points to the caller's own map, not to a copy.
  EXPECT_EQ(*signed_map, &m);
  Parts p = Split(m.Get(kHeaderName));
  EXPECT_TRUE(VerifyPS512(public_pem_, p));
  // Names in ascending order, all values, HTML characters escaped as the token library does.
  EXPECT_EQ(p.claims, R"({"headers":{"A-Amp":["x\u0026y\u003cz\u003e"],"X-B":["2","3"]}})");
  // Host is absent from the claims above, yet stays in the map.
  EXPECT_TRUE(m.Has("Host"));
}

TEST_F(SignatureTest, FailuresWithoutKeyOrMap) {
  // The constructor accepts a null key; the error comes at signing.
  Handler h("k", nullptr);
  http::client::Request req;
  EXPECT_EQ(h.SignUsingCachedJWTRequest(req).error().Message(), "private key can not be nil");
  EXPECT_EQ(h.CreateRequestSignature(req).error().Message(), "private key can not be nil");
  http::client::Header m;
  EXPECT_EQ(h.SignRequest(&m).error().Message(), "private key can not be nil");
  EXPECT_EQ(h.SignRequest(nullptr).error().Message(), "request header cannot be nil");
  // Neither failed signing has touched the request.
  EXPECT_FALSE(req.header.Has(kHeaderName));
  EXPECT_FALSE(PrivateKey::FromPEM("not a key"));
  // This is a well-formed private key, but an elliptic curve one.
  EXPECT_FALSE(PrivateKey::FromPEM(*certs::GenerateKey(certs::KeyType::kECP256)));
}

}  // namespace
}  // namespace digitalsignature
