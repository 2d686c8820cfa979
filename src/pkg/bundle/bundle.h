// Signed update bundles: zip archives holding a new executable and an RSA signature over all
// other entries.
//
// The digest is SHA-256 over, for each entry but "__SIGNATURE__" in archive order, the entry's
// name followed by its content; "__SIGNATURE__" holds the PKCS #1 v1.5 signature of that digest
// as one line of hexadecimal text. Verify proves a bundle was signed by the holder of a public
// key; Extract unpacks it safely (no absolute names, no ".." elements, no links leaving the
// target, setuid/setgid bits dropped).
//
// To make sure what is unpacked is what was verified, open the file once as a Bundle and call
// Verify and then Extract on it: both read the same open file, and Extract re-checks the digest
// while unpacking. The path-based functions are for callers that need only one of the two.
//
// No shared state and no logging: every failure goes back to the caller. Distinct calls may run
// at the same time; a Bundle object itself is not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace bundle {

inline constexpr std::string_view kSignatureName = "__SIGNATURE__";

// The signature does not match the digest for the given key.
inline const errors::Sentinel ErrVerification{"crypto/rsa: verification error"};

using Digest = std::array<uint8_t, 32>;

class Bundle {
 public:
  static errors::Result<Bundle> Open(const std::string& path);

  Bundle(Bundle&& other) noexcept;
  Bundle& operator=(Bundle&& other) noexcept;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ~Bundle();

  // Succeeds only for a good signature; a signature that does not hold fails with an error that
  // Is(ErrVerification).
  errors::Status Verify(std::string_view public_key_pem);

  // Unpacks into target_dir (which must exist). An entry named exactly `rename` is written as
  // `rename` + ".new". After a successful Verify the content is hashed again while unpacking and
  // a difference fails the extraction (files already written stay; the caller removes them).
  errors::Status Extract(const std::string& target_dir, std::string_view rename);

  const std::string& Path() const { return path_; }

 private:
  Bundle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::optional<Digest> verified_;
};

// Path-based forms of the operations above.
errors::Status Verify(const std::string& bundle_path, std::string_view public_key_pem);
errors::Status Extract(const std::string& bundle_path, const std::string& target_dir,
                       std::string_view rename);

// Building blocks, exposed for tests.
struct SignatureAndDigest {
  std::vector<uint8_t> signature;
  Digest digest{};
};
errors::Result<SignatureAndDigest> getSignature(const std::string& bundle_path);

// Reads into buf up to n bytes; 0 means end of data.
using ReadFunc = std::function<errors::Result<size_t>(char* buf, size_t n)>;
// Reads up to and including the first line feed, trims white space and decodes the hex digits.
errors::Result<std::vector<uint8_t>> readHexLine(const ReadFunc& read);

errors::Status unsign(std::string_view public_key_pem, const Digest& digest,
                      const std::vector<uint8_t>& signature);

}  // namespace bundle
