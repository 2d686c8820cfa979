// For end-to-end tests of the built executable: a fresh data directory provisioned by the
// simulated cloud. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "testing/runner/runner.h"
#include "testing/simcloud/simcloud.h"
#include "testing/tempdir/tempdir.h"

namespace simcloud {

inline std::string LogNote(const std::filesystem::path& log) {
  return "log so far:\n" + testing_support::ReadWholeFile(log);
}

// Runs f with the data directory as working directory, as the program does.
template <class F>
void InDir(const std::filesystem::path& dir, F f) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  f();
  std::filesystem::current_path(old);
}

// Writes the configuration (API and discovery ports on 127.0.0.1) into dir.
inline void WriteConfig(const testing_support::TempDir& dir) {
  std::ofstream(dir / "rivizezozud.json")
      << nlohmann::json{{"Ports", {{"API", testing_support::FreePort()},
                                   {"HTTPDiscovery", testing_support::FreePort()}}},
                        {"InternalListenAddress", "127.0.0.1"}}
             .dump();
}

// The environment of a provisioned run against the simulated cloud API at apiBase, with the
// public-address and TLS checks pointed at a closed port, and the extra settings.
// caPEM, when given, is written into dir and trusted by the cloud clients.
inline std::map<std::string, std::string> CloudRunEnv(const std::string& apiBase,
                                                      std::map<std::string, std::string> extra = {},
                                                      const std::string& caPEM = "",
                                                      const std::filesystem::path& dir = {}) {
  extra.insert({{"SC_COVERAGE", "true"},
                {"TARN_SC_CLOUD_API_URL_PROD", apiBase},
                {"TARN_SC_PUBLIC_IP_URL", "http://127.0.0.1:1/ip"},
                {"TARN_SC_AWS_TLS_CHECK_HOST", "http://127.0.0.1:1"}});
  if (!caPEM.empty()) {
    std::ofstream(dir / "cloud-ca.pem") << caPEM;
    extra.insert({"TARN_SC_CLOUD_CA_FILE", (dir / "cloud-ca.pem").string()});
  }
  return extra;
}

// The executable on the provisioned dir against the cloud API at apiBase (trusting caPEM),
// with the task loops and every dispatcher polling every 300 ms.
inline std::unique_ptr<testing_support::Process> StartWithFastTasks(
    const testing_support::TempDir& dir, const testing_support::TempDir& out,
    const std::string& apiBase, const std::string& caPEM) {
  return std::make_unique<testing_support::Process>(
      testing_support::ExecutablePath(),
      testing_support::Process::Options{
          .args = {"-datadir=" + dir.str(), "-autoupdate=false"},
          .env = CloudRunEnv(apiBase,
                             {{"TARN_SC_TASK_PULL_INTERVAL", "300ms"},
                              {"TARN_SC_TASK_PUSH_INTERVAL", "300ms"},
                              {"TARN_SC_TASK_PUSH_PAUSE", "10ms"},
                              {"TARN_SC_TASK_DISPATCH_INTERVAL", "300ms"}},
                             caPEM, dir.path()),
          .cwd = out.path(),
          .output_dir = out.path()});
}

// Runs the executable on dir until it serves the provisioning API, provisions it as siteID of
// cloud and stops it. The caller checks HasFatalFailure.
inline void ProvisionFresh(SimCloud& cloud, const testing_support::TempDir& dir,
                           const testing_support::TempDir& out, const std::string& siteID) {
  WriteConfig(dir);
  auto cfg = nlohmann::json::parse(testing_support::ReadWholeFile(dir / "rivizezozud.json"));
  const int api = cfg["Ports"]["API"];
  auto log = dir / "sitectrl.log";
  testing_support::Process p(testing_support::ExecutablePath(),
                             {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
                              .env = {{"SC_COVERAGE", "true"}},
                              .cwd = out.path(),
                              .output_dir = out.path()});
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving provisioning api TLS on port: {}", api),
                                           std::chrono::seconds(90)))
      << LogNote(log);
  const std::string pin = testing_support::ReadWholeFile(dir / "pin");
  auto reply = cloud.Provision(fmt::format("https://127.0.0.1:{}", api), pin, siteID, {{"siteName", "E2E"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(reply->status, 200) << reply->body;
  ASSERT_TRUE(testing_support::WaitForText(log, "Provisioning was completed", std::chrono::seconds(30)))
      << LogNote(log);
  p.Signal(SIGINT);
  ASSERT_TRUE(p.Wait(std::chrono::seconds(30)));
  std::filesystem::rename(log, dir / "provisioning.log");
}

}  // namespace simcloud
