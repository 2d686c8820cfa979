#include "testing/certs/certs.h"

#include <gtest/gtest.h>

namespace certs {
namespace {

TEST(Certs, CAIssuesLeafFromRequestAndKey) {
  for (KeyType type : {KeyType::kECP256, KeyType::kRSA2048}) {
    auto ca = NewCA({"Org CA", "Org", "", "SE"}, type);
    ASSERT_TRUE(ca) << ca.error().Message();
    auto key = GenerateKey(type);
    ASSERT_TRUE(key);
    auto csr = CreateCSR(*key, {"site-1", "Org", "", ""}, {"site.local"});
    ASSERT_TRUE(csr) << csr.error().Message();
    ASSERT_TRUE(VerifyCSR(*csr));
    EXPECT_EQ(CSRSubject(*csr)->common_name, "site-1");

    CertSpec spec;
    spec.dns_names = {"localhost"};
    spec.ip_addresses = {"127.0.0.1"};
    auto cert = SignCSR(*csr, ca->cert_pem, ca->key_pem, spec);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto info = Inspect(*cert);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->subject.common_name, "site-1");  // taken from the request
    EXPECT_EQ(info->issuer.common_name, "Org CA");
    EXPECT_FALSE(info->is_ca);
    EXPECT_EQ(info->dns_names, std::vector<std::string>{"localhost"});
    EXPECT_EQ(info->ip_addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(info->public_key_pem, *PublicKeyPem(*key));
    EXPECT_TRUE(Verify(*cert, ca->cert_pem));

    auto other = NewCA({"Other CA", "", "", ""});
    EXPECT_FALSE(Verify(*cert, other->cert_pem));
  }
}

TEST(Certs, IntermediateChainVerifies) {
  auto root = NewCA({"Root", "", "", ""});
  ASSERT_TRUE(root);
  CertSpec ca_spec;
  ca_spec.subject.common_name = "Site CA";
  ca_spec.is_ca = true;
  auto site_ca = NewLeaf(*root, ca_spec);
  ASSERT_TRUE(site_ca);
  EXPECT_TRUE(Inspect(site_ca->cert_pem)->is_ca);
  CertSpec leaf_spec;
  leaf_spec.subject.common_name = "server";
  auto leaf = NewLeaf(*site_ca, leaf_spec, KeyType::kRSA2048);
  ASSERT_TRUE(leaf);
  EXPECT_FALSE(Verify(leaf->cert_pem, root->cert_pem));
  EXPECT_TRUE(Verify(leaf->cert_pem, root->cert_pem, site_ca->cert_pem));
  EXPECT_TRUE(Verify(leaf->cert_pem + site_ca->cert_pem, root->cert_pem));
  EXPECT_EQ(SplitPem(leaf->cert_pem + site_ca->cert_pem)->size(), 2u);
}

TEST(Certs, ExpiredCertificateFails) {
  auto ca = NewCA({"CA", "", "", ""});
  CertSpec spec;
  spec.subject.common_name = "old";
  spec.not_before_offset = -std::chrono::hours(48);
  spec.valid_for = std::chrono::hours(24);
  auto leaf = NewLeaf(*ca, spec);
  ASSERT_TRUE(leaf);
  EXPECT_FALSE(Verify(leaf->cert_pem, ca->cert_pem));
}

TEST(Certs, TraditionalKeyForm) {
  auto key = GenerateKey(KeyType::kRSA2048);
  auto trad = TraditionalKeyPem(*key);
  ASSERT_TRUE(trad);
  EXPECT_NE(trad->find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(*PublicKeyPem(*trad), *PublicKeyPem(*key));
  EXPECT_FALSE(GenerateKey(KeyType::kECP256).value().empty());
  EXPECT_FALSE(PublicKeyPem("garbage"));
}

}  // namespace
}  // namespace certs
