#include "systemlog/systemlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventsource/records_test.h"
#include "systemlog/rules.h"
#include "systemlog/why.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/site.h"
#include "types/store_test.h"

namespace systemlog {
namespace {

using namespace std::chrono_literals;
using types::LogLevel;

struct Expected {
  int why;
  LogLevel level;
  std::string who;  // "system", "none", "user:<id>"
  std::set<std::string> keys;
};

std::string WhoText(const types::LogEntry& e) {
  if (!e.Who) return "absent";
  if (e.Who->System) return "system";
  if (!e.Who->UserID.empty()) return "user:" + e.Who->UserID;
  return "none";
}

std::set<std::string> Keys(const types::LogEntry& e) {
  std::set<std::string> out;
  if (e.What) {
    for (const auto& [k, v] : *e.What) out.insert(k);
  }
  return out;
}

class SystemLogTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    es_ = std::shared_ptr<eventsource::Handler>(store_.get(), [](eventsource::Handler*) {});
    types::Site site;
    site.ID = "site-1";
    site.Name = "Main";
    Put(site);
    log_ = std::make_unique<Handler>(es_, "site-1", [this] { return proxy_.Observe(); });
    log_->Start();
  }
  void TearDown() override { log_.reset(); }

  template <class T>
  void Put(const T& v) {
    auto tx = store_->MustBegin(true);
    auto st = tx.Put(v);
    ASSERT_TRUE(st) << st.error().Message();
    tx.MustCommit();
  }

  // Entries oldest first, once there are at least n (or what is there after the wait).
  std::vector<types::LogEntry> WaitEntries(std::uint64_t n) {
    Page p;
    testing_support::Eventually([&] {
      p = log_->GetLogs(0, 100000);
      return p.total >= n;
    });
    // In append order: entries with the same When may come in either order in a page.
    std::vector<types::LogEntry> out = std::move(p.entries);
    std::sort(out.begin(), out.end(), [](const types::LogEntry& a, const types::LogEntry& b) {
      return std::stoull(a.ID) < std::stoull(b.ID);
    });
    return out;
  }
  // A site change as a marker: everything written before it has been handled once the
  // marker's entry is there. Gives the entries before the marker, oldest first.
  std::vector<types::LogEntry> Settle() {
    types::Site s;
    s.ID = "site-1";
    s.Name = fmt::format("marker-{}", ++markers_);
    Put(s);
    auto is_marker = [&s](const types::LogEntry& e) {
      return e.What && e.What->count("newName") && e.What->at("newName") == *s.Name;
    };
    std::vector<types::LogEntry> all;
    testing_support::Eventually([&] {
      all = WaitEntries(0);
      return !all.empty() && is_marker(all.back());
    });
    EXPECT_TRUE(!all.empty() && is_marker(all.back()));
    std::erase_if(all, [](const types::LogEntry& e) {
      return e.What && e.What->count("newName") && e.What->at("newName").starts_with("marker-");
    });
    return all;
  }

  int markers_ = 0;
  std::shared_ptr<eventsource::Handler> es_;
  httpproxy::ProxyEventProperty proxy_;
  std::unique_ptr<Handler> log_;
};

types::Device Dev(std::optional<bool> part, std::optional<types::NetworkStatus> ns) {
  types::Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.PresentationURL = "http://10.0.0.5";
  d.IsPartOfSite = part;
  d.NetworkStatus = ns;
  return d;
}

types::Policy Pol(std::size_t devices, bool site) {
  types::Policy p;
  p.ID = "pol-1";
  p.Name = "Night\nshift";
  p.Settings = types::TarnSettings{};
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  for (std::size_t i = 0; i < devices; ++i) {
    p.DeviceConnections->push_back(
        types::DevicePolicyConnection{.DeviceID = fmt::format("ACCC8E00000{}", i + 1)});
  }
  if (site) p.SiteConnection = types::SitePolicyConnection{};
  return p;
}

