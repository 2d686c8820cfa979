/*
 * Runs the host report against small files in a temporary directory, a local HTTP server and
 * in-memory fakes, and judges it mostly by the log lines it writes. The PeriodicReport fixture
 * builds one full set of inputs in SetUp; a test alters in_ or the fakes, then either calls
 * ReportOnce and searches the returned lines, or starts the timed routine and waits for METRIC
 * lines. The remaining tests call the free functions directly with their own settings. Environment
 * variables are shared by the whole process, so whoever sets one here also unsets it.
 */
#include "program/hostreport/hostreport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log/logger/logger.h"
#include "http/server.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test opens it. An existing file is truncated, so a second call replaces
// the content.
void Spit(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

// The same header for every file: the column positions are kept for the process's life.
constexpr const char* kIpExtHeader =
    "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts "
    "InOctets OutOctets InMcastOctets";

// Names and values are matched by position: in "0 0 10 20 30 40 123456789012 987 5" the seventh
// value falls under InOctets and the eighth under OutOctets. The TcpExt pair in front means the
// reader has to pick its lines by prefix, not by place.
std::string Netstat(const std::string& values) {
  return std::string("TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n") + kIpExtHeader +
         "\nIpExt: " + values + "\n";
}

// Keeps the order of the log, so a caller can check both how many lines there are and their
// sequence.
std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Each case gets its own log capture and its own file, so a line logged by one case cannot satisfy
// the check of another.
TEST(NetworkUsage, ReadsTheIpExtOctetsOrSaysWhy) {
  testing_support::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file at all
    std::string error;                // empty: success
  };
  // The received figure is reported first: with the values "0 0" both columns are missing, and the
  // error names InOctets with an empty string. To reach the OutOctets error, the "bad sent" case
  // therefore needs a received value that parses, here 1.
  const std::vector<Case> cases = {
      {"values", Netstat("0 0 10 20 30 40 123456789012 987 5"), ""},
      {"no IpExt line", "TcpExt: A B\nTcpExt: 1 2\n", "could not find InOctets/OutOctets value"},
      {"bad received", Netstat("0 0 10 20 30 40 x1 987 5"),
       "could not parse InOctets:strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"bad sent", Netstat("0 0 10 20 30 40 1 -"),
       "could not parse OutOctets:strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"short values line", Netstat("0 0"),
       "could not parse InOctets:strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    const auto path = dir / (c.name + ".netstat");
    if (c.file) Spit(path, *c.file);
    auto s = program::LogNetworkUsage(path.string());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_THAT(log.Lines(), Contains("INFO NetworkUsed: Received:123456789012 Sent:987"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      // A failed read must not leave a line with half of the figures behind.
      EXPECT_THAT(log.Lines(), Not(Contains(StartsWith("INFO NetworkUsed"))));
    }
  }
  // The first case has already succeeded by now, so this also shows that remembered column
  // positions do not hide a file that cannot be opened.
  EXPECT_FALSE(program::LogNetworkUsage((dir / "missing").string()));
}

// Hands out the two lists as the test filled them. The expectations inside the call fail the
// running test if the report asks for a sorted or partial page instead of the whole list.
class FakeDevices : public program::ReportDeviceInventory {
 public:
  std::pair<std::vector<types::DeviceWithModel>, int64_t> DiscoveredReachableDevices(
      const std::string& sort, int64_t offset, int64_t limit) override {
    EXPECT_EQ(sort, "");
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(limit, 0);
    // The count is derived from the list, so the two halves of the pair agree; the report uses the
    // count alone.
    return {discovered, static_cast<int64_t>(discovered.size())};
  }
  std::vector<types::DeviceWithModel> AllDevicesPartOfSite() override { return site; }

  // Reachability and credentials are set separately, so a test can build a device that has one
  // without the other.
  static types::DeviceWithModel Device(bool reachable, bool credentials) {
    types::DeviceWithModel d;
    d.IsPartOfSite = true;
    d.NetworkStatus =
        reachable ? types::NetworkStatus::kReachable : types::NetworkStatus::kDisconnected;
    d.CredentialsStatus = credentials;
    return d;
  }
  std::vector<types::DeviceWithModel> discovered;
  std::vector<types::DeviceWithModel> site;
};

class FakePolicies : public program::ReportPolicyEngine {
 public:
  std::vector<types::Policy> AllPolicies() override { return policies; }
  // A negative count leaves DeviceConnections unset, while 0 gives a list that is present but
  // empty; the report has to cope with both. A count of 3 gives the device IDs "0", "1" and "2".
  static types::Policy Policy(std::optional<std::string> name, int connections) {
    types::Policy p;
    p.Name = std::move(name);
    if (connections >= 0) {
      p.DeviceConnections.emplace();
      for (int i = 0; i < connections; ++i)
        p.DeviceConnections->push_back({.DeviceID = std::to_string(i)});
    }
    return p;
  }
  std::vector<types::Policy> policies;
};

// Each test gets a new fixture object, and with it a new directory, database, server and pair of
// fakes.
class PeriodicReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::DB::Open((dir_ / "report.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    in_.db = *db;
    ASSERT_TRUE(in_.db->Initialize());
    in_.eventSource = std::make_shared<eventsource::Handler>(in_.db);

    // Paths are recorded under mu_ because the handler can run on another thread than the test
    // body, which takes the same lock to read them.
    auto srv = http::Server::Listen({}, [this](http::Request& r) {
      std::lock_guard l(mu_);
      paths_.push_back(r.path);
      return http::Response::Text(r.path == "/health" ? 200 : 404, "ok");
    });
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    // The health probe goes to the simulated production cloud.
    setenv("TARN_SC_CLOUD_API_URL_PROD", ("http://" + server_->Address()).c_str(), 1);
    // The lambda holds the fixture's this pointer, so a reporter or routine built from in_ has to
    // end before the fixture does; the tests keep theirs in local variables.
    in_.client = [this](const http::client::Request& r) { return client_.Do(r); };

    // These add 3 to the total and nothing else, as the report does not look at the state of
    // discovered devices.
    devices_->discovered = {FakeDevices::Device(true, false), FakeDevices::Device(true, false),
                            FakeDevices::Device(true, false)};
    // Four of the five are reachable. Three have credentials, but the last of those is
    // disconnected, so the expected number of devices with access is 2 and not 3.
    for (auto d :
         {std::pair{true, true}, {true, true}, {true, false}, {true, false}, {false, true}}) {
      devices_->site.push_back(FakeDevices::Device(d.first, d.second));
    }
    in_.devices = devices_;
    in_.policies = policies_;
    // On this track the report adds the two Sqlite lines; the failure test switches to "stable" to
    // see them gone.
    in_.track = track::Track("nightly", "");
    in_.site.ID = "site-1";
    in_.site.OS = "linux";
    in_.site.OSVersion = "6.1.0-18-amd64";
    in_.site.Architecture = "arm64";

    // Received is 1000 and sent is 2000, the seventh and eighth values.
    Spit(dir_ / "netstat", Netstat("0 0 1 2 3 4 1000 2000 0"));
    // The first CPU sample: the columns add up to 1000 jiffies, of which 700 idle and 100 waiting
    // for I/O do not count as busy, leaving 200. The btime line supplies the boot time.
    Spit(dir_ / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\nbtime 1700000000\n");
    in_.settings.netstat_path = (dir_ / "netstat").string();
    in_.settings.proc_stat_path = (dir_ / "stat").string();
  }
  // GoogleTest calls this even when an assertion in SetUp has failed, so the variable does not
  // leak into later tests.
  void TearDown() override { unsetenv("TARN_SC_CLOUD_API_URL_PROD"); }

  // The capture starts before the reporter is built because the constructor can already log a
  // warning. The constructor also takes the first CPU sample, so the stat file has to be rewritten
  // after it and before Report. On a second call within one test the file already holds the later
  // figures, the counters do not move and the CPU figure is N/A.
  std::vector<std::string> ReportOnce() {
    testing_support::LogCapture log;
    program::PeriodicReporter r(in_);
    // Busy 200 of 1000 jiffies more: 20 %.
    Spit(dir_ / "stat", "cpu  200 0 200 1400 200 0 0 0 0 0\nbtime 1700000000\n");
    r.Report();
    return log.Lines();
  }

  // Uses EXPECT because an ASSERT cannot return from a function that gives back a value. Without a
  // METRIC line the result is a null JSON value, which the caller can tell by is_object().
  static nlohmann::json MetricOf(const std::vector<std::string>& lines) {
    auto m = Matching(lines, "METRIC ");
    EXPECT_EQ(m.size(), 1u);
    if (m.empty()) return {};
    // Skips the seven characters of "METRIC ", leaving the bare JSON.
    return nlohmann::json::parse(m[0].substr(7));
  }

  // Declared first and therefore destroyed last, after in_ has released its hold on the database
  // whose file lies in this directory.
  testing_support::TempDir dir_;
  program::PeriodicInfoInputs in_;
  // in_ and each reporter copied from it share these fakes, so a test can still change their lists
  // after SetUp.
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
  std::shared_ptr<FakePolicies> policies_ = std::make_shared<FakePolicies>();
  std::unique_ptr<http::Server> server_;
  http::client::Client client_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST_F(PeriodicReport, WritesEveryLineAndAParsableMetric) {
  // Two of the four appear in the policy line: "Empty" has no connections and the third has no
  // name, although it has 3 connections. The others keep the order given here.
  policies_->policies = {FakePolicies::Policy("Lobby", 2), FakePolicies::Policy("Empty", 0),
                         FakePolicies::Policy(std::nullopt, 3), FakePolicies::Policy("Doors", 1)};
  const auto lines = ReportOnce();

  auto mem = Matching(lines, "INFO MemoryUsed: ");
  ASSERT_EQ(mem.size(), 1u);
  // The boot time 1700000000 is 2023-11-14 22:13:20 UTC, which is already the 15th in zones far
  // enough east, hence the two accepted days. CEP:2 is the result of a health probe that got its
  // 200, and Events:0:0:0 belongs to a new event source.
  EXPECT_THAT(mem[0],
              ContainsRegex("^INFO MemoryUsed: Sys:[0-9]+MB HeapSys:[0-9]+MB HeapAlloc:[0-9]+MB "
                            "HeapIdle:[0-9]+MB HeapReleased:0MB OtherSys:[0-9]+MB "
                            "StackSys:[0-9]+MB StackInuse:[0-9]+MB Threads:[1-9][0-9]* "
                            "NumGC:0 GCCPUFraction:0.00% DB_allocated:[0-9]+MB DB:[0-9]+MB "
                            "DB-WAL:[0-9]+MB Events:0:0:0 CEP:2 HostBoot:'2023-11-1[45] "
                            "[0-9:]+ [-+][0-9]{4} [A-Z]+' SCTime:[0-9.]+[^ ]*s$"));
  // Digits are required here, so the N/A form of the line does not pass.
  EXPECT_THAT(lines, Contains(ContainsRegex(
                         "^INFO TotalDisk:[0-9]+ FreeDisk:[0-9]+ UsedDisk:[0-9]+\\.[0-9]{2}%$")));
  EXPECT_THAT(lines, Contains("INFO Avg CPU:20.00%"));
  // The total is the 3 discovered devices plus the 5 of the site.
  EXPECT_THAT(lines, Contains("INFO 8 total devices, 5 of them added to the SC, 4 of added devices "
                              "currently reachable, have access to 2 devices"));
  // Each entry ends in a full stop and a space, so the line keeps a trailing space.
  EXPECT_THAT(lines, Contains("INFO Policies and device connections: Lobby, 2 devices connected. "
                              "Doors, 1 devices connected. "));
  EXPECT_THAT(lines, Contains("INFO NetworkUsed: Received:1000 Sent:2000"));
  // The values are left open; what matters is that both settings can be read and are logged.
  EXPECT_THAT(lines, Contains(StartsWith("INFO Sqlite journal_size_limit = ")));
  EXPECT_THAT(lines, Contains(StartsWith("INFO Sqlite wal_autocheckpoint = ")));
  // Reading the last line is sound because the assertion on the memory line has already shown that
  // the list is not empty.
  EXPECT_EQ(lines.back().rfind("METRIC ", 0), 0u) << "the METRIC line ends the report";

  const auto metric = MetricOf(lines);
  ASSERT_TRUE(metric.is_object());
  std::vector<std::string> keys;
  for (auto it = metric.begin(); it != metric.end(); ++it) {
    keys.push_back(it.key());
    // Numbers are sent as strings too, so a reader of the metric must convert them.
    EXPECT_TRUE(it.value().is_string()) << it.key();
  }
  // A JSON object of this library iterates in key order, so comparing the whole list catches a
  // missing key as well as an added one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Architecture", "CPU", "DatabaseSize_MB", "DevicesPartOfSite",
                                      "DevicesWithValidCredentials", "DiscoveredDevices", "GOARM",
                                      "OS_Name", "OS_Version", "RAM_MB", "ReachableDevices"}));
  EXPECT_EQ(metric["CPU"], "20.00");
  EXPECT_EQ(metric["DiscoveredDevices"], "3");
  EXPECT_EQ(metric["DevicesPartOfSite"], "5");
  EXPECT_EQ(metric["ReachableDevices"], "4");
  EXPECT_EQ(metric["DevicesWithValidCredentials"], "2");
  EXPECT_EQ(metric["OS_Name"], "linux");
  EXPECT_EQ(metric["OS_Version"], "6.1.0-18-amd64");
  EXPECT_EQ(metric["Architecture"], "arm64");
  // The site's GOARM was not set in SetUp; the key is still sent, with an empty value.
  EXPECT_EQ(metric["GOARM"], "");
  EXPECT_THAT(metric["RAM_MB"].get<std::string>(), ContainsRegex("^[0-9]+$"));
  // The server is still running at this point, so the lock is needed here as well.
  std::lock_guard l(mu_);
  EXPECT_THAT(paths_, Contains("/health"));
}

// Breaks several sources at once to show that one failure does not keep the rest of the report, or
// the METRIC line, from being written.
TEST_F(PeriodicReport, FailingMeasurementsGiveNAAndWarnings) {
  // Boot time and CPU times come from the same file, so this one path takes away both.
  in_.settings.proc_stat_path = (dir_ / "no-stat").string();
  Spit(dir_ / "netstat", "TcpExt: A\nTcpExt: 1\n");
  in_.settings.executable_path = [] { return errors::Result<std::string>(errors::Fail("gone")); };
  // Destroying the server frees its port while the environment variable still points there, so the
  // probe fails to connect.
  server_.reset();  // the health endpoint is unreachable
  in_.track = track::Track("stable", "");
  const auto lines = ReportOnce();

  EXPECT_THAT(lines, Contains(StartsWith("WARN Could not extract boot time from host OS: ")));
  // A boot time that could not be read stays 0, which is printed as a date in 1970; CEP:0 stands
  // for the failed probe.
  EXPECT_THAT(lines, Contains(ContainsRegex("^INFO MemoryUsed: .* CEP:0 HostBoot:'1970-01-01 ")));
  EXPECT_THAT(lines, Contains(StartsWith("WARN Could not reach consolidated endpoint: ")));
  EXPECT_THAT(lines, Contains("WARN could not retrieve path of binary: gone"));
  // The warning gives the reason, and this line still appears so that the report keeps its shape.
  EXPECT_THAT(lines, Contains("INFO TotalDisk:N/A FreeDisk:N/A UsedDisk:N/A"));
  EXPECT_THAT(lines, Contains("INFO Avg CPU:N/A"));
  EXPECT_THAT(lines,
              Contains("WARN could not log network usage:could not find InOctets/OutOctets value"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("INFO Sqlite "))));
  // The fake holds no policies in this test, which drops the line altogether.
  EXPECT_THAT(lines, Not(Contains(StartsWith("INFO Policies and device connections:"))));
  const auto metric = MetricOf(lines);
  // An unknown CPU figure is left out and not sent as an empty string. contains() is needed
  // because operator[] on a const object requires the key to exist.
  EXPECT_FALSE(metric.contains("CPU"));
  EXPECT_EQ(metric["DevicesPartOfSite"], "5");
}

