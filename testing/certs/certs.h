// Keys and X.509 certificates for tests and test doubles.
//
// Makes RSA and EC keys, self-signed CAs, certificate requests and certificates signed by a
// CA from a request or a key; everything goes in and out as PEM text. Stateless functions,
// safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace certs {

enum class KeyType { kRSA2048, kRSA4096, kECP256, kECP384 };

struct Name {
  std::string common_name;
  std::string organization;
  std::string organizational_unit;
  std::string country;
};

struct CertSpec {
  Name subject;  // empty common name in SignCSR: the request's subject
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  bool server_auth = true;  // extended key usages of a leaf
  bool client_auth = true;
  // Validity from now + not_before_offset for valid_for.
  std::chrono::seconds not_before_offset = std::chrono::hours(-1);
  std::chrono::seconds valid_for = std::chrono::hours(24 * 365);
  uint64_t serial = 0;  // 0: random
};

struct Issued {
  std::string key_pem;
  std::string cert_pem;
};

struct CertInfo {
  Name subject;
  Name issuer;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  std::string serial_hex;
  std::string public_key_pem;
};

// A private key as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
errors::Result<std::string> GenerateKey(KeyType type = KeyType::kECP256);
// The same key as traditional PEM ("BEGIN RSA PRIVATE KEY" / "BEGIN EC PRIVATE KEY").
errors::Result<std::string> TraditionalKeyPem(const std::string& key_pem);
// The public key (SubjectPublicKeyInfo PEM) of a private key, a request or a certificate.
errors::Result<std::string> PublicKeyPem(const std::string& pem);

errors::Result<std::string> CreateCSR(const std::string& key_pem, const Name& subject,
                                      const std::vector<std::string>& dns_names = {});
errors::Result<Name> CSRSubject(const std::string& csr_pem);
// Checks the request's self-signature.
errors::Status VerifyCSR(const std::string& csr_pem);

errors::Result<std::string> SelfSign(const std::string& key_pem, const CertSpec& spec);
errors::Result<std::string> SignCSR(const std::string& csr_pem, const std::string& ca_cert_pem,
                                    const std::string& ca_key_pem, const CertSpec& spec);
errors::Result<std::string> SignPublicKey(const std::string& public_key_pem,
                                          const std::string& ca_cert_pem,
                                          const std::string& ca_key_pem, const CertSpec& spec);

// A new key and a self-signed CA certificate for it.
errors::Result<Issued> NewCA(const Name& subject, KeyType type = KeyType::kECP256);
// A new key and a certificate for it signed by ca.
errors::Result<Issued> NewLeaf(const Issued& ca, const CertSpec& spec,
                               KeyType type = KeyType::kECP256);

// What a test of the site's API server needs: the organisation's CA (it signs the callers'
// tokens), the site's CA (the client trusts it) and the site's server certificate for 127.0.0.1.
struct SiteAPIIdentity {
  Issued org_ca;
  std::string site_ca_pem;
  Issued server;
};
errors::Result<SiteAPIIdentity> NewSiteAPIIdentity(const std::string& organization);

errors::Result<CertInfo> Inspect(const std::string& cert_pem);
// Every certificate of a PEM bundle, in order.
errors::Result<std::vector<std::string>> SplitPem(const std::string& bundle_pem);
// Verifies cert (the first of cert_pem) against the roots, with the other certificates of
// cert_pem and of intermediates_pem as intermediates.
errors::Status Verify(const std::string& cert_pem, const std::string& roots_pem,
                      const std::string& intermediates_pem = {});

}  // namespace certs
