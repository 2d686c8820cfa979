#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "policy/fakes_test.h"
#include "policy/handler.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"

namespace policy {
namespace {

using testing_support::Eventually;

using K = types::TarnSettingsEnum;
using PS = types::PolicyStatus;
using namespace std::chrono_literals;

const std::string kDev = "ACCC8E000001";
const std::string kDev2 = "ACCC8E000002";

// The started engine, passing every 50 ms.
class Started : public testing::EngineTest {
 protected:
  void SetUp() override {
    setenv("TARN_SC_POLICY_WAKE_UP_TIME", "50ms", 1);
    EngineTest::SetUp();
    unsetenv("TARN_SC_POLICY_WAKE_UP_TIME");
  }
};

TEST_F(Started, StoredPairsRunAtStart) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  engine_->Start();
  EXPECT_TRUE(Eventually([&] { return Conn(id, kDev).Status == PS::kApplied; }));
}

TEST_F(Started, DeviceJoiningAndLeavingTheSite) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  AddDevice(kDev, true, "", false);  // left the site, connection kept (stored directly)
  engine_->Start();
  AddDevice(kDev);  // joins
  EXPECT_TRUE(Eventually([&] { return Conn(id, kDev).Status == PS::kApplied; }));
  EXPECT_EQ(H(K::kSSH).Checks(), 1);
  AddDevice(kDev, true, "", false);
  EXPECT_TRUE(Eventually([&] { return Q().Waiting().empty(); }));
}

TEST_F(Started, NewConnectionAndChangedSettingsAreChecked) {
  AddDevice(kDev);
  AddDevice(kDev2, true, "", false);
  auto id = AddPolicy({K::kSSH});
  engine_->Start();
  {
    auto tx = Store().MustBegin(true);
    // A device outside the site is not connected (ignored flag) nor queued.
    ASSERT_TRUE(engine_->AddDeviceConnections(tx, id, {kDev}, true));
    tx.MustCommit();
  }
  EXPECT_TRUE(Eventually([&] { return Conn(id, kDev).Status == PS::kApplied; }));
  types::Policy u;
  u.ID = id;
  u.Settings = types::TarnSettings{};
  u.Settings->SSH = false;
  ASSERT_TRUE(engine_->Update(u));  // Pending again, then checked again (debounced)
  EXPECT_TRUE(Eventually([&] { return H(K::kSSH).Checks() == 2; }));
  EXPECT_TRUE(Eventually([&] { return Conn(id, kDev).Status == PS::kApplied; }));
}

// A policy first stored with its connections already in it (one put, as the system's own
// policies are made) after the engine started: its site device is checked and adjusted at
// once, not at the next start; the device outside the site is left alone.
TEST_F(Started, PolicyStoredWithConnectionsAfterStartIsChecked) {
  AddDevice(kDev);
  AddDevice(kDev2, true, "", false);
  engine_->Start();
  H(K::kSSH).Set({DeviceCheckStatus::kDeviceSettingMismatchAdjust, ""});
  types::Policy p;
  p.ID = "created-later";
  p.Name = "p";
  p.Settings = With({K::kSSH});
  p.DeviceConnections =
      std::vector{types::NewDevicePolicyConnection(kDev), types::NewDevicePolicyConnection(kDev2)};
  {
    auto tx = Store().MustBegin(true);
    tx.MustPut(p);
    tx.MustCommit();
  }
  EXPECT_TRUE(Eventually([&] { return H(K::kSSH).Adjusts() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Conn(p.ID, kDev).Status == PS::kApplied; }));
  EXPECT_EQ(H(K::kSSH).Checks(), 1);
  EXPECT_EQ(Conn(p.ID, kDev2).Status, PS::kPending);
}

TEST_F(Started, CheckRequestClearsCancelAndAdjustsManualPolicy) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev}, /*manual=*/true);
  H(K::kSSH).Set({DeviceCheckStatus::kDeviceSettingMismatchAdjust, ""});
  engine_->CancelPolicies(Read(id), {kDev});
  engine_->Start();
  ASSERT_TRUE(TwoMorePasses());
  EXPECT_TRUE(Q().Running().empty());
  EXPECT_EQ(H(K::kSSH).Checks(), 0);  // cancelled pairs wait
  engine_->CheckPolicies({id, "unknown-policy"}, {kDev});
  EXPECT_TRUE(Eventually([&] { return H(K::kSSH).Adjusts() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Conn(id, kDev).Status == PS::kApplied; }));
}

