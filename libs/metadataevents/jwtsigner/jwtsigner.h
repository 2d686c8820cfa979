// The metadata-event library's site JWT: a fresh token at every call, valid for 300 s, whose
// header names the site ("kid": "<orgID>_<siteID>") and whose payload holds only the expiry,
// signed with the site's cloud key (PS512 in this system). Schedule requests and event posts
// send it in "x-tarn-qlx-site-jwt".
//
// Thread-safety: immutable after construction; any number of threads may call it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "jws/jws.h"
#include "metadataevents/metadata/metadata.h"

namespace metadataevents::jwtsigner {

class JwtSigner final : public metadata::Signer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // algorithm: a JWS name ("PS512"); an unknown one fails every signing.
  JwtSigner(
      std::shared_ptr<const jws::RSAKey> privKey, std::string algorithm,
      Clock now = [] { return std::chrono::system_clock::now(); });

  errors::Result<std::string> GenerateSignedToken(const std::string& siteID,
                                                  const std::string& orgID) override;

 private:
  std::shared_ptr<const jws::RSAKey> privKey_;
  std::string algorithm_;
  Clock now_;
};

}  // namespace metadataevents::jwtsigner
