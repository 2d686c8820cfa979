// The digest side of the token-validating proxy: the device user's stored HA1 from the
// device's password file, the device's challenge, and the session whose Authorization values
// answer it (the system's Digest answer: nonce count from 00000001, qop only when offered, the
// uri with its query).
//
// DigestSession is not synchronised; the proxy guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace tvp {

// The HA1 of user: the third field of the first "user:realm:HA1" line whose user field is user.
errors::Result<std::string> ReadDigestUser(const std::string& path, const std::string& user);

struct DigestChallenge {
  std::string nonce, realm;
  std::optional<std::string> qop, opaque;
};

// The first usable Digest challenge of these WWW-Authenticate values.
errors::Result<DigestChallenge> ParseDigestChallenge(const std::vector<std::string>& values);

struct DigestSession {
  std::string username = "root";
  std::string ha1;
  std::optional<DigestChallenge> challenge;  // none until the device first asked
  std::uint64_t nonceCount = 0;
  // The Authorization value for the next request (nullopt without a challenge).
  errors::Result<std::optional<std::string>> Authorization(const std::string& method,
                                                           const std::string& uri);
};

}  // namespace tvp
