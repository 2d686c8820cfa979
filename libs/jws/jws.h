// Compact JSON web signatures with an RSA key: the one place that signs tokens for the cloud
// (site request tokens, service tokens). RS256/RS512 are PKCS#1 v1.5; PS256/PS512 are PSS with
// MGF1 over the same hash and a salt as long as the hash, as the cloud verifies them.
//
// Stateless apart from the key; a key is immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace jws {

enum class Algorithm { kRS256, kRS512, kPS256, kPS512 };

// The "alg" value of a, e.g. "PS512".
std::string_view Name(Algorithm a);

// An RSA private key.
class RSAKey {
 public:
  // PKCS#1 or PKCS#8 PEM; fails when the text holds no RSA key.
  static errors::Result<std::shared_ptr<const RSAKey>> FromPEM(std::string_view pem);
  ~RSAKey();
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;

  // The key as OpenSSL's EVP_PKEY*, for callers that need more than signing (a public key's
  // PEM, a certificate request). Owned by this object.
  void* evp() const { return key_; }

  struct Tag {};
  RSAKey(Tag, void* key) : key_(key) {}

 private:
  void* key_;
};

// The raw signature of input.
errors::Result<std::string> Sign(Algorithm a, const RSAKey& key, std::string_view input);

// "<b64url(header)>.<b64url(payload)>.<b64url(signature)>"; header and payload are JSON
// texts written by the caller, so their member order is the caller's.
errors::Result<std::string> Compact(Algorithm a, const RSAKey& key, std::string_view header_json,
                                    std::string_view payload_json);

// s as a JSON string literal the way Go's encoder writes it (<, > and & escaped too), so
// tokens match byte for byte what the cloud's own tools make.
std::string JSONString(std::string_view s);

}  // namespace jws
