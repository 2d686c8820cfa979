#include "pkg/certificates/certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "pkg/certificates/openssl.h"
#include "pkg/certificates/pem.h"

namespace {

using namespace certificates;
using namespace std::chrono_literals;

// Keys are slow to make: a few shared by every test.
const PrivateKey& Key(int i) {
  static const std::vector<PrivateKey> keys = [] {
    std::vector<PrivateKey> k;
    for (int n = 0; n < 4; ++n) k.push_back(*GenerateRSAKey(2048));
    return k;
  }();
  return keys.at(static_cast<size_t>(i));
}

struct Spec {
  std::string cn;
  bool ca = false;
  const char* eku = nullptr;  // OpenSSL extension text, e.g. "serverAuth,clientAuth"
  std::chrono::seconds from = -1h;
  std::chrono::seconds until = 24h;
  long serial = 1;
};

// A certificate for key's public half, signed by issuer_key under issuer (self-signed when
// issuer is empty).
Certificate Issue(const Spec& s, const PrivateKey& key, const Certificate& issuer,
                  const PrivateKey& issuer_key) {
  ossl::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(s.from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(s.until.count()));
  X509_set_pubkey(x.get(), key.native());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("org-1"), -1, -1, 0);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509* signer = issuer.Empty() ? x.get() : issuer.native();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer, x.get(), nullptr, nullptr, 0);
  auto ext = [&](int nid, const char* value) {
    ossl::Ptr<X509_EXTENSION> e(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    EXPECT_TRUE(e) << value;
    X509_add_ext(x.get(), e.get(), -1);
  };
  ext(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  ext(NID_key_usage,
      s.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (s.eku) ext(NID_ext_key_usage, s.eku);
  const PrivateKey& sign_key = issuer.Empty() ? key : issuer_key;
  EXPECT_GT(X509_sign(x.get(), sign_key.native(), EVP_sha256()), 0);
  auto c = Certificate::FromDER(ossl::DER(i2d_X509, static_cast<const X509*>(x.get())));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

Certificate SelfSigned(const Spec& s, const PrivateKey& key) { return Issue(s, key, {}, {}); }

ossl::BignumPtr Param(const PrivateKey& k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k.native(), name, &bn);
  ERR_clear_error();
  return ossl::BignumPtr(bn);
}

TEST(Keys, GenerateRSAKeyHasTheSizeAndTwoPrimes) {
  auto key = CreateKeyRSA();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_TRUE(EVP_PKEY_is_a(key->native(), "RSA"));
  EXPECT_TRUE(Param(*key, OSSL_PKEY_PARAM_RSA_FACTOR1));
  EXPECT_TRUE(Param(*key, OSSL_PKEY_PARAM_RSA_FACTOR2));
  EXPECT_FALSE(Param(*key, OSSL_PKEY_PARAM_RSA_FACTOR3));
  EXPECT_EQ(BN_get_word(Param(*key, OSSL_PKEY_PARAM_RSA_E).get()), 65537u);
  // two draws differ
  EXPECT_NE(
      BN_cmp(Param(*key, OSSL_PKEY_PARAM_RSA_N).get(), Param(Key(0), OSSL_PKEY_PARAM_RSA_N).get()),
      0);

  auto small = GenerateRSAKey(1024);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Bits(), 1024);
  EXPECT_FALSE(GenerateRSAKey(64));
}

TEST(Keys, PKCS1PemRoundTrip) {
  auto pem = EncodePrivateKeyPemRSA(Key(0));
  ASSERT_TRUE(pem);
  auto block = DecodePem(*pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "RSA PRIVATE KEY");
  // RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER n (257 bytes) ... }; PKCS #8 would have an
  // AlgorithmIdentifier SEQUENCE after the version.
  const std::string& der = block->Bytes;
  ASSERT_GT(der.size(), 12u);
  EXPECT_EQ(der.substr(4, 7), std::string("\x02\x01\x00\x02\x82\x01\x01", 7));

  auto back = ParsePrivateKeyRSA(*pem);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(back->native(), Key(0).native()), 1);
  EXPECT_EQ(*EncodePrivateKeyPemRSA(*back), *pem);

  EXPECT_FALSE(EncodePrivateKeyPemRSA(PrivateKey()));
}

