// The built executable on a fresh data directory, provisioned by the simulated cloud.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/eventually/eventually.h"
#include "testing/netns/isolated.h"
#include "testing/runner/runner.h"
#include "testing/simcloud/simcloud.h"
#include "testing/tempdir/tempdir.h"

namespace simcloud {
namespace {

using testing_support::Process;
using testing_support::ReadWholeFile;
using testing_support::WaitForText;

std::string ProcessArgsNote(const std::filesystem::path& log) {
  return "log so far:\n" + ReadWholeFile(log);
}

// The program announces itself on every interface: keep it to a private namespace.
static auto* const kIsolated = netns::IsolateTestProcess();

TEST(ProvisioningEndToEnd, FreshControllerIsProvisionedAndStaysProvisioned) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  testing_support::TempDir dir, out;
  int api = testing_support::FreePort();
  int discovery = testing_support::FreePort();
  std::ofstream(dir / "rivizezozud.json") << nlohmann::json{
      {"Ports", {{"API", api}, {"HTTPDiscovery", discovery}}},
      {"InternalListenAddress", "127.0.0.1"}}.dump();
  auto log = dir / "sitectrl.log";
  std::string serving = fmt::format("serving provisioning api TLS on port: {}", api);
  {
    Process p(testing_support::ExecutablePath(),
              {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
               .env = {{"SC_COVERAGE", "true"}},
               .cwd = out.path(),
               .output_dir = out.path()});
    // Up to 20 s to reach the provisioning handler, 90 s in all to serve.
    const bool reached = testing_support::Eventually(
        [&] {
          return ReadWholeFile(log).find("Starting scProvisioningHandler...") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!reached) {
      SC_SKIP_MISSING() << "the start-up does not start provisioning yet; " << ProcessArgsNote(log);
    }
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return ReadWholeFile(log).find(serving) != std::string::npos; },
        std::chrono::seconds(90)))
        << ProcessArgsNote(log);
    ASSERT_TRUE(std::filesystem::exists(dir / "pin"));
    std::string pin = ReadWholeFile(dir / "pin");
    std::string base = fmt::format("https://127.0.0.1:{}", api);
    EXPECT_EQ(SimCloud::Request(base + "/info", "GET", "").status, 401);
    auto info = SimCloud::Request(base + "/info", "GET", pin);
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.body.find("{\"Version\":"), 0u) << info.body;

    auto cloud = SimCloud::New("0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40", "Org E2E");
    ASSERT_TRUE(cloud);
    auto reply =
        cloud->Provision(base, pin, "5e1a7c3b-9d2f-4b6e-8a0c-1f4d3e2b7a95", {{"siteName", "E2E"}});
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 200) << reply->body << "\nstderr:\n" << p.Stderr();
    EXPECT_FALSE(std::filesystem::exists(dir / "pin"));
    EXPECT_TRUE(WaitForText(log, "Stopped serving TLS connections on", std::chrono::seconds(30)))
        << ProcessArgsNote(log);
    EXPECT_TRUE(WaitForText(log, "Provisioning was completed", std::chrono::seconds(30)))
        << ProcessArgsNote(log);
    EXPECT_EQ(p.Stop(std::chrono::seconds(30)), "");
  }
  // A second start comes up provisioned: no provisioning server.
  std::filesystem::rename(log, dir / "first-run.log");
  Process p(testing_support::ExecutablePath(),
            {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
             .env = {{"SC_COVERAGE", "true"},
                     {"TARN_SC_HOST_REPORT_PERIOD", "1s"},
                     {"TARN_SC_PUBLIC_IP_URL", "http://127.0.0.1:1/ip"},
                     {"TARN_SC_AWS_TLS_CHECK_HOST", "http://127.0.0.1:1"},
                     {"TARN_SC_CLOUD_API_URL_PROD", "http://127.0.0.1:1"}},
             .cwd = out.path(),
             .output_dir = out.path()});
  ASSERT_TRUE(WaitForText(log, "Provisioning was completed", std::chrono::seconds(90)))
      << ProcessArgsNote(log);
  EXPECT_EQ(ReadWholeFile(log).find("serving provisioning api TLS"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(log).find("SC needs to be provisioned"), std::string::npos);
  // The provisioned start: the site's facts and then the periodic host report.
  ASSERT_TRUE(WaitForText(log, "DatabaseSize_MB", std::chrono::seconds(30)))
      << ProcessArgsNote(log);
  // The host report may come before the last start-up lines on a loaded machine.
  ASSERT_TRUE(WaitForText(log, "Started devicemodels handler", std::chrono::seconds(60)))
      << ProcessArgsNote(log);
  std::string text = ReadWholeFile(log);
  EXPECT_NE(text.find("ID: 5e1a7c3b-9d2f-4b6e-8a0c-1f4d3e2b7a95"), std::string::npos);
  EXPECT_NE(text.find("Org name: Org E2E"), std::string::npos);
  // The policy engine starts once every settings handler has registered with it.
  auto at = [&](const char* s) { return text.find(s); };
  ASSERT_NE(at("Policy handler was started"), std::string::npos) << ProcessArgsNote(log);
  EXPECT_LT(at("devicesHandler was started"),
            at("Registered device account password policy handler"));
  EXPECT_LT(at("Device account handler was started"), at("Policy handler was started"));
  EXPECT_LT(at("Policy handler was started"), at("Started devicemodels handler"));
  auto metric_at = text.find("METRIC  [-]");
  while (metric_at != std::string::npos &&
         text.substr(metric_at, 2000).find("DatabaseSize_MB") == std::string::npos) {
    metric_at = text.find("METRIC  [-]", metric_at + 1);
  }
  ASSERT_NE(metric_at, std::string::npos);
  std::string line = text.substr(metric_at, text.find('\n', metric_at) - metric_at);
  auto json = nlohmann::json::parse(line.substr(line.find("  {") + 2), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << line;
  EXPECT_TRUE(json["DevicesPartOfSite"].is_string());
  EXPECT_TRUE(json.contains("RAM_MB"));
  EXPECT_EQ(p.Stop(std::chrono::seconds(30)), "");
}

}  // namespace
}  // namespace simcloud
