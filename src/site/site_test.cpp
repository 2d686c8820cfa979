/*
 * Runs the site handler against a real SQLite database in a temporary directory, with the kernel
 * release, network interfaces and restart replaced by hooks of the fixture. SetUp stores one
 * provisioned site; a test then adjusts options_, makes a handler, calls Init and compares the
 * stored record, log lines or return values with what it expects. Options are copied into the
 * handler, so they must be changed before NewHandler. The interface data can change later, because
 * the hooks read it from the fixture under its mutex.
 */
#include "site/site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "database/sql/bucket.h"
#include "http/server.h"
#include "testing/certs/certs.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"
#include "types/register.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

network::IPNet Net(std::vector<uint8_t> ip) {
  network::IPNet n;
  // The mask is sized before ip is moved from. All ones make it a host mask: 4 bytes give a /32,
  // 16 bytes a /128.
  n.Mask.assign(ip.size(), 0xff);
  n.IP = std::move(ip);
  return n;
}

network::Interface Iface(std::string name) {
  network::Interface i;
  i.Name = std::move(name);
  return i;
}

// Generating a 2048-bit RSA key is slow, so one key is made on the first call and shared by the
// tests of this process.
const std::string& RSAKey() {
  static const std::string key = [] {
    auto k = certs::GenerateKey(certs::KeyType::kRSA2048);
    return k ? *k : std::string();
  }();
  return key;
}

// The option hooks capture this fixture, so a handler must not outlive it. Tests hold their
// handlers in local variables, which go before the fixture does.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init copies GOARM from the environment into the record, and a value inherited from the build
    // machine would break the check for an empty one.
    unsetenv("GOARM");
    auto db = sql::DB::Open((dir_ / "rivizezozud.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
    es_ = std::make_shared<eventsource::Handler>(db_);
    types::RegisterEntityTypes(*es_);
    cfg_ = config::Handler::New(dir_.str());

    // StartCount, OSVersion and SiteVersion are left out on purpose, so that tests start from a
    // record in which they are absent.
    types::Site s;  // as provisioning creates it
    s.ID = "site-1";
    s.OrganizationID = "org-1";
    s.OrganizationName = "Org";
    s.Name = "Main site";
    s.ProvisionTime = timeutil::Time::Date(2024, 3, 1);
    s.Connected = true;
    auto tx = es_->MustBegin(true);
    tx.MustPut(s);
    tx.MustCommit();

    options_.working_dir = dir_.str();
    options_.kernel_release = [] { return errors::Result<std::string>("6.1.0-test"); };
    // The hooks lock mu_ themselves. A test must therefore release mu_ before it calls a handler
    // method that lists interfaces.
    options_.interfaces = [this]() -> errors::Result<std::vector<network::Interface>> {
      std::lock_guard l(mu_);
      if (interfaces_err_) return errors::Fail("no netlink");
      return interfaces_;
    };
    options_.interface_addrs =
        [this](const network::Interface& i) -> errors::Result<std::vector<network::IPNet>> {
      std::lock_guard l(mu_);
      auto it = addrs_.find(i.Name);
      // An interface without an entry in addrs_ stands for one whose addresses can't be read; an
      // empty entry would be a successful, empty list.
      if (it == addrs_.end()) return errors::Fail("address list unreadable");
      return it->second;
    };
    // Counts the restart instead of ending the test process, and wakes a test that waits on cv_.
    options_.restart = [this] {
      std::lock_guard l(mu_);
      ++restarts_;
      cv_.notify_all();
    };
    options_.restart_delay = 10ms;
  }

  // Each call makes a separate handler on the same database, so a second call acts as the next
  // start of the controller. No proxy handler is set, which makes the address lookup connect
  // directly.
  std::shared_ptr<site::Handler> NewHandler(std::string key = RSAKey()) {
    site::Dependencies d;
    d.db = db_;
    d.eventSource = es_;
    d.configHandler = cfg_;
    d.deploymentMode = "revozoro";
    d.apiPort = 37443;
    d.maxNbrOfSiteDevices = 200;
    d.cloudKey = [key] { return errors::Result<std::string>(key); };
    d.zemraHandler = std::make_shared<zemranew::Zemra>(nullptr);
    return site::Handler::New(std::move(d), options_);
  }

  // Reads through a transaction of its own rather than the handler's GetSite, so the checks see
  // what was really committed.
  types::Site Stored() {
    auto tx = es_->MustBegin(false);
    types::Site s;
    tx.MustGet("site-1", &s);
    return s;
  }

  void Put(const types::Site& s) {
    auto tx = es_->MustBegin(true);
    tx.MustPut(s);
    tx.MustCommit();
  }

  // Gives nullopt both when no alive time is stored and when the read fails.
  std::optional<std::string> AliveTime() {
    auto tx = db_->MustBegin(false);
    std::string v;
    auto s = tx.GetJSONValue(site::kAliveTimeKey, v);
    tx.MustRollback();
    if (!s) return std::nullopt;
    return v;
  }

  // Declared first and so destroyed last: the database handles below are released before the
  // directory goes.
  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<eventsource::Handler> es_;
  std::shared_ptr<config::Handler> cfg_;
  site::Options options_;

  // Guards the fields below it, which the hooks may use from the handler's own threads.
  std::mutex mu_;
  std::condition_variable cv_;
  int restarts_ = 0;
  bool interfaces_err_ = false;
  std::vector<network::Interface> interfaces_;
  std::map<std::string, std::vector<network::IPNet>> addrs_;
};

