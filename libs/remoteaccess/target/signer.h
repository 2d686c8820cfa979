// The registration token: a JSON web token signed with the site's key, claims "exp" (signing
// time + 300 s), "targetId" and "orgId" in this order. RSA keys sign RS512; EC keys ES256,
// ES384 or ES512 by their curve. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/errors.h"

namespace target {

class Signer {
 public:
  virtual ~Signer() = default;
  virtual errors::Result<std::string> GenerateSignedToken(const std::string& target_id,
                                                          const std::string& org_id) = 0;
};

using Now = std::function<std::chrono::system_clock::time_point()>;

// private_key_pem: a PEM private key (PKCS #1 or PKCS #8, RSA or EC).
errors::Result<std::shared_ptr<Signer>> NewJwtSigner(const std::string& private_key_pem,
                                                     Now now = std::chrono::system_clock::now);

}  // namespace target
