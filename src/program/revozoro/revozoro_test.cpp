// End-to-end checks of the built executable: run modes, exit codes and the files it writes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "httpclient/client.h"
#include "testing/eventually/eventually.h"
#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/runner/runner.h"
#include "testing/simcloud/simcloud.h"
#include "testing/tempdir/tempdir.h"

using testing_support::Process;
using testing_support::TempDir;

// The program announces itself on every interface: keep it to a private namespace.
static auto* const kIsolated = netns::IsolateTestProcess();

// Runs each command line to its end: the one-shot flags leave with 0 before any service starts,
// while an unknown flag and a malformed value ("x" for -upgradedb) both give 2 and the usage text
// on stderr.
TEST(Executable, VersionHelpAndBadFlag) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{"-version"}, 0}, {{"--h"}, 0}, {{"-nosuchflag"}, 2}, {{"-upgradedb=x"}, 2}};
  for (const auto& c : cases) {
    Process p(testing_support::ExecutablePath(), {.args = c.args, .cwd = dir.path()});
    EXPECT_EQ(p.Wait(), c.code) << c.args[0];
    if (c.args[0] == "-version") {
      EXPECT_EQ(p.Stdout(), "3.25.1\n");
    }
    if (c.code == 2) {
      EXPECT_NE(p.Stderr().find("Usage of "), std::string::npos);
    }
  }
}

TEST(Executable, ForegroundRunWritesConfigAndLogThenStopsOnInterrupt) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  TempDir dir, out;
  // The process starts in one directory and is given another as its data directory, so finding the
  // log and configuration in the latter also shows that the directory change took effect.
  Process p(testing_support::ExecutablePath(),
            {.args = {"-datadir=" + dir.str()}, .cwd = out.path(), .output_dir = out.path()});
  ASSERT_TRUE(
      testing_support::WaitForText(dir / "sitectrl.log", "The following features are enabled"))
      << p.Stderr();
  // Compared byte for byte: key order, four-space indentation and the absent final newline all
  // count.
  EXPECT_EQ(
      testing_support::ReadWholeFile(dir / "rivizezozud.json"),
      "{\n    \"Ports\": {\n        \"API\": 37443,\n        \"HTTPDiscovery\": 37080\n    },\n"
      "    \"MaxNbrOfSiteDevices\": 200,\n    \"ProxyURL\": \"NOT_SET\",\n"
      "    \"InternalListenAddress\": \"\"\n}");
  std::string log = testing_support::ReadWholeFile(dir / "sitectrl.log");
  // Time stamp and source line number are left open, so moving the logging call does not break the
  // test; the double spaces and the comma before the milliseconds are fixed.
  std::regex line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  INFO  \[-\]  \[-\] program/program\(\d+\),  - <-> -  Logging was initialized at level 1$)");
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  EXPECT_EQ(p.Stop(), "");
  // Checked after the stop, so that errors during the shutdown count as well.
  EXPECT_FALSE(std::filesystem::exists(dir / "sitectrl.log.err"));
}

// The directory change comes before logging is set up, so the message is looked for on stderr. Any
// non-zero exit code will do.
TEST(Executable, MissingDataDirIsFatal) {
  TempDir out;
  Process p(testing_support::ExecutablePath(),
            {.args = {"-datadir=/nonexistent/sc"}, .cwd = out.path()});
  auto code = p.Wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(p.Stderr().find("Couldn't change working directory to /nonexistent/sc"),
            std::string::npos);
}

TEST(Executable, SetProxyWritesInstallerFileWithoutLoggingThePassword) {
  TempDir dir;
  Process p(testing_support::ExecutablePath(),
            {.args = {"-set_proxy", "http://u:p@127.0.0.1:3128"}, .cwd = dir.path()});
  EXPECT_EQ(p.Wait(), 0);
  // The file keeps the full URL with its password, because a later start reads the proxy from it;
  // only the output must stay free of it.
  EXPECT_EQ(testing_support::ReadWholeFile(dir / ".tarn_sc_proxy_from_installer"),
            "http://u:p@127.0.0.1:3128");
  EXPECT_EQ(p.Stdout().find("u:p@"), std::string::npos);
  EXPECT_EQ(p.Stderr().find("u:p@"), std::string::npos);
}