TEST(Keys, ParsePrivateKeyRSAErrors) {
  auto none = ParsePrivateKeyRSA("no pem here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to decode PEM private key data");

  // PKCS #8 is not PKCS #1
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(bio.get(), Key(0).native(), nullptr, nullptr, 0, nullptr, nullptr),
      1);
  std::string pkcs8 = ossl::BioContents(bio.get());
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto p8 = ParsePrivateKeyRSA(pkcs8);
  ASSERT_FALSE(p8);
  EXPECT_EQ(p8.error().Message(), "x509: failed to parse private key");

  // an RSA public key in PKCS #1 form has no private half
  std::string pub = ossl::DER(i2d_PublicKey, static_cast<const EVP_PKEY*>(Key(0).native()));
  ASSERT_FALSE(pub.empty());
  EXPECT_FALSE(ParsePrivateKeyRSA(EncodePem("RSA PRIVATE KEY", pub)));

  EXPECT_FALSE(ParsePrivateKeyRSA(EncodePem("RSA PRIVATE KEY", "garbage")));

  auto der = DecodePem(*EncodePrivateKeyPemRSA(Key(0)))->Bytes;
  auto trailing = ParsePrivateKeyRSA(EncodePem("RSA PRIVATE KEY", der + "x"));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "asn1: syntax error: trailing data");
}

TEST(Keys, ParsePrivateKeyRSARejectsInconsistentKeys) {
  // the modulus of one key with the primes and exponents of another
  ossl::Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  ASSERT_TRUE(bld);
  auto n = Param(Key(1), OSSL_PKEY_PARAM_RSA_N);
  std::vector<ossl::BignumPtr> keep;
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    keep.push_back(Param(Key(0), name));
    OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get());
  }
  ossl::Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
  PrivateKey mixed(raw);
  auto pem = EncodePrivateKeyPemRSA(mixed);
  ASSERT_TRUE(pem);
  auto r = ParsePrivateKeyRSA(*pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "crypto/rsa: invalid modulus");
}

TEST(CSR, SubjectSignatureAndForm) {
  Name subject;
  subject.Organization = {"3fa85f64-5717-4562-b3fc-2c963f66afa6"};
  subject.OrganizationalUnit = {"DiduZazidozode"};
  subject.CommonName = "Quellix SC CA:7b0c3a2e-1111-4a5b-9c0d-123456789abc";
  auto csr = CreateCSRFromKeyRSA(Key(0), subject);
  ASSERT_TRUE(csr) << csr.error().Message();
  EXPECT_EQ(csr->Subject, subject);

  X509_REQ* req = csr->native();
  EXPECT_EQ(X509_REQ_get_version(req), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_REQ_verify(req, Key(0).native()), 1);
  EXPECT_NE(X509_REQ_verify(req, Key(1).native()), 1);
  ERR_clear_error();
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
  ossl::Ptr<EVP_PKEY> pub(X509_REQ_get_pubkey(req));
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), Key(0).native()), 1);

  // attribute order in the encoded name: organisation, unit, common name
  const X509_NAME* name = X509_REQ_get_subject_name(req);
  ASSERT_EQ(X509_NAME_entry_count(name), 3);
  const int want[] = {NID_organizationName, NID_organizationalUnitName, NID_commonName};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))), want[i]);
  }

  std::string pem = EncodeCSRPem(*csr);
  auto block = DecodePem(pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "CERTIFICATE REQUEST");
  EXPECT_EQ(block->Bytes, csr->Raw);
  auto again = CertificateRequest::FromDER(block->Bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Subject, subject);
}

