#include "systemreport/systemreport.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64/base64.h"
#include "eventsource/msgpack_pool.h"
#include "eventsource/msgpack_pool_impl.h"
#include "systemreport/facts.h"
#include "systemreport/inventory.h"
#include "testing/eventually/eventually.h"
#include "testing/tempdir/tempdir.h"
#include "types/device.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const systemreport::Options kFast{.dir = "",
                                  .cpuInterval = std::chrono::milliseconds(0),
                                  .logWait = std::chrono::milliseconds(0),
                                  .version = "3.25.1"};

systemreport::Options FastIn(const fs::path& dir) {
  auto o = kFast;
  o.dir = dir.string();
  return o;
}

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries of a zip archive, in order, with their contents.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      data.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> n;
  for (const auto& e : entries) n.push_back(e.first);
  return n;
}

std::string EntryOf(const std::vector<std::pair<std::string, std::string>>& entries,
                    const std::string& name) {
  for (const auto& e : entries) {
    if (e.first == name) return e.second;
  }
  ADD_FAILURE() << "no entry " << name;
  return "";
}

std::vector<std::string> ReportArchives(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto n = e.path().filename().string();
    if (n.starts_with("sitectrl_") || n.starts_with(".sitectrl_report")) out.push_back(n);
  }
  return out;
}

// A strict RFC 4180 reader: fails on a stray quote or an unterminated quoted cell.
std::optional<std::vector<std::vector<std::string>>> ParseCSV(const std::string& s) {
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  size_t i = 0;
  bool cellStarted = false;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' && !cellStarted) {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += s[i++];
      }
      if (i < s.size() && s[i] != ',' && s[i] != '\n') return std::nullopt;
      cellStarted = true;
      continue;
    }
    if (c == '"') return std::nullopt;
    if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
      cellStarted = false;
    } else if (c == '\n') {
      rows.back().push_back(cell);
      cell.clear();
      cellStarted = false;
      rows.emplace_back();
    } else {
      cell += c;
      cellStarted = true;
    }
    ++i;
  }
  if (!rows.back().empty() || !cell.empty())
    return std::nullopt;  // every line ends with a line feed
  rows.pop_back();
  return rows;
}

