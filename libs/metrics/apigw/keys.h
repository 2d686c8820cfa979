// The service key: generation, its key file, its public half for onboarding, the token it
// signs, and the body digest of the onboarding request.
//
// Key file: one PEM block "RSA PRIVATE KEY" (PKCS#1) without headers. It is written to a new
// temporary file of mode 0600 beside it, synced and renamed over it, so a crash never leaves a
// half-written key and a symbolic link at its name is replaced, never followed; loading refuses
// a symbolic link. Stateless; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "jws/jws.h"

namespace metrics::apigw {

inline constexpr char kKeyFileName[] = "TarnMetricsServiceRSA.pem";

using ServiceKey = std::shared_ptr<const jws::RSAKey>;

// dir "" is the working directory.
std::string KeyFilePath(const std::string& dir, const std::string& name);

// No file: nullopt and no failure. Otherwise the key, or "unable to decode key", "saved private
// key is of wrong type: %s", "failed to parse saved private key: %w", or the read failure.
errors::Result<std::optional<ServiceKey>> GetPrivateKeyFromDisk(const std::string& path);
// A missing file is no failure.
errors::Status DeletePrivateKeyFromDisk(const std::string& path);
errors::Status SavePrivateKeyOnDisk(const std::string& path, const jws::RSAKey& key);

// RSA, 2048 bits, checked after generation.
errors::Result<ServiceKey> GeneratePrivateKey();
std::string EncodePrivateKey(const jws::RSAKey& key);  // "RSA PRIVATE KEY" PEM
std::string EncodePublicKey(const jws::RSAKey& key);   // "RSA PUBLIC KEY" PEM (PKCS#1)

// PS256, header {"alg":"PS256","typ":"JWT"}, claims {"siteId": site}.
errors::Result<std::string> MakeToken(const jws::RSAKey& key, const std::string& site_id);

// Standard base64 (with "=") of the body's SHA-256.
std::string CreateDigest(std::string_view body);

}  // namespace metrics::apigw