TEST_F(SiteTest, StartInformationAndStartCountAcrossTwoStarts) {
  // No alive time exists yet, so Init stores the current time as the previous one. It must lie
  // between this moment and the one taken after Init.
  const auto before = timeutil::Time::Now();
  {
    auto h = NewHandler();
    h->Init();
    const auto after = timeutil::Time::Now();
    EXPECT_EQ(h->SiteID(), "site-1");
    EXPECT_EQ(h->OrgID(), "org-1");
    const auto s = Stored();
    EXPECT_EQ(s.StartCount, 1);
    ASSERT_TRUE(s.PreviousLastAliveTime);
    EXPECT_GE(*s.PreviousLastAliveTime, before);
    EXPECT_LE(*s.PreviousLastAliveTime, after);
    EXPECT_EQ(s.DeploymentMode, "revozoro");
    EXPECT_EQ(s.GQLVersion, cfg_->GetManifest().GQLVersion);
    EXPECT_EQ(s.BuildTime, cfg_->GetManifest().BuildTime);
    EXPECT_EQ(s.Hostname, cfg_->HostName());
    EXPECT_EQ(s.APIPort, 37443);
    EXPECT_EQ(s.MaxNbrOfSiteDevices, 200);
    ASSERT_TRUE(s.StartTime);
    EXPECT_EQ(s.StartTime->UnixNano(), config::ProcessStartTime().UnixNano());
    EXPECT_EQ(s.OS, "linux");
    EXPECT_EQ(s.DULORuntime, false);
    EXPECT_EQ(s.TNOSFWVersion, "");
    EXPECT_EQ(s.OSVersion, "6.1.0-test");
    EXPECT_THAT(*s.Architecture, testing::AnyOf("amd64", "arm64", "arm", "386"));
    EXPECT_EQ(s.GOARM, "");
    // What provisioning wrote stays.
    EXPECT_EQ(s.Name, "Main site");
    EXPECT_EQ(s.ProvisionTime, timeutil::Time::Date(2024, 3, 1));
    EXPECT_TRUE(h->Signer());
    // Init only reads the alive time; storing it is left to Start.
    EXPECT_FALSE(AliveTime());

    h->Start();  // the first alive time is stored at once
  }              // the tasks stop here
  // The first handler is gone, so this value is final and the second start must read exactly the
  // same one.
  const auto alive = AliveTime();
  ASSERT_TRUE(alive);
  auto alive_time = timeutil::Time::ParseRFC3339(*alive);
  ASSERT_TRUE(alive_time) << *alive;

  // GOARM is read during Init, so it needs to be set only around that call.
  setenv("GOARM", "7", 1);
  auto h = NewHandler();
  h->Init();
  unsetenv("GOARM");
  const auto s = Stored();
  EXPECT_EQ(s.StartCount, 2);
  EXPECT_EQ(s.PreviousLastAliveTime, *alive_time);
  EXPECT_EQ(s.GOARM, "7");
}

