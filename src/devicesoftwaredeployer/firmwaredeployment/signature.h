// Firmware image signature verification: the image (possibly gzip-wrapped) names its format
// in a manifest at offset 512; format 2 ends in a 328-byte signature block over the SHA-256 of
// everything before it, format 4 is a tar archive whose "sign.bin" signs the SHA-256 of
// "sums.bin". The signature is RSA-PSS/SHA-256 with the camera group's key from the cloud.
// The image is read as a stream; only the signature block is held. Not thread-safe per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/file.h"
#include "httpclient/io.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace devicesoftwaredeployer {

// The RSA key of a camera group (deviceinfoprovider::Handler::FirmwarePublicKey).
using FirmwareKeyLookup =
    std::function<errors::Result<std::shared_ptr<EVP_PKEY>>(const std::string& keyID)>;
// A fresh unnamed scratch file (devicesoftwarestorage::Handler::CreateScratchFile).
using ScratchFile = std::function<errors::Result<std::shared_ptr<devicesoftwarestorage::File>>()>;

struct SignedDigest {
  std::string digest;  // 32 bytes
  std::string keyID;
  std::string signature;  // 256 bytes
};

// No error: a valid signature. The file reads from its first byte again afterwards, whatever
// the outcome. A gzip image is decompressed into a scratch file of at most maxUncompressed
// bytes first.
errors::Status verifySignature(devicesoftwarestorage::File* image, int64_t size,
                               const FirmwareKeyLookup& key, const ScratchFile& scratch,
                               int64_t maxUncompressed = int64_t{4} << 30);

errors::Result<std::shared_ptr<devicesoftwarestorage::File>> uncompressGzip(
    devicesoftwarestorage::File& image, const ScratchFile& scratch, int64_t maxUncompressed);
errors::Result<SignedDigest> readFimageV2(http::client::Reader& r, int64_t size);
errors::Result<SignedDigest> readFimageV4(devicesoftwarestorage::File& image);
// The key identifier named by a block's first 72 bytes.
errors::Result<std::string> verifySignatureHeader(std::string_view header);

}  // namespace devicesoftwaredeployer
