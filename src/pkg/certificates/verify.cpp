/*
 * Verifies a certificate against given roots, pairs a certificate with its RSA key for TLS, and
 * lists the cipher suites that OpenSSL would offer. Verification has two stages: OpenSSL builds
 * and checks a chain, then that chain is walked for the extended key usages. OpenSSL keeps its
 * errors in a queue per thread, so paths that return a text of their own clear it, lest an old
 * entry turn up in a later, unrelated error.
 */
#include <algorithm>

#include "pkg/certificates/certificates.h"
#include "pkg/certificates/openssl.h"
#include "pkg/certificates/pem.h"

namespace certificates {

namespace {

// Maps a usage to its OpenSSL bit, so that one bitwise and tests it against a certificate's list.
// A value outside the enum's cases gives 0, which no list matches.
uint32_t UsageFlag(ExtKeyUsage u) {
  switch (u) {
    case ExtKeyUsage::kAny:
      return XKU_ANYEKU;
    case ExtKeyUsage::kServerAuth:
      return XKU_SSL_SERVER;
    case ExtKeyUsage::kClientAuth:
      return XKU_SSL_CLIENT;
    case ExtKeyUsage::kCodeSigning:
      return XKU_CODE_SIGN;
    case ExtKeyUsage::kEmailProtection:
      return XKU_SMIME;
    case ExtKeyUsage::kTimeStamping:
      return XKU_TIMESTAMP;
    case ExtKeyUsage::kOCSPSigning:
      return XKU_OCSP_SIGN;
  }
  return 0;
}

// Walks the chain from the root down and crosses out every wanted usage that a certificate
// listing extended key usages does not allow; the chain fails when none is left.
bool ChainAllowsUsages(STACK_OF(X509) * chain, std::vector<uint32_t> wanted) {
  // OpenSSL stores the leaf at index 0 and the root last, hence the countdown.
  for (int i = sk_X509_num(chain) - 1; i >= 0; --i) {
    X509* x = sk_X509_value(chain, i);
    const uint32_t has = X509_get_extended_key_usage(x);
    if (has == UINT32_MAX || (has & XKU_ANYEKU)) continue;  // no list, or any usage
    // Usages must survive the whole chain. With server and client wanted, an intermediate listing
    // only client leaves client; a leaf listing only server then leaves nothing and the chain
    // fails, though each certificate allows one of the two.
    std::erase_if(wanted, [has](uint32_t w) { return (has & w) == 0; });
    if (wanted.empty()) return false;
  }
  return true;
}

// Turns the failure recorded in ctx into a message. It reads the code and the current certificate
// from ctx, so it must run while ctx still holds the failed verification.
errors::Error VerifyError(X509_STORE_CTX* ctx) {
  const int code = X509_STORE_CTX_get_error(ctx);
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      const bool expired = code == X509_V_ERR_CERT_HAS_EXPIRED;
      // The "?" stays when ctx names no current certificate or its DER form cannot be parsed back.
      std::string bound = "?";
      if (X509* x = X509_STORE_CTX_get_current_cert(ctx)) {
        auto c = Certificate::FromDER(ossl::DER(i2d_X509, static_cast<const X509*>(x)));
        if (c) bound = (expired ? c->NotAfter : c->NotBefore).UTC().FormatRFC3339();
      }
      return errors::Error(fmt::format(
          "x509: certificate has expired or is not yet valid: current time {} is {} {}",
          timeutil::Time::Now().UTC().FormatRFC3339(), expired ? "after" : "before", bound));
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return errors::Error("x509: certificate signed by unknown authority");
    case X509_V_ERR_INVALID_CA:
      return errors::Error("x509: certificate is not authorized to sign other certificates");
    default:
      return errors::Error(fmt::format("x509: {}", X509_verify_cert_error_string(code)));
  }
}

}  // namespace