class ReportDir : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(dir_ / "rivizezozud.json",
          "{\n    \"Ports\": {\n        \"API\": 37443\n    },\n    \"ProxyURL\": "
          "\"http://bob:s3cretpw@127.0.0.1:3128\"\n}");
    Write(dir_ / "sitectrl.log", "line one\nline two\n");
    Write(dir_ / "sitectrl.log.2", "older\n");
    Write(dir_ / "rivizezozud.sqlite3", std::string(1000, 'd'));
    Write(dir_ / "rivizezozud.sqlite3-wal", std::string(10, 'w'));
    // Planted links: neither followed nor read nor replaced.
    Write(outside_ / "secret", "TOP-SECRET\n");
    fs::create_symlink(outside_ / "secret", dir_ / "sitectrl.log.1");
    fs::create_symlink(outside_ / "victim", dir_ / "process_information.csv");
    fs::create_symlink(outside_ / "victim", dir_ / "user_input.txt");
  }
  void ExpectLinksUntouched() {
    EXPECT_TRUE(fs::is_symlink(dir_ / "sitectrl.log.1"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "process_information.csv"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "user_input.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "victim"));
    EXPECT_EQ(Read(outside_ / "secret"), "TOP-SECRET\n");
  }
  TempDir dir_, outside_;
};

TEST_F(ReportDir, ArchiveHoldsTheFixedFilesMaskedConfigAndLogsButNoLinkedFile) {
  auto path = systemreport::Generate(
      "please look at device 12", std::numeric_limits<int64_t>::max(), false, FastIn(dir_.path()));
  ASSERT_TRUE(path) << path.error().what();
  const fs::path p(*path);
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.parent_path(), fs::canonical(dir_.path()));
  EXPECT_EQ(p.filename().string().size(), 32u);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto entries = Entries(Read(p));
  EXPECT_EQ(Names(entries), (std::vector<std::string>{
                                "Server/hardware_information.txt", "Server/process_information.csv",
                                "Server/rivizezozud.json", "Server/ServerConfigurationSheet.xml",
                                "Server/db_info.txt", "Server/user_input.txt",
                                "Server/sitectrl.log", "Server/sitectrl.log.2"}));
  const std::string config = EntryOf(entries, "Server/rivizezozud.json");
  EXPECT_EQ(config.find("s3cretpw"), std::string::npos);
  EXPECT_NE(config.find("http://bob:xxxxx@127.0.0.1:3128"), std::string::npos) << config;
  EXPECT_NE(config.find("\"API\": 37443"), std::string::npos);
  EXPECT_EQ(EntryOf(entries, "Server/db_info.txt"),
            "Database files were not added to report, files sizes were:\n"
            "rivizezozud.sqlite3 --- 1000 bytes\nrivizezozud.sqlite3-wal --- 10 bytes\n");
  EXPECT_EQ(EntryOf(entries, "Server/user_input.txt"), "please look at device 12");
  EXPECT_EQ(EntryOf(entries, "Server/sitectrl.log"), "line one\nline two\n");
  const std::string hw = EntryOf(entries, "Server/hardware_information.txt");
  EXPECT_TRUE(hw.starts_with("Generated ")) << hw;
  for (const char* line :
       {"\n\nOS : linux\nPlatform: ", "\n\n-------- Memory information --------\nTotal memory: ",
        "\n\n-------- Disk information --------\nTotal disk space: ",
        "\n\n-------- CPU information --------\nModel Name: ",
        "\n\n-------- Network Interfaces --------\n", "\nInterface Name: lo\n"}) {
    EXPECT_NE(hw.find(line), std::string::npos) << line;
  }
  const std::string procs = EntryOf(entries, "Server/process_information.csv");
  EXPECT_TRUE(procs.starts_with(
      "PID,Process Name,Executable Path,Memory Usage (MiB),CPU Usage (%),Uptime\n"));
  EXPECT_NE(procs.find(fmt::format("\n{},", ::getpid())), std::string::npos);
  const std::string sheet = EntryOf(entries, "Server/ServerConfigurationSheet.xml");
  EXPECT_TRUE(
      sheet.starts_with(" <Document>\n   <Head>\n     <Title>Server configuration sheet for "
                        "Diduzazidozode</Title>\n"))
      << sheet;
  EXPECT_NE(sheet.find("<Name>Diduzazidozode version</Name>\n       <Value>3.25.1</Value>"),
            std::string::npos)
      << sheet;
  EXPECT_TRUE(sheet.ends_with("</Document>"));
  for (const auto& e : entries)
    EXPECT_EQ(e.second.find("TOP-SECRET"), std::string::npos) << e.first;

  ExpectLinksUntouched();
  EXPECT_EQ(ReportArchives(dir_.path()), std::vector<std::string>{p.filename().string()});
}

TEST_F(ReportDir, APIReportIsBase64WithinTheMaximumAndLeavesNoArchive) {
  Write(dir_ / "sitectrl_2020-01-01_00-00-00.zip", "an older report");
  auto b64 = systemreport::GenerateFromAPI("", std::nullopt, FastIn(dir_.path()));
  ASSERT_TRUE(b64) << b64.error().what();
  auto zip = base64::Decode(*b64);
  ASSERT_TRUE(zip);
  const auto entries = Entries(std::string(zip->begin(), zip->end()));
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"Server/hardware_information.txt",
                                      "Server/process_information.csv", "Server/rivizezozud.json",
                                      "Server/ServerConfigurationSheet.xml", "Server/db_info.txt",
                                      "Server/sitectrl.log", "Server/sitectrl.log.2"}));
  EXPECT_TRUE(ReportArchives(dir_.path()).empty());

  // A limit below the current log: no log file, still a report.
  Write(dir_ / "sitectrl.log", std::string(60000, 'x'));
  b64 = systemreport::GenerateFromAPI("", 50000, FastIn(dir_.path()));
  ASSERT_TRUE(b64) << b64.error().what();
  zip = base64::Decode(*b64);
  for (const auto& n : Names(Entries(std::string(zip->begin(), zip->end()))))
    EXPECT_FALSE(n.starts_with("Server/sitectrl.log")) << n;

  // Over the maximum: refused, and nothing is left behind.
  auto small = systemreport::GenerateFromAPI("", 100, FastIn(dir_.path()));
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().what().starts_with("encoded file too large: ")) << small.error().what();
  EXPECT_TRUE(small.error().what().ends_with(" bytes, 100 maximum")) << small.error().what();
  EXPECT_TRUE(ReportArchives(dir_.path()).empty());
  // The caller's maximum never goes above the cap.
  auto capped = FastIn(dir_.path());
  capped.apiMaxFileSizeCap = 300;
  auto big = systemreport::GenerateFromAPI("", int64_t{1} << 40, capped);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().what().ends_with(" bytes, 300 maximum")) << big.error().what();
  ExpectLinksUntouched();
}