TEST(CSR, NameEncoding) {
  Name subject;
  subject.Country = {"SE"};
  subject.Province = {"Skåne"};
  subject.Locality = {"Lund"};
  subject.Organization = {"B", "A"};  // one multi-valued name part
  subject.CommonName = "a*b";         // not printable: UTF8String
  auto csr = CreateCSRFromKeyRSA(Key(0), subject);
  ASSERT_TRUE(csr) << csr.error().Message();
  const X509_NAME* name = X509_REQ_get_subject_name(csr->native());
  ASSERT_EQ(X509_NAME_entry_count(name), 6);
  auto entry = [&](int i) { return X509_NAME_get_entry(name, i); };
  auto type = [&](int i) { return ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry(i))); };
  EXPECT_EQ(type(0), V_ASN1_PRINTABLESTRING);  // SE
  EXPECT_EQ(type(1), V_ASN1_UTF8STRING);       // Skåne
  EXPECT_EQ(type(2), V_ASN1_PRINTABLESTRING);  // Lund
  EXPECT_EQ(type(5), V_ASN1_UTF8STRING);       // a*b
  EXPECT_EQ(X509_NAME_ENTRY_set(entry(3)), X509_NAME_ENTRY_set(entry(4)));
  EXPECT_NE(X509_NAME_ENTRY_set(entry(2)), X509_NAME_ENTRY_set(entry(3)));
  EXPECT_EQ(csr->Subject.Province, std::vector<std::string>{"Skåne"});
  std::vector<std::string> orgs = csr->Subject.Organization;
  std::sort(orgs.begin(), orgs.end());
  EXPECT_EQ(orgs, (std::vector<std::string>{"A", "B"}));

  Name bad;
  bad.CommonName = "\xff\xfe";
  auto r = CreateCSRFromKeyRSA(Key(0), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "asn1: string not valid UTF-8");

  EXPECT_FALSE(CreateCSRFromKeyRSA(PrivateKey(), subject));
}

TEST(Certificate, ParseFieldsAndPem) {
  Spec s{.cn = "leaf", .eku = "serverAuth,clientAuth", .serial = 123456789};
  Certificate ca = SelfSigned({.cn = "ca", .ca = true}, Key(0));
  Certificate leaf = Issue(s, Key(1), ca, Key(0));
  std::string pem = EncodeCertificatePem(leaf);
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));

  // text around the block and its type do not matter
  auto c = ParseCertificate("comment\n" + EncodePem("SOMETHING", leaf.Raw) + "tail");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Raw, leaf.Raw);
  EXPECT_EQ(c->Subject.CommonName, "leaf");
  EXPECT_EQ(c->Subject.Organization, std::vector<std::string>{"org-1"});
  EXPECT_EQ(c->Issuer.CommonName, "ca");
  EXPECT_EQ(c->SerialNumber, "123456789");
  EXPECT_FALSE(c->IsCA);
  EXPECT_TRUE(ca.IsCA);
  EXPECT_EQ(c->ExtKeyUsages,
            (std::vector<ExtKeyUsage>{ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth}));
  const auto now = timeutil::Time::Now();
  EXPECT_LT((now - c->NotBefore) - 1h, 60s);
  EXPECT_LT((c->NotAfter - now) - 24h, 60s);
  EXPECT_EQ(c->NotAfter.Nanosecond(), 0);
}

TEST(Certificate, ParseErrors) {
  auto none = ParseCertificate("nothing here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to decode PEM cetrtificate data");
  EXPECT_EQ(ParseCertificate("").error().Message(), "failed to decode PEM cetrtificate data");

  auto junk = ParseCertificate(EncodePem("CERTIFICATE", "not DER"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "x509: malformed certificate");

  Certificate ca = SelfSigned({.cn = "ca", .ca = true}, Key(0));
  auto trailing = ParseCertificate(EncodePem("CERTIFICATE", ca.Raw + std::string(1, '\0')));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "x509: trailing data");
}

class Verify : public ::testing::Test {
 protected:
  Certificate root_ = SelfSigned({.cn = "root", .ca = true}, Key(0));
  Certificate leaf_ = Issue({.cn = "leaf", .eku = "serverAuth"}, Key(1), root_, Key(0));
};

