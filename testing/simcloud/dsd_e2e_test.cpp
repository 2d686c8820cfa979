// The built executable with twenty site devices in its database, provisioned by the simulated
// cloud, against the simulated software functions: the recommended firmware policy over all
// devices and their desired firmware, then a restart with another recommended rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "database/database.h"
#include "eventsource/eventsource.h"
#include "testing/netns/isolated.h"
#include "testing/runner/runner.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/simcloud.h"
#include "testing/tempdir/tempdir.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/register.h"

namespace simcloud {
namespace {

using testing_support::Process;
using testing_support::ReadWholeFile;
using testing_support::WaitForText;

// Runs during static initialization, before gtest starts the test; the test skips itself when this
// result is not ok.
static auto* const kIsolatedDSD = netns::IsolateTestProcess();

// The expected log text in the test spells this number out as "all 20", so the two change
// together. It also becomes the last octet of an address, which limits it to 254.
constexpr int kDevices = 20;
// Logged in both runs; the test waits for it before it stops the program and reads the database.
constexpr const char* kDone = "Done running update of desired firmware for devices at startup";

// Fills the database before the program first starts. It runs inside dir because the database is
// opened relative to the working directory.
void SeedSite(const std::filesystem::path& dir) {
  InDir(dir, [] {
    auto db = database::New();
    eventsource::Handler store(db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(true);
    // Devices 1 to 10 become P3265 and 11 to 20 become Q1800, so two models need a firmware list.
    // The ID takes the index as six hex digits: device 20 is ACCC8E000014 at 10.0.0.20.
    for (int i = 1; i <= kDevices; ++i) {
      types::Device d;
      d.DeviceID = fmt::format("ACCC8E{:06X}", i);
      d.IP = fmt::format("10.0.0.{}", i);
      d.PresentationURL = "http://" + *d.IP + "/";
      d.HardwareID = i <= kDevices / 2 ? "P3265.1" : "Q1800";
      d.ModelName = i <= kDevices / 2 ? "TARN P3265" : "TARN Q1800";
      d.FirmwareVersion = "9.80.10";
      d.IsPartOfSite = true;
      tx.MustPut(d);
    }
    tx.MustCommit();
    (void)db->Close();
  });
}

// What one run left in the database, copied out so that the checks need no open transaction.
struct Seen {
  std::size_t recommendedConnections = 0;
  int recommendedPolicies = 0;
  std::map<std::string, std::string> desired;  // device -> desired firmware version
};

// Call it only while the program is stopped, as the test does. A failed ASSERT leaves just the
// lambda, so the working directory is still restored and the caller gets an empty Seen, which
// fails its counts.
Seen ReadSite(const std::filesystem::path& dir) {
  Seen s;
  InDir(dir, [&] {
    auto db = sql::DB::Open("rivizezozud.sqlite3?_journal_mode=WAL");
    ASSERT_TRUE(db);
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(false);
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      if (p.Settings && p.Settings->FirmwareDeploy &&
          p.Settings->FirmwareDeploy->FirmwarePolicyRule == "QIVR_RECOMMENDED") {
        ++s.recommendedPolicies;
        // With several matching policies this keeps the connections of the last one, so the number
        // means something only together with a policy count of 1.
        s.recommendedConnections = p.DeviceConnections ? p.DeviceConnections->size() : 0;
      }
    }
    for (auto& [id, d] : tx.MustValueMap<types::Device>()) {
      // Devices without desired firmware stay out of the map, so its size counts those that have
      // one. Firmware without a version is kept as "" and fails the version comparison.
      if (d.DesiredFirmware) s.desired[id] = d.DesiredFirmware->Version.value_or("");
    }
    tx.MustRollback();
    (void)(*db)->Close();
  });
  return s;
}

TEST(DeployerEndToEnd, TwentySiteDevicesGetTheRecommendedPolicyAndTheirDesiredFirmware) {
  if (!kIsolatedDSD->ok()) SC_SKIP_MISSING() << kIsolatedDSD->why();
  testing_support::TempDir dir, out;
  int api = testing_support::FreePort();
  int discovery = testing_support::FreePort();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(dir / "rivizezozud.json")
      << nlohmann::json{{"Ports", {{"API", api}, {"HTTPDiscovery", discovery}}}}.dump();
  SeedSite(dir.path());

  // Both keys must equal the ones handed to the program in env below.
  auto dsd = DSDFunctions::Start("sn-key", "sw_key_e2e1");
  ASSERT_TRUE(dsd);
  DSDFunctions::Model m;
  auto fw = [](std::int64_t id, std::string v, std::string track, bool latest) {
    return DSDFunctions::Firmware{.id = id,
                                  .version = v,
                                  .track = track,
                                  .url = "https://dl.tarn.com/fw/" + v,
                                  .is_latest = latest};
  };
  // The devices run 9.80.10. The two entries marked latest sit on different tracks, so the outcome
  // shows which rule was applied: 9.80.20 in the first run, 11.3.0 under LATEST.
  m.final = {fw(1, "9.80.10", "TARN OS LTS 2020", false),
             fw(2, "9.80.20", "TARN OS LTS 2020", true), fw(3, "11.3.0", "active", true)};
  (*dsd)->SetModel("P3265", m);
  (*dsd)->SetModel("Q1800", m);
  std::string base = (*dsd)->BaseURL();
  // Cuts the functions' path off, leaving the root that the program gets as its cloud API address.
  std::string api_root = base.substr(0, base.rfind("/deviceSoftwareDeploy"));
  const std::map<std::string, std::string> env = {
      {"SC_COVERAGE", "true"},
      {"TARN_SC_SW_INFO_API_KEY", "sw_key_e2e1"},
      {"TARN_SC_SN_INFO_API_KEY", "sn-key"},
      {"TARN_SC_PUBLIC_IP_URL", "http://127.0.0.1:1/ip"},
      {"TARN_SC_AWS_TLS_CHECK_HOST", "http://127.0.0.1:1"},
      {"TARN_SC_CLOUD_API_URL_DEV", api_root},
      {"TARN_SC_CLOUD_API_URL_STAGE", api_root},
      {"TARN_SC_CLOUD_API_URL_PROD", api_root}};
  auto log = dir / "sitectrl.log";
  {
    Process p(testing_support::ExecutablePath(),
              {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
               .env = env,
               .cwd = out.path(),
               .output_dir = out.path()});
    // Provisioning can only be posted once this port is served; the number in the text is the API
    // port from the configuration.
    ASSERT_TRUE(WaitForText(log, fmt::format("serving provisioning api TLS on port: {}", api),
                            std::chrono::seconds(90)))
        << ReadWholeFile(log);
    std::string pin = ReadWholeFile(dir / "pin");
    auto cloud = SimCloud::New("0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40", "Org E2E");
    ASSERT_TRUE(cloud);
    auto reply = cloud->Provision(fmt::format("https://127.0.0.1:{}", api), pin,
                                  "5e1a7c3b-9d2f-4b6e-8a0c-1f4d3e2b7a95", {{"siteName", "E2E"}});
    // A missing reply is an error of the call itself; an answer from the program with another
    // status is caught by the next check.
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    // The models reach the store through the catalogue, which starts after the deployer: the
    // first device waits for its model, the others find theirs.
    ASSERT_TRUE(WaitForText(log, kDone, std::chrono::seconds(120))) << ReadWholeFile(log);
    // An empty string is the expected result of a stop. The process has to end before ReadSite
    // opens its database.
    EXPECT_EQ(p.Stop(std::chrono::seconds(30)), "");
  }
  auto first = ReadSite(dir.path());
  EXPECT_EQ(first.recommendedPolicies, 1);
  EXPECT_EQ(first.recommendedConnections, static_cast<std::size_t>(kDevices));
  EXPECT_NE(ReadWholeFile(log).find(
                "Created QIVR Recommended firmware policy and applied it to all 20 site devices"),
            std::string::npos);
  // The loop below would pass on an empty map, so the size is what proves that each device got
  // firmware.
  EXPECT_EQ(first.desired.size(), static_cast<std::size_t>(kDevices)) << ReadWholeFile(log);
  for (const auto& [id, v] : first.desired) EXPECT_EQ(v, "9.80.20") << id;

  // Moves the first log away, as its kDone line would otherwise satisfy the wait in the second run
  // at once.
  std::filesystem::rename(log, dir / "first-run.log");
  {
    // Same data directory and environment, no provisioning this time: the site is already
    // provisioned and only the rule argument differs.
    Process p(
        testing_support::ExecutablePath(),
        {.args = {"-datadir=" + dir.str(), "-autoupdate=false", "-recommended_fw_rule=LATEST"},
         .env = env,
         .cwd = out.path(),
         .output_dir = out.path()});
    ASSERT_TRUE(WaitForText(log, kDone, std::chrono::seconds(120))) << ReadWholeFile(log);
    EXPECT_EQ(p.Stop(std::chrono::seconds(30)), "");
  }
  EXPECT_NE(ReadWholeFile(log).find("Overriding RecommendedFirmwareRule: \"LATEST\""),
            std::string::npos);
  auto second = ReadSite(dir.path());
  // Still one: the restart must reuse the stored policy, not add a second, while the desired
  // versions move from 9.80.20 to 11.3.0.
  EXPECT_EQ(second.recommendedPolicies, 1);
  EXPECT_EQ(second.desired.size(), static_cast<std::size_t>(kDevices));
  for (const auto& [id, v] : second.desired) EXPECT_EQ(v, "11.3.0") << id;
}

}  // namespace
}  // namespace simcloud
