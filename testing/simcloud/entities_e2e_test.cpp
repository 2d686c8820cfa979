// The built executable, provisioned by the simulated cloud, keeps the cloud's copy of its
// records equal to its store: after changes, deletions and hidden policies, across a kill -9
// between an upload and its mark, and across a lost and regained cloud connection; no body
// carries a password or other personal value.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "database/database.h"
#include "eventsource/eventsource.h"
#include "testing/eventually/eventually.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/register.h"
#include "types/site.h"

namespace simcloud {
namespace {

using testing_support::Process;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "3b9e1c7a-5d2f-4a6b-8c1e-9f0a2b3c4d5e";
constexpr const char* kSite = "8a1c3e5f-7b9d-4f2a-a4c6-e8f0a2b4c6d8";
constexpr const char* kDeviceSecret = "e2e-device-secret";
constexpr const char* kRootSecret = "e2e-root-secret";

types::Policy NewPolicy(const std::string& id, std::vector<std::string> devices, bool hidden) {
  types::Policy p;
  p.ID = id;
  p.Name = "policy " + id;
  if (hidden) p.Hidden = true;
  p.Settings = types::TarnSettings{};
  p.Settings->RootPassword = kRootSecret;
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  for (const auto& d : devices) p.DeviceConnections->push_back(types::NewDevicePolicyConnection(d));
  return p;
}

std::string DeviceID(int i) { return fmt::format("ACCC8E{:06X}", i); }

// Writes into the stopped controller's database.
template <class F>
void Edit(const std::filesystem::path& dir, F f) {
  InDir(dir, [&] {
    auto db = database::New();
    eventsource::Handler store(db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(true);
    f(tx);
    tx.MustCommit();
    (void)db->Close();
  });
}

// What the cloud must hold: every site and device, the live policies that are not hidden and
// the live policy connections, by (type, ID) with their versions.
std::map<Entities::Key, std::int64_t> Expected(const std::filesystem::path& dir) {
  std::map<Entities::Key, std::int64_t> out;
  InDir(dir, [&] {
    auto db = sql::DB::Open("rivizezozud.sqlite3?_journal_mode=WAL");
    ASSERT_TRUE(db);
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(false);
    for (auto& [id, s] : tx.MustValueMap<types::Site>()) out[{"Site", id}] = s.Version;
    for (auto& [id, d] : tx.MustValueMap<types::Device>()) out[{"Device", id}] = d.Version;
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      if (!p.Hidden.value_or(false) || p.SendToCloudDespiteHidden.value_or(false)) {
        out[{"Policy", id}] = p.Version;
      }
    }
    for (auto& [id, c] : tx.MustValueMap<types::DevicePolicyConnectionSending>()) {
      out[{"DevicePolicyConnection", id}] = c.Version;
    }
    (void)tx.Rollback();
  });
  return out;
}

std::map<Entities::Key, std::int64_t> CloudCopy(Entities& e) {
  std::map<Entities::Key, std::int64_t> out;
  for (const auto& [k, v] : e.Store()) out[k] = v.version;
  return out;
}

// Waits until the cloud's copy equals the store (the controller keeps writing its own site
// and device records, so the two are compared until they meet).
::testing::AssertionResult CopyMeetsStore(Entities& e, const std::filesystem::path& dir,
                                          std::chrono::seconds within = 60s) {
  std::map<Entities::Key, std::int64_t> want, got;
  if (testing_support::Eventually(
          [&] {
            want = Expected(dir);
            got = CloudCopy(e);
            return want == got;
          },
          within)) {
    return ::testing::AssertionSuccess();
  }
  auto r = ::testing::AssertionFailure() << "the cloud's copy differs from the store:\n";
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      r << "  missing " << k.first << "/" << k.second << "\n";
    else if (it->second != v)
      r << "  " << k.first << "/" << k.second << " v" << it->second << ", store v" << v << "\n";
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) r << "  extra " << k.first << "/" << k.second << "\n";
  }
  return r;
}

