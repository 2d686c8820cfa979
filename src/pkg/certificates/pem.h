// PEM blocks: "-----BEGIN TYPE-----", optional "Key: value" headers, base64 body,
// "-----END TYPE-----". Decoding finds the first well-formed block and skips text and broken
// blocks before it; encoding writes 64-character lines and no headers. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace certificates {

struct PemBlock {
  std::string Type;
  std::map<std::string, std::string> Headers;
  std::string Bytes;  // the decoded body
};

// The first PEM block of data, or nothing when data holds none.
std::optional<PemBlock> DecodePem(std::string_view data);

// One block of this type holding these bytes.
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace certificates
