// JSON web tokens minted for tests: any algorithm name, signed as that algorithm would be, so
// tests can present both good tokens and the forms a validator must refuse.
//
//   RS256/384/512  RSA PKCS#1 v1.5     PS256/384/512  RSA-PSS (salt = hash length)
//   ES256/384/512  ECDSA as r || s     HS256/384/512  HMAC keyed with key_pem's bytes
//   anything else  an empty signature ("none")
//
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testjwt {

// The compact form of header (with "alg" set to alg) and claims, signed with key_pem.
std::string Mint(const std::string& alg, const std::string& key_pem, const nlohmann::json& claims,
                 nlohmann::json header = nlohmann::json::object());

// The raw signature of input.
std::string Sign(const std::string& alg, const std::string& key_pem, const std::string& input);

// A new private key as PKCS#8 PEM: "P-521" or another group OpenSSL knows, or "ED25519".
std::string GenerateKeyPem(const std::string& type, const std::string& group = "");

// Whether token's PS512 signature over "<header>.<payload>" verifies with the key of the
// certificate (PEM), as the cloud checks a site's request token.
bool VerifyPS512WithCertificate(const std::string& token, const std::string& cert_pem);

// Whether token's PS256 signature verifies with a PKCS#1 "RSA PUBLIC KEY" PEM, as the metrics
// back end checks a service-key token.
bool VerifyPS256WithRSAPublicKey(const std::string& token, const std::string& public_pem);

// The decoded claims of a compact token; null when they do not decode.
nlohmann::json Claims(const std::string& token);

}  // namespace testjwt