// The first Init finds no stored release and writes "unknown". The second finds "5.10.0" and must
// leave it alone, although the hook fails again.
TEST_F(SiteTest, KernelReleaseThatCannotBeReadKeepsAStoredOne) {
  std::atomic<int> calls = 0;
  options_.kernel_release = [&calls] {
    ++calls;
    return errors::Result<std::string>(errors::Fail("uname failed"));
  };
  NewHandler()->Init();
  // One Init makes three attempts when every one of them fails.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Stored().OSVersion, "unknown");

  types::Site s;
  s.ID = "site-1";
  s.OSVersion = "5.10.0";
  // Replaces the "unknown" that the first Init stored; only the ID and OSVersion are present in
  // this record.
  Put(s);
  NewHandler()->Init();
  EXPECT_EQ(Stored().OSVersion, "5.10.0");
}

TEST_F(SiteTest, InitWithoutSiteEndsTheProcess) {
  // The threadsafe style runs the test binary again for the death test instead of continuing in a
  // plain fork, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempDir other;
  auto db = sql::DB::Open((other / "empty.sqlite3").string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Initialize());
  // Only the event source is swapped. Its database has the entity types registered but holds no
  // site, so Init panics before it gets to the start information.
  es_ = std::make_shared<eventsource::Handler>(*db);
  types::RegisterEntityTypes(*es_);
  EXPECT_DEATH(NewHandler()->Init(), "there has to be a site at this stage no site present");
}

TEST_F(SiteTest, SignerNeedsTheCloudKey) {
  auto good = NewHandler();
  good->Init();
  http::client::Header in;
  in.Set("X-Request-Id", "42");
  auto signed_header = good->SignPluginRequest(in);
  ASSERT_TRUE(signed_header) << signed_header.error().Message();
  EXPECT_EQ(signed_header->Get("X-Request-Id"), "42");
  // A JSON object that opens with a brace and a quote begins with "ey" in base64, as the first
  // part of a JWT does.
  EXPECT_THAT(signed_header->Get(digitalsignature::kHeaderName), StartsWith("ey"));

  // The capture has to start before Init, which is where the key is parsed. Init itself completes;
  // the failure reaches callers only when they ask for the signer or a signature.
  testing_support::LogCapture log;
  auto bad = NewHandler("not a key");
  bad->Init();
  EXPECT_THAT(log.Lines(),
              Contains(StartsWith("ERROR parsing RSA key for cloud requests failed: ")));
  auto signer = bad->Signer();
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().Message(), "digital signature handler not set");
  auto h = bad->SignPluginRequest(in);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "failed to sign header, handler failed to initialize");
}

TEST_F(SiteTest, SiteVersionPerTrack) {
  struct Case {
    track::Track track;
    std::string want;
  };
  const std::vector<Case> cases = {
      {track::Track("stable", ""), "3.25.1"},
      {track::Track("beta", ""), "3.25.1-beta"},
      {track::Track("nightly", ""), "3.25.1-nightly"},
      {track::Track("experimental", "pilot"), "3.25.1-experimental-pilot"},
  };
  for (const auto& c : cases) EXPECT_EQ(site::SiteVersionText("3.25.1", c.track), c.want);

  auto h = NewHandler();
  h->Init();
  auto s = h->UpdateSiteVersion(track::Track("beta", ""));
  // Taken from the manifest rather than written out, so the test holds for whatever version is
  // built.
  const std::string want = cfg_->GetManifest().Version + "-beta";
  EXPECT_EQ(s.SiteVersion, want);
  // The update set SiteVersion alone, so the name and start count show that the whole merged
  // record comes back.
  EXPECT_EQ(s.Name, "Main site");
  EXPECT_EQ(s.StartCount, 1);
  EXPECT_EQ(Stored().SiteVersion, want);
}