TEST_F(Started, TriggerConditionRechecksAtOnce) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  H(K::kSSH).SetOptions(
      {.MaxParallelJobs = 10,
       .ExtraTriggerCondition = [](const types::Device& b, const types::Device& a) {
         return b.FirmwareVersion != a.FirmwareVersion;
       }});
  engine_->Start();
  EXPECT_TRUE(Eventually([&] { return H(K::kSSH).Checks() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Q().Running().empty(); }));
  types::Device d;
  d.DeviceID = kDev;
  d.Name = "lobby";  // no trigger
  const auto handled = engine_->DeviceEventsHandled();
  {
    auto tx = Store().MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  ASSERT_TRUE(Eventually([&] { return engine_->DeviceEventsHandled() > handled; }));
  ASSERT_TRUE(TwoMorePasses());
  EXPECT_TRUE(Q().Running().empty());
  EXPECT_EQ(H(K::kSSH).Checks(), 1);
  d.FirmwareVersion = "11.0.0";
  {
    auto tx = Store().MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  EXPECT_TRUE(Eventually([&] { return H(K::kSSH).Checks() == 2; }));
  (void)id;
}

TEST_F(Started, DeletedPolicyCancelsItsJob) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kFtp, K::kSSH}, {kDev});
  H(K::kFtp).Block();
  testing_support::LogCapture log(logger::LogLevel::kInfo);
  engine_->Start();
  ASSERT_TRUE(H(K::kFtp).WaitInCheck());
  ASSERT_TRUE(engine_->Remove(id));
  EXPECT_TRUE(Eventually(
      [&] { return log.Contains(logger::LogLevel::kInfo, "Entries was removed for (nil, p)"); }));
  H(K::kFtp).Release();
  EXPECT_TRUE(Eventually([&] { return Q().Running().empty(); }));
  EXPECT_EQ(H(K::kSSH).Checks(), 0);
  EXPECT_TRUE(Q().Waiting().empty());
}

}  // namespace
}  // namespace policy

namespace policy {
namespace {

// A policy row that does not decode fails its check request with an error line; the
// engine goes on with the rest of the request.
TEST_F(Started, UnreadablePolicyInACheckRequestIsAnError) {
  AddDevice(kDev);
  auto bad = AddPolicy({K::kAudio}, {kDev});
  auto good = AddPolicy({K::kSSH}, {kDev});
  engine_->Start();
  ASSERT_TRUE(Eventually([&] { return H(K::kSSH).Checks() == 1 && Q().Running().empty(); }));
  {
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("UPDATE \"Policy\" SET serializedObj = x'c1' WHERE id = ?", bad));
    ASSERT_TRUE(tx->Commit());
  }
  testing_support::LogCapture log(logger::LogLevel::kError);
  engine_->CheckPolicies({bad, good}, {});
  EXPECT_TRUE(Eventually([&] { return log.Contains(logger::LogLevel::kError, bad); }));
  EXPECT_TRUE(Eventually([&] { return H(K::kSSH).Checks() == 2; }));
}

// Stop cancels the running job, which ends before its next handler call and is not queued
// again; the pair is not marked Canceled, so the next start checks it again.
TEST_F(Started, StopEndsRunningJobsAndTheNextStartChecksThemAgain) {
  AddDevice(kDev);
  auto id = AddPolicy({K::kFtp, K::kSSH}, {kDev});
  H(K::kFtp).Block();
  engine_->Start();
  ASSERT_TRUE(H(K::kFtp).WaitInCheck());
  std::jthread stopper([&] { engine_->Stop(); });
  EXPECT_TRUE(Eventually([&] { return H(K::kFtp).CheckCancelled(); }));  // the stop reached the job
  H(K::kFtp).Release();
  stopper.join();
  EXPECT_EQ(H(K::kSSH).Checks(), 0);
  EXPECT_NE(Conn(id, kDev).Status, PS::kCanceled);
  EXPECT_TRUE(Q().Waiting().empty());

  setenv("TARN_SC_POLICY_WAKE_UP_TIME", "50ms", 1);
  MakeEngine();
  unsetenv("TARN_SC_POLICY_WAKE_UP_TIME");
  engine_->Start();
  EXPECT_TRUE(Eventually([&] { return Conn(id, kDev).Status == PS::kApplied; }));
  EXPECT_EQ(H(K::kSSH).Checks(), 1);
}

// A stop ends the event routine after the event in hand: the events queued behind it are left
// to the next start, however many there are.
TEST_F(Started, StopLeavesTheEventsBehindTheOneInHand) {
  AddDevice(kDev);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool open = false;
  H(K::kSSH).SetOptions({.MaxParallelJobs = 10,
                         .ExtraTriggerCondition = [&](const types::Device&, const types::Device&) {
                           std::unique_lock l(mu);
                           ++calls;
                           cv.notify_all();
                           cv.wait(l, [&] { return open; });
                           return false;
                         }});
  auto release = [&] {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  };
  struct Releases {
    std::function<void()> f;
    ~Releases() { f(); }
  } atEnd{release};
  engine_->Start();
  for (int i = 0; i < 5; ++i) {
    types::Device d;
    d.DeviceID = kDev;
    d.Name = fmt::format("name {}", i);
    auto tx = Store().MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // The first change is in hand, held in its trigger; the other four wait behind it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return calls == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return engine_->EventsWaiting() == 4; }));
  engine_->RequestStop();
  release();
  engine_->Stop();
  std::lock_guard l(mu);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine_->DeviceEventsHandled(), 1u);
}

}  // namespace
}  // namespace policy
