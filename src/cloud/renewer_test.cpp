/*
 * Runs the renewer against simulated certificate hosts and an in-memory store. Site joins the two
 * with a publisher configuration whose certificate callback reads that store, so a stored
 * certificate is what the next client renewal picks up. One test starts the publisher and lets its
 * timer do the rounds; the others call the renewer's steps directly. Results are judged by what
 * the hosts recorded, what the store holds and which certificate the publisher's client presents.
 */
#include "cloud/renewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simcloud/certhosts.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The identity that a new certificate must carry: kOrg as its organisation and kSite as its common
// name. The publisher configuration and the signer's name use the same two values.
constexpr const char* kOrg = "5b0e7c1a-3d2f-4a6b-8c9d-1e2f3a4b5c6d";
constexpr const char* kSite = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// The provisioning side of the renewer, in memory.
class MemoryStore : public cloud::CloudCertStore {
 public:
  explicit MemoryStore(std::string key) : key_(std::move(key)) {}
  bool CheckIfCloudCertExists() override {
    // Counted before the certificate is read, so a look is recorded even if the store is empty.
    ++looks_;
    return !Cert().empty();
  }
  // How often the renewer looked for a certificate: once at the start of each of its rounds.
  int Looks() const { return looks_; }
  // The key is set once in the constructor and not changed afterwards, so it is read without the
  // lock.
  errors::Result<std::string> ReadCloudKeyFromDB() override { return key_; }
  errors::Status WriteCloudCertToDB(const std::string& pem) override {
    // In the test that starts the publisher, certificates are written from its timer while the
    // test reads, so cert_ and writes_ change together under the lock.
    std::lock_guard l(mu_);
    cert_ = pem;
    ++writes_;
    return {};
  }
  errors::Result<cloud::CloudIdentity> GetProvisioningInfo() override {
    // Succeeds even when nothing is stored; the certificate text is then empty.
    return cloud::CloudIdentity{kOrg, kSite, Cert()};
  }
  errors::Result<std::string> GenerateCloudCSR(const std::string& org, const std::string& site,
                                               const std::string& key) override {
    return certs::CreateCSR(key, {.common_name = site, .organization = org});
  }
  // Returns a copy made under the lock, so the caller's text does not change when a new
  // certificate is written.
  std::string Cert() {
    std::lock_guard l(mu_);
    return cert_;
  }
  int Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  const std::string& Key() const { return key_; }

 private:
  // Guards cert_ and writes_; looks_ is atomic and needs no lock.
  std::mutex mu_;
  std::string key_, cert_;
  int writes_ = 0;
  std::atomic<int> looks_{0};
};

httpproxy::ProxyFunction Direct() {
  return [](std::string_view) { return errors::Result<std::optional<std::string>>(std::nullopt); };
}

// A site with its cloud key and signer, the certificate hosts and a publisher over both.
struct Site {
  // The store and the signer get the same RSA key in two encodings: the store holds the
  // traditional PEM form, the signer reads the PKCS#8 one. The hosts are started with siteCA,
  // which also signs the certificates that StoreCertificate makes.
  Site() {
    siteCA = *certs::NewCA({.common_name = "site CA", .organization = kOrg});
    hosts = std::move(*simcloud::CertHosts::Start(siteCA));
    auto pkcs8 = *certs::GenerateKey(certs::KeyType::kRSA2048);
    store = std::make_shared<MemoryStore>(*certs::TraditionalKeyPem(pkcs8));
    signer = std::make_shared<digitalsignature::Handler>(
        std::string(kOrg) + "_" + kSite, *digitalsignature::PrivateKey::FromPEM(pkcs8));
  }
  // Issue goes to one host base and renew and heartbeat to the other. The answer cap and the clock
  // are not set here and keep their defaults.
  cloud::PublisherConfig Config(std::chrono::nanoseconds interval = 24h) {
    http::client::Options o;
    o.timeout = 10s;
    // Lets the TLS client trust the simulated hosts; the mutual-TLS roots below use the same
    // certificate.
    o.ca_pem = hosts->CACertPEM();
    return cloud::PublisherConfig{
        .trackName = "stable",
        .cloudEnv = "prod",
        .signer = signer,
        .orgID = kOrg,
        .siteID = kSite,
        .mode = "revozoro",
        .version = "3.1.0",
        .proxyFunc = Direct(),
        .cloudCertificate = [s = store]() -> std::optional<cloud::ClientCertificate> {
          // Returns a value even while the store is empty, with an empty certificate text in it.
          // The publisher treats that as no cloud certificate and starts without a client. The
          // captured pointer keeps the store alive as long as the configuration.
          return cloud::ClientCertificate{s->Cert(), s->Key()};
        },
        .tlsHTTPClient = std::make_shared<httpproxy::ProxiedClient>(o, Direct()),
        .mtlsRootsPEM = hosts->CACertPEM(),
        .certStore = store,
        .renewer = {.issueURL = hosts->IssueBase() + "/issue",
                    .renewURL = hosts->RenewBase() + "/renew",
                    .heartbeatURL = hosts->RenewBase() + "/heartbeats",
                    .interval = interval}};
  }
  // A cloud certificate for the site's key valid for the given time, stored.
  std::string StoreCertificate(std::chrono::seconds validFor) {
    auto csr = *store->GenerateCloudCSR(kOrg, kSite, store->Key());
    auto pem = *certs::SignCSR(csr, siteCA.cert_pem, siteCA.key_pem,
                               {.server_auth = false, .valid_for = validFor});
    EXPECT_TRUE(store->WriteCloudCertToDB(pem));
    return pem;
  }
  // The client certificate that the publisher's mutual-TLS client presents now.
  std::string Presented(cloud::Publisher& p) {
    auto r = p.MTLS().PublishCachedJWTAndReturnBody(
        {.URL = hosts->RenewBase() + "/heartbeats", .HTTPRequestMethod = "POST"});
    EXPECT_TRUE(r) << r.error().Message();
    auto seen = hosts->ClientCertificates("/heartbeats");
    return seen.empty() ? "" : seen.back();
  }

