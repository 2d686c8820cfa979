// The built executable on a provisioned site: a site without a cloud certificate gets one and
// renews it over mutual TLS; the test commands upload through the simulated cloud API host.
#include <gtest/gtest.h>

#include "base/base64/base64.h"
#include "database/sql/bucket.h"
#include "database/sql/db.h"
#include "testing/eventually/eventually.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/certhosts.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"

namespace simcloud {
namespace {

using testing_support::Process;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "3e9d1c2b-7a6f-4b5e-8d4c-2b1a0f9e8d7c";
constexpr const char* kSite = "b4c3d2e1-f0a9-4b8c-9d7e-6f5a4b3c2d1e";

void DeleteCloudCertificate(const testing_support::TempDir& dir) {
  auto db = sql::DB::Open((dir / "rivizezozud.sqlite3").string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db) << db.error().Message();
  auto tx = (*db)->MustBegin(true);
  ASSERT_TRUE(tx.DeleteValue("cert.Cloud"));
  tx.MustCommit();
  (void)(*db)->Close();
}

// The cloud certificate and key as stored, read while the program runs or after it died.
struct StoredPair {
  std::string cert, key;
};

StoredPair ReadCloudPair(const testing_support::TempDir& dir) {
  StoredPair pair;
  auto db = sql::DB::Open((dir / "rivizezozud.sqlite3").string() + "?_journal_mode=WAL");
  if (!db) return pair;
  {
    auto tx = (*db)->Begin(false);
    if (!tx) return pair;
    for (auto [key, out] :
         {std::pair{"cert.Cloud", &pair.cert}, std::pair{"privateKey.Cloud", &pair.key}}) {
      std::string b64;
      if (!tx->GetJSONValue(key, b64)) continue;
      *out = base64::Decode(b64).value_or("");
    }
  }
  (void)(*db)->Close();
  return pair;
}

// The stored certificate certifies the stored key.
::testing::AssertionResult IsAPair(const StoredPair& p) {
  auto info = certs::Inspect(p.cert);
  if (!info) return ::testing::AssertionFailure() << "certificate: " << info.error().Message();
  auto pub = certs::PublicKeyPem(p.key);
  if (!pub) return ::testing::AssertionFailure() << "key: " << pub.error().Message();
  if (info->public_key_pem != *pub)
    return ::testing::AssertionFailure() << "the certificate is for another key";
  return ::testing::AssertionSuccess();
}

// A provisioned site without a cloud certificate, and the certificate hosts it is pointed at.
struct SiteWithoutCertificate {
  void SetUp(SiteOptions o = {}) {
    site.SetUp(kOrg, kSite, o);
    if (::testing::Test::HasFatalFailure()) return;
    DeleteCloudCertificate(site.dir);
    if (::testing::Test::HasFatalFailure()) return;
    auto ca = certs::NewCA({.common_name = "cloud certificates CA"});
    ASSERT_TRUE(ca);
    auto h = CertHosts::Start(*ca);
    ASSERT_TRUE(h);
    hosts = std::move(*h);
  }
  // The executable checking its certificate every interval.
  std::unique_ptr<Process> Run(const std::string& interval) const {
    return site.Run({{"TARN_SC_CERT_ISSUE_URL_PROD", hosts->IssueBase()},
                     {"TARN_SC_CERT_RENEW_URL_PROD", hosts->RenewBase()},
                     {"TARN_SC_CERT_RENEW_INTERVAL", interval}},
                    hosts->CACertPEM());
  }
  ProvisionedSite site;
  std::unique_ptr<CertHosts> hosts;
};

TEST(CloudCertificateEndToEnd, ASiteWithoutOneGetsACertificateThenRenewsItOverMutualTLS) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  SiteWithoutCertificate fresh;
  fresh.SetUp();
  if (HasFatalFailure()) return;
  auto& hosts = fresh.hosts;
  // Fifty days: the next daily check renews it.
  hosts->Set({.validFor = std::chrono::hours(24 * 50)});
  auto log = fresh.site.Log();
  auto p = fresh.Run("2s");
  const bool renewed = testing_support::Eventually([&] { return hosts->Issued().size() >= 2; },
                                                   std::chrono::seconds(30));
  ASSERT_TRUE(renewed) << ::testing::PrintToString(hosts->Refusals()) << LogNote(log);
  EXPECT_EQ(hosts->Count("/issue"), 1) << LogNote(log);
  auto presented = hosts->ClientCertificates("/renew");
  ASSERT_FALSE(presented.empty());
  EXPECT_EQ(certs::Inspect(presented[0])->serial_hex,
            certs::Inspect(hosts->Issued()[0])->serial_hex);
  EXPECT_TRUE(testing_support::WaitForText(log, "Cloud_Certificate_Expires", 10s)) << LogNote(log);
  EXPECT_TRUE(hosts->Refusals().empty()) << ::testing::PrintToString(hosts->Refusals());
  EXPECT_EQ(p->Stop(30s), "");
}

// The renewal stalls at one point and the process is killed there; the database then holds
// the old or the new certificate with the key it certifies, and a restart renews with it.
TEST(CloudCertificateEndToEnd, AKillDuringARenewalLeavesAPairTheRestartRenewsWith) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  enum class Stall { kRenewAnswer, kProvingHeartbeat, kNextRenewAnswer };
  struct KillPoint {
    const char* name;
    Stall stall;
    bool newKept;  // the renewed certificate is stored, else the old one stays
  };
  const KillPoint points[] = {
      {"renew answer held back", Stall::kRenewAnswer, false},
      {"proving heartbeat of the new certificate held back", Stall::kProvingHeartbeat, false},
      {"the renewal after a stored one held back", Stall::kNextRenewAnswer, true},
  };
  const auto fiftyDays = std::chrono::hours(24 * 50);
  for (const auto& kp : points) {
    SCOPED_TRACE(kp.name);
    SiteWithoutCertificate fresh;
    fresh.SetUp({.clientCertificates = true});
    if (HasFatalFailure()) return;
    auto& site = fresh.site;
    auto& h = *fresh.hosts;
    auto& api = *site.api;
    auto log = site.Log();
    auto run = [&] { return fresh.Run("1s"); };
    // The first certificate ("/issue") expires in fifty days, so the next check renews it.
    h.Set({.validFor = fiftyDays, .holdRenew = true});
    auto p = run();
    ASSERT_TRUE(Eventually([&] { return h.Count("/renew") >= 1; }, 60s))
        << ::testing::PrintToString(h.Refusals()) << LogNote(log);
    ASSERT_EQ(h.Issued().size(), 1u);
    if (kp.stall != Stall::kRenewAnswer) {
      api.HoldCertifiedHeartbeats(true);
      h.Set({.validFor = fiftyDays});
      // The first proving heartbeat came with the issued certificate, the second with the renewed.
      ASSERT_TRUE(Eventually([&] { return api.HeartbeatCertificates().size() >= 2; }))
          << LogNote(log);
      ASSERT_EQ(api.HeartbeatCertificates().back(), h.Issued().back());
    }
    if (kp.stall == Stall::kNextRenewAnswer) {
      h.Set({.validFor = fiftyDays, .holdRenew = true});
      api.HoldCertifiedHeartbeats(false);
      ASSERT_TRUE(Eventually([&] { return h.Count("/renew") >= 2; })) << LogNote(log);
    }
    const auto issued = h.Issued();
    ASSERT_EQ(issued.size(), 2u - (kp.stall == Stall::kRenewAnswer));
    p->Signal(SIGKILL);
    ASSERT_TRUE(p->Wait(30s));
    p.reset();

    const StoredPair left = ReadCloudPair(site.dir);
    EXPECT_TRUE(IsAPair(left));
    EXPECT_EQ(left.cert, issued[kp.newKept ? 1 : 0]);
    EXPECT_TRUE(h.Refusals().empty()) << ::testing::PrintToString(h.Refusals());

    // The restart presents what was left over mutual TLS and ends with a certificate of its own.
    const std::size_t renewsBefore = h.ClientCertificates("/renew").size();
    const std::size_t provedBefore = api.HeartbeatCertificates().size();
    h.Set({});
    api.HoldCertifiedHeartbeats(false);
    auto again = run();
    StoredPair now;
    ASSERT_TRUE(Eventually(
        [&] {
          now = ReadCloudPair(site.dir);
          auto info = certs::Inspect(now.cert);
          return info &&
                 info->not_after > std::chrono::system_clock::now() + std::chrono::hours(24 * 300);
        },
        60s))
        << ::testing::PrintToString(h.Refusals()) << LogNote(log);
    EXPECT_TRUE(IsAPair(now));
    EXPECT_EQ(now.key, left.key);
    auto presented = h.ClientCertificates("/renew");
    ASSERT_GT(presented.size(), renewsBefore);
    EXPECT_EQ(presented[renewsBefore], left.cert);
    auto proved = api.HeartbeatCertificates();
    ASSERT_GT(proved.size(), provedBefore);
    EXPECT_EQ(proved.back(), now.cert);
    EXPECT_EQ(again->Stop(30s), "");
    if (HasFailure()) return;
  }
}