TEST_F(SiteTest, ConnectionURLsSortedWithIPv6InBrackets) {
  auto h = NewHandler();
  h->Init();
  struct Case {
    std::string name;
    bool list_fails;
    std::vector<network::Interface> ifaces;
    std::map<std::string, std::vector<network::IPNet>> addrs;
    std::string want;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"v4 and v6",
       false,
       {Iface("eth0"), Iface("eth1"), Iface("wlan0")},
       {{"eth0",
         {Net({192, 168, 1, 20}),
          Net({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5})}},
        {"eth1", {Net({10, 0, 0, 5})}}},
       "10.0.0.5:37080,192.168.1.20:37080,[2001:db8::5]:37080",
       "WARN Could not retrieve addresses for interface wlan0: address list unreadable"},
      {"no interface", false, {}, {}, "", ""},
      {"listing fails", true, {}, {}, "", "WARN Could not retrieve list of interfaces: no netlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu_);
      interfaces_err_ = c.list_fails;
      interfaces_ = c.ifaces;
      addrs_ = c.addrs;
    }
    testing_support::LogCapture log;
    h->UpdateConnectionURLList();
    EXPECT_EQ(Stored().ConnectionURLs, c.want);
    if (!c.warning.empty()) {
      EXPECT_THAT(log.Lines(), Contains(c.warning));
    }
  }
}

TEST_F(SiteTest, PublicAddressLookup) {
  // Guards status and body, which the test changes while the server's handler reads them.
  std::mutex smu;
  int status = 200;
  std::string body;
  auto srv = http::Server::Listen({}, [&](http::Request& r) {
    std::lock_guard l(smu);
    EXPECT_EQ(r.path, "/clientIP/ip");
    return http::Response::Json(status, body);
  });
  ASSERT_TRUE(srv);
  // The port is known only once the server listens, and the URL must be in options_ before the
  // handler is made.
  options_.public_ip_url = "http://" + (*srv)->Address() + "/clientIP/ip";
  auto h = NewHandler();
  h->Init();

  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> stored;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"error status still counts", 500, R"({"client_ip":"203.0.113.7"})", "203.0.113.7",
       "INFO Updated public IP for this SC to 203.0.113.7"},
      {"not JSON", 200, "<html>", "203.0.113.7", "WARN Could not parse public IP:"},
      {"not an object", 200, R"(["198.51.100.1"])", "203.0.113.7",
       "WARN Could not parse public IP:"},
      {"member missing", 200, R"({"other":1})", "", "INFO Updated public IP for this SC to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(smu);
      status = c.status;
      body = c.body;
    }
    testing_support::LogCapture log;
    h->UpdatePublicIP();
    EXPECT_EQ(Stored().PublicIP, c.stored);
    EXPECT_THAT(log.Lines(), Contains(StartsWith(c.line)));
  }

  (*srv).reset();
  // The server is gone now, so the connection fails. The record keeps the empty address from the
  // last case.
  testing_support::LogCapture log;
  h->UpdatePublicIP();
  EXPECT_THAT(log.Lines(), Contains(StartsWith("WARN Could not connect to public IP service:")));
  EXPECT_EQ(Stored().PublicIP, "");
}

// Goes from the weakest source to the strongest: built-in host, then the cloud base, then the full
// URL, which wins although the base is still set.
TEST_F(SiteTest, DefaultPublicIPURLFollowsTheSettings) {
  unsetenv("TARN_SC_PUBLIC_IP_URL");
  unsetenv("TARN_SC_CLOUD_API_URL_PROD");
  EXPECT_EQ(site::DefaultPublicIPURL(), "https://api.prod.tarncloud.com/clientIP/ip");
  setenv("TARN_SC_CLOUD_API_URL_PROD", "http://127.0.0.1:9", 1);
  EXPECT_EQ(site::DefaultPublicIPURL(), "http://127.0.0.1:9/clientIP/ip");
  setenv("TARN_SC_PUBLIC_IP_URL", "http://127.0.0.1:8/ip", 1);
  EXPECT_EQ(site::DefaultPublicIPURL(), "http://127.0.0.1:8/ip");
  // The environment belongs to the whole process, so it is cleared for the tests that follow.
  unsetenv("TARN_SC_PUBLIC_IP_URL");
  unsetenv("TARN_SC_CLOUD_API_URL_PROD");
}

