// The metrics gateway client and its service key against the simulated metrics back end,
// over HTTPS with the program's own HTTP client and the site's request signer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "httpclient/client.h"
#include "metrics/apigw/client.h"
#include "metrics/apigw/datasigner.h"
#include "pkg/digitalsignature/digitalsignature.h"
#include "testing/certs/certs.h"
#include "testing/simcloud/metrics.h"
#include "testing/tempdir/tempdir.h"

namespace simcloud {
namespace {

using namespace std::chrono_literals;
namespace apigw = metrics::apigw;

// A wall clock the test moves on (for the one-registration-a-minute rule).
struct SteppedClock {
  // Guards offset, so that the clock can be read on another thread while the test advances it.
  std::mutex mu;
  std::chrono::system_clock::duration offset{};
  // The returned clock points back at this object, which must outlive whatever uses it. Only now()
  // is shifted: sleep stays real, so Advance does not shorten a wait.
  apigw::Clock AsClock() {
    auto real = apigw::Clock::Real();
    return {.now =
                [this] {
                  std::lock_guard l(mu);
                  return std::chrono::system_clock::now() + offset;
                },
            .sleep = real.sleep};
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(mu);
    offset += d;
  }
};

// Signers and clients made from a Site call back into its members, so a test declares the Site
// first and it is destroyed last.
struct Site {
  testing_support::TempDir dir;
  certs::Issued ca, site;
  std::unique_ptr<MetricsBackEnd> cloud;
  std::unique_ptr<http::client::Client> http;
  std::unique_ptr<digitalsignature::Handler> site_signer;
  SteppedClock clock;
  std::stop_source stop;

  void SetUp() {
    auto c = certs::NewCA({.common_name = "site CA"});
    ASSERT_TRUE(c);
    ca = *c;
    // The back end checks the site JWT as PS512, which is an RSA signature, so the leaf needs an
    // RSA key.
    auto leaf =
        certs::NewLeaf(ca, {.subject = {.common_name = "site-1"}}, certs::KeyType::kRSA2048);
    ASSERT_TRUE(leaf);
    site = *leaf;
    auto m = MetricsBackEnd::Start(
        {.site_cert_pem = site.cert_pem, .site_id = "site-1", .org_id = "org-1"});
    ASSERT_TRUE(m) << m.error().Message();
    cloud = std::move(*m);
    // The client trusts the CA the back end made for its loopback listener. The site CA above
    // plays no part in the TLS connection.
    http = std::make_unique<http::client::Client>(http::client::Options{
        .timeout = 30s, .ca_pem = cloud->CACertPEM(), .max_response_body_bytes = 1 << 20});
    auto key = digitalsignature::PrivateKey::FromPEM(site.key_pem);
    ASSERT_TRUE(key);
    site_signer = std::make_unique<digitalsignature::Handler>("org-1_site-1", *key);
  }

  apigw::Doer Doer() {
    return [this](const http::client::Request& r) { return http->Do(r); };
  }