  certs::Issued siteCA;
  std::unique_ptr<simcloud::CertHosts> hosts;
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<digitalsignature::Handler> signer;
};

// Certificates are compared by serial number, so differences in the PEM text do not matter.
// Unreadable input gives an empty string.
std::string SerialOf(const std::string& pem) {
  auto i = certs::Inspect(pem);
  return i ? i->serial_hex : "";
}

TEST(Renewer, WithoutACloudCertificateTheSiteGetsOneThenUsesMutualTLS) {
  Site s;
  // The short interval lets several rounds pass within the test.
  cloud::Publisher p(s.Config(150ms));
  ASSERT_FALSE(p.HasMTLSClient());
  p.Start();
  // The outcome is checked on the next line, where a failure can also print what the hosts
  // refused.
  testing_support::Eventually([&] { return !s.store->Cert().empty(); });
  ASSERT_FALSE(s.store->Cert().empty()) << ::testing::PrintToString(s.hosts->Refusals());
  ASSERT_EQ(s.hosts->Issued().size(), 1u);
  EXPECT_EQ(s.store->Cert(), s.hosts->Issued()[0]);
  auto info = *certs::Inspect(s.store->Cert());
  EXPECT_EQ(info.subject.common_name, kSite);
  EXPECT_EQ(info.subject.organization, kOrg);
  // Proved with the new certificate before it was stored, then put into service.
  ASSERT_EQ(s.hosts->ClientCertificates("/heartbeats").size(), 1u);
  EXPECT_EQ(SerialOf(s.hosts->ClientCertificates("/heartbeats")[0]), SerialOf(s.store->Cert()));
  ASSERT_TRUE(p.HasMTLSClient());
  EXPECT_EQ(SerialOf(s.Presented(p)), SerialOf(s.store->Cert()));
  // Later checks find a certificate a year from expiry: nothing more is asked. The round after
  // next begins only once a whole later check has been made.
  const int looks = s.store->Looks();
  ASSERT_TRUE(testing_support::Eventually([&] { return s.store->Looks() >= looks + 2; }));
  EXPECT_EQ(s.hosts->Count("/issue"), 1);
  EXPECT_EQ(s.hosts->Count("/renew"), 0);
  EXPECT_TRUE(s.hosts->Refusals().empty()) << ::testing::PrintToString(s.hosts->Refusals());
}

TEST(Renewer, RenewsWithinTwoMonthsOfExpiryOnly) {
  // Two calendar months span 59 to 62 days. Lifetimes of 50 and 91 days lie clearly on either
  // side, so the outcome does not depend on the date of the run.
  struct Case {
    std::chrono::hours validFor;
    bool renews;
  } cases[] = {{24h * 50, true}, {24h * 91, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validFor.count() / 24);
    Site s;
    // Stored before the publisher is constructed, so the publisher has a mutual-TLS client from
    // the start and the renewal can authenticate with it.
    const std::string old = s.StoreCertificate(c.validFor);
    cloud::Publisher p(s.Config());
    // Never started on a timer: the test makes the single check itself.
    cloud::Renewer r(p, s.store, s.Config().renewer);
    testing_support::LogCapture logs;
    EXPECT_EQ(r.checkAndRenew(), c.renews);
    // The certificate with 91 days left must not cause even a request.
    EXPECT_EQ(s.hosts->Count("/renew"), c.renews ? 1 : 0);
    EXPECT_EQ(logs.Contains(logger::LogLevel::kMetric, "Cloud_Certificate_Expires"), c.renews);
    if (!c.renews) {
      EXPECT_EQ(s.store->Cert(), old);
      continue;
    }
    // The renewal authenticated with the old certificate; the new one is stored and in use.
    ASSERT_EQ(s.hosts->ClientCertificates("/renew").size(), 1u);
    // The host saw the old certificate on "/renew", as the new one did not exist yet.
    EXPECT_EQ(SerialOf(s.hosts->ClientCertificates("/renew")[0]), SerialOf(old));
    EXPECT_NE(s.store->Cert(), old);
    EXPECT_EQ(s.store->Cert(), s.hosts->Issued().back());
    EXPECT_EQ(SerialOf(s.Presented(p)), SerialOf(s.store->Cert()));
    auto metric = logs.Messages(logger::LogLevel::kMetric);
    ASSERT_EQ(metric.size(), 1u);
    // The date varies from run to run, so only its form is pinned, together with the exact JSON
    // around it.
    EXPECT_THAT(
        metric[0],
        ::testing::MatchesRegex(
            R"(\{"Cloud_Certificate_Expires":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"\})"));
  }
}