// A process whose name would be a formula and breaks naive CSV gives one neutralised cell.
TEST(ProcessTable, HostileProcessNameIsOneQuotedNeutralisedCell) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "=1,\"x\"", 0, 0, 0);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  TempDir dir;
  auto path =
      systemreport::Generate("", std::numeric_limits<int64_t>::max(), false, FastIn(dir.path()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(path) << path.error().what();
  const auto rows = ParseCSV(EntryOf(Entries(Read(*path)), "Server/process_information.csv"));
  ASSERT_TRUE(rows);
  bool found = false;
  for (const auto& r : *rows) {
    ASSERT_EQ(r.size(), 6u);
    if (r[0] == std::to_string(child)) {
      found = true;
      EXPECT_EQ(r[1], "'=1,\"x\"");
    }
  }
  EXPECT_TRUE(found);
}

TEST(ProcessTable, SortedByNameDescendingWithoutNamelessProcesses) {
  std::vector<hoststats::Process> ps(3);
  ps[0] = {.pid = 1,
           .name = "alpha",
           .exe = "/bin/alpha",
           .rss = 3u << 20,
           .cpu_percent = 1.6,
           .create_time_ms = 0};
  ps[1] = {.pid = 2,
           .name = std::nullopt,
           .exe = {},
           .rss = {},
           .cpu_percent = {},
           .create_time_ms = {}};
  ps[2] = {.pid = 3,
           .name = "zeta",
           .exe = std::nullopt,
           .rss = {},
           .cpu_percent = {},
           .create_time_ms = {}};
  EXPECT_EQ(systemreport::ProcessInformationCSV(ps, (27 * 3600 + 4 * 60 + 9) * 1000),
            "PID,Process Name,Executable Path,Memory Usage (MiB),CPU Usage (%),Uptime\n"
            "3,\"zeta\",\"\",,,\n"
            "1,\"alpha\",\"/bin/alpha\",3,2,27h4m9s\n");
}

TEST(HardwareText, InterfaceFlagsAndHardwareAddress) {
  systemreport::HardwareInformation h;
  h.CPUUtilization = {12.345, 0};
  h.Uptime = std::chrono::seconds(65);
  h.NetworkInterfaces = {{.name = "dummy0", .hardwareAddr = {}, .flags = 0, .addresses = {}},
                         {.name = "eth0",
                          .hardwareAddr = {0x0a, 0xBC, 0, 1, 2, 3},
                          .flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST,
                          .addresses = {"10.0.0.2/24", "fe80::1/64"}}};
  const std::string t = systemreport::HardwareInformationText(h, std::chrono::system_clock::now());
  EXPECT_NE(t.find("\nUptime: 1m5s\n"), std::string::npos);
  EXPECT_NE(t.find("Current CPU utilization: [0] 12.35%\nCurrent CPU utilization: [1] 0.00%\n"),
            std::string::npos);
  EXPECT_TRUE(
      t.ends_with("\nInterface Name: dummy0\n\tInterface behavior or flags: 0\n"
                  "\nInterface Name: eth0\n\tHardware(MAC) Address: 0a:bc:00:01:02:03\n"
                  "\tInterface behavior or flags: up|broadcast|multicast\n"
                  "\tIPv6 or IPv4 addresses: 10.0.0.2/24\n\tIPv6 or IPv4 addresses: fe80::1/64\n"))
      << t;
  EXPECT_EQ(systemreport::FormatUptime(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(systemreport::FormatUptime(std::chrono::seconds(3600)), "1h0m0s");
}

// The database goes in as one committed, redacted state while another connection commits.
TEST(DatabaseCopy, ConsistentRedactedCopyBesideACommittingWriter) {
  TempDir dir;
  const std::string dbPath = (dir / "rivizezozud.sqlite3").string();
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &w), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                w,
                "PRAGMA journal_mode=WAL;"
                "CREATE TABLE snapshots (id VARCHAR NOT NULL, type VARCHAR NOT NULL, data BLOB NOT "
                "NULL, lastUpdated INTEGER DEFAULT 0);"
                "CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);"
                "CREATE TABLE counter (n INTEGER PRIMARY KEY);"
                "INSERT INTO bucket VALUES ('privateKey.MQTT', 'KEY-BYTES-MQTT'), "
                "('RemoteAccess.PrivateKeyTemp', 'KEY-BYTES-RA'),"
                "('scServer.PrivateKeysTemp', 'KEY-BYTES-SET'), ('cert.Server', 'a certificate');",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  types::Device d;
  d.DeviceID = "ACCC8E000001";
  d.Name = "front door";
  d.Password = "DEVICE-PASSWORD";
  {
    auto codec = eventsource::SharedMessagePackPool().Take();
    const std::string data(codec->EncodeRecord(d));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(w, "INSERT INTO snapshots (id, type, data) VALUES (?, 'Device', ?)", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, d.DeviceID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    for (int n = 1; !stop; ++n) {
      const std::string sql = fmt::format("INSERT INTO counter VALUES ({})", n);
      if (sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) committed = n;
    }
  });
  while (committed < 50) std::this_thread::yield();
  auto path =
      systemreport::Generate("", std::numeric_limits<int64_t>::max(), true, FastIn(dir.path()));
  stop = true;
  writer.join();
  sqlite3_close(w);
  ASSERT_TRUE(path) << path.error().what();
  const auto entries = Entries(Read(*path));
  int dbEntries = 0;
  for (const auto& n : Names(entries))
    dbEntries += n.starts_with("Server/rivizezozud.sqlite3") || n == "Server/db_info.txt";
  EXPECT_EQ(dbEntries, 1);
  const std::string copy = EntryOf(entries, "Server/rivizezozud.sqlite3");
  for (const char* secret : {"KEY-BYTES", "DEVICE-PASSWORD"})
    EXPECT_EQ(copy.find(secret), std::string::npos) << secret;
  TempDir out;
  Write(out / "copy.sqlite3", copy);
  sqlite3* r = nullptr;
  ASSERT_EQ(sqlite3_open_v2((out / "copy.sqlite3").c_str(), &r, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(r, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sql;
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  // A committed prefix: 1..max with no gap.
  EXPECT_EQ(scalar("SELECT COUNT(*) = MAX(n) AND MIN(n) = 1 FROM counter"), "1");
  EXPECT_GE(std::stoi(scalar("SELECT COUNT(*) FROM counter")), 50);
  // The entries stay, their secrets do not.
  EXPECT_EQ(
      scalar("SELECT group_concat(key || '=' || CAST(value AS TEXT), ';') FROM (SELECT * FROM "
             "bucket ORDER BY key)"),
      "RemoteAccess.PrivateKeyTemp=REDACTED;cert.Server=a certificate;privateKey.MQTT=REDACTED;"
      "scServer.PrivateKeysTemp=REDACTED");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(r, "SELECT data FROM snapshots WHERE type='Device'", -1, &st, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  types::Device back;
  auto codec = eventsource::SharedMessagePackPool().Take();
  ASSERT_TRUE(
      codec->DecodeRecord(std::string_view(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                           static_cast<size_t>(sqlite3_column_bytes(st, 0))),
                          &back));
  sqlite3_finalize(st);
  sqlite3_close(r);
  EXPECT_EQ(back.Name, "front door");
  EXPECT_EQ(back.Password, "REDACTED");
}

// A stop ends the report where it stands (here in the processor measurement) and leaves neither
// its working files nor an archive.
TEST(Interrupt, StoppedReportLeavesNothing) {
  TempDir dir;
  Write(dir / "sitectrl.log", "a line\n");
  std::stop_source stop;
  auto o = FastIn(dir.path());
  o.cpuInterval = std::chrono::hours(1);
  o.stop = stop.get_token();
  std::optional<errors::Result<std::string>> result;
  std::thread report([&] { result = systemreport::Generate("text", 1 << 20, true, o); });
  EXPECT_TRUE(testing_support::Eventually([&] { return !ReportArchives(dir.path()).empty(); }));
  stop.request_stop();
  report.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(systemreport::ErrInterrupted)) << result->error().Message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sitectrl.log"});
}

// ---- inventory ----

types::DeviceWithModel Dev(const std::string& id, std::optional<types::NetworkStatus> net,
                           std::optional<bool> rootNotSet, std::optional<bool> creds) {
  types::DeviceWithModel d;
  d.DeviceID = id;
  d.NetworkStatus = net;
  d.IsRootPasswordNotSet = rootNotSet;
  d.CredentialsStatus = creds;
  return d;
}

TEST(Inventory, StatusMapping) {
  using NS = types::NetworkStatus;
  struct Case {
    std::optional<NS> net;
    std::optional<bool> rootNotSet, creds;
    const char* want;
  } cases[] = {
      {NS::kReachable, false, true, "connected"},
      {NS::kReachable, std::nullopt, true, "connected"},
      {NS::kReachable, true, true, "login required"},
      {NS::kReachable, false, false, "login required"},
      {NS::kReachable, false, std::nullopt, "login required"},
      {NS::kDisconnected, false, true, "not connected"},
      {std::nullopt, false, true, ""},
      {static_cast<NS>(7), false, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemreport::DeviceStatusCell(Dev("X", c.net, c.rootNotSet, c.creds)), c.want)
        << (c.net ? static_cast<int>(*c.net) : -1) << " " << c.rootNotSet.value_or(-1) << " "
        << c.creds.value_or(-1);
  }
}

TEST(Inventory, ColumnsCellsAndPoliciesThroughAStrictReader) {
  auto a = Dev("ACCC8E000001", types::NetworkStatus::kReachable, false, true);
  a.ModelName = "Q1615, Mk III";
  a.IP = "10.0.0.1";
  a.FirmwareVersion = "11.2.3";
  a.Name = "door \"north\"\nside";
  a.Warranty = types::Warranty{};
  a.Warranty->WarrantyDate = "2030-01-01";
  a.ModelInfoBySalesUnit = types::DeviceModelBySalesUnit{};
  a.ModelInfoBySalesUnit->EndOfLife = "2031-02-02";
  a.ModelInfoBySalesUnit->EndOfSupport = "2032-03-03";
  auto b = Dev("ACCC8E000002", types::NetworkStatus::kDisconnected, false, false);
  b.Name = "=1+1";
  auto policy = [](const char* id, const char* name, bool hidden, std::vector<std::string> devs) {
    types::Policy p;
    p.ID = id;
    p.Name = name;
    p.Hidden = hidden;
    p.DeviceConnections.emplace();
    for (auto& d : devs) p.DeviceConnections->push_back(types::NewDevicePolicyConnection(d));
    return p;
  };
  const std::vector<types::Policy> policies = {
      policy("p1", "Base", false, {"ACCC8E000001", "ACCC8E000002"}),
      policy("p2", "Night", false, {"ACCC8E000001"}),
      policy("p3", "RemoteAccess", true, {"ACCC8E000001"})};
  const std::string csv = systemreport::DeviceInventoryCSV(policies, {&a, &b});
  const auto rows = ParseCSV(csv);
  ASSERT_TRUE(rows) << csv;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0],
            (std::vector<std::string>{"Model Name", "Device status", "IP Address", "Serial Number",
                                      "Firmware", "Policies", "Name", "Warranty expiration",
                                      "Discontinued date", "End of support", ""}));
  auto row1 = (*rows)[1];
  ASSERT_EQ(row1.size(), 11u);
  EXPECT_TRUE(row1[5] == "[Base][Night]" || row1[5] == "[Night][Base]") << row1[5];
  row1[5] = "";
  EXPECT_EQ(row1, (std::vector<std::string>{"Q1615, Mk III", "connected", "10.0.0.1",
                                            "ACCC8E000001", "11.2.3", "", "door \"north\"\nside",
                                            "2030-01-01", "2031-02-02", "2032-03-03", ""}));
  EXPECT_EQ((*rows)[2], (std::vector<std::string>{"", "not connected", "", "ACCC8E000002", "",
                                                  "[Base]", "'=1+1", "", "", "", ""}));
  EXPECT_EQ(systemreport::DeviceInventoryCSV(policies, {}),
            "Model Name,Device status,IP Address,Serial Number,Firmware,Policies,Name,Warranty "
            "expiration,"
            "Discontinued date,End of support,\n");
}

}  // namespace
