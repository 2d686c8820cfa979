// The built executable, provisioned by the simulated cloud, sends signed heartbeats, and its
// cloud connection state follows the cloud down and up.
#include <gtest/gtest.h>

#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"

namespace simcloud {
namespace {

using testing_support::Process;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40";
constexpr const char* kSite = "7d2b4c6e-1a3f-4e5d-9b8c-0a1f2e3d4c5b";

TEST(HeartbeatEndToEnd, TheConnectionStateFollowsTheCloudDownAndUp) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.checkTokens = true});
  if (HasFatalFailure()) return;
  auto& sim = site.api;
  auto log = site.Log();
  auto p = site.Run({{"TARN_SC_HEARTBEAT_INTERVAL", "200ms"}});
  ASSERT_TRUE(testing_support::WaitForText(log, "connected to cloud after 0 failing attempts",
                                           std::chrono::seconds(60)))
      << LogNote(log);
  // Four failures in a row disconnect; the next success connects again.
  sim->FailNext("/heartbeats", {.status = 503, .reason = "down"}, 4);
  ASSERT_TRUE(
      testing_support::WaitForText(log, "disconnected from cloud", std::chrono::seconds(30)))
      << LogNote(log);
  ASSERT_TRUE(testing_support::WaitForText(log, "connected to cloud after 4 failing attempts",
                                           std::chrono::seconds(30)))
      << LogNote(log);
  EXPECT_TRUE(sim->Refusals().empty()) << ::testing::PrintToString(sim->Refusals());
  EXPECT_GE(sim->Count("/heartbeats"), 6);
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
}

}  // namespace
}  // namespace simcloud