TEST_F(Verify, GoodChain) {
  EXPECT_TRUE(VerifyCertificate(leaf_, {root_}, {ExtKeyUsage::kServerAuth}));
  EXPECT_TRUE(VerifyCertificate(leaf_, {root_}, {}));  // server authentication by default
  EXPECT_TRUE(VerifyCertificate(leaf_, {root_}, {ExtKeyUsage::kAny}));
  EXPECT_TRUE(VerifyCertificate(leaf_, {SelfSigned({.cn = "other", .ca = true}, Key(2)), root_},
                                {ExtKeyUsage::kAny}));
  EXPECT_TRUE(VerifyCertificate(root_, {root_}, {ExtKeyUsage::kAny}));
}

TEST_F(Verify, WrongRoot) {
  const std::string unknown = "x509: certificate signed by unknown authority";
  Certificate other = SelfSigned({.cn = "other", .ca = true}, Key(2));
  // same name as the real root, different key
  Certificate twin = SelfSigned({.cn = "root", .ca = true}, Key(2));
  for (const auto& roots : {std::vector<Certificate>{other}, std::vector<Certificate>{twin},
                            std::vector<Certificate>{}}) {
    auto st = VerifyCertificate(leaf_, roots, {ExtKeyUsage::kAny});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), unknown);
  }
  // a self-signed certificate not among the roots
  auto self = VerifyCertificate(other, {root_}, {ExtKeyUsage::kAny});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(), unknown);
}

TEST_F(Verify, IntermediateAsRootIsATrustAnchor) {
  Certificate inter = Issue({.cn = "inter", .ca = true}, Key(2), root_, Key(0));
  Certificate leaf = Issue({.cn = "leaf2", .eku = "clientAuth"}, Key(3), inter, Key(2));
  EXPECT_TRUE(VerifyCertificate(leaf, {inter}, {ExtKeyUsage::kClientAuth}));
  // without the intermediate the root alone does not reach the leaf
  EXPECT_FALSE(VerifyCertificate(leaf, {root_}, {ExtKeyUsage::kClientAuth}));
}

TEST_F(Verify, ExpiredAndNotYetValid) {
  Certificate expired =
      Issue({.cn = "old", .eku = "serverAuth", .from = -48h, .until = -24h}, Key(1), root_, Key(0));
  auto st = VerifyCertificate(expired, {root_}, {ExtKeyUsage::kServerAuth});
  ASSERT_FALSE(st);
  const std::string prefix = "x509: certificate has expired or is not yet valid: current time ";
  EXPECT_TRUE(st.error().Message().starts_with(prefix)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(" is after " + expired.NotAfter.FormatRFC3339()))
      << st.error().Message();

  Certificate future =
      Issue({.cn = "new", .eku = "serverAuth", .from = 24h, .until = 48h}, Key(1), root_, Key(0));
  auto nf = VerifyCertificate(future, {root_}, {ExtKeyUsage::kServerAuth});
  ASSERT_FALSE(nf);
  EXPECT_TRUE(nf.error().Message().ends_with(" is before " + future.NotBefore.FormatRFC3339()))
      << nf.error().Message();

  Certificate old_root =
      SelfSigned({.cn = "oldroot", .ca = true, .from = -48h, .until = -24h}, Key(2));
  Certificate under_old = Issue({.cn = "x", .eku = "serverAuth"}, Key(1), old_root, Key(2));
  EXPECT_FALSE(VerifyCertificate(under_old, {old_root}, {ExtKeyUsage::kAny}));
}

TEST_F(Verify, ExtendedKeyUsages) {
  const std::string incompatible = "x509: certificate specifies an incompatible key usage";
  Certificate client = Issue({.cn = "c", .eku = "clientAuth"}, Key(1), root_, Key(0));
  auto st = VerifyCertificate(client, {root_}, {ExtKeyUsage::kServerAuth});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), incompatible);
  EXPECT_EQ(VerifyCertificate(client, {root_}, {}).error().Message(), incompatible);
  EXPECT_TRUE(
      VerifyCertificate(client, {root_}, {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth}));
  EXPECT_TRUE(VerifyCertificate(client, {root_}, {ExtKeyUsage::kAny}));

  // no extended key usage listed: good for every usage
  Certificate plain = Issue({.cn = "p"}, Key(1), root_, Key(0));
  EXPECT_TRUE(VerifyCertificate(plain, {root_}, {ExtKeyUsage::kCodeSigning}));

  // an issuer that lists usages restricts its leaves
  Certificate inter = Issue({.cn = "i", .ca = true, .eku = "clientAuth"}, Key(2), root_, Key(0));
  Certificate server = Issue({.cn = "s", .eku = "serverAuth"}, Key(3), inter, Key(2));
  auto chained = VerifyCertificate(server, {inter}, {ExtKeyUsage::kServerAuth});
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().Message(), incompatible);
}