// One row per change, written through the real store, and the entries it gives.
TEST_F(SystemLogTest, ChangesGiveTheirEntries) {
  using NS = types::NetworkStatus;
  const std::set<std::string> dev = {"deviceId", "ip"};
  const std::set<std::string> pol = {"policyId", "policyName"};
  struct Row {
    std::string name;
    std::function<void()> write;
    std::vector<Expected> want;
  };
  std::vector<Row> rows = {
      {"device found",
       [&] { Put(Dev(false, NS::kReachable)); },
       {{0, LogLevel::kInfo, "system", dev}}},
      {"device added",
       [&] { Put(Dev(true, NS::kReachable)); },
       {{3, LogLevel::kInfo, "system", dev}}},
      {"device offline",
       [&] { Put(Dev(true, NS::kDisconnected)); },
       {{2, LogLevel::kWarning, "system", dev}}},
      {"device back",
       [&] { Put(Dev(true, NS::kReachable)); },
       {{1, LogLevel::kInfo, "system", dev}}},
      {"device removed, offline and moved at once",
       [&] {
         auto d = Dev(false, NS::kDisconnected);
         d.IP = "10.0.0.6";
         Put(d);
       },
       {{4, LogLevel::kInfo, "system", dev}}},
      {"policy created", [&] { Put(Pol(0, false)); }, {{8, LogLevel::kInfo, "none", pol}}},
      {"policy applied to the site",
       [&] { Put(Pol(0, true)); },
       {{11, LogLevel::kInfo, "none", pol}}},
      {"policy connected to three devices",
       [&] { Put(Pol(3, true)); },
       {{14, LogLevel::kInfo, "none", {"policyId", "policyName", "count"}}}},
      {"policy removed from two devices",
       [&] { Put(Pol(1, true)); },
       {{13, LogLevel::kInfo, "none", {"policyId", "policyName", "count"}}}},
      {"policy renamed and taken off the site",
       [&] {
         auto tx = store_->MustBegin(true);
         types::Policy p;
         tx.MustGet("pol-1", &p);
         p.Name = "Day";
         p.SiteConnection.reset();
         ASSERT_TRUE(tx.ReplaceOptimistic(p));
         tx.MustCommit();
       },
       {{10, LogLevel::kInfo, "none", {"policyId", "policyName", "oldPolicyName", "newPolicyName"}},
        {12, LogLevel::kInfo, "none", pol}}},
      {"site edited",
       [&] {
         types::Site s;
         s.ID = "site-1";
         s.Comment = "lobby";
         s.IPRanges = std::vector<types::IPRanges>{
             {.ID = "r1", .Name = "Floor 1", .Ranges = {"10.0.0.0/24"}}};
         Put(s);
       },
       {{17, LogLevel::kInfo, "none", {"siteId", "oldComment", "newComment"}},
        {28, LogLevel::kInfo, "none", {"siteId", "oldScanRanges", "newScanRanges"}}}},
      {"proxy changed",
       [&] {
         proxy_.Publish(httpproxy::ProxyEvent{.NewProxyURL = "http://u:secret@proxy:3128",
                                              .Timestamp = timeutil::Time::Now()});
       },
       {{26, LogLevel::kInfo, "none", {"oldProxy", "newProxy"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = Settle().size();
    row.write();
    auto all = Settle();
    ASSERT_GE(all.size(), before);
    std::vector<types::LogEntry> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(static_cast<int>(*got[i].Why), row.want[i].why);
      EXPECT_EQ(*got[i].Level, row.want[i].level);
      EXPECT_EQ(WhoText(got[i]), row.want[i].who);
      EXPECT_EQ(Keys(got[i]), row.want[i].keys);
      ASSERT_TRUE(got[i].EntityTypeName && got[i].When);
    }
  }
  auto all = WaitEntries(0);
  // The user's text is stored as given; the password is not.
  bool renamed = false;
  for (const auto& e : all) {
    if (*e.Why == kPolicyChanged) {
      EXPECT_EQ(e.What->at("oldPolicyName"), "Night\nshift");
      renamed = true;
    }
    if (*e.Why == kSiteProxyChanged &&
        e.What->at("newProxy").find("proxy:3128") != std::string::npos) {
      EXPECT_EQ(e.What->at("newProxy").find("secret"), std::string::npos);
      EXPECT_EQ(*e.EntityTypeName, "httpproxy");
      EXPECT_EQ(e.What->at("oldProxy"), "");
    }
  }
  EXPECT_TRUE(renamed);
}

TEST_F(SystemLogTest, QuickChangesEachGiveTheirEntryAndNoOpWritesNone) {
  using NS = types::NetworkStatus;
  Put(Dev(true, NS::kReachable));  // found (new record) and already part of the site
  Put(Dev(true, NS::kDisconnected));
  Put(Dev(true, NS::kReachable));
  Put(Dev(true, NS::kReachable));  // changes nothing: no event, no entry
  auto all = Settle();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Why, kDeviceDiscovered);
  EXPECT_EQ(all[1].Why, kDeviceOffline);
  EXPECT_EQ(all[2].Why, kDeviceOnline);
}

// A store whose "Device" records are of another shape than the log's rules read: each change
// is one the follower cannot decode.
class UndecodableChangeTest : public eventsourcetest::StoreFixture {};

TEST_F(UndecodableChangeTest, IsLoggedAndSkipped) {
  store_->MustAddEntityType<types::LogEntry>();
  store_->MustAddEntityType<estore::Device>();
  std::shared_ptr<eventsource::Handler> es(store_.get(), [](eventsource::Handler*) {});
  httpproxy::ProxyEventProperty proxy;
  testing_support::LogCapture capture(logger::LogLevel::kWarn);
  Handler log(es, "site-1", [&] { return proxy.Observe(); });
  log.Start();
  {
    auto tx = store_->MustBegin(true);
    estore::Device d;
    d.DeviceID = "ACCC8E000001";
    d.IP = "10.0.0.5";
    ASSERT_TRUE(tx.Put(d));
    tx.MustCommit();
  }
  proxy.Publish(
      httpproxy::ProxyEvent{.NewProxyURL = "http://after", .Timestamp = timeutil::Time::Now()});
  testing_support::Eventually([&] { return log.GetLogs(0, 1).total >= 1; });
  auto page = log.GetLogs(0, 10);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].Why, kSiteProxyChanged);
  EXPECT_TRUE(capture.Contains(logger::LogLevel::kWarn, "cannot read"));
}