// Succeeds when cert chains up to one of the roots and the chain allows at least one of the
// usages. An empty list means server authentication; kAny anywhere in it skips the usage check,
// but not the chain check.
errors::Status VerifyCertificate(const Certificate& cert, const std::vector<Certificate>& roots,
                                 const std::vector<ExtKeyUsage>& usages) {
  if (cert.Empty()) return errors::Fail("x509: no certificate to verify");
  ossl::X509StorePtr store(X509_STORE_new());
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return errors::Fail(ossl::LastError("out of memory"));
  for (const Certificate& root : roots) {
    if (root.Empty()) continue;
    if (X509_STORE_add_cert(store.get(), root.native()) != 1) ERR_clear_error();  // duplicate
  }
  // The null argument is the stack of untrusted intermediates: none are given, so any issuer in
  // the chain has to come from roots.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.native(), nullptr) != 1) {
    return errors::Fail(ossl::LastError("x509: could not set up verification"));
  }
  // Every given root is a trust anchor, whether self-signed or not.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    errors::Error e = VerifyError(ctx.get());
    ERR_clear_error();
    return errors::Fail(e);
  }

  std::vector<uint32_t> wanted;
  for (ExtKeyUsage u : usages) {
    if (u == ExtKeyUsage::kAny) return errors::Ok();
    wanted.push_back(UsageFlag(u));
  }
  if (wanted.empty()) wanted.push_back(XKU_SSL_SERVER);
  // The chain is borrowed from ctx and lives no longer than it does.
  if (!ChainAllowsUsages(X509_STORE_CTX_get0_chain(ctx.get()), std::move(wanted))) {
    return errors::Fail("x509: certificate specifies an incompatible key usage");
  }
  return errors::Ok();
}

// Succeeds only when key is the private half of the certificate's public key. The result holds
// both PEM texts, the parsed leaf and key, and a chain of this one certificate.
errors::Result<TLSCertificate> TLSCertificateRSA(const Certificate& cert, const PrivateKey& key) {
  if (cert.Empty()) return errors::Fail("tls: failed to find any PEM data in certificate input");
  if (key.Empty()) return errors::Fail("tls: failed to find any PEM data in key input");
  TLSCertificate out;
  out.CertPEM = EncodeCertificatePem(cert);
  auto key_pem = EncodePrivateKeyPemRSA(key);
  if (!key_pem) return errors::Fail(key_pem.error());
  out.KeyPEM = std::move(*key_pem);

  // Load both from their PEM forms, as a TLS server or client will.
  auto leaf = ParseCertificate(out.CertPEM);
  if (!leaf) return errors::Fail(leaf.error());
  auto loaded_key = ParsePrivateKeyRSA(out.KeyPEM);
  if (!loaded_key) return errors::Fail("tls: failed to parse private key");
  EVP_PKEY* pub = X509_get0_pubkey(leaf->native());
  // Types are compared first, so that an EC certificate with an RSA key gets its own message and
  // not the general mismatch below.
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(loaded_key->native())) {
    ERR_clear_error();
    return errors::Fail("tls: private key type does not match public key type");
  }
  if (X509_check_private_key(leaf->native(), loaded_key->native()) != 1) {
    ERR_clear_error();
    return errors::Fail("tls: private key does not match public key");
  }
  // Raw has to be taken before the next line moves the leaf away.
  out.Chain.push_back(leaf->Raw);
  out.Leaf = std::move(*leaf);
  out.Key = std::move(*loaded_key);
  return out;
}

// Returns the protocol IDs for TLS 1.2 and later, in OpenSSL's order of preference; the list is
// empty when the context or the connection cannot be set up.
std::vector<uint16_t> CipherSuites() {
  std::vector<uint16_t> ids;
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return ids;
  }
  ossl::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) {
    ERR_clear_error();
    return ids;
  }
  // The default list, less what the protocol versions and the security level rule out.
  ossl::Ptr<STACK_OF(SSL_CIPHER)> list(SSL_get1_supported_ciphers(ssl.get()));
  for (int i = 0; list && i < sk_SSL_CIPHER_num(list.get()); ++i) {
    ids.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list.get(), i)));
  }
  return ids;
}

}  // namespace certificates
