#include "provisioning/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "pkg/certificates/openssl.h"

namespace provisioning::crypto {

namespace {

using Bio = certificates::ossl::BioPtr;
using Key = certificates::ossl::PKeyPtr;
using Cert = certificates::ossl::X509Ptr;
using Req = certificates::ossl::X509ReqPtr;
using Store = certificates::ossl::X509StorePtr;
using StoreCtx = certificates::ossl::X509StoreCtxPtr;

std::string SslError() { return certificates::ossl::TakeErrors("unknown error"); }

Bio MemIn(const std::string& s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool HasPemBlock(const std::string& pem) { return pem.find("-----BEGIN ") != std::string::npos; }

errors::Result<Key> ReadRSAKey(const std::string& pem) {
  if (!HasPemBlock(pem)) return errors::Fail("failed to decode PEM private key data");
  auto start = pem.find("-----BEGIN ");
  if (pem.compare(start, 31, "-----BEGIN RSA PRIVATE KEY-----") != 0) {
    return errors::Fail(
        "x509: failed to parse private key (use ParsePKCS8PrivateKey instead for this key format)");
  }
  const std::string block = pem.substr(start);
  Bio b = MemIn(block);
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return errors::Fail("x509: failed to parse private key");
  }
  return k;
}

errors::Result<Cert> ReadCert(const std::string& pem) {
  if (!HasPemBlock(pem)) return errors::Fail("failed to decode PEM cetrtificate data");
  const std::string block = pem.substr(pem.find("-----BEGIN "));
  Bio b = MemIn(block);
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return errors::Fail("x509: malformed certificate: " + SslError());
  return c;
}

std::string Entry(X509_NAME* n, int nid, int* pos) {
  int i = X509_NAME_get_index_by_NID(n, nid, *pos);
  *pos = i;
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

void AddEntry(X509_NAME* n, const char* field, const std::string& value) {
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

errors::Status AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return errors::Fail(SslError());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

}  // namespace

errors::Result<std::string> CreateKeyRSAPem() {
  Key k(EVP_RSA_gen(2048));
  if (!k) return errors::Failf("could not generate RSA private key, {}", SslError());
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(b.get(), k.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return errors::Failf("could not generate RSA private key, {}", SslError());
  }
  return BioText(b.get());
}

errors::Status ParsePrivateKeyRSA(const std::string& pem) {
  auto k = ReadRSAKey(pem);
  if (!k) return errors::Fail(k.error());
  return {};
}

errors::Result<std::string> CreateCSRFromKeyRSA(const std::string& key_pem,
                                                const std::string& organization,
                                                const std::string& organizational_unit,
                                                const std::string& common_name) {
  auto k = ReadRSAKey(key_pem);
  if (!k) return errors::Fail(k.error());
  Req r(X509_REQ_new());
  X509_REQ_set_version(r.get(), 0);
  X509_NAME* n = X509_REQ_get_subject_name(r.get());
  AddEntry(n, "O", organization);
  AddEntry(n, "OU", organizational_unit);
  AddEntry(n, "CN", common_name);
  X509_REQ_set_pubkey(r.get(), k->get());
  if (X509_REQ_sign(r.get(), k->get(), EVP_sha256()) <= 0)
    return errors::Failf("x509: {}", SslError());
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(b.get(), r.get());
  return BioText(b.get());
}

errors::Result<CertFacts> ParseCertificate(const std::string& pem) {
  auto c = ReadCert(pem);
  if (!c) return errors::Fail(c.error());
  CertFacts f;
  X509_NAME* n = X509_get_subject_name(c->get());
  int pos = -1;
  f.common_name = Entry(n, NID_commonName, &pos);
  pos = -1;
  for (;;) {
    std::string o = Entry(n, NID_organizationName, &pos);
    if (pos < 0) break;
    f.organizations.push_back(o);
  }
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(c->get()), &tm);
  f.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  return f;
}

errors::Result<std::string> FirstCertificatePem(const std::string& pem) {
  auto c = ReadCert(pem);
  if (!c) return errors::Fail(c.error());
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c->get());
  return BioText(b.get());
}

errors::Status VerifyCertificate(const std::string& cert_pem, const std::string& root_pem) {
  auto leaf = ReadCert(cert_pem);
  if (!leaf) return errors::Fail(leaf.error());
  auto root = ReadCert(root_pem);
  if (!root) return errors::Fail(root.error());
  Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root->get());
  StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), nullptr);
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return errors::Failf("x509: {}", X509_verify_cert_error_string(err));
  }
  return {};
}

errors::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto c = ReadCert(cert_pem);
  if (!c) return errors::Fail(c.error());
  auto k = ReadRSAKey(key_pem);
  if (!k) return errors::Fail(k.error());
  if (X509_check_private_key(c->get(), k->get()) != 1) {
    ERR_clear_error();
    return errors::Fail("tls: private key does not match public key");
  }
  return {};
}

errors::Result<SelfSigned> CreateSelfSignedTLS() {
  auto key_pem = CreateKeyRSAPem();
  if (!key_pem) return errors::Fail(key_pem.error());
  auto key = ReadRSAKey(*key_pem);
  if (!key) return errors::Fail(key.error());
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(c.get()), static_cast<int64_t>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -26L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), key->get());
  AddEntry(X509_get_subject_name(c.get()), "O", "Tarn");
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    if (auto s = AddExt(c.get(), nid, value); !s) return errors::Fail(s.error());
  }
  if (X509_sign(c.get(), key->get(), EVP_sha256()) <= 0) return errors::Fail(SslError());
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c.get());
  return SelfSigned{BioText(b.get()), *key_pem};
}

errors::Result<std::string> Fingerprint(const std::string& cert_pem) {
  auto c = ReadCert(cert_pem);
  if (!c) return errors::Fail(c.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(c->get(), EVP_sha256(), md, &n) != 1) return errors::Fail(SslError());
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

}  // namespace provisioning::crypto