TEST_F(PeriodicReport, PolicyLineOnlyWhenThereArePolicies) {
  struct Case {
    std::vector<types::Policy> policies;
    std::optional<std::string> line;
  };
  // The line depends on the list of policies being non-empty, not on a policy having devices:
  // "Lonely" and "Unset" are both skipped as entries, yet the bare prefix is still logged.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{FakePolicies::Policy("Lonely", 0)}, "INFO Policies and device connections: "},
      {{FakePolicies::Policy("Unset", -1)}, "INFO Policies and device connections: "},
      {{FakePolicies::Policy("One", 1)},
       "INFO Policies and device connections: One, 1 devices connected. "},
  };
  for (const auto& c : cases) {
    // The reporter built in the next step shares this fake, so the new list takes effect without
    // touching in_.
    policies_->policies = c.policies;
    const auto got = Matching(ReportOnce(), "INFO Policies and device connections:");
    if (c.line) {
      EXPECT_EQ(got, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// Covers the timer itself: the first report comes at once, so three METRIC lines take two waits of
// 50 ms plus the time of the reports.
TEST_F(PeriodicReport, RoutineRepeatsAfterThePeriodUntilStopped) {
  testing_support::LogCapture log(logger::LogLevel::kInfo);
  in_.settings.period = std::chrono::milliseconds(50);
  {
    auto routine = program::LogPeriodicInfoRoutine(in_);
    // The 60 s are a ceiling for slow machines, not the expected duration.
    ASSERT_TRUE(log.WaitFor(logger::LogLevel::kMetric, 3, std::chrono::seconds(60)));
  }  // the routine stops here, after a running report
  // Read after the routine has ended, so no report can add to the messages during the loop.
  for (const auto& m : log.Messages(logger::LogLevel::kMetric)) {
    EXPECT_TRUE(nlohmann::json::parse(m).is_object());
  }
}

// Between reports the routine is only a waiting timer, and a stop in the wait ends it at once.
TEST_F(PeriodicReport, RoutineWaitsAsATimerAndStopsInTheWait) {
  testing_support::LogCapture log(logger::LogLevel::kInfo);
  // A scheduler of its own, so that Waiting() counts this timer and nothing started elsewhere in
  // the process. It is declared before the routine and so outlives it.
  utils::Scheduler scheduler({.threads = 1, .name = "test-report"});
  auto routine = program::LogPeriodicInfoRoutine(in_, scheduler);  // the default 600 s
  ASSERT_TRUE(log.WaitFor(logger::LogLevel::kMetric, 1, std::chrono::seconds(60)));
  // The METRIC line is logged from inside the running report, so the timer may not be waiting
  // again yet when it is seen; hence the polling.
  ASSERT_TRUE(testing_support::Eventually([&] { return scheduler.Waiting() == 1; }));
  // If the stop had to sit out the period, the test would hang here for up to 600 s.
  routine.Stop();
  // Stopping must not trigger a last report.
  EXPECT_EQ(log.Messages(logger::LogLevel::kMetric).size(), 1u);
}

// The second read, after the variables are gone, shows both the defaults and that the settings are
// read anew on each call and not kept from the first.
TEST(SettingsFromEnvironment, PeriodAndHostAreSettings) {
  setenv("TARN_SC_HOST_REPORT_PERIOD", "30s", 1);
  setenv("TARN_SC_AWS_TLS_CHECK_HOST", "https://127.0.0.1:1", 1);
  auto s = program::HostReportSettingsFromEnvironment();
  EXPECT_EQ(s.period, std::chrono::seconds(30));
  EXPECT_EQ(s.aws_tls_check_host, "https://127.0.0.1:1");
  unsetenv("TARN_SC_HOST_REPORT_PERIOD");
  unsetenv("TARN_SC_AWS_TLS_CHECK_HOST");
  s = program::HostReportSettingsFromEnvironment();
  EXPECT_EQ(s.period, std::chrono::seconds(600));
  EXPECT_EQ(s.aws_tls_check_host, program::kDefaultAWSTLSCheckHost);
}

TEST(AWSTLSCheck, LogsTheOutcome) {
  auto srv = http::Server::Listen({}, [](http::Request& r) {
    // Success is tied to the full path, so the "/ok" case passes only if "/test.jpg" is appended
    // to the configured host.
    return http::Response::Text(r.path == "/ok/test.jpg" ? 200 : 403, "x");
  });
  ASSERT_TRUE(srv);
  const std::string base = "http://" + (*srv)->Address();
  std::string closed;
  {
    // Lends a port that was just in use: the server ends with this block, so connecting to the
    // address afterwards is expected to be refused.
    auto other =
        http::Server::Listen({}, [](http::Request&) { return http::Response::Text(200, ""); });
    ASSERT_TRUE(other);
    closed = "http://" + (*other)->Address();
  }
  http::client::Client client;
  struct Case {
    std::string host;
    std::string line;
  };
  // One case for each way out: a good answer, an answer with another status, no connection, and an
  // address from which no request can be built.
  const std::vector<Case> cases = {
      {base + "/ok", "INFO AWS TLS check was successful"},
      {base + "/denied", "INFO AWS TLS check failed with error code 403"},
      {closed, "INFO AWS TLS check failed: "},
      {"not a url", "INFO Could not build request for AWS TLS check: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    testing_support::LogCapture log;
    program::HostReportSettings s;
    s.aws_tls_check_host = c.host;
    // The empty braces make a stop token without a source, on which a stop can never be requested.
    program::LogAWSPKIInfo(
        {}, [&client](const http::client::Request& r) { return client.Do(r); }, s);
    EXPECT_THAT(log.Lines(), Contains(StartsWith(c.line)));
  }
}

// Support reads this block from top to bottom, so the lines are checked by index: adding or moving
// one shifts the numbers of those after it.
TEST(ScInfo, LogsTheStartUpBlockInOrder) {
  testing_support::TempDir dir;
  // Nothing is written to the directory first, so the FileConfig line further down shows the
  // handler's defaults.
  auto cfg = config::Handler::New(dir.str());
  types::Site site;
  site.ID = "site-1";
  site.Name = "Main";
  site.OrganizationID = "org-1";
  site.OrganizationName = "Org";
  site.SiteVersion = "3.25.1-beta";
  site.GQLVersion = "9.28.1";
  site.Hostname = "host";
  site.MachineID = "AABBCCDDEEFF";
  site.OS = "linux";
  site.Architecture = "arm64";
  site.OSVersion = "6.1.0";
  site.GOARM = "";
  site.StartCount = 2;
  site.BuildTime = timeutil::Time::Date(2024, 3, 1, 10, 0, 0);
  site.ProvisionTime = timeutil::Time::Date(2024, 3, 2, 10, 0, 0);
  site.StartTime = timeutil::Time::Date(2024, 3, 3, 10, 0, 0);
  site.PreviousLastAliveTime = timeutil::Time::Date(2024, 3, 3, 9, 59, 0);

  // The second round makes the executable's path fail, which also costs the disk figures because
  // the disk is looked up through that path.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    testing_support::LogCapture log;
    program::HostReportSettings s;
    if (!known)
      s.executable_path = [] { return errors::Result<std::string>(errors::Fail("gone")); };
    program::LogScInfo(*cfg, "beta", site, s);
    auto lines = log.Lines();
    std::vector<std::string> info;
    for (const auto& l : lines) {
      // Keeps the INFO lines and cuts off the five characters of the level. Without this filter
      // the WARN lines of the failing round would shift the indexes below.
      if (l.rfind("INFO ", 0) == 0) info.push_back(l.substr(5));
    }
    // Indexes up to 26 are read below, so a shorter block has to end the test here.
    ASSERT_GE(info.size(), 27u);
    EXPECT_EQ(info[0], "Starting ...");
    if (known) {
      EXPECT_THAT(info[1], StartsWith("ExecutablePath: /"));
      EXPECT_THAT(info[2], ContainsRegex("^Total disk: [0-9]+$"));
      EXPECT_THAT(info[3], ContainsRegex("^Free disk: [0-9]+$"));
      EXPECT_THAT(info[4], ContainsRegex("^Used disk: [0-9]+\\.[0-9]{2}%$"));
    } else {
      EXPECT_EQ(info[1], "ExecutablePath: Could not retrieve");
      EXPECT_EQ(info[2], "Total disk: Could not retrieve");
      EXPECT_EQ(info[3], "Free disk: Could not retrieve");
      EXPECT_EQ(info[4], "Used disk: Could not retrieve");
      EXPECT_THAT(lines, Contains("WARN could not retrieve path of binary: gone"));
    }
    EXPECT_EQ(info[5], "Update track: \"beta\"");
    EXPECT_THAT(info[6], ContainsRegex("^Running as service; (true|false)$"));
    // The ten entries take the indexes 7 to 16. Comment was never set on the site and appears as
    // an empty value, not as a missing line.
    const std::vector<std::string> fields = {"ID: site-1",
                                             "Name: Main",
                                             "Comment: ",
                                             "OrgID: org-1",
                                             "Org name: Org",
                                             "Version: 3.25.1-beta",
                                             "GQL Version: 9.28.1",
                                             "Hostname: host",
                                             "MachineId: AABBCCDDEEFF",
                                             "OS: linux_arm64 v6.1.0 (GOARM=\"\")"};
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(info[7 + i], fields[i]);
    // The first digit must not be 0, so a count that could not be determined and came out as 0
    // fails; the same holds for the memory below.
    EXPECT_THAT(info[17], ContainsRegex("^NumCPU: [1-9][0-9]*$"));
    EXPECT_THAT(info[18], ContainsRegex("^TotalMemory: [1-9][0-9]*$"));
    EXPECT_EQ(info[19], "BuildTime: 2024-03-01 10:00:00 +0000 UTC");
    EXPECT_THAT(info[20], StartsWith("Adapter: "));
    EXPECT_EQ(info[21], "ProvisionTime: 2024-03-02 10:00:00 +0000 UTC");
    EXPECT_EQ(info[22], "StartTime: 2024-03-03 10:00:00 +0000 UTC");
    EXPECT_EQ(info[23], "StartCount: 2");
    EXPECT_EQ(info[24], "PreviousLastAliveTime: 2024-03-03 09:59:00 +0000 UTC");
    EXPECT_EQ(info[25],
              "FileConfig: {Ports:{API:37443 HTTPDiscovery:37080} MaxNbrOfSiteDevices:200 "
              "ProxyURL:NOT_SET InternalListenAddress:}");
    EXPECT_THAT(info[26], StartsWith("Current working directory : /"));
  }
}

}  // namespace