TEST(UploadsEndToEnd, TheTestCommandsReportTheirOutcome) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& uploads = site.api->UploadEndpoints();
  auto run = [&](const std::string& flag) {
    auto p = site.Run({}, "", {flag});
    auto code = p->Wait(90s);
    return std::make_pair(code.value_or(-1), p->Stdout());
  };
  auto [code, said] = run("-publish_log=hello");
  EXPECT_EQ(code, 0) << said;
  EXPECT_NE(said.find("publish_log: published"), std::string::npos) << said;
  bool found = false;
  for (const auto& e : uploads.Logs()) {
    found |= e.value("message", "") == "hello" && e.value("caller", "") == "TEST LOG PUBLISHER";
  }
  EXPECT_TRUE(found);

  std::tie(code, said) = run("-publish_panic=panic: boom");
  EXPECT_EQ(code, 0) << said;
  ASSERT_EQ(uploads.Panics().size(), 1u);
  EXPECT_EQ(uploads.Panics()[0].body, "panic: boom");

  uploads.FailNext("/scUpload/panic/", 500);
  std::tie(code, said) = run("-publish_panic=panic: again");
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("status code : 500"), std::string::npos) << said;
  EXPECT_EQ(uploads.Panics().size(), 1u);
  EXPECT_TRUE(uploads.Refusals().empty()) << ::testing::PrintToString(uploads.Refusals());
}

}  // namespace
}  // namespace simcloud
