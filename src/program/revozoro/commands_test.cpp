// The one-shot commands report and check_network, run through the built executable.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64/base64.h"
#include "database/sql/tasks/tasks.h"
#include "eventsource/eventsource.h"
#include "httpclient/rawserver_test.h"
#include "testing/loopback/peer.h"
#include "testing/runner/runner.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"
#include "testing/tempdir/tempdir.h"
#include "types/payloads.h"
#include "types/register.h"

namespace {

namespace fs = std::filesystem;
using http::client::rawtest::RawServer;
using testing_support::Process;
using testing_support::TempDir;

// Builds a whole HTTP response around the two-byte body "ok", which is what the Content-Length of
// 2 counts. Connection: close tells the client not to reuse the connection.
std::string Reply(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

// Lists the entry paths in archive order by walking the headers without reading any data. An
// archive that cannot be opened fails the expectation.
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
  // Closed before the report runs, so that the row is committed to the file and this connection
  // holds no lock on it.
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
  // The slash at the end of the searched text demands an absolute path, although the command works
  // in its current directory.
  EXPECT_NE(out.find("Report generation complete. Report saved to: /"), std::string::npos) << out;
  EXPECT_NE(out.find(archives[0].filename().string()), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat(archives[0].c_str(), &st), 0);
  // The mask leaves the permission bits, and 0600 lets the owner alone read and write the archive,
  // which here holds a key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto names = ZipNames(archives[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Server/rivizezozud.sqlite3"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Server/sitectrl.log"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Server/db_info.txt"), names.end());
}

// Returns the content of the named entry, read in pieces of up to 16 KiB until archive_read_data
// gives 0 at the end or a negative error. An entry that is absent gives an empty string, which is
// why the caller asserts that the copy is not empty.
std::string ZipEntry(const fs::path& zip, const std::string& name) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  std::string data;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (archive_entry_pathname(e) != name) continue;
    char buf[1 << 14];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      data.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  return data;
}

// Matches the finished archive as well as the hidden working files. After a successful report
// exactly one name is expected, after an interrupted one none.
std::vector<std::string> ReportLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n.starts_with("sitectrl_") || n.starts_with(".sitectrl_report")) out.push_back(n);
  }
  return out;
}

// Leaves letters, digits and - _ . ~ as they are and writes every other byte as % and two hex
// digits, so "a+b" becomes "a%2Bb". The loop takes unsigned char because isalnum is undefined for
// negative values, and key bytes can be above 127.
std::string URLEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// A secret as it is, URL-encoded, JSON-escaped and base64 (both alphabets, every alignment).
std::vector<std::string> Forms(const std::string& s) {
  // The replace handler keeps dump from throwing on bytes that are not valid UTF-8, such as a
  // key's DER form. The substr below removes the surrounding quotes, since the secret may stand
  // inside a longer string.
  std::string escaped =
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<std::string> out = {s, URLEncoded(s), escaped.substr(1, escaped.size() - 2)};
  // Base64 turns 3 bytes into 4 characters, so a secret inside a longer text looks different
  // depending on its offset modulo 3. The k zero bytes in front produce each of the three offsets.
  for (size_t k = 0; k < 3; ++k) {
    const std::string padded = std::string(k, '\0') + s;
    for (std::string b : {base64::Encode(padded), base64::EncodeRawURL(padded)}) {
      // The first four characters mix the zero bytes with the start of the secret, and the last
      // ones depend on what follows it, so both ends are cut. A secret of 14 bytes with k = 1
      // encodes to 20 characters, of which the middle 12 remain and are the same in any
      // surrounding text.
      if (k > 0) b.erase(0, 4);
      while (!b.empty() && b.back() == '=') b.pop_back();
      if (b.size() > 4) b.resize(b.size() - 4);
      out.push_back(b);
    }
  }
  return out;
}

// A PEM key with its body lines, its body and its DER bytes. A line that public material holds
// as well (an EC key ends with its public point, which its certificate holds too) is no secret.
std::vector<std::string> KeyParts(const std::string& pem, const std::string& publicText) {
  // The body collects every line between the armour lines, also those shared with public text,
  // because the joined body is still secret as a whole. The DER bytes are added only if the body
  // decodes.
  std::vector<std::string> out = {pem};
  std::string body;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----")) continue;
    if (publicText.find(line) == std::string::npos) out.push_back(line);
    body += line;
  }
  out.push_back(body);
  if (auto der = base64::Decode(body)) out.push_back(*der);
  return out;
}

