// The permission token: a JSON web token issued for one user of the organisation and signed
// with the organisation's CA key (RS256/384/512 or PS256/384/512 for an RSA key, ES256/384/512
// on the matching curve for an ECDSA key; every other algorithm, "none" and HMAC among them,
// is refused). The claims: "iss" exactly "JWTSigner", "organizationId" the site's
// organisation, "operations" an array (its strings are the granted operations), "sub" the user
// ID; the optional "exp", "nbf" and "iat" are checked against the host clock in whole seconds
// without skew (0 counts as absent). Checks run in that order and report the first failure.
//
// Stateless apart from the parsed key; safe to use from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace userauthorization {

inline constexpr char kIssuer[] = "JWTSigner";
inline constexpr char kNoUsableKey[] = "failed to get pub key of ecdsa or rsa format";

// The organisation's CA certificate, parsed once. A certificate that does not parse, or whose
// key is neither RSA nor ECDSA, makes every token fail with kNoUsableKey.
class CACertificate {
 public:
  static std::shared_ptr<const CACertificate> FromPEM(const std::string& pem);
  ~CACertificate();
  struct Impl;
  const Impl& impl() const { return *impl_; }
  explicit CACertificate(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct TokenClaims {
  std::vector<std::string> operations;
  std::string sub;
  // "exp" when the token has one.
  std::optional<std::chrono::system_clock::time_point> expires;
};

using Clock = std::chrono::system_clock::time_point (*)();

// Every check of the token; `now` is the host clock unless a test gives another.
errors::Result<TokenClaims> ValidateTokenClaims(std::string_view token,
                                                const std::string& organization_id,
                                                const CACertificate& ca, Clock now = nullptr);

struct ValidatedToken {
  std::vector<std::string> operations;
  std::string user_id;
};
errors::Result<ValidatedToken> validateToken(std::string_view token,
                                             const std::string& organization_id,
                                             const CACertificate& ca);

}  // namespace userauthorization
