// The one-shot commands report and check_network, run through the built executable.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "httpclient/rawserver_test.h"
#include "testing/loopback/peer.h"
#include "testing/runner/runner.h"
#include "testing/simcloud/tms.h"
#include "testing/tempdir/tempdir.h"

namespace {

namespace fs = std::filesystem;
using http::client::rawtest::RawServer;
using testing_support::Process;
using testing_support::TempDir;

std::string Reply(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

std::vector<std::string> ZipNames(const fs::path& zip) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.emplace_back(archive_entry_pathname(e));
  archive_read_free(a);
  return out;
}

TEST(ReportCommand, WritesAPrivateArchiveWithTheDatabaseIntoTheWorkingDirectory) {
  TempDir dir;
  std::ofstream(dir / "sitectrl.log") << "a log line\n";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "rivizezozud.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);"
                         "CREATE TABLE snapshots (id VARCHAR NOT NULL, type VARCHAR NOT NULL, data "
                         "BLOB NOT NULL, lastUpdated INTEGER DEFAULT 0);"
                         "INSERT INTO bucket VALUES ('privateKey.Server', 'KEY-BYTES')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  Process p(testing_support::ExecutablePath(),
            {.args = {"-report", "-includedb"}, .cwd = dir.path()});
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto n = e.path().filename().string();
    if (n.starts_with("sitectrl_")) archives.push_back(e.path());
    EXPECT_FALSE(n.starts_with(".sitectrl_report")) << n;  // the working files are gone
  }
  ASSERT_EQ(archives.size(), 1u);
  const std::string out = p.Stdout() + p.Stderr();
  EXPECT_NE(out.find("Report generation complete. Report saved to: /"), std::string::npos) << out;
  EXPECT_NE(out.find(archives[0].filename().string()), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat(archives[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto names = ZipNames(archives[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Server/rivizezozud.sqlite3"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Server/sitectrl.log"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Server/db_info.txt"), names.end());
}

TEST(ReportCommand, FailedReportExitsWithOne) {
  TempDir out;
  // No file can be made in /proc, not even by root.
  Process p(testing_support::ExecutablePath(),
            {.args = {"-report"}, .cwd = "/proc", .output_dir = out.path()});
  EXPECT_EQ(p.Wait(), 1);
}

// One line "<url>|<reachable>|<error>" for the health address, directly or through a proxy.
TEST(CheckNetworkCommand, HealthAddressAnsweredSilentOrThroughAProxy) {
  auto cloud = simcloud::TaskService::Start(/*tls=*/false);
  ASSERT_TRUE(cloud);
  RawServer ok([](const auto&) { return Reply(200, "OK"); });  // the proxy
  // A CONNECT proxy: the tunnel opens, the TLS handshake behind it fails on purpose.
  RawServer tunnel(
      [](const auto&) { return std::string("HTTP/1.1 200 Connection established\r\n\r\n"); });
  RawServer down([](const auto&) { return Reply(503, "Service Unavailable"); });
  auto silent = testing_support::UnansweredPort::Listen();
  ASSERT_TRUE(silent);
  const auto base = [](const std::string& url) {
    return url.substr(0, url.size() - 1);
  };  // without the "/"
  struct Case {
    std::string api;
    std::vector<std::string> args;
    std::string want;  // the whole line, or its start for the time-out
    bool prefix = false;
  } cases[] = {
      {(*cloud)->BaseURL(), {"-check_network"}, (*cloud)->BaseURL() + "/health|true|<nil>\n"},
      {base(down.URL("/")),
       {"-check_network"},
       base(down.URL("/")) + "/health|false|unexpected status code (503), expected (200)\n"},
      {base((*silent)->URL("/")),
       {"-check_network"},
       base((*silent)->URL("/")) + "/health|false|",
       true},
      {"http://cloud.invalid",
       {"-check_network", "-proxy", ok.URL("/")},
       "http://cloud.invalid/health|true|<nil>\n"},
      {"https://cloud.invalid",
       {"-check_network", "-proxy", tunnel.URL("/")},
       "https://cloud.invalid/health|false|",
       true},
      {"http://cloud.invalid",
       {"-check_network", "-proxy=not a proxy"},
       "not a proxy|false|invalid URL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    Process p(
        testing_support::ExecutablePath(),
        {.args = c.args,
         .env = {{"TARN_SC_CLOUD_API_URL_PROD", c.api}, {"http_proxy", ""}, {"HTTP_PROXY", ""}},
         .cwd = dir.path()});
    ASSERT_EQ(p.Wait(std::chrono::seconds(20)), 0) << p.Stderr();
    if (c.prefix) {
      EXPECT_TRUE(p.Stdout().starts_with(c.want)) << p.Stdout();
      EXPECT_NE(p.Stdout(), c.want + "<nil>\n");
      EXPECT_EQ(p.Stdout().find("resolve"), std::string::npos) << p.Stdout();
    } else {
      EXPECT_EQ(p.Stdout(), c.want);
    }
  }
  EXPECT_EQ(ok.Requests().back().target, "http://cloud.invalid/health");
  ASSERT_FALSE(tunnel.Requests().empty());
  EXPECT_EQ(tunnel.Requests()[0].method, "CONNECT");
  EXPECT_EQ(tunnel.Requests()[0].target, "cloud.invalid:443");
}

}  // namespace