// Unlike "x" in the first test, 34 is a valid number, so the flags parse and it is the command
// itself that fails.
TEST(Executable, UpgradeDBCommandFailsWithoutADatabase) {
  TempDir dir;
  Process p(testing_support::ExecutablePath(), {.args = {"-upgradedb=34"}, .cwd = dir.path()});
  auto code = p.Wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  // The failed upgrade must not leave an empty database behind for a later start to find.
  EXPECT_FALSE(std::filesystem::exists(dir / "rivizezozud.sqlite3"));
}

// A stop signal during a wait of the start-up ends the wait and the process at once, with
// exit code 0: the 300 s wait before the restart when the API port is taken, and the wait
// for provisioning.
TEST(Executable, StopSignalEndsAStartUpWaitWithExitCodeZero) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  struct Case {
    bool api_port_taken;
    int signal;
    const char* waiting;  // the log line that shows the wait has begun
  } cases[] = {
      {true, SIGTERM, "sleep (5m0s) and restarting"},
      {true, SIGINT, "sleep (5m0s) and restarting"},
      {false, SIGTERM, "serving provisioning api TLS on port: 37443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.waiting << ", signal " << c.signal);
    int held = -1;
    if (c.api_port_taken) {
      // Close-on-exec keeps the child from inheriting the listener, which would otherwise stay
      // open there after this test closes it.
      held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      // The default API port, which a fresh data directory yields. The address stays zero, meaning
      // every interface.
      a.sin_port = htons(37443);
      ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(held, 1), 0);
    }
    TempDir dir, out;
    Process p(testing_support::ExecutablePath(),
              {.args = {"-datadir=" + dir.str()}, .cwd = out.path(), .output_dir = out.path()});
    // Signalling before this line appears could hit an earlier part of the start-up and leave the
    // wait itself untested.
    ASSERT_TRUE(testing_support::WaitForText(dir / "sitectrl.log", c.waiting)) << p.Stderr();
    p.Signal(c.signal);
    // Five seconds is below the default 10 s stop deadline, after which the process also leaves
    // with code 0; a longer limit could let a stuck stop pass.
    EXPECT_EQ(p.Wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(testing_support::ReadWholeFile(dir / "sitectrl.log").find("About to restart service"),
              std::string::npos);
    // Frees the port for the next case: the second binds it again, and the third needs it for the
    // provisioning API.
    if (held >= 0) ::close(held);
  }
}

