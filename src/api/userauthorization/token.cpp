/*
 * Turns a compact token string into the caller's operations and user ID, or into the first error
 * found. FromPEM reduces the CA certificate to a key, its kind and its curve. ValidateTokenClaims
 * then splits the token, picks a row of kAlgorithms by the header's "alg", holds that row against
 * the key and calls Verify before it looks at the value of a claim. The claims follow in a fixed
 * order, a failure returning at once. Calls share only the parsed key, which does not change after
 * FromPEM.
 */
#include "api/userauthorization/token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"

namespace userauthorization {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// kNone also stands for a certificate that did not parse: FromPEM reports no failure itself and
// leaves this value for ValidateTokenClaims to refuse.
enum class KeyKind { kNone, kRSA, kEC };

}  // namespace

struct CACertificate::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  KeyKind kind = KeyKind::kNone;
  // Stays NID_undef when the curve's name cannot be mapped. No EC row of kAlgorithms has that
  // value, so such a key fits no algorithm.
  int curve = NID_undef;  // of an EC key
};

CACertificate::CACertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete the incomplete type that the
// header declares.
CACertificate::~CACertificate() = default;

std::shared_ptr<const CACertificate> CACertificate::FromPEM(const std::string& pem) {
  auto impl = std::make_unique<Impl>();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                           : nullptr);
  if (cert) {
    // X509_get_pubkey returns a reference of its own, so the key outlives cert, which is freed on
    // return.
    impl->key.reset(X509_get_pubkey(cert.get()));
    if (impl->key) {
      switch (EVP_PKEY_get_base_id(impl->key.get())) {
        case EVP_PKEY_RSA:
          impl->kind = KeyKind::kRSA;
          break;
        case EVP_PKEY_EC: {
          char name[64] = {};
          if (EVP_PKEY_get_utf8_string_param(impl->key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name,
                                             sizeof name, nullptr) == 1) {
            // The group name may be an OpenSSL short name (prime256v1) or a NIST name (P-256), so
            // both lookups are tried; either spelling gives the NID of the ES256 row.
            impl->curve = OBJ_sn2nid(name);
            if (impl->curve == NID_undef) impl->curve = EC_curve_nist2nid(name);
          }
          impl->kind = KeyKind::kEC;
          break;
        }
        default:
          break;
      }
    }
  }
  return std::make_shared<const CACertificate>(std::move(impl));
}

