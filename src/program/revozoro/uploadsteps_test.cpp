#include "program/revozoro/uploadsteps.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "program/revozoro/services.h"
#include "testing/simcloud/simcloud.h"
#include "testing/simcloud/uploads.h"
#include "testing/tempdir/tempdir.h"
#include "types/register.h"

namespace revozoro {
namespace {

// A site provisioned by the simulated cloud, whose cloud API host is the upload endpoints.
class PanicReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = simcloud::Uploads::Start();
    ASSERT_TRUE(sim);
    uploads_ = std::move(*sim);
    ::setenv("TARN_SC_CLOUD_API_URL_PROD", uploads_->BaseURL().c_str(), 1);
    auto db = sql::DB::Open((dir_.path() / "rivizezozud.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    s_.db = *db;
    ASSERT_TRUE(s_.db->Initialize());
    s_.entities = std::make_shared<eventsource::Handler>(s_.db);
    types::RegisterEntityTypes(*s_.entities);
    s_.config = config::Handler::New(dir_.str());
    s_.proxy = httpproxy::Handler::New(*s_.config->GetFileConfig());
    http::client::Options o;
    o.timeout = std::chrono::seconds(10);
    s_.cloudClient = std::make_shared<httpproxy::ProxiedClient>(o, s_.proxy->ProxyFunc());
    s_.manifest.Version = "1.2.3";
    s_.memoryLog = std::make_shared<logger::MemLogger>();
    s_.provisioning = provisioning::Handler::New(s_.db, s_.entities, s_.config,
                                                 {.executable_dir = dir_.str(), .data_dir = dir_.str()});
  }
  void TearDown() override { ::unsetenv("TARN_SC_CLOUD_API_URL_PROD"); }

  void Provision() {
    auto cloud = simcloud::SimCloud::New("org-1", "Org One");
    ASSERT_TRUE(cloud);
    auto csrs = s_.provisioning->GetCSRs("org-1", "site-1");
    ASSERT_TRUE(csrs);
    auto set = cloud->Sign({(*csrs)[0], (*csrs)[1], (*csrs)[2], (*csrs)[3]});
    ASSERT_TRUE(set);
    ASSERT_TRUE(s_.provisioning->SetSignedCertificates(
        "Lobby", "", {set->org_ca, "Org One", set->site_ca, set->server, set->mqtt, set->cloud}));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<simcloud::Uploads> uploads_;
  Services s_;
};

TEST_F(PanicReport, ThePreviousCrashTextArrivesOnceWithModeUnknown) {
  Provision();
  if (HasFatalFailure()) return;
  const std::string crash = "panic: runtime error\n\ngoroutine 1 [running]:\nmain.main()\n";
  s_.memoryLog->SetPanic(crash);
  ReportPreviousPanic(s_);
  ReportPreviousPanic(s_);  // the text was taken
  auto got = uploads_->Panics();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(uploads_->Refusals());
  EXPECT_EQ(got[0].body, crash);
  EXPECT_EQ(got[0].mode, "unknown");
  EXPECT_FALSE(s_.memoryLog->PanicExists());

  s_.memoryLog->SetPanic("service rivizezozud is stopping\n");  // an orderly stop
  ReportPreviousPanic(s_);
  EXPECT_EQ(uploads_->Panics().size(), 1u);
}

TEST_F(PanicReport, AnUnprovisionedSiteDropsTheText) {
  s_.memoryLog->SetPanic("panic: early\n");
  ReportPreviousPanic(s_);
  EXPECT_TRUE(uploads_->Panics().empty());
  EXPECT_FALSE(s_.memoryLog->PanicExists());
}

}  // namespace
}  // namespace revozoro
