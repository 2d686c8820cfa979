/*
 * Decides whether a bearer token is acceptable for this device. KeySet::Parse turns a JSON web key
 * set into OpenSSL public keys, which JWT::SetKeys installs. IsValidToken then strips the header
 * value and passes the token to ValidateToken, which finds the key by its ID, verifies the
 * signature and only then judges the claims. The installed key set is shared state under a mutex.
 * Token failures travel as a TokenError with a code, and nullopt from validation means acceptance.
 */
#include "tvp/jwt.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"

namespace tvp {

namespace {

using nlohmann::json;

enum class Kind { kRSA, kEC };

// Maps the URL alphabet to the standard one and restores the padding that the decoder gets.
// Standard-alphabet characters and padding in the input are refused, so only the raw URL form
// passes.
errors::Result<std::string> FromRawURL(std::string_view in) {
  std::string s(in);
  for (auto& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return errors::Fail("illegal base64 data");
  }
  // A remainder of one character holds six bits, too few for a byte, so no valid encoding has this
  // length.
  if (s.size() % 4 == 1) return errors::Fail("illegal base64 data");
  // The outer modulo keeps full groups unpadded: length 6 gains two signs, 7 gains one, 8 none.
  s.append((4 - s.size() % 4) % 4, '=');
  return base64::Decode(s);
}

// Ties a token's algorithm name to the key kind and digest it needs. pss matters for RSA only,
// curve and ec_size for EC only; ec_size is the byte width of one signature half, 66 for P-521
// because 521 bits round up.
struct Algorithm {
  const char* name;
  Kind kind;
  const EVP_MD* (*md)();
  bool pss = false;
  int curve = NID_undef;
  std::size_t ec_size = 0;
};

const Algorithm kAlgorithms[] = {
    {"RS256", Kind::kRSA, EVP_sha256},
    {"RS384", Kind::kRSA, EVP_sha384},
    {"RS512", Kind::kRSA, EVP_sha512},
    {"PS256", Kind::kRSA, EVP_sha256, true},
    {"PS384", Kind::kRSA, EVP_sha384, true},
    {"PS512", Kind::kRSA, EVP_sha512, true},
    {"ES256", Kind::kEC, EVP_sha256, false, NID_X9_62_prime256v1, 32},
    {"ES384", Kind::kEC, EVP_sha384, false, NID_secp384r1, 48},
    {"ES512", Kind::kEC, EVP_sha512, false, NID_secp521r1, 66},
};

// Tokens carry an ECDSA signature as r and s side by side at fixed width, while OpenSSL verifies
// the DER form. ES256 therefore needs exactly 64 bytes; another length gives nullopt.
std::optional<std::string> ECDSAToDER(std::string_view sig, std::size_t size) {
  if (sig.size() != 2 * size) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* s = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(size), nullptr);
  BIGNUM* ss = BN_bin2bn(p + size, static_cast<int>(size), nullptr);
  // ECDSA_SIG_set0 takes over r and ss only when it succeeds. On failure all three are freed here,
  // and afterwards freeing s is enough.
  if (!s || !r || !ss || ECDSA_SIG_set0(s, r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output buffer, which has to be released with
  // OPENSSL_free after the copy.
  int n = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

TokenError Err(int code, std::string text) { return TokenError{std::move(text), code}; }

}  // namespace

// Owns its EVP_PKEY. A copy would free the same handle twice, so keys are passed on by pointer.
struct KeySet::Key {
  std::string kid;
  Kind kind = Kind::kRSA;
  int curve = NID_undef;
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

KeySet::~KeySet() = default;

namespace {

// Builds a public key from the collected parameters, or returns null when a step fails. The
// builder stays the caller's to free; the returned key must be freed by its new owner.
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return key;
}

// Returns null for a key that cannot verify signatures here: another use, an unknown type or
// curve, or bad numbers. Missing and non-string members read as empty text, which then fails the
// later checks.
std::unique_ptr<KeySet::Key> ParseKey(const json& k) {
  auto text = [&](const char* n) {
    return k.contains(n) && k[n].is_string() ? k[n].get<std::string>() : std::string();
  };
  const std::string use = text("use");
  // A key without a stated use is accepted; one marked "enc" is not.
  if (!use.empty() && use != "sig") return nullptr;
  auto key = std::make_unique<KeySet::Key>();
  key->kid = text("kid");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  if (text("kty") == "RSA") {
    auto n = FromRawURL(text("n")), e = FromRawURL(text("e"));
    if (n && e && !n->empty() && !e->empty()) {
      BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                             static_cast<int>(n->size()), nullptr);
      BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                             static_cast<int>(e->size()), nullptr);
      if (bn && be && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
          OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be))
        key->pkey = FromParams("RSA", bld);
      // The builder keeps pointers to these numbers until FromParams converts it, so they may be
      // freed only now.
      BN_free(bn);
      BN_free(be);
    }
    key->kind = Kind::kRSA;
  } else if (text("kty") == "EC") {
    const std::string crv = text("crv");
    const char* group = crv == "P-256"   ? "prime256v1"
                        : crv == "P-384" ? "secp384r1"
                        : crv == "P-521" ? "secp521r1"
                                         : nullptr;
    // An unknown curve name falls through to P-521 here, but its group is null, so no key is built
    // and the entry is dropped at the end.
    key->curve = crv == "P-256"   ? NID_X9_62_prime256v1
                 : crv == "P-384" ? NID_secp384r1
                                  : NID_secp521r1;
    const std::size_t size = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
    auto x = FromRawURL(text("x")), y = FromRawURL(text("y"));
    if (group && x && y && x->size() == size && y->size() == size) {
      // The 0x04 byte marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes for P-256. The
      // string has to outlive FromParams because the builder refers to its bytes.
      std::string point = "\x04" + *x + *y;
      if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
          OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()))
        key->pkey = FromParams("EC", bld);
    }
    key->kind = Kind::kEC;
  }
  OSSL_PARAM_BLD_free(bld);
  if (!key->pkey) return nullptr;
  return key;
}

}  // namespace