TEST(EntitiesEndToEnd, TheCloudsCopyFollowsTheStore) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite fresh;
  fresh.SetUp(kOrg, kSite, {.checkTokens = true});
  if (HasFatalFailure()) return;
  auto& dir = fresh.dir;
  Edit(dir.path(), [](eventsource::Transaction& tx) {
    for (int i = 1; i <= 6; ++i) {
      types::Device d;
      d.DeviceID = DeviceID(i);
      d.IP = fmt::format("10.9.0.{}", i);
      d.PresentationURL = "http://" + *d.IP + "/";
      d.Name = "cam " + std::to_string(i);
      d.Username = "root";
      d.Password = kDeviceSecret;
      tx.MustPut(d);
    }
    tx.MustPut(NewPolicy("shown", {DeviceID(1), DeviceID(2)}, false));
    tx.MustPut(NewPolicy("doomed", {}, false));
  });

  auto& sim = fresh.api;
  Entities& entities = sim->EntityCopy();
  auto log = fresh.Log();
  auto run = [&] {
    return fresh.Run({{"TARN_SC_HEARTBEAT_INTERVAL", "200ms"}}, "", {"-deltapublishtimeoute=1"});
  };

  // The first publication sends everything.
  auto p = run();
  EXPECT_TRUE(CopyMeetsStore(entities, dir.path())) << LogNote(log);
  ASSERT_EQ(p->Stop(30s), "");

  // Changes, a deletion, a connection removed and a hidden policy; the controller is killed
  // while the cloud holds the upload but has not answered it, so the mark never moved.
  Edit(dir.path(), [](eventsource::Transaction& tx) {
    types::Device d;
    d.DeviceID = DeviceID(3);
    d.Name = "renamed";
    tx.MustPut(d);
    types::Policy shown;
    shown.ID = "shown";
    shown.DeviceConnections =
        std::vector<types::DevicePolicyConnection>{types::NewDevicePolicyConnection(DeviceID(1))};
    tx.MustPut(shown);
    types::Policy doomed;
    doomed.ID = "doomed";
    ASSERT_TRUE(tx.Remove(doomed));
    tx.MustPut(NewPolicy("secret", {DeviceID(4)}, true));
  });
  const int before = entities.Count();
  entities.SetHold(true);
  struct Unhold {
    simcloud::Entities& e;
    ~Unhold() { e.SetHold(false); }
  } unhold{entities};
  p = run();
  ASSERT_TRUE(testing_support::Eventually([&] { return entities.Count() > before; }))
      << LogNote(log);
  p->Signal(SIGKILL);
  ASSERT_TRUE(p->Wait(30s));
  entities.SetHold(false);
  // The kill came before the mark moved: the next run sends the changes again.
  auto withRename = [&] {
    int n = 0;
    for (const auto& b : entities.AcceptedBodies()) n += b.find("\"renamed\"") != std::string::npos;
    return n;
  };
  ASSERT_EQ(withRename(), 1);
  // And the cloud now takes at most two entities a request: the batches halve until it does.
  entities.SetMaxEntities(2);
  p = run();
  EXPECT_TRUE(testing_support::Eventually([&] { return withRename() >= 2; })) << LogNote(log);
  EXPECT_EQ(withRename(), 2) << LogNote(log);
  EXPECT_TRUE(CopyMeetsStore(entities, dir.path())) << LogNote(log);
  EXPECT_FALSE(entities.Store().count({"Policy", "secret"}));
  EXPECT_FALSE(entities.Store().count({"Policy", "doomed"}));
  EXPECT_FALSE(entities.Store().count({"DevicePolicyConnection", "shown_" + DeviceID(2)}));
  const Entities::Key renamed{"Device", DeviceID(3)};
  EXPECT_EQ(entities.Store()[renamed].data.value("Name", ""), "renamed");
  entities.SetMaxEntities(0);

  // The cloud goes away and comes back: the site record says so, and the cloud gets it.
  const Entities::Key site{"Site", kSite};
  const auto siteBefore = Expected(dir.path())[site];
  const int beats = sim->Count("/heartbeats");
  sim->FailNext("/heartbeats", {.status = 503, .reason = "down"}, 4);
  ASSERT_TRUE(testing_support::Eventually([&] { return sim->Count("/heartbeats") >= beats + 5; }))
      << LogNote(log);
  EXPECT_TRUE(CopyMeetsStore(entities, dir.path())) << LogNote(log);
  EXPECT_GE(entities.Store()[site].version, siteBefore + 2);
  EXPECT_EQ(entities.Store()[site].data.value("HasInternetConnection", false), true);
  EXPECT_EQ(p->Stop(30s), "");

  EXPECT_TRUE(entities.Refusals().empty()) << ::testing::PrintToString(entities.Refusals());
  for (const auto& body : entities.Bodies()) {
    EXPECT_EQ(body.find(kDeviceSecret), std::string::npos);
    EXPECT_EQ(body.find(kRootSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace simcloud