TEST(TLSCertificate, MatchingPair) {
  Certificate cert = SelfSigned({.cn = "srv", .eku = "serverAuth"}, Key(0));
  auto tls = TLSCertificateRSA(cert, Key(0));
  ASSERT_TRUE(tls) << tls.error().Message();
  ASSERT_EQ(tls->Chain.size(), 1u);
  EXPECT_EQ(tls->Chain[0], cert.Raw);
  EXPECT_EQ(tls->Leaf.Raw, cert.Raw);
  EXPECT_EQ(EVP_PKEY_eq(tls->Key.native(), Key(0).native()), 1);
  EXPECT_EQ(tls->CertPEM, EncodeCertificatePem(cert));
  EXPECT_EQ(tls->KeyPEM, *EncodePrivateKeyPemRSA(Key(0)));
  EXPECT_FALSE(tls->Empty());
  EXPECT_TRUE(TLSCertificate().Empty());

  // the PEM forms load into a TLS context as they are
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  ossl::BioPtr cb = ossl::MemoryBio(tls->CertPEM), kb = ossl::MemoryBio(tls->KeyPEM);
  ossl::X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  ossl::PKeyPtr k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(x && k);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), k.get()), 1);
}

TEST(TLSCertificate, KeyMismatch) {
  Certificate cert = SelfSigned({.cn = "srv"}, Key(0));
  auto tls = TLSCertificateRSA(cert, Key(1));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "tls: private key does not match public key");
  EXPECT_FALSE(TLSCertificateRSA(Certificate(), Key(0)));
  EXPECT_FALSE(TLSCertificateRSA(cert, PrivateKey()));
}

TEST(CipherSuites, OpenSSLDefaultsInOrder) {
  std::vector<uint16_t> ids = CipherSuites();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size());
  auto has = [&](uint16_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  EXPECT_TRUE(has(0x1301));      // TLS_AES_128_GCM_SHA256
  EXPECT_TRUE(has(0x1302));      // TLS_AES_256_GCM_SHA384
  EXPECT_TRUE(has(0xC02F));      // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
  EXPECT_TRUE(has(0xC030));      // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
  EXPECT_FALSE(has(0x0000));     // TLS_NULL_WITH_NULL_NULL
  EXPECT_FALSE(has(0x0005));     // TLS_RSA_WITH_RC4_128_SHA
  EXPECT_FALSE(has(0x000A));     // TLS_RSA_WITH_3DES_EDE_CBC_SHA
  EXPECT_EQ(ids[0] >> 8, 0x13);  // TLS 1.3 suites first, as OpenSSL prefers them

  // the list configures a context to exactly these suites
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  const std::vector<uint16_t> some{0x1302, 0xC030};
  ASSERT_TRUE(ossl::SetCipherSuites(ctx.get(), some));
  ossl::SslPtr ssl(SSL_new(ctx.get()));
  ossl::Ptr<STACK_OF(SSL_CIPHER)> got(SSL_get1_supported_ciphers(ssl.get()));
  std::vector<uint16_t> configured;
  for (int i = 0; i < sk_SSL_CIPHER_num(got.get()); ++i) {
    configured.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(got.get(), i)));
  }
  EXPECT_EQ(configured, some);
  EXPECT_FALSE(ossl::SetCipherSuites(ctx.get(), {0xFFFF}));
  EXPECT_TRUE(ossl::SetCipherSuites(ctx.get(), CipherSuites()));
}

}  // namespace