// The report of a provisioned site's data directory holds the database copy, made from the
// tables the service really has, without the site's keys, the devices' and policies' passwords
// or the credentials of a waiting task.
TEST(ReportCommand, IncludesTheRedactedDatabaseOfAProvisionedSite) {
  auto cloud = simcloud::SimCloud::New("0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40", "Org E2E");
  ASSERT_TRUE(cloud);
  TempDir dir, out;
  {
    // Provisioned through the simulated cloud as the service is in the field; how the service
    // ends afterwards is the stop tests' concern.
    simcloud::WriteConfig(dir);
    const int api = simcloud::APIPort(dir.path());
    const auto log = dir / "sitectrl.log";
    Process service(testing_support::ExecutablePath(),
                    {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
                     .env = {{"SC_COVERAGE", "true"}},
                     .cwd = out.path(),
                     .output_dir = out.path()});
    // Provisioning can be sent only once the service accepts connections, which this log line
    // announces.
    ASSERT_TRUE(testing_support::WaitForText(
        log, fmt::format("serving provisioning api TLS on port: {}", api),
        std::chrono::seconds(90)));
    auto reply = cloud->Provision(fmt::format("https://127.0.0.1:{}", api),
                                  testing_support::ReadWholeFile(dir / "pin"),
                                  "5b2d6f1a-3c4e-4a7b-9d8c-1e2f3a4b5c6d", {{"siteName", "E2E"}});
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_EQ(reply->status, 200) << reply->body;
    ASSERT_TRUE(
        testing_support::WaitForText(log, "Provisioning was completed", std::chrono::seconds(30)));
    ASSERT_TRUE(testing_support::WaitForText(log, "serving TLS on port", std::chrono::seconds(60)));
    // The service has ended before the test opens its database, changes it and runs the report on
    // it.
    service.Stop(std::chrono::seconds(30));
    fs::rename(log, dir / "provisioning.log");
  }
  const fs::path dbFile = dir / "rivizezozud.sqlite3";

  // The first three are used by position below: 0 is the device's password, 1 the policy's root
  // password and 2 the waiting task's password. They hold characters such as / and +, whose
  // encoded forms differ from the plain ones. Key material is appended behind them, so these
  // positions stay fixed.
  std::vector<std::string> secrets = {"Svc/Pa55+w&rd=1", "R00t/Secret+Pw", "Task/Secret+1"};
  auto tls = simcloud::StoredValue(dir.path(), "scServer.PreProvisioningTLS");
  ASSERT_TRUE(tls);
  const auto tlsJSON = nlohmann::json::parse(*tls);
  // All public certificate text is gathered before the keys are taken apart, because KeyParts
  // needs it to leave out shared lines. The bucket values are JSON strings that hold base64 of the
  // PEM text, hence the two decoding steps.
  std::string certificates = tlsJSON["cert"].get<std::string>();
  for (const char* key : {"cert.Server", "cert.MQTT", "cert.Cloud", "cert.CACert", "cert.OrgCA"}) {
    auto v = simcloud::StoredValue(dir.path(), key);
    if (!v) continue;
    if (auto pem = base64::Decode(nlohmann::json::parse(*v).get<std::string>()))
      certificates += *pem;
  }
  int keys = 0;
  for (const char* key :
       {"privateKey.Server", "privateKey.Cloud", "privateKey.MQTT", "privateKey.CA"}) {
    auto v = simcloud::StoredValue(dir.path(), key);
    if (!v) continue;
    auto pem = base64::Decode(nlohmann::json::parse(*v).get<std::string>());
    ASSERT_TRUE(pem) << key;
    // An empty key has to be skipped: the empty string is found in every text, so the search below
    // would fail on it.
    if (pem->empty()) continue;
    ASSERT_NE(pem->find("PRIVATE KEY"), std::string::npos) << key;
    for (const auto& part : KeyParts(*pem, certificates)) secrets.push_back(part);
    // The value as it is stored, quotes and base64 included, must not turn up in the copy either.
    secrets.push_back(*v);
    ++keys;
  }
  // Guards against an empty test: without stored keys, the search for them would pass and prove
  // nothing.
  ASSERT_GE(keys, 2) << "the provisioning stores the site's keys";
  for (const auto& part : KeyParts(tlsJSON["key"].get<std::string>(), certificates))
    secrets.push_back(part);
  {
    // Adds a device, a policy and a waiting task that carry the three passwords, so that the
    // tables have something to redact. The event store has a scope of its own and is gone before
    // the database is closed.
    auto db = sql::DB::Open(dbFile.string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    {
      eventsource::Handler store(*db);
      types::RegisterEntityTypes(store);
      types::Device d;
      d.DeviceID = "ACCC8E000001";
      d.IP = "10.0.0.1";
      d.PresentationURL = "http://10.0.0.1/";
      d.IsPartOfSite = true;
      d.Name = "front door";
      d.Username = "svc-account";
      d.Password = secrets[0];
      types::Policy p;
      p.ID = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";
      p.Name = "root password";
      p.Settings = types::TarnSettings{};
      p.Settings->RootPassword = secrets[1];
      p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
      auto tx = store.MustBegin(true);
      tx.MustPut(d);
      tx.MustPut(p);
      tx.MustCommit();
    }
    types::AddDeviceV2TaskPayload payload;
    payload.UserID = "user-1";
    payload.Username = "root";
    payload.Password = secrets[2];
    sql::TaskService tasks(*db);
    ASSERT_TRUE(
        tasks.AddLocalTasks({types::LocalTask{.TargetID = "ACCC8E000001", .Payload = payload}}));
    (void)(*db)->Close();
  }

  // The process's output is captured in a second directory, apart from the data directory that is
  // listed for archives afterwards.
  Process p(testing_support::ExecutablePath(),
            {.args = {"-report", "-includedb"}, .cwd = dir.path(), .output_dir = out.path()});
  ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout().find("Unable to copy the database"), std::string::npos) << p.Stdout();
  const auto archives = ReportLeftovers(dir.path());
  ASSERT_EQ(archives.size(), 1u);
  const auto names = ZipNames(dir / archives[0]);
  EXPECT_EQ(std::find(names.begin(), names.end(), "Server/db_info.txt"), names.end());
  const std::string copy = ZipEntry(dir / archives[0], "Server/rivizezozud.sqlite3");
  ASSERT_FALSE(copy.empty());
  // Searches the raw bytes of the copied file and not query results, so text left over in unused
  // parts of the database pages is found as well. Forms gives nine spellings for each secret:
  // three direct ones and two base64 alphabets at three offsets.
  for (const auto& s : secrets)
    for (const auto& f : Forms(s))
      EXPECT_EQ(copy.find(f), std::string::npos) << "secret " << s << " as " << f;

  std::ofstream(out / "copy.sqlite3", std::ios::binary) << copy;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((out / "copy.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  auto text = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string v = st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                        ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                        : "<none>";
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text("SELECT count(*) FROM Device"), "1");
  EXPECT_EQ(text("SELECT Name FROM Device"), "front door");
  EXPECT_EQ(text("SELECT count(*) FROM Policy WHERE id = '0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01'"),
            "1");
  // The quotes belong to the expected value: the redacted entry is still a JSON string, as the
  // original was.
  EXPECT_EQ(text("SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'privateKey.Server'"),
            "\"REDACTED\"");
  // Compared as parsed JSON, so the order of the members does not matter. The certificate must
  // survive unchanged beside the redacted key.
  EXPECT_EQ(
      nlohmann::json::parse(
          text("SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'scServer.PreProvisioningTLS'")),
      (nlohmann::json{{"cert", tlsJSON["cert"]}, {"key", "REDACTED"}}));
  for (const char* key : {"cert.Server", "cert.OrgCA", "scServer.CloudEnv"}) {
    auto v = simcloud::StoredValue(dir.path(), key);
    EXPECT_EQ(text(fmt::format("SELECT CAST(value AS TEXT) FROM bucket WHERE key = '{}'", key)),
              v.value_or("<none>"))
        << key;
  }
  const auto payload = nlohmann::json::parse(text("SELECT CAST(payload AS TEXT) FROM task"));
  EXPECT_EQ(payload["password"], "REDACTED");
  EXPECT_EQ(payload["username"], "root");
  sqlite3_close(db);
}

// Ctrl-C (or the service manager's SIGTERM) ends the one-shot report at once, here while its
// database copy waits for a lock another program holds, and leaves nothing behind.
TEST(ReportCommand, InterruptedReportLeavesNothing) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir, out;
    std::ofstream(dir / "sitectrl.log") << "a log line\n";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "rivizezozud.sqlite3").c_str(), &db), SQLITE_OK);
    // The open exclusive transaction keeps the database locked until sqlite3_close, which comes
    // after the process has ended, so the copy cannot get through in the meantime.
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB); BEGIN EXCLUSIVE",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    Process p(testing_support::ExecutablePath(),
              {.args = {"-report", "-includedb"}, .cwd = dir.path(), .output_dir = out.path()});
    // Waits until the generator has started: RunReport creates its StopSignal before that, so the
    // signal is caught and does not kill the process by its default action.
    ASSERT_TRUE(testing_support::WaitForText(p.StdoutPath(), "Running system report generator"));
    p.Signal(sig);
    // Exit code 1 is what RunReport returns for a failed report, which shows that the process
    // ended by itself and not through the signal.
    EXPECT_EQ(p.Wait(), 1) << p.Stdout();
    EXPECT_NE(p.Stdout().find("the system report was interrupted"), std::string::npos)
        << p.Stdout();
    EXPECT_EQ(ReportLeftovers(dir.path()), std::vector<std::string>{}) << sig;
    sqlite3_close(db);
  }
}

