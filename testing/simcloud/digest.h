// Digests the simulated cloud hosts check or hand out. Test-only.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "base/base64/base64.h"

namespace simcloud {

// The body digest: standard base64 of the SHA-512.
inline std::string BodyDigest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha512(), nullptr);
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The hash of a package or image as the software functions list it: lower-case hex SHA-256.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace simcloud
