// The token test of the token-validating proxy (device-hosted mode only; this program never
// starts the proxy): the "Authorization: Bearer <token>" value, the token's signature against
// the cloud's key set (RS/PS with an RSA key, ES with an EC key on its curve; the algorithm
// must fit the key's type, so "none" and HMAC never verify), its time claims, the issuer
// "Tokenizer", the site's organisation, and a permission naming this device. Each failure is
// a TokenError with its code; the first failing test gives it.
//
// Thread-safe: validations are serialised with the key set's replacement.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace tvp {

enum TokenErrorCode : int {
  kEmptyToken = 0,
  kTokenTooLong = 1,
  kPermissionClaims = 2,
  kMalformedHeader = 3,
  kMalformedDeviceID = 4,
  kWrongIssuer = 5,
  kOrgMismatch = 6,
  kNoDeviceMatch = 7,
  kOther = 9,
  kKeyInvalid = 10,
  kKeyInvalidType = 11,
  kHashUnavailable = 12,
  kMalformed = 13,
  kUnverifiable = 14,
  kSignatureInvalid = 15,
  kAudienceInvalid = 16,
  kExpired = 17,
  kUsedBeforeIssued = 18,
  kIssuerInvalid = 19,
  kNotValidYet = 20,
  kIDInvalid = 21,
  kClaimsInvalid = 22,
};

struct TokenError {
  std::string text;
  int code = kOther;
};

inline constexpr std::size_t kMaxTokenLength = 10000;

// The token of an "Authorization" value ("Bearer" must begin it, exactly once).
tl::expected<std::string, TokenError> ValidateBearerAuthHeader(std::string_view value);

// The device ID a permission ID names: nullopt for a well-formed ID naming no device; an error
// for a malformed one.
errors::Result<std::optional<std::string>> ValidateIDString(std::string_view id);

// The cloud's JSON web key set (RSA and EC keys; keys for another use than "sig" left out).
class KeySet {
 public:
  static errors::Result<std::shared_ptr<const KeySet>> Parse(std::string_view jwks);
  ~KeySet();
  struct Key;
  const Key* Find(const std::string& kid) const;

 private:
  KeySet() = default;
  std::vector<std::unique_ptr<Key>> keys_;
};

class JWT {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // on_unknown_key: a token named a key the set lacks (the holder may refresh).
  JWT(std::string org_id, std::string dev_iam_id, Now now = {},
      std::function<void()> on_unknown_key = {});
  bool KeysLoaded();
  void SetKeys(std::shared_ptr<const KeySet> keys);
  std::optional<TokenError> ValidateToken(std::string_view token);

 private:
  std::string org_id_, dev_iam_id_;
  Now now_;
  std::function<void()> on_unknown_key_;
  std::mutex mu_;
  std::shared_ptr<const KeySet> keys_;
};

// The whole test of one "Authorization" value.
std::optional<TokenError> IsValidToken(JWT& jwt, std::string_view authorization);

}  // namespace tvp