TEST(ReportCommand, FailedReportExitsWithOne) {
  // Captured output needs a writable place, which the working directory of this run is not.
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
  // Answers 200 to whatever it is asked. The host cloud.invalid has a reserved name that does not
  // resolve, so a success for it shows that the request went to the proxy.
  RawServer ok([](const auto&) { return Reply(200, "OK"); });  // the proxy
  // A CONNECT proxy: the tunnel opens, the TLS handshake behind it fails on purpose.
  RawServer tunnel(
      [](const auto&) { return std::string("HTTP/1.1 200 Connection established\r\n\r\n"); });
  RawServer down([](const auto&) { return Reply(503, "Service Unavailable"); });
  auto silent = testing_support::UnansweredPort::Listen();
  ASSERT_TRUE(silent);
  // Cuts the last character off the URL, because the health address appends "/health" to the base
  // and would otherwise contain two slashes.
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
    // Both spellings of the proxy variable are emptied, so that a proxy set on the test machine
    // does not take over the direct cases.
    Process p(
        testing_support::ExecutablePath(),
        {.args = c.args,
         .env = {{"TARN_SC_CLOUD_API_URL_PROD", c.api}, {"http_proxy", ""}, {"HTTP_PROXY", ""}},
         .cwd = dir.path()});
    // Exit code 0 is expected for unreachable addresses too, and the silent server's case has to
    // reach its own time-out within these 20 s.
    ASSERT_EQ(p.Wait(std::chrono::seconds(20)), 0) << p.Stderr();
    // Where the wording of the error is left open, the line must start as expected and must not
    // end in "<nil>". The word "resolve" must be absent, because a failed name lookup would mean
    // that the client had looked up the host itself instead of leaving it to the proxy.
    if (c.prefix) {
      EXPECT_TRUE(p.Stdout().starts_with(c.want)) << p.Stdout();
      EXPECT_NE(p.Stdout(), c.want + "<nil>\n");
      EXPECT_EQ(p.Stdout().find("resolve"), std::string::npos) << p.Stdout();
    } else {
      EXPECT_EQ(p.Stdout(), c.want);
    }
  }
  // A plain HTTP request reaches the proxy with the full URL as its target. For https the client
  // asks for a tunnel with CONNECT and names host and port, here the default 443.
  EXPECT_EQ(ok.Requests().back().target, "http://cloud.invalid/health");
  ASSERT_FALSE(tunnel.Requests().empty());
  EXPECT_EQ(tunnel.Requests()[0].method, "CONNECT");
  EXPECT_EQ(tunnel.Requests()[0].target, "cloud.invalid:443");
}

}  // namespace
