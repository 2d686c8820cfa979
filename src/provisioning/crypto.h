// The X.509, RSA and PEM operations of provisioning, on OpenSSL. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace provisioning::crypto {

// A new 2048-bit RSA key as one PKCS#1 PEM block ("RSA PRIVATE KEY").
errors::Result<std::string> CreateKeyRSAPem();
// Checks that the first PEM block is a PKCS#1 RSA key ("failed to decode PEM private key
// data" when there is no PEM block).
errors::Status ParsePrivateKeyRSA(const std::string& pem);
// A PKCS#10 request, SHA-256 with RSA, no extensions; subject attributes in the order O, OU, CN
// (empty ones left out). PEM "CERTIFICATE REQUEST".
errors::Result<std::string> CreateCSRFromKeyRSA(const std::string& key_pem,
                                                const std::string& organization,
                                                const std::string& organizational_unit,
                                                const std::string& common_name);

struct CertFacts {
  std::string common_name;
  std::vector<std::string> organizations;
  std::chrono::system_clock::time_point not_after;
};
// The certificate of the first PEM block ("failed to decode PEM cetrtificate data" when none).
errors::Result<CertFacts> ParseCertificate(const std::string& pem);
// The first certificate block of pem, re-encoded; for the TLS identities.
errors::Result<std::string> FirstCertificatePem(const std::string& pem);
// Verifies cert against root as the only trusted certificate, no intermediates, any usage, now.
errors::Status VerifyCertificate(const std::string& cert_pem, const std::string& root_pem);
// Fails when the key does not belong to the certificate.
errors::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem);

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
// The pre-provisioning TLS identity: a new RSA 2048 key, serial = Unix time, subject O=Tarn,
// valid from 26 h before now to 30 days after, CA flag set, server authentication.
errors::Result<SelfSigned> CreateSelfSignedTLS();
// "AB:CD:..." SHA-256 of the certificate's DER.
errors::Result<std::string> Fingerprint(const std::string& cert_pem);

}  // namespace provisioning::crypto
