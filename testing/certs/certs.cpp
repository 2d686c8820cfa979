#include "testing/certs/certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace certs {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;
void FreeNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }

errors::Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return errors::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return errors::Error(fmt::format("{}: {}", what, buf));
}

Bio MemIn(const std::string& s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

errors::Result<Key> ReadPrivateKey(const std::string& pem) {
  Bio b = MemIn(pem);
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return errors::Fail(SslError("cannot parse private key"));
  return k;
}

errors::Result<Key> ReadPublicKey(const std::string& pem) {
  Bio b = MemIn(pem);
  Key k(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
  if (!k) return errors::Fail(SslError("cannot parse public key"));
  return k;
}

errors::Result<Cert> ReadCert(const std::string& pem) {
  Bio b = MemIn(pem);
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return errors::Fail(SslError("cannot parse certificate"));
  return c;
}

errors::Result<Req> ReadReq(const std::string& pem) {
  Bio b = MemIn(pem);
  Req r(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!r) return errors::Fail(SslError("cannot parse certificate request"));
  return r;
}

std::string CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return BioText(b.get());
}

std::string PublicPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(b.get(), k);
  return BioText(b.get());
}

void AddEntry(X509_NAME* n, const char* field, const std::string& value) {
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

void FillName(X509_NAME* n, const Name& name) {
  AddEntry(n, "C", name.country);
  AddEntry(n, "O", name.organization);
  AddEntry(n, "OU", name.organizational_unit);
  AddEntry(n, "CN", name.common_name);
}

std::string Entry(X509_NAME* n, int nid) {
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Name ReadName(X509_NAME* n) {
  return Name{Entry(n, NID_commonName), Entry(n, NID_organizationName),
              Entry(n, NID_organizationalUnitName), Entry(n, NID_countryName)};
}

errors::Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return errors::Fail(SslError(fmt::format("cannot make extension {}", value)));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Signs a new certificate for pub; issuer == nullptr: self-signed with signer_key.
errors::Result<std::string> Issue(EVP_PKEY* pub, const Name& subject, X509* issuer,
                                  EVP_PKEY* signer_key, const CertSpec& spec) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  uint64_t serial = spec.serial;
  if (serial == 0) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    serial = (serial >> 1) | 1;  // positive, non-zero
  }
  BIGNUM* bn = BN_new();
  BN_set_word(bn, serial);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(spec.not_before_offset.count()));
  X509_gmtime_adj(X509_getm_notAfter(c.get()),
                  static_cast<long>((spec.not_before_offset + spec.valid_for).count()));
  X509_set_pubkey(c.get(), pub);
  FillName(X509_get_subject_name(c.get()), subject);
  X509_set_issuer_name(c.get(),
                       issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c.get()));
  X509* iss = issuer ? issuer : c.get();
  if (spec.is_ca) {
    if (auto s = AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE"); !s)
      return errors::Fail(s.error());
    if (auto s =
            AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
        !s) {
      return errors::Fail(s.error());
    }
  } else {
    if (auto s = AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE"); !s)
      return errors::Fail(s.error());
    bool rsa = EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
    if (auto s =
            AddExt(c.get(), iss, NID_key_usage,
                   rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
        !s) {
      return errors::Fail(s.error());
    }
    std::string eku;
    if (spec.server_auth) eku = "serverAuth";
    if (spec.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
    if (!eku.empty()) {
      if (auto s = AddExt(c.get(), iss, NID_ext_key_usage, eku); !s) return errors::Fail(s.error());
    }
  }
  if (auto s = AddExt(c.get(), iss, NID_subject_key_identifier, "hash"); !s)
    return errors::Fail(s.error());
  if (issuer) {
    if (auto s = AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always"); !s) {
      return errors::Fail(s.error());
    }
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) {
    if (auto s = AddExt(c.get(), iss, NID_subject_alt_name, san); !s)
      return errors::Fail(s.error());
  }
  if (X509_sign(c.get(), signer_key, EVP_sha256()) <= 0)
    return errors::Fail(SslError("cannot sign certificate"));
  return CertPem(c.get());
}

}  // namespace

errors::Result<std::string> GenerateKey(KeyType type) {
  Key k;
  switch (type) {
    case KeyType::kRSA2048:
      k.reset(EVP_RSA_gen(2048));
      break;
    case KeyType::kRSA4096:
      k.reset(EVP_RSA_gen(4096));
      break;
    case KeyType::kECP256:
      k.reset(EVP_EC_gen("P-256"));
      break;
    case KeyType::kECP384:
      k.reset(EVP_EC_gen("P-384"));
      break;
  }
  if (!k) return errors::Fail(SslError("cannot generate key"));
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::Fail(SslError("cannot write key"));
  }
  return BioText(b.get());
}

errors::Result<std::string> TraditionalKeyPem(const std::string& key_pem) {
  auto k = ReadPrivateKey(key_pem);
  if (!k) return errors::Fail(k.error());
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(b.get(), k->get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return errors::Fail(SslError("cannot write key"));
  }
  return BioText(b.get());
}

errors::Result<std::string> PublicKeyPem(const std::string& pem) {
  if (pem.find("CERTIFICATE REQUEST") != std::string::npos) {
    auto r = ReadReq(pem);
    if (!r) return errors::Fail(r.error());
    EVP_PKEY* k = X509_REQ_get0_pubkey(r->get());
    if (!k) return errors::Fail(SslError("request without key"));
    return PublicPem(k);
  }
  if (pem.find("CERTIFICATE") != std::string::npos) {
    auto c = ReadCert(pem);
    if (!c) return errors::Fail(c.error());
    return PublicPem(X509_get0_pubkey(c->get()));
  }
  if (pem.find("PUBLIC KEY") != std::string::npos) {
    auto k = ReadPublicKey(pem);
    if (!k) return errors::Fail(k.error());
    return PublicPem(k->get());
  }
  auto k = ReadPrivateKey(pem);
  if (!k) return errors::Fail(k.error());
  return PublicPem(k->get());
}

errors::Result<std::string> CreateCSR(const std::string& key_pem, const Name& subject,
                                      const std::vector<std::string>& dns_names) {
  auto k = ReadPrivateKey(key_pem);
  if (!k) return errors::Fail(k.error());
  Req r(X509_REQ_new());
  X509_REQ_set_version(r.get(), 0);
  FillName(X509_REQ_get_subject_name(r.get()), subject);
  X509_REQ_set_pubkey(r.get(), k->get());
  if (!dns_names.empty()) {
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    if (!ext) {
      sk_X509_EXTENSION_free(exts);
      return errors::Fail(SslError("cannot make subjectAltName"));
    }
    sk_X509_EXTENSION_push(exts, ext);
    X509_REQ_add_extensions(r.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (X509_REQ_sign(r.get(), k->get(), EVP_sha256()) <= 0)
    return errors::Fail(SslError("cannot sign request"));
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(b.get(), r.get());
  return BioText(b.get());
}

errors::Result<Name> CSRSubject(const std::string& csr_pem) {
  auto r = ReadReq(csr_pem);
  if (!r) return errors::Fail(r.error());
  return ReadName(X509_REQ_get_subject_name(r->get()));
}

errors::Status VerifyCSR(const std::string& csr_pem) {
  auto r = ReadReq(csr_pem);
  if (!r) return errors::Fail(r.error());
  EVP_PKEY* k = X509_REQ_get0_pubkey(r->get());
  if (!k || X509_REQ_verify(r->get(), k) != 1)
    return errors::Fail(SslError("certificate request signature invalid"));
  return {};
}

errors::Result<std::string> SelfSign(const std::string& key_pem, const CertSpec& spec) {
  auto k = ReadPrivateKey(key_pem);
  if (!k) return errors::Fail(k.error());
  return Issue(k->get(), spec.subject, nullptr, k->get(), spec);
}

errors::Result<std::string> SignCSR(const std::string& csr_pem, const std::string& ca_cert_pem,
                                    const std::string& ca_key_pem, const CertSpec& spec) {
  auto r = ReadReq(csr_pem);
  if (!r) return errors::Fail(r.error());
  EVP_PKEY* pub = X509_REQ_get0_pubkey(r->get());
  if (!pub || X509_REQ_verify(r->get(), pub) != 1)
    return errors::Fail(SslError("certificate request signature invalid"));
  auto ca = ReadCert(ca_cert_pem);
  if (!ca) return errors::Fail(ca.error());
  auto ca_key = ReadPrivateKey(ca_key_pem);
  if (!ca_key) return errors::Fail(ca_key.error());
  Name subject = spec.subject.common_name.empty() ? ReadName(X509_REQ_get_subject_name(r->get()))
                                                  : spec.subject;
  return Issue(pub, subject, ca->get(), ca_key->get(), spec);
}

errors::Result<std::string> SignPublicKey(const std::string& public_key_pem,
                                          const std::string& ca_cert_pem,
                                          const std::string& ca_key_pem, const CertSpec& spec) {
  auto pub_pem = PublicKeyPem(public_key_pem);
  if (!pub_pem) return errors::Fail(pub_pem.error());
  auto pub = ReadPublicKey(*pub_pem);
  if (!pub) return errors::Fail(pub.error());
  auto ca = ReadCert(ca_cert_pem);
  if (!ca) return errors::Fail(ca.error());
  auto ca_key = ReadPrivateKey(ca_key_pem);
  if (!ca_key) return errors::Fail(ca_key.error());
  return Issue(pub->get(), spec.subject, ca->get(), ca_key->get(), spec);
}

errors::Result<Issued> NewCA(const Name& subject, KeyType type) {
  auto key = GenerateKey(type);
  if (!key) return errors::Fail(key.error());
  CertSpec spec;
  spec.subject = subject;
  spec.is_ca = true;
  spec.valid_for = std::chrono::hours(24 * 365 * 10);
  auto cert = SelfSign(*key, spec);
  if (!cert) return errors::Fail(cert.error());
  return Issued{*key, *cert};
}

errors::Result<Issued> NewLeaf(const Issued& ca, const CertSpec& spec, KeyType type) {
  auto key = GenerateKey(type);
  if (!key) return errors::Fail(key.error());
  auto cert = SignPublicKey(*key, ca.cert_pem, ca.key_pem, spec);
  if (!cert) return errors::Fail(cert.error());
  return Issued{*key, *cert};
}

errors::Result<CertInfo> Inspect(const std::string& cert_pem) {
  auto c = ReadCert(cert_pem);
  if (!c) return errors::Fail(c.error());
  CertInfo info;
  info.subject = ReadName(X509_get_subject_name(c->get()));
  info.issuer = ReadName(X509_get_issuer_name(c->get()));
  info.is_ca = X509_check_ca(c->get()) > 0;
  info.not_before = AsnTime(X509_get0_notBefore(c->get()));
  info.not_after = AsnTime(X509_get0_notAfter(c->get()));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c->get()), nullptr);
  char* hex = BN_bn2hex(bn);
  info.serial_hex = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  info.public_key_pem = PublicPem(X509_get0_pubkey(c->get()));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(c->get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        info.dns_names.emplace_back(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
            ASN1_STRING_length(g->d.dNSName));
      } else if (g->type == GEN_IPADD) {
        const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
        int len = ASN1_STRING_length(g->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        if ((len == 4 && inet_ntop(AF_INET, d, text, sizeof text)) ||
            (len == 16 && inet_ntop(AF_INET6, d, text, sizeof text))) {
          info.ip_addresses.emplace_back(text);
        }
      }
    }
    FreeNames(names);
  }
  return info;
}

