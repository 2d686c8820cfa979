// RSA keys, certificate requests and X.509 certificates with their PEM forms, chain
// verification, TLS identities and the secure TLS cipher suites.
//
// The value types hold their OpenSSL object by shared ownership: copies are cheap and share
// the same immutable object. Every function is stateless and safe from any thread; a value
// may be read from several threads at once.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"

// Declared in <openssl/x509.h>, which callers need not include.
typedef struct X509_req_st X509_REQ;

namespace certificates {

// A distinguished name. Encoded in the order country, province, locality, street address,
// postal code, organisation, organisational unit, common name, serial number; several values
// of one attribute form one relative distinguished name. Empty fields are left out.
struct Name {
  std::vector<std::string> Country;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Locality;
  std::vector<std::string> Province;
  std::vector<std::string> StreetAddress;
  std::vector<std::string> PostalCode;
  std::string SerialNumber;
  std::string CommonName;

  bool operator==(const Name&) const = default;
};

enum class ExtKeyUsage {
  kAny,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kTimeStamping,
  kOCSPSigning,
};

// An RSA private key (with its public half). Empty when default-constructed.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of the key.
  explicit PrivateKey(EVP_PKEY* key);

  bool Empty() const { return !key_; }
  EVP_PKEY* native() const { return key_.get(); }
  // The modulus size in bits; 0 when empty.
  int Bits() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A parsed X.509 certificate. Empty when default-constructed.
class Certificate {
 public:
  Certificate() = default;
  // The DER bytes parsed; trailing bytes are an error.
  static errors::Result<Certificate> FromDER(std::string_view der);

  bool Empty() const { return !x509_; }
  X509* native() const { return x509_.get(); }

  std::string Raw;  // DER
  Name Subject;
  Name Issuer;
  std::string SerialNumber;  // decimal
  timeutil::Time NotBefore;
  timeutil::Time NotAfter;
  bool IsCA = false;                      // basic constraints with the CA flag
  std::vector<ExtKeyUsage> ExtKeyUsages;  // the known extended key usages

 private:
  std::shared_ptr<X509> x509_;
};

// A parsed PKCS #10 certificate request.
class CertificateRequest {
 public:
  CertificateRequest() = default;
  static errors::Result<CertificateRequest> FromDER(std::string_view der);

  bool Empty() const { return !req_; }
  X509_REQ* native() const { return req_.get(); }

  std::string Raw;  // DER
  Name Subject;

 private:
  std::shared_ptr<X509_REQ> req_;
};

// A certificate with its private key, checked to belong together: what a TLS server presents
// or a TLS client authenticates with. Empty when default-constructed.
struct TLSCertificate {
  std::vector<std::string> Chain;  // DER, leaf first
  PrivateKey Key;
  Certificate Leaf;
  std::string CertPEM;  // the chain as "CERTIFICATE" blocks
  std::string KeyPEM;   // the key as an "RSA PRIVATE KEY" block

  bool Empty() const { return Chain.empty(); }
};

// A new RSA key of that size with two primes, from the system's secure random source.
errors::Result<PrivateKey> GenerateRSAKey(int bits);
// GenerateRSAKey(2048); failure: "could not generate RSA private key, <cause>".
errors::Result<PrivateKey> CreateKeyRSA();

// A PKCS #10 request for the subject, without attributes or extensions, signed with SHA-256
// with RSA (PKCS #1 v1.5) by the key, then parsed back.
errors::Result<CertificateRequest> CreateCSRFromKeyRSA(const PrivateKey& key, const Name& subject);

// One "CERTIFICATE REQUEST" block.
std::string EncodeCSRPem(const CertificateRequest& csr);
// One "CERTIFICATE" block.
std::string EncodeCertificatePem(const Certificate& cert);
// One "RSA PRIVATE KEY" block of the PKCS #1 DER; fails only for an empty or non-RSA key.
errors::Result<std::string> EncodePrivateKeyPemRSA(const PrivateKey& key);

// The certificate in the first PEM block, whatever its type; without any block
// "failed to decode PEM cetrtificate data".
errors::Result<Certificate> ParseCertificate(std::string_view pem);
// The PKCS #1 RSA key in the first PEM block; without any block
// "failed to decode PEM private key data".
errors::Result<PrivateKey> ParsePrivateKeyRSA(std::string_view pem);

// Verifies cert against exactly these roots (any of them a trust anchor, also when it is not
// self-signed), with no intermediates, at the current time, for no host name. Every
// certificate of the chain that lists extended key usages must allow one of the wanted ones;
// kAny in the list accepts every usage, an empty list means kServerAuth.
errors::Status VerifyCertificate(const Certificate& cert, const std::vector<Certificate>& roots,
                                 const std::vector<ExtKeyUsage>& usages);

// The certificate and key PEM-encoded and loaded as a TLS key pair; fails when the key does
// not belong to the certificate.
errors::Result<TLSCertificate> TLSCertificateRSA(const Certificate& cert, const PrivateKey& key);

// IANA identifiers of every cipher suite that OpenSSL's default configuration offers for
// TLS 1.2 and TLS 1.3, in its order of preference (see ossl::SetCipherSuites in openssl.h).
std::vector<uint16_t> CipherSuites();

}  // namespace certificates