TEST_F(SiteTest, CloudConnectionFollowsTheFlags) {
  auto h = NewHandler();
  h->Init();
  // Observing starts before any flag is published, so none of the three stores can be missed.
  auto events = h->ObserveEvents();
  eventsource::Property<bool> connected;
  testing_support::LogCapture log;
  h->RegisterSiteConnection(connected.Observe());
  for (bool up : {true, false, true}) connected.Publish(up);
  // Never asked to stop, so a wait ends only with an event or after 30 seconds.
  std::stop_source never;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(events.WaitFor(never.get_token(), 30s));
    const auto& e = events.Next();
    ASSERT_NE(e.After<types::Site>(), nullptr);
    // The flags were true, false, true, so only the event at index 1 reports no connection.
    EXPECT_EQ(e.After<types::Site>()->HasInternetConnection, i != 1);
  }
  EXPECT_EQ(Stored().HasInternetConnection, true);
  std::vector<std::string> lines;
  // Keeps just the lines on the cloud connection, so other log output can't upset the exact
  // comparison.
  for (const auto& l : log.Lines()) {
    if (l.find("cloud") != std::string::npos) lines.push_back(l);
  }
  EXPECT_THAT(lines, ElementsAre("INFO Connected to cloud", "WARN Disconnected from cloud",
                                 "INFO Connected to cloud"));
}

// Upkeep tasks that write different fields at the same time never set each other's back.
TEST_F(SiteTest, ConcurrentWritersKeepEachOthersFields) {
  auto h = NewHandler();
  h->Init();
  // Four threads write 40 times each. A store that carried stale fields would undo another
  // thread's work and show up in the final checks.
  constexpr int kRounds = 40;
  std::vector<std::string> range_ids(kRounds);
  std::string last_urls;
  {
    // The jthreads join at the end of this block, so range_ids and last_urls can be read
    // afterwards without a lock.
    std::jthread ranges([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = h->AddIPRange(fmt::format("r{}", i), {fmt::format("10.1.{}.0/30", i)});
        ASSERT_FALSE(r.Err) << r.Err->Message();
        range_ids[i] = r.ID;
      }
    });
    std::jthread urls([&] {
      for (int i = 0; i < kRounds; ++i) {
        {
          // Locked because the hooks read these fields; the lock is dropped again before the
          // update calls them.
          std::lock_guard l(mu_);
          interfaces_ = {Iface("eth0")};
          addrs_["eth0"] = {Net({192, 168, 0, static_cast<uint8_t>(i)})};
        }
        h->UpdateConnectionURLList();
      }
      last_urls = fmt::format("192.168.0.{}:37080", kRounds - 1);
    });
    std::jthread auth([&] {
      // The last round has i = 39, which is odd, so the final value is true.
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(h->SetBasicAuthAllowed(i % 2 == 1));
    });
    std::jthread version([&] {
      for (int i = 0; i < kRounds; ++i) h->UpdateSiteVersion(track::Track("alpha", ""));
    });
  }
  const auto s = Stored();
  ASSERT_TRUE(s.IPRanges);
  ASSERT_EQ(s.IPRanges->size(), static_cast<size_t>(kRounds));
  // One thread adds all ranges, so their stored order must match the order in which the IDs were
  // returned.
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ((*s.IPRanges)[i].ID, range_ids[i]);
  EXPECT_EQ(s.ConnectionURLs, last_urls);
  EXPECT_EQ(s.AllowBasicAuth, true);
  EXPECT_EQ(s.SiteVersion, cfg_->GetManifest().Version + "-alpha");
  EXPECT_EQ(s.StartCount, 1);
}

