// The built executable on a provisioned site: a site without a cloud certificate gets one and
// renews it over mutual TLS; the test commands upload through the simulated cloud API host.
#include <gtest/gtest.h>

#include "database/sql/db.h"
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

struct ProvisionedSite {
  void SetUp() {
    auto c = SimCloud::New(kOrg, "Org E2E");
    ASSERT_TRUE(c);
    cloud.emplace(std::move(*c));
    ProvisionFresh(*cloud, dir, out, kSite);
    if (::testing::Test::HasFatalFailure()) return;
    auto s = TaskService::Start();
    ASSERT_TRUE(s);
    api = std::move(*s);
  }
  std::optional<SimCloud> cloud;
  testing_support::TempDir dir, out;
  std::unique_ptr<TaskService> api;
};

TEST(CloudCertificateEndToEnd, ASiteWithoutOneGetsACertificateThenRenewsItOverMutualTLS) {
  if (!kIsolated->ok()) GTEST_SKIP() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp();
  if (HasFatalFailure()) return;
  DeleteCloudCertificate(site.dir);
  if (HasFatalFailure()) return;
  auto ca = certs::NewCA({.common_name = "cloud certificates CA"});
  ASSERT_TRUE(ca);
  auto hosts = CertHosts::Start(*ca);
  ASSERT_TRUE(hosts);
  // Fifty days: the next daily check renews it.
  (*hosts)->Set({.validFor = std::chrono::hours(24 * 50)});
  auto log = site.dir / "sitectrl.log";
  Process p(testing_support::ExecutablePath(),
            {.args = {"-datadir=" + site.dir.str(), "-autoupdate=false"},
             .env = CloudRunEnv(site.api->BaseURL(),
                                {{"TARN_SC_CERT_ISSUE_URL_PROD", (*hosts)->IssueBase()},
                                 {"TARN_SC_CERT_RENEW_URL_PROD", (*hosts)->RenewBase()},
                                 {"TARN_SC_CERT_RENEW_INTERVAL", "2s"}},
                                site.api->CACertPEM() + (*hosts)->CACertPEM(), site.dir.path()),
             .cwd = site.out.path(),
             .output_dir = site.out.path()});
  bool renewed = false;
  for (int i = 0; i < 300 && !renewed; ++i) {
    renewed = (*hosts)->Issued().size() >= 2;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(renewed) << ::testing::PrintToString((*hosts)->Refusals()) << LogNote(log);
  EXPECT_EQ((*hosts)->Count("/issue"), 1) << LogNote(log);
  auto presented = (*hosts)->ClientCertificates("/renew");
  ASSERT_FALSE(presented.empty());
  EXPECT_EQ(certs::Inspect(presented[0])->serial_hex, certs::Inspect((*hosts)->Issued()[0])->serial_hex);
  EXPECT_TRUE(testing_support::WaitForText(log, "Cloud_Certificate_Expires", 10s)) << LogNote(log);
  EXPECT_TRUE((*hosts)->Refusals().empty()) << ::testing::PrintToString((*hosts)->Refusals());
  p.Signal(SIGINT);
  EXPECT_TRUE(p.Wait(30s));
}

TEST(UploadsEndToEnd, TheTestCommandsReportTheirOutcome) {
  if (!kIsolated->ok()) GTEST_SKIP() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp();
  if (HasFatalFailure()) return;
  auto& uploads = site.api->UploadEndpoints();
  auto run = [&](const std::string& flag) {
    Process p(testing_support::ExecutablePath(),
              {.args = {"-datadir=" + site.dir.str(), "-autoupdate=false", flag},
               .env = CloudRunEnv(site.api->BaseURL(), {}, site.api->CACertPEM(), site.dir.path()),
               .cwd = site.out.path(),
               .output_dir = site.out.path()});
    auto code = p.Wait(90s);
    return std::make_pair(code.value_or(-1), p.Stdout());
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