TEST(Renewer, ARejectedCertificateLeavesTheOldOneInPlace) {
  using Sw = simcloud::CertHosts::Switches;
  // Each case makes the hosts misbehave in one way through sw and names a part of the error this
  // must produce. The cases fail at different stages: the status code, the size cap, the subject,
  // the key pairing and the heartbeat.
  struct Case {
    const char* name;
    Sw sw;
    const char* error;
  } cases[] = {
      {"another site",
       {.commonName = "0f0e0d0c-0b0a-4908-8706-050403020100"},
       "wrong site id in cloud certificate, was: 0f0e0d0c-0b0a-4908-8706-050403020100, exp: "},
      {"another organisation",
       {.organization = "other-org"},
       "wrong organisation id in cloud certificate, was: other-org, exp: "},
      {"another key", {.otherKey = true}, "failed to create cloud TLS cert"},
      {"answer too long", {.padTo = 102401}, "could not parse the response, err: "},
      {"refused", {.status = 401}, "could not renew cloud cert, status code : 401 returned"},
      {"proving heartbeat refused",
       {.heartbeatStatus = 404},
       "could not communicate with the new cloud cert, status: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New hosts and a new store for each case, so counts and switches do not carry over.
    Site s;
    const std::string old = s.StoreCertificate(24h * 10);
    cloud::Publisher p(s.Config());
    cloud::Renewer r(p, s.store, s.Config().renewer);
    s.hosts->Set(c.sw);
    // Called directly, without the expiry check, so the renewal is attempted whatever time the
    // certificate has left.
    auto st = r.renewAndStoreCloudCert();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // The renewal path puts the same prefix before every failure of its inner steps.
    EXPECT_THAT(st.error().Message(),
                ::testing::StartsWith("could not renew the cloud cert due to: "));
    EXPECT_EQ(s.store->Cert(), old);
    EXPECT_EQ(s.store->Writes(), 1);  // the fixture's own
    // Back to normal answers, so that the heartbeat sent by Presented does not meet the fault just
    // tested.
    s.hosts->Set({});
    // The client in service must still present the old certificate, not only the store hold it.
    EXPECT_EQ(SerialOf(s.Presented(p)), SerialOf(old));
  }

  // The same refusals on the way to a first certificate store nothing either.
  Site s;
  cloud::Publisher p(s.Config());
  cloud::Renewer r(p, s.store, s.Config().renewer);
  s.hosts->Set({.status = 401});
  auto st = r.createCloudCert();
  ASSERT_FALSE(st);
  // Compared in full: the creation path adds no prefix of its own to a refused status.
  EXPECT_EQ(st.error().Message(), "could not get cloud cert, status code : 401 returned");
  s.hosts->Set({.commonName = "0f0e0d0c-0b0a-4908-8706-050403020100"});
  EXPECT_FALSE(r.createCloudCert());
  // Zero, unlike the loop above, because this part stores no certificate of its own.
  EXPECT_EQ(s.store->Writes(), 0);
  EXPECT_FALSE(p.HasMTLSClient());
  // Answers forced through Set are not listed as refusals, so an empty list means that the hosts
  // had no complaint about the requests themselves.
  EXPECT_TRUE(s.hosts->Refusals().empty()) << ::testing::PrintToString(s.hosts->Refusals());
}

TEST(Renewer, TwoCalendarMonthsRollOverShortMonths) {
  using namespace std::chrono;
  // The added 10:05 shows that the time of day survives the move.
  auto at = [](int y, unsigned m, unsigned d) {
    return sys_days(year{y} / month{m} / day{d}) + 10h + 5min;
  };
  EXPECT_EQ(cloud::AddTwoMonths(at(2026, 1, 15)), at(2026, 3, 15));
  // 1 February 2027 plus 30 days; February has 28, so the date lands on 3 March.
  EXPECT_EQ(cloud::AddTwoMonths(at(2026, 12, 31)), at(2027, 3, 3));  // "February 31st"
  // Crosses the year without rolling over, since January has a 30th.
  EXPECT_EQ(cloud::AddTwoMonths(at(2027, 11, 30)), at(2028, 1, 30));
}

}  // namespace