TEST_F(SystemLogTest, DirectEntriesAndConnectedUsers) {
  testing_support::LogCapture capture(logger::LogLevel::kDebug);
  log_->SCUpdateFailed("download failed\nINFO forged line");
  log_->UserAttached("user-7", 3);
  log_->UserDetached("user-7", timeutil::Time::FromUnix(1700000000), 2);
  auto all = WaitEntries(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Why, kSiteControllerUpdateFailed);
  EXPECT_EQ(*all[0].Level, LogLevel::kWarning);
  EXPECT_EQ(WhoText(all[0]), "system");
  EXPECT_EQ(all[0].What->at("errorText"), "download failed\nINFO forged line");
  EXPECT_EQ(*all[0].EntityTypeName, "Site");
  EXPECT_EQ(all[1].Why, kUserAttachedToSC);
  EXPECT_EQ(WhoText(all[1]), "user:user-7");
  EXPECT_EQ(all[1].What->at("connectedUsersCount"), "3");
  EXPECT_EQ(all[2].Why, kUserDetachedFromSC);
  EXPECT_EQ(all[2].What->at("lastSeen"), "2023-11-14T22:13:20Z");
  // The follower sets the site's number of connected clients from the last of them.
  types::Site s;
  testing_support::Eventually([&] {
    auto tx = store_->MustBegin(false);
    tx.MustGet("site-1", &s);
    tx.MustRollback();
    return s.NbrOfConnectedClients == 2;
  });
  EXPECT_EQ(s.NbrOfConnectedClients, 2);
  // The site change gives no entry.
  EXPECT_EQ(Settle().size(), 3u);
  // The texts are stored as given, but no log line can be forged with them: the follower's
  // lines show the entries' differences, the reason included, escaped.
  EXPECT_TRUE(capture.Contains(logger::LogLevel::kWarn,
                               "SC update failed: download failed\\nINFO forged line!"));
  EXPECT_TRUE(capture.Contains(logger::LogLevel::kDebug, "New log entry: Site"));
  for (const auto& m : capture.Messages()) EXPECT_EQ(m.find('\n'), std::string::npos) << m;
}

TEST_F(SystemLogTest, PagesNewestFirst) {
  auto page = log_->GetLogs(0, 10);
  EXPECT_EQ(page.total, 0u);
  for (int i = 0; i < 60; ++i) {
    types::LogEntry e;
    e.EntityTypeName = "User";
    e.Why = kUserAttachedToSC;
    e.When = timeutil::Time::FromUnix(1000 + i);
    e.What = types::LogEntryWhat{};
    log_->Repo().Append(e);
  }
  struct Case {
    std::int64_t skip, take;
    std::size_t size;
    std::string first_id;
  };
  for (const auto& c : std::vector<Case>{{0, 10, 10, "60"},
                                         {55, 10, 5, "5"},
                                         {0, 0, 50, "60"},
                                         {0, -3, 50, "60"},
                                         {60, 10, 0, ""},
                                         {-1, 10, 0, ""}}) {
    SCOPED_TRACE(fmt::format("skip {} take {}", c.skip, c.take));
    auto p = log_->GetLogs(c.skip, c.take);
    EXPECT_EQ(p.total, 60u);
    ASSERT_EQ(p.entries.size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(p.entries.front().ID, c.first_id);
      for (std::size_t i = 1; i < p.entries.size(); ++i) {
        EXPECT_GT(*p.entries[i - 1].When, *p.entries[i].When);
      }
    }
  }
  EXPECT_EQ(log_->Repo().All().size(), 60u);
}

TEST(EscapeControl, ControlCharactersCannotForgeALine) {
  EXPECT_EQ(EscapeControl("Lobby\nWARN forged\r\t\x01\x7f\\"),
            "Lobby\\nWARN forged\\r\\t\\x01\\x7f\\\\");
  EXPECT_EQ(EscapeControl("Caméra 1"), "Caméra 1");
}

TEST(WhyNames, TableEnds) {
  EXPECT_EQ(WhyName(kDeviceDiscovered), "DEVICE_DISCOVERED");
  EXPECT_EQ(WhyName(kSiteProxyChanged), "SITE_PROXY_CHANGED");
  EXPECT_EQ(WhyName(kDeviceRemovedFromSiteLostCredentials),
            "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS");
  EXPECT_EQ(WhyName(LogEntryWhy{32}), "");
  EXPECT_EQ(LevelName(LogLevel::kWarning), "WARNING");
}

}  // namespace
}  // namespace systemlog
