/*
 * Mints compact tokens and checks them again with OpenSSL. Mint encodes header and claims, passes
 * that exact text to Sign and appends the encoded signature; the verifiers and Claims go the other
 * way, splitting at the dots and decoding through DecodeURL. Keys travel as PEM text and are
 * parsed anew on each call, so no state is shared. Failures come back as an empty string, false or
 * a null value.
 */
#include "testing/jwt/jwt.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "base/base64/base64.h"

namespace testjwt {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

// Picks the hash from the text after the second character: "ES384" gives SHA-384. Whatever is not
// 384 or 512 falls back to SHA-256, so "RS999" is signed like "RS256".
const EVP_MD* Md(const std::string& alg) {
  auto bits = alg.size() > 2 ? alg.substr(2) : "";
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

std::string Sign(const std::string& alg, const std::string& key_pem, const std::string& input) {
  // Only five-character names have a family, so "none" ends up with the empty signature.
  const char family = alg.size() == 5 ? alg[0] : '\0';
  if (family == 'H') {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The PEM text itself is the secret and is not parsed. This allows a token whose HMAC is keyed
    // with the text of a public key.
    HMAC(Md(alg), key_pem.data(), static_cast<int>(key_pem.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  if (family != 'R' && family != 'P' && family != 'E') return "";
  Pkey key = ReadKey(key_pem);
  if (!key) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // Creates pctx, which belongs to ctx and is not freed separately. The PSS settings below need
  // it, so they come after this call.
  EVP_DigestSignInit(ctx.get(), &pctx, Md(alg), nullptr, key.get());
  if (family == 'P') {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  // Without a buffer this gives the largest possible size. A DER-encoded ECDSA signature may turn
  // out shorter, hence the resize after the real call.
  EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size());
  sig.resize(len);
  if (family != 'E') return sig;
  // OpenSSL gives ECDSA signatures as DER, but a token carries r and s as plain numbers of equal
  // width. The parser advances p, so it must be a separate pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (es == nullptr) return "";
  // Rounds the bits up to whole bytes: P-521 gives (521 + 7) / 8 = 66, so the result is 132 bytes.
  // BN_bn2binpad fills a short number with leading zeros to keep that width.
  const int size = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
  std::string raw(2 * static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(es), out, size);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), out + size, size);
  ECDSA_SIG_free(es);
  return raw;
}

std::string Mint(const std::string& alg, const std::string& key_pem, const nlohmann::json& claims,
                 nlohmann::json header) {
  // Replaces any "alg" the caller put in the header.
  header["alg"] = alg;
  std::string input =
      base64::EncodeRawURL(header.dump()) + "." + base64::EncodeRawURL(claims.dump());
  return input + "." + base64::EncodeRawURL(Sign(alg, key_pem, input));
}

std::string GenerateKeyPem(const std::string& type, const std::string& group) {
  // The group is passed on as the curve name that type "EC" expects; a type such as "ED25519"
  // takes no further argument. RSA would need a bit count, which neither call passes.
  Pkey k(group.empty() ? EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str())
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str(), group.c_str()));
  if (!k) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

namespace {
// Turns the URL alphabet into the standard one and restores the padding: "-_8" becomes "+/8=", the
// bytes FB FF.
std::optional<std::string> DecodeURL(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  auto d = base64::Decode(s);
  if (!d) return std::nullopt;
  return *d;
}
}  // namespace

bool VerifyPS512WithCertificate(const std::string& token, const std::string& cert_pem) {
  // The last dot splits off the signature; the text before it, with the first dot, is what was
  // signed.
  auto dot2 = token.rfind('.');
  if (dot2 == std::string::npos) return false;
  auto sig = DecodeURL(token.substr(dot2 + 1));
  if (!sig) return false;
  const std::string signedPart = token.substr(0, dot2);
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return false;
  // Returns a reference of its own, so the certificate can be freed before the key is used.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha512(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()),
                             signedPart.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool VerifyPS256WithRSAPublicKey(const std::string& token, const std::string& public_pem) {
  auto dot2 = token.rfind('.');
  if (dot2 == std::string::npos) return false;
  auto sig = DecodeURL(token.substr(dot2 + 1));
  if (!sig) return false;
  const std::string signedPart = token.substr(0, dot2);
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int got = PEM_read_bio(bio, &name, &header, &der, &len);
  BIO_free(bio);
  if (got != 1) return false;
  // The label tells a bare PKCS#1 key from the "PUBLIC KEY" form, which is refused here.
  bool pkcs1 = std::string(name) == "RSA PUBLIC KEY";
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  EVP_PKEY* key = pkcs1 ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len) : nullptr;
  OPENSSL_free(der);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()),
                             signedPart.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

nlohmann::json Claims(const std::string& token) {
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  // Needs two different dots: "a.b" gives null, while "a.b." with its empty signature is read.
  if (dot1 == std::string::npos || dot2 == dot1) return nullptr;
  auto claims = DecodeURL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return nullptr;
  // With exceptions turned off, a payload that is not JSON gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(*claims, nullptr, false);
}

}  // namespace testjwt
