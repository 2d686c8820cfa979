/*
 * Runs the crash report and the resource watchdog's profile upload against simulated cloud
 * endpoints. The fixture opens a fresh database in a temporary directory and fills in the Services
 * members these steps use, but leaves the site unprovisioned; a test that needs an identity calls
 * Provision first. The tests then look at what the simulated endpoints received, and print the
 * refused requests when the count is wrong.
 */
#include "program/revozoro/uploadsteps.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/digitalsignature/digitalsignature.h"
#include "profiling/decode_test.h"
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
  // The URL variable is set before any step asks for the API address. s_.publisher stays empty:
  // the crash report makes its own, and the profile test sets one.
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
    s_.provisioning = provisioning::Handler::New(
        s_.db, s_.entities, s_.config, {.executable_dir = dir_.str(), .data_dir = dir_.str()});
  }
  // The environment belongs to the whole process, so the variable would otherwise leak into later
  // tests.
  void TearDown() override { ::unsetenv("TARN_SC_CLOUD_API_URL_PROD"); }

  // A failing ASSERT leaves only this helper and not the test that called it, which is why callers
  // check HasFatalFailure() straight afterwards.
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

  // Members are destroyed in reverse order, so s_ lets go of the database before dir_ removes its
  // directory. stops_ comes before s_ because s_ is initialised with it.
  testing_support::TempDir dir_;
  std::unique_ptr<simcloud::Uploads> uploads_;
  StopStack stops_;
  Services s_{.stops = stops_, .scheduler = utils::Scheduler::Process()};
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

  // ReportPreviousPanic does not look at the wording itself; the count staying at 1 pins down that
  // the message of an orderly stop adds no upload.
  s_.memoryLog->SetPanic("service rivizezozud is stopping\n");  // an orderly stop
  ReportPreviousPanic(s_);
  EXPECT_EQ(uploads_->Panics().size(), 1u);
}

// Returns (name, contents) pairs in archive order, which the profile test relies on when it
// expects the heap profile first and the processor profile second.
std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    std::pair<std::string, std::string> z{archive_entry_pathname(e), ""};
    char buf[8192];
    // archive_read_data gives 0 at the end of an entry and a negative value on an error; either
    // ends the loop, so a damaged entry comes back cut short.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;)
      z.second.append(buf, n);
    out.push_back(std::move(z));
  }
  return out;
}

// The volatile pointer keeps the compiler from dropping an allocation that nobody reads.
char* volatile bigBlock = nullptr;
// Must stay out of line and keep its name: the test finds the allocation in the heap profile by
// the frame "HoldBigBlock".
[[gnu::noinline]] void HoldBigBlock() { bigBlock = new char[40 << 20]; }

// Over its heap limit the watchdog uploads the profiles, both in the pprof format, and then
// restarts; the heap profile holds the allocation that is there.
using ProvisionedSite = PanicReport;
// The figures are made up, so no real memory pressure is needed: 1 GiB of total memory gives a
// heap limit of 512 MiB, and the claimed heap of 1 TiB is over it. The real 40 MiB block is there
// only to be found in the profile.
TEST_F(ProvisionedSite, TheWatchdogUploadsBothProfilesBeforeItRestarts) {
  Provision();
  if (HasFatalFailure()) return;
  auto key = digitalsignature::PrivateKey::FromPEM(*s_.provisioning->CloudKey());
  ASSERT_TRUE(key);
  s_.publisher = std::make_shared<cloud::Publisher>(cloud::PublisherConfig{
      .trackName = "stable",
      .cloudEnv = "prod",
      .signer = std::make_shared<digitalsignature::Handler>("org-1_site-1", *key),
      .orgID = "org-1",
      .siteID = "site-1",
      .mode = "revozoro",
      .version = "1.2.3",
      .proxyFunc = s_.proxy->ProxyFunc(),
      .tlsHTTPClient = s_.cloudClient});
  ::setenv("TARN_SC_PROFILE_CPU_SAMPLE", "200ms", 1);
  // The variable is needed just for this call, which reads it while building the profiling
  // publisher; 200 ms replaces the 30 s sample.
  auto deps = ResourceWatchdogDeps(s_);
  ::unsetenv("TARN_SC_PROFILE_CPU_SAMPLE");
  bool restarted = false;
  // Without a function here CheckResources would fall back to restarting the real service.
  deps.restart = [&] { restarted = true; };
  HoldBigBlock();
  watchdog::ResourceFigures f;
  f.total_memory = 1ULL << 30;
  f.heap = 1ULL << 40;
  EXPECT_TRUE(watchdog::CheckResources(f, deps));
  EXPECT_TRUE(restarted);
  auto got = uploads_->Profiles();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(uploads_->Refusals());
  auto entries = ReadZip(got[0].body);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "heap_profile.pprof");
  EXPECT_EQ(entries[1].first, "cpu_profile.pprof");
  auto heap = profiling::testread::Decode(entries[0].second);
  ASSERT_TRUE(heap);
  // 40 << 20 is 41943040 bytes, the exact size of the one block, so the profile has to report it
  // unrounded.
  EXPECT_EQ(profiling::testread::ValueWith(*heap, "HoldBigBlock", 3), 40 << 20);
  auto cpu = profiling::testread::Decode(entries[1].second);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(profiling::testread::SampleTypes(*cpu),
            (std::vector<std::string>{"samples/count", "cpu/nanoseconds"}));
  // Freed only now, because the block had to be live while the heap profile was taken.
  delete[] bigBlock;
}

// Provision is not called, so the report returns at its first check. The text is gone all the
// same, since it is cleared before the report.
TEST_F(PanicReport, AnUnprovisionedSiteDropsTheText) {
  s_.memoryLog->SetPanic("panic: early\n");
  ReportPreviousPanic(s_);
  EXPECT_TRUE(uploads_->Panics().empty());
  EXPECT_FALSE(s_.memoryLog->PanicExists());
}

}  // namespace
}  // namespace revozoro
