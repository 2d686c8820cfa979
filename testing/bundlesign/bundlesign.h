// Test helper: writes zip archives and signed update bundles from a list of entries.
//
// The key pairs here exist for tests only; nothing outside tests may trust them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace bundlesign {

struct Entry {
  enum class Kind { kFile, kDirectory, kSymlink };
  std::string name;
  std::string content;  // a symlink's target
  uint32_t mode = 0644;
  Kind kind = Kind::kFile;
};

Entry File(std::string name, std::string content, uint32_t mode = 0644);
Entry Dir(std::string name, uint32_t mode = 0755);
Entry Symlink(std::string name, std::string target);

// Two unrelated RSA 2048 key pairs (PKIX public keys, PKCS #8 private keys).
extern const std::string_view kTestPrivateKeyA;
extern const std::string_view kTestPublicKeyA;
extern const std::string_view kTestPrivateKeyB;
extern const std::string_view kTestPublicKeyB;

// The signature line ("<hex>\n") over the entries in their order.
std::string SignatureLine(const std::vector<Entry>& entries, std::string_view private_key_pem);

// A zip archive of exactly these entries, in this order.
errors::Status WriteZip(const std::string& path, const std::vector<Entry>& entries);

// A bundle: the entries plus "__SIGNATURE__" inserted at signature_pos (default: last).
errors::Status WriteSignedBundle(const std::string& path, const std::vector<Entry>& entries,
                                 std::string_view private_key_pem,
                                 size_t signature_pos = static_cast<size_t>(-1));

}  // namespace bundlesign
