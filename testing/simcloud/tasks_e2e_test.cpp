// The built executable, provisioned by the simulated cloud, runs the task service's test tasks:
// each is stored, acknowledged as dispatched, run, and its end status reported.
#include <gtest/gtest.h>

#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/tms.h"

namespace simcloud {
namespace {

using testing_support::Process;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "0c4f2a9e-6b1d-4e8a-9f3c-2d7b5a1e8c40";
constexpr const char* kSite = "5e1a7c3b-9d2f-4b6e-8a0c-1f4d3e2b7a95";
constexpr const char* kGroup = "9f0e1d2c-3b4a-4596-8877-665544332211";

std::string TaskID(int n) { return fmt::format("00000000-0000-4000-8000-0000000000{:02d}", n); }

task::GetWaitingTasksResponse::Ok::Task TestTask(int n, int status) {
  task::GetWaitingTasksResponse::Ok::Task t;
  t.set_id(TaskID(n));
  t.set_group_id(kGroup);
  t.set_target_id("ACCC8E000001");
  t.mutable_set_fake_task_status_payload()->set_task_status(
      static_cast<task::SetFakeTaskStatusPayload::FakeTaskStatus>(status));
  return t;
}

// The last status reported for each task.
std::map<std::string, int> LastStatus(const TaskService& tms) {
  std::map<std::string, int> last;
  for (const auto& u : tms.Updates()) last[u.taskID] = u.status;
  return last;
}

std::vector<int> Seen(const TaskService& tms, const std::string& id) {
  std::vector<int> seen;
  for (const auto& u : tms.Updates()) {
    if (u.taskID == id) seen.push_back(u.status);
  }
  return seen;
}

// The executable on the provisioned dir, trusting the simulated service's CA.
std::unique_ptr<Process> StartProvisioned(const testing_support::TempDir& dir,
                                          const testing_support::TempDir& out,
                                          const TaskService& tms) {
  return StartWithFastTasks(dir, out, tms.BaseURL(), tms.CACertPEM());
}

// kill -9 while a task runs, and between its report and the removal from the outbox: each
// task still ends with one status, and the service's last word is that status.
TEST(TasksEndToEnd, AKilledControllerEndsEachTaskOnce) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& out = site.out;
  auto& service = *site.api;
  auto log = dir / "sitectrl.log";

  // Mid-run: the asynchronous test task pauses a second in its worker.
  auto a = TestTask(11, 2);
  a.mutable_set_fake_task_status_payload()->set_run_async(true);
  service.Offer(kSite, a);
  auto p = StartProvisioned(dir, out, service);
  ASSERT_TRUE(Eventually([&] { return Seen(service, TaskID(11)) == std::vector<int>{2}; }))
      << LogNote(log);
  p->Signal(SIGKILL);
  p->Wait();
  EXPECT_EQ(Seen(service, TaskID(11)), std::vector<int>{2});
  p = StartProvisioned(dir, out, service);
  ASSERT_TRUE(Eventually([&] {
    return Seen(service, TaskID(11)) == std::vector<int>{2, 3};
  })) << LogNote(log);

  // Between the report and the outbox: the service has the status but its answer is late.
  service.SetDelay(std::chrono::seconds(3));
  service.Offer(kSite, TestTask(12, 2));
  ASSERT_TRUE(Eventually([&] {
    auto s = Seen(service, TaskID(12));
    return !s.empty() && s.back() == 3;
  })) << LogNote(log);
  p->Signal(SIGKILL);
  p->Wait();
  service.SetDelay(std::chrono::milliseconds(0));
  p = StartProvisioned(dir, out, service);
  // Reported again after the restart, since the outbox still held it. A report may come more
  // than once (the outbox drops a task only once the service has answered), but always with the
  // one end status, after the one acknowledgement.
  ASSERT_TRUE(Eventually([&] { return Seen(service, TaskID(12)).size() >= 3; })) << LogNote(log);
  for (int n : {11, 12}) {
    auto seen = Seen(service, TaskID(n));
    ASSERT_GE(seen.size(), 2u) << n;
    EXPECT_EQ(seen.front(), 2) << n;
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], 3) << n << " at " << i;
  }
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
}

TEST(TasksEndToEnd, TestTasksAreStoredAcknowledgedRunAndReported) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.checkTokens = true});
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& out = site.out;
  auto& tms = site.api;
  for (int s = 1; s <= 4; ++s) tms->Offer(kSite, TestTask(s, s));
  // The first pull fails; the task stays offered and comes with the next one.
  tms->FailNext("/waiting-tasks", {.status = 500});

  auto log = dir / "sitectrl.log";
  auto p = StartProvisioned(dir, out, *tms);
  const std::map<std::string, int> want = {
      {TaskID(1), 1}, {TaskID(2), 3}, {TaskID(3), 4}, {TaskID(4), 5}};
  Eventually([&] { return LastStatus(*tms) == want; });
  EXPECT_EQ(LastStatus(*tms), want) << LogNote(log);
  // Each task was acknowledged as dispatched before its end status, and only once.
  for (int n = 1; n <= 4; ++n) {
    std::vector<int> seen;
    for (const auto& u : tms->Updates()) {
      if (u.taskID == TaskID(n)) seen.push_back(u.status);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, want.at(TaskID(n))})) << n;
  }
  EXPECT_TRUE(tms->Refusals().empty()) << ::testing::PrintToString(tms->Refusals());
  EXPECT_GE(tms->Count("/waiting-tasks"), 2);
  // With its certificates the site hands warranty registration the cloud publisher.
  const std::string text = testing_support::ReadWholeFile(log);
  EXPECT_NE(text.find("Started warrantyHandler"), std::string::npos) << LogNote(log);
  EXPECT_EQ(text.find("no cloud publisher"), std::string::npos);
  // The start-up's last words come after the cloud-facing parts.
  const auto started = text.find("Site controller was started");
  EXPECT_NE(started, std::string::npos) << LogNote(log);
  EXPECT_LT(text.find("Started warrantyHandler"), started);
  EXPECT_NE(text.find("StartedSC: ", started), std::string::npos);
  EXPECT_NE(text.find(", track: \"", started), std::string::npos);
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
}

}  // namespace
}  // namespace simcloud