TEST_F(SiteTest, ScanRanges) {
  auto h = NewHandler();
  h->Init();
  testing_support::LogCapture log;
  // Rejected calls are checked against this version: if it is unchanged, nothing was stored.
  const uint64_t version = Stored().Version;

  auto empty = h->AddIPRange("none", {});
  ASSERT_TRUE(empty.Err);
  EXPECT_EQ(empty.Err->Message(), "no entries in list");
  EXPECT_EQ(Stored().Version, version);

  // One unreadable entry rejects the whole call, including the valid range before it.
  auto bad = h->AddIPRange("bad", {"10.0.0.0/24", "not-a-range"});
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(Stored().Version, version);

  auto ok = h->AddIPRange("office", {"10.0.0.0/24", "10.0.1.1-10"});
  ASSERT_FALSE(ok.Err) << ok.Err->Message();
  EXPECT_FALSE(ok.ID.empty());
  EXPECT_EQ(ok.Count, 266);
  auto s = Stored();
  ASSERT_TRUE(s.IPRanges);
  ASSERT_EQ(s.IPRanges->size(), 1u);
  EXPECT_EQ((*s.IPRanges)[0].Name, "office");
  EXPECT_THAT(log.Lines(), Contains("INFO AddScanIPs: [\"10.0.0.0/24\" \"10.0.1.1-10\"]"));

  h->DeleteIPRange("no-such-id");
  EXPECT_EQ(Stored().IPRanges->size(), 1u);
  h->DeleteIPRange(ok.ID);
  // Deleting the last range leaves an empty list in the record, not an absent one.
  EXPECT_TRUE(Stored().IPRanges->empty());
}

TEST_F(SiteTest, AnnounceInfoFromTheRecord) {
  auto h = NewHandler();
  h->Init();
  ASSERT_TRUE(h->SetBasicAuthAllowed(true));
  auto a = h->GetAnnounceInfo();
  EXPECT_EQ(a.ID, "site-1");
  EXPECT_EQ(a.Name, "Main site");
  // Nothing has called UpdateSiteVersion yet, so the record has no version and the announcement
  // carries an empty text.
  EXPECT_EQ(a.Version, "");
  EXPECT_EQ(a.APIPort, 37443);
  EXPECT_EQ(a.OrgID, "org-1");
  EXPECT_EQ(a.OrgName, "Org");
  // The stored record has Connected set to true, so this shows that the announcement does not take
  // its state from that field.
  EXPECT_FALSE(a.CloudConnected);
  EXPECT_EQ(a.GQLVersion, cfg_->GetManifest().GQLVersion);
  EXPECT_EQ(Stored().AllowBasicAuth, true);
  EXPECT_EQ(h->MaxNumberOfAddedDevices(), 200);
}

TEST_F(SiteTest, ResetWritesTheMarkerAndRestarts) {
  auto h = NewHandler();
  h->Init();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(h->ResetDiduZazidozode());
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Trigger next instance to create new database\n"));
  const auto marker = dir_ / "resetSC";
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // umask can only be read by setting it, so it is put to 0 for a moment and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The marker is created with mode 0666 less the umask: with 022 that gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // The marker from the first call still exists, and it is what marks a reset as pending.
  auto again = h->ResetDiduZazidozode();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "resetSC already exists");

  std::unique_lock l(mu_);
  // The predicate also covers a restart that happened before this wait began; 30 seconds is only
  // the upper limit.
  ASSERT_TRUE(cv_.wait_for(l, 30s, [&] { return restarts_ >= 1; }));
  EXPECT_EQ(restarts_, 1);
}

TEST_F(SiteTest, ResetThatCannotWriteTheMarker) {
  // This directory is never created, so the marker can't be written there and the call has to fail
  // without a restart.
  options_.working_dir = (dir_ / "missing-dir").string();
  auto h = NewHandler();
  h->Init();
  auto r = h->ResetDiduZazidozode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not create resetSC file");
  std::lock_guard l(mu_);
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
