// For end-to-end tests of the built executable: a fresh data directory provisioned by the
// simulated cloud. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/sql/db.h"
#include "testing/eventually/eventually.h"
#include "testing/runner/runner.h"
#include "testing/simcloud/simcloud.h"
#include "testing/simcloud/tms.h"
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
  std::ofstream(dir / "rivizezozud.json") << nlohmann::json{
      {"Ports",
       {{"API", testing_support::FreePort()}, {"HTTPDiscovery", testing_support::FreePort()}}},
      {"InternalListenAddress", "127.0.0.1"}}.dump();
}

// The management API port of the configuration WriteConfig wrote into dir.
inline int APIPort(const std::filesystem::path& dir) {
  return nlohmann::json::parse(
      testing_support::ReadWholeFile(dir / "rivizezozud.json"))["Ports"]["API"];
}

// A stored bucket value of the database in dir; nullopt when there is none.
inline std::optional<std::string> StoredValue(const std::filesystem::path& dir,
                                              const std::string& key) {
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return std::nullopt;
  auto tx = (*db)->MustBegin(false);
  auto v = tx.GetValue(key);
  (void)tx.Rollback();
  (void)(*db)->Close();
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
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

using testing_support::Eventually;

// The executable on the provisioned dir (its output in out) against the cloud API at apiBase,
// trusting caPEM, with the extra settings and arguments.
inline std::unique_ptr<testing_support::Process> StartExecutable(
    const testing_support::TempDir& dir, const testing_support::TempDir& out,
    const std::string& apiBase, std::map<std::string, std::string> env = {},
    const std::string& caPEM = "", std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-datadir=" + dir.str(), "-autoupdate=false"});
  return std::make_unique<testing_support::Process>(
      testing_support::ExecutablePath(),
      testing_support::Process::Options{
          .args = std::move(args),
          .env = CloudRunEnv(apiBase, std::move(env), caPEM, dir.path()),
          .cwd = out.path(),
          .output_dir = out.path()});
}

// The task loops and every dispatcher polling every 300 ms.
inline std::map<std::string, std::string> FastTasksEnv() {
  return {{"TARN_SC_TASK_PULL_INTERVAL", "300ms"},
          {"TARN_SC_TASK_PUSH_INTERVAL", "300ms"},
          {"TARN_SC_TASK_PUSH_PAUSE", "10ms"},
          {"TARN_SC_TASK_DISPATCH_INTERVAL", "300ms"}};
}

// The executable on the provisioned dir against the cloud API at apiBase (trusting caPEM),
// with the task loops and every dispatcher polling every 300 ms.
inline std::unique_ptr<testing_support::Process> StartWithFastTasks(
    const testing_support::TempDir& dir, const testing_support::TempDir& out,
    const std::string& apiBase, const std::string& caPEM) {
  return StartExecutable(dir, out, apiBase, FastTasksEnv(), caPEM);
}

// Runs the executable on dir until it serves the provisioning API, provisions it as siteID of
// cloud and stops it. The caller checks HasFatalFailure.
inline void ProvisionFresh(SimCloud& cloud, const testing_support::TempDir& dir,
                           const testing_support::TempDir& out, const std::string& siteID) {
  WriteConfig(dir);
  const int api = APIPort(dir.path());
  auto log = dir / "sitectrl.log";
  testing_support::Process p(testing_support::ExecutablePath(),
                             {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
                              .env = {{"SC_COVERAGE", "true"}},
                              .cwd = out.path(),
                              .output_dir = out.path()});
  ASSERT_TRUE(testing_support::WaitForText(
      log, fmt::format("serving provisioning api TLS on port: {}", api), std::chrono::seconds(90)))
      << LogNote(log);
  const std::string pin = testing_support::ReadWholeFile(dir / "pin");
  auto reply =
      cloud.Provision(fmt::format("https://127.0.0.1:{}", api), pin, siteID, {{"siteName", "E2E"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(reply->status, 200) << reply->body;
  ASSERT_TRUE(
      testing_support::WaitForText(log, "Provisioning was completed", std::chrono::seconds(30)))
      << LogNote(log);
  ASSERT_EQ(p.Stop(std::chrono::seconds(30)), "");
  std::filesystem::rename(log, dir / "provisioning.log");
}

// What ProvisionedSite sets up besides the data directory.
struct SiteOptions {
  std::string orgName = "Org E2E";
  bool api = true;
  bool checkTokens = false;         // the API host checks the site token's signature
  bool clientCertificates = false;  // the API host asks for client certificates
};

// A fresh data directory (dir; the program's output in out) provisioned as a site of a new
// organisation of the simulated cloud, with a simulated cloud API host for it unless asked
// not to. Call SetUp first and check HasFatalFailure after it.
struct ProvisionedSite {
  void SetUp(const std::string& orgID, const std::string& siteID, SiteOptions o = {}) {
    auto c = SimCloud::New(orgID, o.orgName);
    ASSERT_TRUE(c);
    cloud.emplace(std::move(*c));
    ProvisionFresh(*cloud, dir, out, siteID);
    if (::testing::Test::HasFatalFailure() || !o.api) return;
    auto s = TaskService::Start(true, o.clientCertificates);
    ASSERT_TRUE(s);
    api = std::move(*s);
    if (o.checkTokens) api->SetSiteCertificate(cloud->LastSigned().mqtt);
  }
  std::filesystem::path Log() const { return dir / "sitectrl.log"; }
  // The executable against the API host, trusting it and extraCA.
  std::unique_ptr<testing_support::Process> Run(std::map<std::string, std::string> env = {},
                                                const std::string& extraCA = "",
                                                std::vector<std::string> args = {}) const {
    return StartExecutable(dir, out, api->BaseURL(), std::move(env), api->CACertPEM() + extraCA,
                           std::move(args));
  }

  std::optional<SimCloud> cloud;
  testing_support::TempDir dir, out;
  std::unique_ptr<TaskService> api;
};

}  // namespace simcloud