errors::Result<std::vector<std::string>> SplitPem(const std::string& bundle_pem) {
  Bio b = MemIn(bundle_pem);
  std::vector<std::string> out;
  while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    out.push_back(CertPem(c));
    X509_free(c);
  }
  ERR_clear_error();
  if (out.empty()) return errors::Fail("no certificate in PEM");
  return out;
}

errors::Status Verify(const std::string& cert_pem, const std::string& roots_pem,
                      const std::string& intermediates_pem) {
  auto leafs = SplitPem(cert_pem);
  if (!leafs) return errors::Fail(leafs.error());
  auto leaf = ReadCert(leafs->front());
  if (!leaf) return errors::Fail(leaf.error());
  Store store(X509_STORE_new());
  auto roots = SplitPem(roots_pem);
  if (!roots) return errors::Fail(roots.error());
  for (const auto& r : *roots) {
    auto c = ReadCert(r);
    if (!c) return errors::Fail(c.error());
    X509_STORE_add_cert(store.get(), c->get());
  }
  CertStack chain(sk_X509_new_null());
  auto add_chain = [&](const std::vector<std::string>& pems, std::size_t from) -> errors::Status {
    for (std::size_t i = from; i < pems.size(); ++i) {
      auto c = ReadCert(pems[i]);
      if (!c) return errors::Fail(c.error());
      sk_X509_push(chain.get(), c->release());
    }
    return {};
  };
  if (auto s = add_chain(*leafs, 1); !s) return s;
  if (!intermediates_pem.empty()) {
    auto inter = SplitPem(intermediates_pem);
    if (!inter) return errors::Fail(inter.error());
    if (auto s = add_chain(*inter, 0); !s) return s;
  }
  StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf->get(), chain.get());
  if (X509_verify_cert(ctx.get()) != 1) {
    return errors::Failf("certificate verification failed: {}",
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

errors::Result<SiteAPIIdentity> NewSiteAPIIdentity(const std::string& organization) {
  SiteAPIIdentity id;
  auto org = NewCA({.common_name = "org CA", .organization = organization});
  if (!org) return errors::Fail(org.error());
  id.org_ca = *org;
  auto site_ca = NewCA({.common_name = "site CA"});
  if (!site_ca) return errors::Fail(site_ca.error());
  id.site_ca_pem = site_ca->cert_pem;
  CertSpec spec;
  spec.subject.common_name = "site";
  spec.ip_addresses = {"127.0.0.1"};
  auto leaf = NewLeaf(*site_ca, spec);
  if (!leaf) return errors::Fail(leaf.error());
  id.server = *leaf;
  return id;
}

}  // namespace certs