// Only a wrong outer shape is an error. Unusable entries are skipped so that they don't cost the
// others, which means the resulting set can be empty.
errors::Result<std::shared_ptr<const KeySet>> KeySet::Parse(std::string_view jwks) {
  auto j = json::parse(jwks, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array())
    return errors::Fail("the key set is not a JSON web key set");
  std::shared_ptr<KeySet> set(new KeySet());
  for (const auto& k : j["keys"])
    if (k.is_object())
      if (auto key = ParseKey(k)) set->keys_.push_back(std::move(key));
  return std::shared_ptr<const KeySet>(std::move(set));
}

// With duplicate IDs the first key wins, and an empty ID matches a key that has none. The pointer
// is valid only as long as the set.
const KeySet::Key* KeySet::Find(const std::string& kid) const {
  for (const auto& k : keys_)
    if (k->kid == kid) return k.get();
  return nullptr;
}

tl::expected<std::string, TokenError> ValidateBearerAuthHeader(std::string_view value) {
  if (value.empty()) return tl::unexpected(Err(kMalformedHeader, "malformed header error"));
  // "Bearer" begins the value and appears once.
  const std::size_t at = value.find("Bearer");
  if (at != 0 || value.find("Bearer", at + 6) != std::string_view::npos)
    return tl::unexpected(Err(kMalformedHeader, "malformed header error"));
  std::string_view token = value.substr(6);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front())))
    token.remove_prefix(1);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
    token.remove_suffix(1);
  if (token.empty()) return tl::unexpected(Err(kEmptyToken, "empty token error"));
  // Checked before any decoding, so an overlong token costs no further work.
  if (token.size() > kMaxTokenLength) return tl::unexpected(Err(kTokenTooLong, "token too long"));
  return std::string(token);
}

// Has three answers: the device's UUID, nullopt for a well-formed ID that names no device, or an
// error.
errors::Result<std::optional<std::string>> ValidateIDString(std::string_view id) {
  const errors::Error malformed("token device IAM ID field is malformed");
  if (id.empty()) return errors::Fail(malformed);
  const auto colons = std::count(id.begin(), id.end(), ':');
  std::string_view candidate;
  // Order matters: with four colons the text after the last one is taken even if a slash is
  // present. Two colons give nullopt only without a slash, and three without a slash are
  // malformed.
  if (colons == 4) {
    candidate = id.substr(id.rfind(':') + 1);
  } else if (id.find('/') != std::string_view::npos) {
    candidate = id.substr(id.rfind('/') + 1);
  } else if (colons == 2) {
    return std::optional<std::string>{};
  } else {
    return errors::Fail(malformed);
  }
  // A UUID in its 36-character form.
  bool uuid = candidate.size() == 36;
  // The length test guards the indexing, and the first bad character ends the loop.
  for (std::size_t i = 0; uuid && i < candidate.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    uuid =
        dash ? candidate[i] == '-' : std::isxdigit(static_cast<unsigned char>(candidate[i])) != 0;
  }
  if (!uuid) return errors::Fail(malformed);
  return std::optional<std::string>(std::string(candidate));
}

