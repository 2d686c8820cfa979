// The built executable's core-dump collector against the simulated metrics back end and three
// simulated devices (one over HTTPS): the back end's choice is listened to, a dump arrives
// byte for byte with its metadata and signed headers, the CC metrics reach "qel/cc", a rate
// limit leaves a dump unsent, and a failing filter stops the listeners until the next pass.
#include <gtest/gtest.h>

#include "testing/netns/isolated.h"
#include "testing/simcloud/coredumps.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/metrics.h"
#include "testing/simcloud/seed.h"
#include "testing/simdevice/simdevice.h"

namespace simcloud {
namespace {

static auto* const kIsolatedCoreDumps = netns::IsolateTestProcess();

constexpr const char* kOrg = "5b0c7e1a-2d4f-4a6b-8c9d-0e1f2a3b4c5d";
constexpr const char* kSite = "6c1d8f2b-3e5a-4b7c-9d0e-1f2a3b4c5d6e";

// The names of the "qel/cc" service metrics sent so far.
std::vector<std::string> CCMetrics(const MetricsBackEnd& back) {
  std::vector<std::string> out;
  for (const auto& body : back.ServiceMetrics()) {
    const auto& data = body["data"];
    if (data.value("namespace", "") != "qel/cc" || !data["metrics"].is_array()) continue;
    for (const auto& m : data["metrics"]) out.push_back(m.value("name", ""));
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(CoreDumpsEndToEnd, ChosenDevicesDumpsAndFilterFailure) {
  if (!kIsolatedCoreDumps->ok()) SC_SKIP_MISSING() << kIsolatedCoreDumps->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto b = MetricsBackEnd::Start(
      {.site_cert_pem = site.cloud->LastSigned().mqtt, .site_id = kSite, .org_id = kOrg});
  ASSERT_TRUE(b) << b.error().Message();
  auto back = std::move(*b);
  auto c = CoreDumpBackEnd::Start();
  ASSERT_TRUE(c) << c.error().Message();
  std::shared_ptr<CoreDumpBackEnd> cores = std::move(*c);
  back->SetCoreDumps(cores);

  std::vector<std::unique_ptr<simdevice::SimDevice>> devs;
  for (int i = 1; i <= 3; i++) {
    auto d =
        simdevice::SimDevice::Start({.serial = fmt::format("ACCC0000000{}", i), .https = i == 3});
    ASSERT_TRUE(d) << d.error().Message();
    (*d)->SetParam("root.Properties.Firmware.Version", "11.1.9");
    (*d)->SetFeatureFlags({{"fast_boot", true, false}});
    devs.push_back(std::move(*d));
  }
  // The back end picks the HTTPS device and the first, in reverse order of the site's list.
  cores->SetChoice({devs[2]->Serial(), devs[0]->Serial()});
  WriteStore(site.dir.path(), [&](auto& tx) {
    for (auto& dev : devs)
      tx.MustPut(ReachableSiteDevice(dev->Serial(), dev->URL(), dev->Port(), "11.1.9"));
  });
  if (HasFatalFailure()) return;
  auto log = site.Log();
  auto p = site.Run(
      {
          {"TARN_SC_METRICS_URL_PROD", back->BaseURL()},
          {"TARN_SC_METRICS_URL_DEV", back->BaseURL()},
          {"TARN_SC_METRICS_START_DELAY", "10ms"},
          {"TARN_SC_METRICS_STATS_FLUSH", "200ms"},
          {"TARN_SC_COREDUMP_COORDINATION_PERIOD", "1s"},
          {"TARN_SC_COREDUMP_UPLOAD_ALLOW_HOSTS", "127.0.0.1"},
      },
      back->CACertPEM() + cores->UploadCACertPEM());

  ASSERT_TRUE(Eventually([&] {
    return devs[2]->CoreDumpPolls() >= 1 && devs[0]->CoreDumpPolls() >= 1;
  })) << LogNote(log);
  EXPECT_EQ(devs[1]->CoreDumpPolls(), 0);

  std::string dump(3 << 20, '\0');
  for (size_t i = 0; i < dump.size(); i++) dump[i] = static_cast<char>((i * 2654435761u) >> 11);
  devs[2]->OfferCoreDump(dump, "core_42.tgz");
  ASSERT_TRUE(Eventually([&] { return cores->Uploads().size() == 1; })) << LogNote(log);
  auto up = cores->Uploads()[0];
  EXPECT_TRUE(up.body == dump);
  EXPECT_EQ(up.headers["X-Amz-Date"], "20261227T100000Z");
  EXPECT_EQ(up.headers["X-Amz-Meta-N"], "1");
  auto meta = cores->Presigned().at(0);
  EXPECT_EQ(meta["root.Properties.System.SerialNumber"], devs[2]->Serial());
  EXPECT_EQ(meta["core_file_id"], "core_42.tgz");
  EXPECT_EQ(meta["feature_diff"], "fast_boot");
  EXPECT_EQ(meta["Env"], "serviceplatform-stable");
  EXPECT_EQ(meta["SiteID"], kSite);
  ASSERT_TRUE(Eventually([&] {
    auto m = CCMetrics(*back);
    return Has(m, "CoreDumpActiveListeners") && Has(m, "CoreDumpRegistered") &&
           Has(m, "CoreLoadDuration");
  })) << LogNote(log);

  // Rate limited: the dump is not sent.
  cores->RateLimit(-1);
  devs[0]->OfferCoreDump(std::string(1 << 20, 'x'), "core_7.tgz");
  ASSERT_TRUE(Eventually([&] { return Has(CCMetrics(*back), "CoreDumpRateLimited"); }))
      << LogNote(log);
  EXPECT_EQ(cores->Uploads().size(), 1u);
  EXPECT_EQ(cores->Presigned().size(), 2u);

  // Both listeners now wait for their hour. A failing filter stops them; the next pass that
  // chooses the devices starts them again, and they listen at once.
  int polls = devs[2]->CoreDumpPolls();
  int filters = back->Requests("/coredumps/filter");
  back->SetStatus("/coredumps/filter", 500);
  ASSERT_TRUE(Eventually([&] { return back->Requests("/coredumps/filter") > filters + 1; }));
  back->SetStatus("/coredumps/filter", 0);
  ASSERT_TRUE(Eventually([&] { return devs[2]->CoreDumpPolls() > polls; })) << LogNote(log);

  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
}

}  // namespace
}  // namespace simcloud
