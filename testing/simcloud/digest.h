// The body digest the simulated cloud hosts check: standard base64 of the SHA-512. Test-only.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "pkg/base64/base64.h"

namespace simcloud {

inline std::string BodyDigest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha512(), nullptr);
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace simcloud