// An empty clock is replaced by the system clock, so now_ can be called unchecked; on_unknown_key
// may stay empty and is tested before use.
JWT::JWT(std::string org_id, std::string dev_iam_id, Now now, std::function<void()> on_unknown_key)
    : org_id_(std::move(org_id)),
      dev_iam_id_(std::move(dev_iam_id)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      on_unknown_key_(std::move(on_unknown_key)) {}

bool JWT::KeysLoaded() {
  std::lock_guard l(mu_);
  return keys_ != nullptr;
}

// Waits for a running validation, which holds the same lock, so keys never change halfway through
// one.
void JWT::SetKeys(std::shared_ptr<const KeySet> keys) {
  std::lock_guard l(mu_);
  keys_ = std::move(keys);
}

// Runs cheap structural checks first, then the signature, then the claims. The lock is held
// throughout, which keeps the key found below alive.
std::optional<TokenError> JWT::ValidateToken(std::string_view token) {
  std::lock_guard l(mu_);
  const std::size_t d1 = token.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Requires exactly two dots. Without a second one the test stops early, so d2 + 1 is never
  // computed from npos.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Err(kMalformed, "token is malformed: token contains an invalid number of segments");
  auto head = FromRawURL(token.substr(0, d1));
  auto body = FromRawURL(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = FromRawURL(token.substr(d2 + 1));
  if (!head || !body || !sig) return Err(kMalformed, "token is malformed: could not base64 decode");
  auto header = json::parse(*head, nullptr, false);
  auto claims = json::parse(*body, nullptr, false);
  if (header.is_discarded() || !header.is_object() || claims.is_discarded())
    return Err(kMalformed, "token is malformed: could not JSON decode");
  if (!claims.is_object()) return Err(kClaimsInvalid, "token has invalid claims");
  const std::string alg = header.value("alg", json("")).is_string() ? header.value("alg", "") : "";
  const std::string kid =
      header.contains("kid") && header["kid"].is_string() ? header["kid"].get<std::string>() : "";
  const KeySet::Key* key = keys_ ? keys_->Find(kid) : nullptr;
  if (!key) {
    // Runs with mu_ held, so the callback must not wait for another thread that calls SetKeys or
    // KeysLoaded.
    if (on_unknown_key_) on_unknown_key_();
    return Err(kUnverifiable, fmt::format("token is unverifiable: key {} not found", kid));
  }
  const Algorithm* a = nullptr;
  for (const auto& cand : kAlgorithms)
    if (alg == cand.name) a = &cand;
  // HMAC and "none" are kinds of their own: no key of the set fits them.
  if (!a) {
    if (alg.starts_with("HS") || alg == "none")
      return Err(kKeyInvalidType, "key is of invalid type");
    return Err(kUnverifiable, "token is unverifiable: signing method (alg) is unavailable");
  }
  // The token names its own algorithm, so it has to agree with the key: an ES256 token whose ID
  // leads to a P-384 key ends here.
  if (a->kind != key->kind || (a->kind == Kind::kEC && a->curve != key->curve))
    return Err(kKeyInvalidType, "key is of invalid type");
  std::string s = *sig;
  if (a->kind == Kind::kEC) {
    auto der = ECDSAToDER(s, a->ec_size);
    if (!der) return Err(kSignatureInvalid, "token signature is invalid");
    s = std::move(*der);
  }
  // The signature covers the encoded text as sent, not the decoded JSON: for "aa.bb.cc" d2 is 5
  // and the input is "aa.bb".
  const std::string_view input = token.substr(0, d2);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Belongs to ctx and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, a->md(), nullptr, key->pkey) == 1;
  if (ok && a->kind == Kind::kRSA) {
    ok =
        EVP_PKEY_CTX_set_rsa_padding(pctx, a->pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1;
    // The salt length is recovered from the signature, and the mask function uses the same digest
    // as the message.
    if (ok && a->pss)
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, a->md()) == 1;
  }
  ok = ok &&
       EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // Every claim check comes after this point, so claims are judged only once the signature has
  // vouched for them.
  if (!ok) return Err(kSignatureInvalid, "token signature is invalid");

  // The standard time claims, in whole seconds.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  // Nullopt, for an absent or null claim, skips its check; NaN marks a wrong type, which a JSON
  // number cannot itself produce.
  auto time = [&](const char* n) -> std::optional<double> {
    if (!claims.contains(n) || claims[n].is_null()) return std::nullopt;
    if (!claims[n].is_number()) return std::nan("");
    return claims[n].get<double>();
  };
  // All three types are checked before any comparison, because converting NaN to an integer is
  // undefined. A mistyped nbf is thus reported even if exp has passed.
  for (const char* n : {"exp", "iat", "nbf"})
    if (auto v = time(n); v && std::isnan(*v))
      return Err(kClaimsInvalid,
                 fmt::format("token has invalid claims: invalid type for claim {}", n));
  // At the exact second a token is already expired, but iat and nbf already allow it. Fractions
  // are cut off, so exp 1000.9 expires at 1000.
  if (auto exp = time("exp"); exp && now >= static_cast<std::int64_t>(*exp))
    return Err(kExpired, "token is expired");
  if (auto iat = time("iat"); iat && now < static_cast<std::int64_t>(*iat))
    return Err(kUsedBeforeIssued, "token used before issued");
  if (auto nbf = time("nbf"); nbf && now < static_cast<std::int64_t>(*nbf))
    return Err(kNotValidYet, "token is not valid yet");

  const std::string iss =
      claims.contains("iss") && claims["iss"].is_string() ? claims["iss"].get<std::string>() : "";
  // The length test comes first because the comparison reads nine bytes from both sides.
  if (iss.size() != 9 || CRYPTO_memcmp(iss.data(), "Tokenizer", 9) != 0)
    return Err(kWrongIssuer, "token issuer is incorrect, ");
  if (!claims.contains("organizationId") || !claims["organizationId"].is_string() ||
      claims["organizationId"].get<std::string>() != org_id_) {
    const std::string got =
        claims.contains("organizationId") && claims["organizationId"].is_string()
            ? claims["organizationId"].get<std::string>()
            : "";
    return Err(kOrgMismatch, fmt::format("OrgID mismatch: tried to validate token for orgId {}, "
                                         "but SC is provisioned for org {}",
                                         got, org_id_));
  }
  // The permission list, its keys in any letter case.
  std::vector<std::string> ids;
  // A missing or null list leaves ids empty and ends in the no-match error below.
  if (claims.contains("permissions") && !claims["permissions"].is_null()) {
    const auto& p = claims["permissions"];
    if (!p.is_array()) return Err(kPermissionClaims, "Unable to unmarshal permission claims");
    for (const auto& e : p) {
      if (!e.is_object()) return Err(kPermissionClaims, "Unable to unmarshal permission claims");
      std::string id;
      for (const auto& [k, v] : e.items()) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "id") {
          if (!v.is_string() && !v.is_null())
            return Err(kPermissionClaims, "Unable to unmarshal permission claims");
          if (v.is_string()) id = v.get<std::string>();
        } else if (lower == "operations" && !v.is_null() && !v.is_array()) {
          return Err(kPermissionClaims, "Unable to unmarshal permission claims");
        }
      }
      // An entry without an ID adds an empty string, which ValidateIDString refuses, so it fails
      // the whole token.
      ids.push_back(std::move(id));
    }
  }
  bool matched = false;
  // There is no early exit on a match: a malformed ID later in the list still rejects the token.
  // An empty dev_iam_id_ matches nothing, and letter case counts.
  for (const auto& id : ids) {
    auto device = ValidateIDString(id);
    if (!device) return Err(kMalformedDeviceID, device.error().Message());
    if (*device && !dev_iam_id_.empty() && **device == dev_iam_id_) matched = true;
  }
  if (!matched) return Err(kNoDeviceMatch, "token device IAM ID does not match the device");
  return std::nullopt;
}

// Header errors return before the lock is taken, so they never wait for a running validation.
std::optional<TokenError> IsValidToken(JWT& jwt, std::string_view authorization) {
  auto token = ValidateBearerAuthHeader(authorization);
  if (!token) return token.error();
  return jwt.ValidateToken(*token);
}

}  // namespace tvp
