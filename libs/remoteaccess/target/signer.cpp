/*
 * Creates signed JSON web tokens from a PEM private key. NewJwtSigner reads the key and picks the
 * algorithm name, the digest and the signature layout that belong to it; the resulting JwtSigner
 * encodes header and claims and signs them on each call. The signer's members do not change after
 * construction and each signature uses its own OpenSSL context, so threads can share one signer
 * provided the clock passed in allows concurrent calls.
 */
#include "remoteaccess/target/signer.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"

namespace target {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// alg, md and ec_size must match the key. ec_size is the length in bytes of r and of s, or 0 for
// RSA, whose signature is used as OpenSSL returns it.
class JwtSigner final : public Signer {
 public:
  JwtSigner(Key key, std::string alg, const EVP_MD* md, int ec_size, Now now)
      : key_(std::move(key)),
        alg_(std::move(alg)),
        md_(md),
        ec_size_(ec_size),
        now_(std::move(now)) {}

  errors::Result<std::string> GenerateSignedToken(const std::string& target_id,
                                                  const std::string& org_id) override {
    if (target_id.empty()) return errors::Fail("targetID was empty");
    if (org_id.empty()) return errors::Fail("orgID was empty");
    if (!key_) return errors::Fail("private key missing");
    nlohmann::ordered_json header = {{"alg", alg_}, {"typ", "JWT"}};
    // The cast drops fractions: signing at 1000.9 s gives exp 1300.
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(
        (now_() + std::chrono::seconds(300)).time_since_epoch());
    nlohmann::ordered_json claims = {
        {"exp", exp.count()}, {"targetId", target_id}, {"orgId", org_id}};
    // The signature covers exactly this text, and the same string goes into the token; serialising
    // again could yield other bytes.
    std::string input =
        base64::EncodeRawURL(header.dump()) + "." + base64::EncodeRawURL(claims.dump());
    auto sig = Sign(input);
    if (!sig) return errors::Fail(sig.error());
    return input + "." + base64::EncodeRawURL(*sig);
  }

 private:
  // Signs in two calls: the first, without a buffer, asks for the largest possible size, and the
  // second writes the signature.
  errors::Result<std::string> Sign(const std::string& input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md_, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1)
      return errors::Fail("could not sign the token");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                       input.size()) != 1)
      return errors::Fail("could not sign the token");
    // A DER signature varies in length and can be shorter than the size first reported.
    sig.resize(len);
    if (ec_size_ == 0) return sig;
    // DER ECDSA signature -> r || s of the curve's size.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    // d2i_ECDSA_SIG advances the pointer it is given, hence the separate p.
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) return errors::Fail("could not sign the token");
    // JWT wants r and s at fixed width instead of DER: 64 bytes for ES256, 96 for ES384, 132 for
    // ES512.
    std::string out(2 * static_cast<std::size_t>(ec_size_), '\0');
    // Pads with zeros on the left: an r of 31 bytes gets one zero byte in ES256, so s still starts
    // at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(out.data()), ec_size_);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(out.data()) + ec_size_,
                 ec_size_);
    // The r and s read above belong to es, so it is freed only after both are copied.
    ECDSA_SIG_free(es);
    return out;
  }

  Key key_;
  std::string alg_;
  // Points to a static OpenSSL object, so it is not freed.
  const EVP_MD* md_;
  int ec_size_;
  Now now_;
};

}  // namespace

errors::Result<std::shared_ptr<Signer>> NewJwtSigner(const std::string& private_key_pem, Now now) {
  // The BIO reads the caller's string in place without copying it; it is gone before the function
  // returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  // A failed BIO and an unreadable PEM both end in a null key and so in the same error.
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key)
    return errors::Fail(
        "private key type is not supported. Only rsa.PrivateKey and ecdsa.PrivateKey is supported");
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      // The 0 makes Sign skip the DER conversion.
      return std::shared_ptr<Signer>(
          std::make_shared<JwtSigner>(std::move(key), "RS512", EVP_sha512(), 0, std::move(now)));
    case EVP_PKEY_EC: {
      int bits = EVP_PKEY_get_bits(key.get());
      if (bits == 256)
        return std::shared_ptr<Signer>(
            std::make_shared<JwtSigner>(std::move(key), "ES256", EVP_sha256(), 32, std::move(now)));
      if (bits == 384)
        return std::shared_ptr<Signer>(
            std::make_shared<JwtSigner>(std::move(key), "ES384", EVP_sha384(), 48, std::move(now)));
      // 521 bits need 66 bytes, since 65 hold only 520.
      if (bits == 521)
        return std::shared_ptr<Signer>(
            std::make_shared<JwtSigner>(std::move(key), "ES512", EVP_sha512(), 66, std::move(now)));
      return errors::Failf("unsupported key size: {}", bits);
    }
    default:
      return errors::Fail(
          "private key type is not supported. Only rsa.PrivateKey and ecdsa.PrivateKey is "
          "supported");
  }
}

}  // namespace target
