// Writes signed firmware images for tests and benchmarks: format 2 (signature block at the
// end), format 4 (a tar archive with "sign.bin" and "sums.bin"), either one gzip-wrapped, and
// broken variants. The payload is generated in pieces, so large images never sit in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace firmwareimage {

// An RSA key pair; PublicPEM is the PKIX form the cloud hands out.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string PublicPEM() const;
};
errors::Result<Key> NewKey(int bits = 2048);

struct Spec {
  uint32_t version = 2;          // the manifest's format version
  uint64_t payloadBytes = 4096;  // bytes between the manifest and the signature
  bool gzip = false;
  std::string keyID = "camera-group";  // raw bytes, up to 64 (zero-padded)
  uint32_t magic = 0xA930EBF3;
  std::string signatureMagic = "pgnf";
  std::string algorithm = std::string("\x24\x91\xD9\x6C", 4);
  bool withSign = true;  // format 4: the "sign.bin" entry
  bool withSums = true;  // format 4: the "sums.bin" entry
  // Flips one byte of the finished (uncompressed) image at this offset.
  std::optional<uint64_t> flipByte;
};

// Writes the image to path, signed with key; the image's size.
errors::Result<uint64_t> Write(const std::string& path, const Spec& spec, const Key& key);

}  // namespace firmwareimage