namespace {

using Json = nlohmann::json;

// base64url without padding, as the compact form writes its segments.
errors::Result<std::string> DecodeSegment(std::string_view seg) {
  // '+', '/' and '=' are refused before the replacement, because afterwards they could not be told
  // from '-', '_' and the padding added below.
  std::string s(seg);
  for (char& c : s) {
    if (c == '+' || c == '/' || c == '=') return errors::Fail("illegal base64 data");
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A last group of 2 or 3 characters holds 1 or 2 bytes, but a single one holds six bits and
  // cannot make a byte. 342 characters leave 2 over and get two '='; a multiple of 4 gets none.
  if (s.size() % 4 == 1) return errors::Fail("illegal base64 data: bad length");
  s.append((4 - s.size() % 4) % 4, '=');
  return base64::Decode(s);
}

struct Algorithm {
  const char* name;
  KeyKind kind;
  const EVP_MD* (*md)();
  bool pss = false;
  int curve = NID_undef;
  std::size_t ec_size = 0;  // bytes of r and of s
};

// A name without a row here is refused. ec_size is the curve's size rounded up to whole bytes: 521
// bits give 66, not the 64 that the SHA-512 digest might suggest.
const Algorithm kAlgorithms[] = {
    {"RS256", KeyKind::kRSA, EVP_sha256},
    {"RS384", KeyKind::kRSA, EVP_sha384},
    {"RS512", KeyKind::kRSA, EVP_sha512},
    {"PS256", KeyKind::kRSA, EVP_sha256, true},
    {"PS384", KeyKind::kRSA, EVP_sha384, true},
    {"PS512", KeyKind::kRSA, EVP_sha512, true},
    {"ES256", KeyKind::kEC, EVP_sha256, false, NID_X9_62_prime256v1, 32},
    {"ES384", KeyKind::kEC, EVP_sha384, false, NID_secp384r1, 48},
    {"ES512", KeyKind::kEC, EVP_sha512, false, NID_secp521r1, 66},
};

const Algorithm* FindAlgorithm(const std::string& name) {
  for (const auto& a : kAlgorithms) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

// A JOSE signature (r || s, fixed width) as the DER form EVP expects.
std::optional<std::string> ECDSAToDER(std::string_view sig, std::size_t size) {
  // Exactly 64 bytes for ES256 and 132 for ES512. The check also keeps the two reads of size bytes
  // below within sig.
  if (sig.size() != 2 * size) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(size), nullptr);
  BIGNUM* ss = BN_bin2bn(p + size, static_cast<int>(size), nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds; on the failure path they
  // are freed by hand, and BN_free accepts null.
  if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    return std::nullopt;
  }
  // A null der makes i2d_ECDSA_SIG allocate the buffer, so it must go back through OPENSSL_free
  // once copied.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s.get(), &der);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A set-up error, a wrong signature length and a mismatch all give false. The caller must have
// matched alg to the key's kind and curve first, because the conversion and the padding are chosen
// by alg, not by the key.
bool Verify(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
            std::string_view signature) {
  std::string sig(signature);
  if (alg.kind == KeyKind::kEC) {
    auto der = ECDSAToDER(signature, alg.ec_size);
    if (!der) return false;
    sig = std::move(*der);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  if (alg.kind == KeyKind::kRSA) {
    // The padding mode is set first, since OpenSSL takes a PSS salt length only once the mode is
    // PSS.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, alg.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) !=
        1)
      return false;
    if (alg.pss) {
      // Signers choose the salt length; the verifier reads it from the signature.
      if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) return false;
      if (EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, alg.md()) != 1) return false;
    }
  }
  // A mismatch gives 0 and other failures can give a negative value, hence the comparison with 1
  // rather than a test for non-zero.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

errors::Error Malformed(std::string_view why) {
  return errors::Error(fmt::format("token is malformed: {}", why));
}
errors::Error InvalidClaims(std::string_view why) {
  return errors::Error(fmt::format("token has invalid claims: {}", why));
}

// A time claim in whole seconds; absent (or 0) gives nullopt, a non-number an error.
errors::Result<std::optional<std::int64_t>> TimeClaim(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<std::int64_t>{};
  if (!it->is_number())
    return errors::Fail(InvalidClaims(fmt::format("invalid type for claim \"{}\"", name)));
  double v = it->get<double>();
  // Tested before rounding, so 0.5 counts as present and becomes 0, which as "exp" means long
  // expired.
  if (v == 0) return std::optional<std::int64_t>{};
  // Converting a double outside the range of int64_t is undefined. The limit lies just under the
  // maximum of about 9.22e18, so a claim of 1e300 becomes 9.2e18.
  constexpr double kLimit = 9.2e18;
  v = std::floor(v);
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  return std::optional<std::int64_t>{static_cast<std::int64_t>(v)};
}

bool ConstantTimeEquals(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ClaimText(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

errors::Result<TokenClaims> ValidateTokenClaims(std::string_view token,
                                                const std::string& organization_id,
                                                const CACertificate& ca, Clock now) {
  const auto& key = ca.impl();
  if (key.kind == KeyKind::kNone) return errors::Fail(kNoUsableKey);

  // 1. Form, signature and time claims.
  auto dot1 = token.find('.');
  // Without a first dot, dot2 takes over npos, and the one test below covers too few dots as well
  // as too many.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errors::Fail(Malformed("token contains an invalid number of segments"));
  }
  auto header_text = DecodeSegment(token.substr(0, dot1));
  if (!header_text) return errors::Fail(Malformed("could not base64 decode header"));
  Json header = Json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return errors::Fail(Malformed("could not JSON decode header"));
  auto payload_text = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload_text) return errors::Fail(Malformed("could not base64 decode claim"));
  Json claims = Json::parse(*payload_text, nullptr, false);
  if (!claims.is_object()) return errors::Fail(Malformed("could not JSON decode claim"));

  auto alg_it = header.find("alg");
  const Algorithm* alg = (alg_it != header.end() && alg_it->is_string())
                             ? FindAlgorithm(alg_it->get<std::string>())
                             : nullptr;
  if (alg == nullptr) return errors::Fail("token is unverifiable: signing method is not supported");
  // The algorithm must fit the key, so a token cannot pick how its signature is checked.
  if (alg->kind != key.kind || (alg->kind == KeyKind::kEC && alg->curve != key.curve)) {
    return errors::Fail(errors::Error(fmt::format(
        "token signature is invalid: signing method {} is invalid for this key", alg->name)));
  }
  auto signature = DecodeSegment(token.substr(dot2 + 1));
  if (!signature) return errors::Fail(Malformed("could not base64 decode signature"));
  // The signature covers the encoded header and payload and the dot between them as received, so
  // the raw text is passed, not the parsed JSON.
  if (!Verify(*alg, key.key.get(), token.substr(0, dot2), *signature)) {
    return errors::Fail("token signature is invalid: verification error");
  }

  // All three are read before one is compared, so an "iat" of the wrong type is reported even when
  // "exp" has passed.
  auto exp = TimeClaim(claims, "exp");
  if (!exp) return errors::Fail(exp.error());
  auto nbf = TimeClaim(claims, "nbf");
  if (!nbf) return errors::Fail(nbf.error());
  auto iat = TimeClaim(claims, "iat");
  if (!iat) return errors::Fail(iat.error());
  const auto now_tp = now ? now() : std::chrono::system_clock::now();
  const std::int64_t t =
      std::chrono::floor<std::chrono::seconds>(now_tp.time_since_epoch()).count();
  // "exp" is the first second refused, "nbf" and "iat" the first accepted. With exp 1000 a token
  // passes at 999.9, which rounds down to 999, and fails at 1000; with nbf 1000 it passes at 1000.
  if (*exp && t >= **exp) return errors::Fail(InvalidClaims("token is expired"));
  if (*nbf && t < **nbf) return errors::Fail(InvalidClaims("token is not valid yet"));
  if (*iat && t < **iat) return errors::Fail(InvalidClaims("token used before issued"));

  // 2. Issuer.
  auto iss = claims.find("iss");
  // The type test must come before get_ref, which throws for a value that is not a string.
  if (iss == claims.end() || !iss->is_string() || iss->get_ref<const std::string&>().empty() ||
      !ConstantTimeEquals(iss->get<std::string>(), kIssuer)) {
    return errors::Fail("token issues is incorrect, expected 'JWTSigner'");
  }
  // 3. Organisation.
  auto org = claims.find("organizationId");
  if (org == claims.end() || !org->is_string() ||
      org->get_ref<const std::string&>() != organization_id) {
    return errors::Failf(
        "OrgID mismatch: tried to validate token for orgId {}, but SC is provisioned for org {}",
        ClaimText(claims, "organizationId"), organization_id);
  }
  // 4. Operations: the strings of the array, in order.
  auto ops = claims.find("operations");
  if (ops == claims.end() || !ops->is_array())
    return errors::Fail("operations missing from permission token");
  TokenClaims out;
  for (const auto& op : *ops) {
    if (op.is_string()) out.operations.push_back(op.get<std::string>());
  }
  // 5. User.
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string())
    return errors::Fail("sub missing from permission token");
  out.sub = sub->get<std::string>();
  // Far-future values are kept within the clock's range (year 2255).
  if (*exp)
    out.expires = std::chrono::system_clock::time_point(
        std::chrono::seconds(std::min<std::int64_t>(**exp, 9'000'000'000)));
  // expires is empty when "exp" is absent or 0. Otherwise "exp" is already known to be later than
  // now, so only its upper end needed a limit.
  return out;
}

// Drops the expiry. A caller that must act when the token runs out, as a WebSocket session does,
// needs ValidateTokenClaims.
errors::Result<ValidatedToken> validateToken(std::string_view token,
                                             const std::string& organization_id,
                                             const CACertificate& ca) {
  auto c = ValidateTokenClaims(token, organization_id, ca);
  if (!c) return errors::Fail(c.error());
  return ValidatedToken{std::move(c->operations), std::move(c->sub)};
}

}  // namespace userauthorization