  // Each call uses the same directory, which is how a second call stands for a restart that finds
  // the first one's key. The site and org ids must equal those given to MetricsBackEnd::Start, or
  // onboarding is refused.
  errors::Result<std::unique_ptr<apigw::DataSigner>> NewSigner() {
    apigw::SignerConfig cfg{.base_url = cloud->BaseURL(),
                            .user_agent_base = "TarnMetricsService(SC)/9.1.0",
                            .env = "dev",
                            .track = "stable",
                            .site_id = "site-1",
                            .org_id = "org-1",
                            .dir = dir.str(),
                            .clock = clock.AsClock()};
    return apigw::DataSigner::New(
        stop.get_token(), cfg,
        [this](std::stop_token, http::client::Header& h) -> errors::Status {
          // Signs with the key of the certificate the back end was started with; Onboard verifies
          // the site JWT against that certificate.
          auto s = site_signer->SignRequest(&h);
          if (!s) return errors::Fail(s.error());
          return errors::Ok();
        },
        Doer());
  }
};

TEST(MetricsBackEndE2E, OnboardsOnceAndARestartSendsNone) {
  Site s;
  s.SetUp();
  auto signer = s.NewSigner();
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ(s.cloud->Onboardings(), 1);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(s.cloud->Refusals().empty()) << s.cloud->Refusals().front();
  struct stat st {};
  ASSERT_EQ(::stat((s.dir / apigw::kKeyFileName).c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves the private key readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart loads the key: no registration, and its token is accepted.
  signer->reset();
  auto again = s.NewSigner();
  ASSERT_TRUE(again);
  EXPECT_EQ(s.cloud->Onboardings(), 1);
  apigw::Client client(s.stop.get_token(), std::shared_ptr<apigw::DataSigner>(std::move(*again)),
                       s.Doer(), {.base_url = s.cloud->BaseURL()}, nullptr, nullptr);
  // Success shows that the loaded key is the registered one, since the back end accepts no token
  // signed with another.
  ASSERT_TRUE(client.ReportDevices(s.stop.get_token(), {"ACCC1", "ACCC2"}));
  EXPECT_EQ(s.cloud->ReportedDevices(),
            (std::vector<std::vector<std::string>>{{"ACCC1", "ACCC2"}}));
}

TEST(MetricsBackEndE2E, RefusedTokensRegisterAtMostOnceAMinuteAndNeverEndTheProcess) {
  Site s;
  s.SetUp();
  auto made = s.NewSigner();
  ASSERT_TRUE(made);
  std::shared_ptr<apigw::DataSigner> signer = std::move(*made);
  int hook = 0;
  std::vector<std::string> errs;
  std::mutex mu;
  apigw::Client client(
      s.stop.get_token(), signer, s.Doer(),
      {.base_url = s.cloud->BaseURL(), .on_repeated_onboard_failure = [&] { ++hook; }}, nullptr,
      [&](const errors::Error& e) {
        // Keeps errs consistent should the client report an error from a thread other than the
        // test's.
        std::lock_guard l(mu);
        errs.push_back(e.Message());
      });
  const auto st = s.stop.get_token();

  // A 401: one registration, and the retry carries the new key's token, which alone is accepted
  // now.
  s.clock.Advance(61s);
  // The first attempt uses up the single refusal, so the retry meets only the ordinary token
  // check.
  s.cloud->RefuseTokens(1);
  ASSERT_TRUE(client.GetOptInStatus(st));
  // One registration from NewSigner and one after the 401.
  EXPECT_EQ(s.cloud->Onboardings(), 2);
  EXPECT_EQ(signer->Registrations(), 2u);

  // Another 401 within the minute: no registration, the retry is accepted.
  s.cloud->RefuseTokens(1);
  ASSERT_TRUE(client.ReportDevices(st, {"A"}));
  // The clock has not been advanced since the last registration, so the count stays at 2. The old
  // token is good again because the switch is back at 0.
  EXPECT_EQ(s.cloud->Onboardings(), 2);

  // Always 401: one registration, then the owner's hook; the process lives on.
  s.clock.Advance(61s);
  s.cloud->RefuseTokens(-1);
  auto r = client.ReportDevices(st, {"B"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(apigw::ErrRepeatedlyFailedToOnboard));
  EXPECT_EQ(hook, 1);
  // Exactly one more than before, although the retry was refused as well. Onboard does not look at
  // the token switch, so this registration succeeded and its key is in force.
  EXPECT_EQ(s.cloud->Onboardings(), 3);
  EXPECT_EQ(errs.back(), "failed repeatedly to onboard");
  // -1 does not run out by itself; without this reset the last report would be refused too.
  s.cloud->RefuseTokens(0);
  EXPECT_TRUE(client.ReportDevices(st, {"C"}));
}

TEST(MetricsBackEndE2E, RecordsLogLinesAndServiceMetricsArrive) {
  Site s;
  s.SetUp();
  auto made = s.NewSigner();
  ASSERT_TRUE(made);
  std::vector<std::string> errs;
  std::mutex mu;
  apigw::Client client(s.stop.get_token(), std::shared_ptr<apigw::DataSigner>(std::move(*made)),
                       s.Doer(), {.base_url = s.cloud->BaseURL()}, nullptr,
                       [&](const errors::Error& e) {
                         std::lock_guard l(mu);
                         errs.push_back(e.Message());
                       });
  const auto st = s.stop.get_token();
  for (const char* rec : {R"({"serial":"A"})", R"({"serial":"B"})", R"({"serial":"C"})"}) {
    ASSERT_TRUE(client.SendDelimited(rec));
  }
  ASSERT_TRUE(client.SendLogLine("{\"level\":\"info\",\"time\":1,\"message\":\"one\"}\n"));
  ASSERT_TRUE(client.SendLogLine("{\"level\":\"warn\",\"time\":2,\"message\":\"two\"}\n"));
  // Records and log lines are compared right after this, so Close has to have delivered whatever
  // was still buffered.
  client.Close();
  // The back end splits at the 0x00 bytes and drops them, so the records compare equal to the bare
  // JSON texts, in sending order.
  EXPECT_EQ(s.cloud->Records(), (std::vector<std::string>{R"({"serial":"A"})", R"({"serial":"B"})",
                                                          R"({"serial":"C"})"}));
  EXPECT_EQ(s.cloud->LogLines().size(), 2u);

  // A fixed time lets the timestamp be compared exactly, and shows that it is sent in whole
  // seconds.
  auto t = std::chrono::system_clock::time_point(1700000000s);
  ASSERT_TRUE(client.PutMetricsData(
      st, {{{"site", "site-1"}}, {{"Devices", t, 3, "Count"}}, "TarnMetrics"}));
  ASSERT_EQ(s.cloud->ServiceMetrics().size(), 1u);
  EXPECT_EQ(s.cloud->ServiceMetrics()[0]["data"]["metrics"][0]["timestamp"], 1700000000);

  // The back end starts with opt-in true, so only false proves that the answer was really read.
  s.cloud->SetOptIn(false);
  auto optin = client.GetOptInStatus(st);
  ASSERT_TRUE(optin);
  EXPECT_FALSE(*optin);
  // No branding is set yet, so the back end answers 404. The client treats that as a success that
  // carries just the organization id.
  auto none = client.GetOrgBranding(st, "org-1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->OrganizationId, "org-1");
  s.cloud->SetBranding(nlohmann::json{
      {"organization_id", "org-1"}, {"endpoint", "brand.test"}, {"client_ids", {"c1"}}});
  auto brand = client.GetOrgBranding(st, "org-1");
  ASSERT_TRUE(brand);
  EXPECT_EQ(brand->Branding, "brand.test");

  // A 500 for device metrics: one attempt, the chunk is dropped and reported.
  s.cloud->SetStatus("/devicemetrics", 500);
  ASSERT_TRUE(client.SendDelimited("lost"));
  client.Close();
  // The three records above went out in one request and "lost" in a second; a retry after the 500
  // would make it 3.
  EXPECT_EQ(s.cloud->Requests("/devicemetrics"), 2);
  // Comparing the whole list also shows that the earlier steps, the 404 for branding among them,
  // reported no error.
  EXPECT_EQ(errs,
            (std::vector<std::string>{"sendDeviceMetrics: got '500' response code from apigw"}));
  // Simulated statuses and the branding 404 are not refusals, so an empty list means every request
  // passed the header, gzip and token checks.
  EXPECT_TRUE(s.cloud->Refusals().empty());
}

}  // namespace
}  // namespace simcloud