// Once provisioned, the API port serves the HTTPS API behind the permission token; a user's
// first authorised request is reported to the system log.
TEST(Executable, ProvisionedSiteServesTheAPIBehindThePermissionToken) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  TempDir dir, out;
  Process p(testing_support::ExecutablePath(),
            {.args = {"-datadir=" + dir.str()}, .cwd = out.path(), .output_dir = out.path()});
  const auto log = dir / "sitectrl.log";
  ASSERT_TRUE(testing_support::WaitForText(log, "serving provisioning api TLS on port: 37443"))
      << p.Stderr();
  // The access code is loaded or created before the provisioning server starts, so the file is
  // there once the log line is.
  std::string pin = testing_support::ReadWholeFile(dir / "pin");
  pin = pin.substr(0, 4);
  // The cloud's identifiers are UUIDs; the task loops refuse to start with anything else.
  auto cloud = simcloud::SimCloud::New("3f6c2a1e-8b4d-4c7a-9e5f-0a1b2c3d4e5f", "Org One");
  ASSERT_TRUE(cloud.has_value());
  auto provisioned =
      cloud->Provision("https://127.0.0.1:37443", pin, "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d");
  ASSERT_TRUE(provisioned.has_value()) << provisioned.error().Message();
  ASSERT_EQ(provisioned->status, 200) << provisioned->body;
  // The provisioning API held this same port, so the line also shows that it let go: otherwise the
  // HTTPS API would have taken a random port. The whole local start-up lies in between, hence the
  // long limit.
  ASSERT_TRUE(
      testing_support::WaitForText(log, "serving TLS on port: 37443", std::chrono::seconds(60)))
      << testing_support::ReadWholeFile(log);

  http::client::Options o;
  o.verify_peer = false;
  o.timeout = std::chrono::seconds(10);
  http::client::Client client(o);
  auto call = [&](const std::string& method, const std::string& token) {
    http::client::Request r;
    r.method = method;
    r.url = "https://127.0.0.1:37443/query";
    if (!token.empty()) r.header.Set("X-Tarn-User-Permission", token);
    auto res = client.Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    // A failed transfer becomes an empty response, so the checks that follow fail without
    // dereferencing a missing result.
    return res ? *res : http::client::Response{};
  };
  nlohmann::json claims{{"iss", "JWTSigner"},
                        {"organizationId", cloud->OrgID()},
                        {"operations", {"qiv_admin"}},
                        {"sub", "user-42"}};
  // Browsers send their pre-flight request without custom headers, so OPTIONS must pass without a
  // token while POST may not.
  EXPECT_EQ(call("OPTIONS", "").status_code, 200);
  auto refused = call("POST", "");
  EXPECT_EQ(refused.status_code, 401);
  EXPECT_EQ(refused.body, "");
  // One extra character spoils the signature; the same claims unspoiled get through just below.
  // That request carries no query, so only "not 401" is expected of it.
  EXPECT_EQ(call("POST", testjwt::Mint("RS256", cloud->OrgCA().key_pem, claims) + "x").status_code,
            401);
  EXPECT_NE(call("POST", testjwt::Mint("RS256", cloud->OrgCA().key_pem, claims)).status_code, 401);
  EXPECT_TRUE(testing_support::WaitForText(log, "User Attached user-42"));

  // "/query" answers the queries; a viewer is refused the fields that need an administrator.
  auto query = [&](const nlohmann::json& operations, const std::string& q) {
    // Copies the shared claims, so that issuer, organisation and user stay the same and only the
    // operations differ.
    nlohmann::json c = claims;
    c["operations"] = operations;
    http::client::Request r;
    r.method = "POST";
    r.url = "https://127.0.0.1:37443/query";
    r.header.Set("X-Tarn-User-Permission", testjwt::Mint("RS256", cloud->OrgCA().key_pem, c));
    r.header.Set("Content-Type", "application/json");
    r.body = nlohmann::json{{"query", q}}.dump();
    auto res = client.Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    EXPECT_EQ(res ? res->status_code : 0, 200);
    return nlohmann::json::parse(res ? res->body : "{}", nullptr, false);
  };
  // The system log records what it follows on a thread of its own: its first entries may come
  // a little after the start.
  nlohmann::json admin;
  EXPECT_TRUE(testing_support::Eventually([&] {
    admin = query({"qiv_admin"},
                  "{ devices(input: {selectionPartOfSite: {}}) { totalCount } policies { id } site "
                  "{ id proxyUrl } systemLogs(input: {}) { totalCount } }");
    // The type is tested first, since converting a null count to int would throw instead of
    // leading to another try.
    return admin["data"]["systemLogs"]["totalCount"].is_number() &&
           admin["data"]["systemLogs"]["totalCount"].get<int>() > 0;
  })) << admin.dump();
  // The ID given at provisioning comes back as the site's own.
  EXPECT_EQ(admin["data"]["site"]["id"], "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d") << admin.dump();
  EXPECT_EQ(admin["data"]["devices"]["totalCount"], 0) << admin.dump();
  EXPECT_TRUE(admin["data"]["policies"].is_array()) << admin.dump();
  auto viewer =
      query({"qiv_viewer"},
            R"({ fetchSnapshot(input: {deviceId: "ACCC8E000001", format: CIF4}) { data } })");
  EXPECT_TRUE(viewer["data"]["fetchSnapshot"].is_null()) << viewer.dump();
  EXPECT_EQ(viewer["errors"][0]["message"],
            "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]");
  // The refusal travels inside the GraphQL answer: the HTTP status is still 200, as the helper
  // checks, and the 403 appears only here.
  EXPECT_EQ(viewer["errors"][0]["extensions"],
            (nlohmann::json{{"status", 403}, {"code", "FORBIDDEN"}}));
  EXPECT_EQ(p.Stop(std::chrono::seconds(10)), "");
}
