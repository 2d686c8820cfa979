// The built executable, provisioned by the simulated cloud, sends its stored audit trail to
// the simulated user-operations registry over mutual TLS with its cloud certificate and
// deletes what the registry accepted.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "database/database.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"
#include "testing/simcloud/userops.h"
#include "userevent/event.h"
#include "userevent/userevent.h"

namespace simcloud {
namespace {

using testing_support::Process;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "5e7a9c1b-3d5f-4b7a-9c1e-2f4a6b8c0d1e";
constexpr const char* kSite = "6f8b0d2c-4e6a-4c8b-8d2f-3a5b7c9d1e2f";

std::size_t StoredEvents(const std::filesystem::path& dir) {
  std::size_t n = 0;
  InDir(dir, [&] {
    auto db = database::New();
    userevent::Handler events(db, {});
    auto all = events.AllUserEvents();
    ASSERT_TRUE(all) << all.error().Message();
    n = all->size();
    (void)db->Close();
  });
  return n;
}

// The user events the controller's log says it sent and deleted.
int DeletedEvents(const std::filesystem::path& log) {
  const std::string text = testing_support::ReadWholeFile(log);
  const std::string kLine = "Sent and deleted ";
  int total = 0;
  for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
    total += std::atoi(text.c_str() + at + kLine.size());
  }
  return total;
}

TEST(UserEventsEndToEnd, TheAuditTrailGoesOverMutualTLSAndLeavesTheStore) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& cloud = site.cloud;
  InDir(dir.path(), [] {
    auto db = database::New();
    userevent::Handler events(db, {});
    ASSERT_TRUE(events.RegisterUserEvents(
        {userevent::NewDevicesRefreshedUserEvent("user-1", "ACCC8E000001"),
         userevent::NewDevicesAddedToSiteUserEvent("user-2", "ACCC8E000002")}));
    (void)db->Close();
  });
  ASSERT_EQ(StoredEvents(dir.path()), 2u);

  auto registry = UserOperations::Start(cloud->LastSigned().cloud);
  ASSERT_TRUE(registry);
  (*registry)->SetStatus(500);  // refused first: the events stay and go again
  auto log = site.Log();
  auto p = site.Run({{"TARN_SC_HEARTBEAT_INTERVAL", "200ms"},
                     {"TARN_SC_USEROPS_URL_PROD", (*registry)->BaseURL()},
                     {"TARN_SC_USER_EVENTS_INTERVAL", "300ms"}},
                    (*registry)->CACertPEM());
  ASSERT_TRUE(Eventually([&] { return (*registry)->Count() > 0; }, 30s)) << LogNote(log);
  (*registry)->SetStatus(0);
  // Once the controller has deleted what it sent, nothing is left to go again.
  ASSERT_TRUE(Eventually([&] { return DeletedEvents(log) == 2; }, 30s)) << LogNote(log);
  ASSERT_EQ(p->Stop(30s), "");

  EXPECT_TRUE((*registry)->Refusals().empty()) << ::testing::PrintToString((*registry)->Refusals());
  auto events = (*registry)->Events();
  ASSERT_EQ(events.size(), 2u) << LogNote(log);
  std::set<std::string> seen;
  for (const auto& e : events) seen.insert(e.value("operation", "") + " " + e.value("userId", ""));
  EXPECT_EQ(seen,
            (std::set<std::string>{"devices-refreshed user-1", "devices-added-to-site user-2"}));
  EXPECT_EQ(StoredEvents(dir.path()), 0u);
}

}  // namespace
}  // namespace simcloud
