/*
 * Drives the scheduling pass by hand against a fixture with fake settings handlers and checks
 * which pairs start, wait, run again or are dropped. The queue tests store devices and policies,
 * queue pairs, call Pass and compare the number of jobs it started. Where a job has to be seen
 * running, its handler is blocked before the pass and released before the wait for idle, since
 * that wait cannot succeed while the job stays in its check. PassCost puts a second queue on the
 * same store and handlers to count reads and to stop a pass in the middle of them. The debouncer,
 * the prefix parser and the period settings are tested without the fixture.
 */
#include "policy/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "policy/fakes_test.h"

namespace policy {
namespace {

using testing::EngineTest;
using K = types::TarnSettingsEnum;
using namespace std::chrono_literals;

// Device IDs are named strings because PrioritizeEntriesFor and RemoveEntriesFor take them by
// pointer.
const std::string kDev = "ACCC8E000001";
const std::string kDev2 = "ACCC8E000002";

// Each case sets up one pair and says whether a pass starts its job.
struct CanRunCase {
  // Becomes the suffix of the test's name, so it must be unique in its list and hold only letters,
  // digits and underscores.
  const char* name;
  // Runs once the device and its SSH policy are stored and before the test queues the pair; null
  // leaves the plain pair as it is.
  std::function<void(EngineTest&, const std::string& policy)> setup;
  // Whether the pair is prioritized as a user's request before the tested pass.
  bool api;
  bool started;
};
class CanRun : public EngineTest, public ::testing::WithParamInterface<CanRunCase> {};

void Cancel(EngineTest& t, const std::string& p) { t.engine_->CancelPolicies(t.Read(p), {kDev}); }
// Gives the policy a schedule from {1, 0} to {2, 0}. The cases that use it hold only while the
// time the pass sees lies outside that window.
void Closed(EngineTest& t, const std::string& p) {
  types::Policy u = t.Read(p);
  types::IntervalSchedule s;
  s.Start = {1, 0};
  s.End = {2, 0};
  u.IntervalSchedule = s;
  ASSERT_TRUE(t.engine_->Update(u));
}
// Runs the pair to its end, which leaves it waiting again with a recorded start time; the period
// cases then advance the clock from there. A failed assertion returns from this helper only, and
// the test body goes on.
void RunOnce(EngineTest& t, const std::string& p) {
  t.Queue1(kDev, p);
  ASSERT_EQ(t.Q().Pass(), 1);
  ASSERT_TRUE(t.Idle());
}
// A running job on the device (another policy) that stays in its check.
void Busy(EngineTest& t, const std::string&) {
  // Audio differs from the SSH kind of the tested policy, so the two jobs share the device but no
  // slots, and only the rule of one job per device can hold the pair back.
  auto other = t.AddPolicy({K::kAudio}, {kDev});
  t.H(K::kAudio).Block();
  t.Queue1(kDev, other);
  ASSERT_EQ(t.Q().Pass(), 1);
}

TEST_P(CanRun, Case) {
  const auto& c = GetParam();
  AddDevice(kDev);
  auto id = AddPolicy({K::kSSH}, {kDev});
  if (c.setup) c.setup(*this, id);
  // Read after the setup, so that the copy given to the queue carries a cancel or a schedule the
  // setup stored.
  auto p = Read(id);
  // A pair that ran is waiting again already; inserting it anew would make it due.
  if (Q().Waiting().empty()) Q().AddNewDeviceConnection(kDev, &p);
  // Besides setting the api mark, this makes the pair due at once, which is why the case one
  // minute after a run still starts.
  if (c.api) Q().PrioritizeEntriesFor(&kDev, &p, true, true);
  EXPECT_EQ(Q().Pass() > 0, c.started);
  // Only the busy case blocks this handler. Its job has to end before the wait below can succeed.
  H(K::kAudio).Release();
  EXPECT_TRUE(Idle());
}

INSTANTIATE_TEST_SUITE_P(Rules, CanRun,
                         ::testing::Values(CanRunCase{"plain", nullptr, false, true},
                                           CanRunCase{"canceled", Cancel, false, false},
                                           // A user's check request clears the cancel first.
                                           CanRunCase{"canceled_api", Cancel, true, true},
                                           CanRunCase{"device_unreachable",
                                                      [](EngineTest& t, const std::string&) {
                                                        // Stores the same device again, now as unreachable;
                                                        // the pass has to go by this newer record and not by
                                                        // the one the test body added first.
                                                        t.AddDevice(kDev, false);
                                                      },
                                                      false, false},
                                           CanRunCase{"device_left_site",
                                                      [](EngineTest& t, const std::string&) {
                                                        // Reachability stays true here, so that leaving the
                                                        // site is the only reason for the pair to wait.
                                                        t.AddDevice(kDev, true, "", false);
                                                      },
                                                      false, false},
                                           CanRunCase{"schedule_closed", Closed, false, false},
                                           CanRunCase{"schedule_closed_api", Closed, true, true},
                                           CanRunCase{"device_busy", Busy, false, false},
                                           CanRunCase{"check_period_not_over",
                                                      [](EngineTest& t, const std::string& p) {
                                                        RunOnce(t, p);
                                                        // 29 minutes here and 31 in the next case lie on
                                                        // either side of the default check period of 30
                                                        // minutes, counted from the start of the first job.
                                                        t.clock_->Advance(29min);
                                                      },
                                                      false, false},
                                           CanRunCase{"check_period_over",
                                                      [](EngineTest& t, const std::string& p) {
                                                        RunOnce(t, p);
                                                        t.clock_->Advance(31min);
                                                      },
                                                      false, true},
                                           CanRunCase{"check_period_not_over_api",
                                                      [](EngineTest& t, const std::string& p) {
                                                        RunOnce(t, p);
                                                        // Far inside the check period: without the user's
                                                        // request this pair would wait, as the 29-minute
                                                        // case shows.
                                                        t.clock_->Advance(1min);
                                                      },
                                                      true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Policy b is in conflict on both sides: it shares the device kDev with a and the single Ftp slot
// with c. So a and c run, b stays, and b can start only when both the device and the slot are
// free.
TEST_F(EngineTest, OneJobPerDeviceAndSlotsPerKind) {
  AddDevice(kDev);
  AddDevice(kDev2);
  auto a = AddPolicy({K::kSSH}, {kDev});
  auto b = AddPolicy({K::kFtp}, {kDev});
  auto c = AddPolicy({K::kFtp}, {kDev2});  // different policy, same kind as b
  H(K::kSSH).Block();
  H(K::kFtp).Block();  // c holds its slot until the counts are read
  H(K::kFtp).SetOptions({.MaxParallelJobs = 1});
  Queue1(kDev, a);
  Queue1(kDev, b);
  Queue1(kDev2, c);
  // b waits for the device, c for... nothing: only b's kind counts, and b did not start.
  EXPECT_EQ(Q().Pass(), 2);
  // The extra parentheses keep the commas of the template arguments and braces from splitting the
  // macro's arguments.
  EXPECT_EQ((Q().Running()), (std::map<std::string, std::string>{{kDev, a}, {kDev2, c}}));
  EXPECT_EQ(Q().ThreadsRunning(K::kFtp), 1u);
  ASSERT_EQ(Q().Waiting().size(), 1u);
  EXPECT_EQ(Q().Waiting()[0].policyID, b);
  H(K::kFtp).Release();
  H(K::kSSH).Release();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Q().ThreadsRunning(K::kFtp), 0u);
  EXPECT_EQ(Q().Pass(), 1);  // b now; a and c wait for their check period
  ASSERT_TRUE(Idle());
}

// A running job on one category keeps category-using jobs of other categories waiting;
// jobs of kinds without categories ignore them.
struct CategoryCase {
  const char* name;
  std::string runningHW;  // device of the running firmware job
  std::string candHW;
  K candKind;
  bool started;
};
class Categories : public EngineTest, public ::testing::WithParamInterface<CategoryCase> {};

TEST_P(Categories, Case) {
  const auto& c = GetParam();
  // Ten slots leave nine free beside the first job, so a candidate that stays waiting was held
  // back by its category and not by the slot limit.
  H(K::kFirmwareDeploy)
      .SetOptions({.MaxParallelJobs = 10, .UtilizePolicyExecutionCategories = true});
  AddDevice(kDev, true, c.runningHW);
  // A second device keeps the rule of one job per device out of the result.
  AddDevice(kDev2, true, c.candHW);
  auto fw = AddPolicy({K::kFirmwareDeploy}, {kDev});
  auto cand = AddPolicy({c.candKind}, {kDev2});
  H(K::kFirmwareDeploy).Block();
  Queue1(kDev, fw);
  ASSERT_EQ(Q().Pass(), 1);
  // The job runs on a pool thread; this makes sure it has reached its check and is still there
  // when the second pass decides.
  ASSERT_TRUE(H(K::kFirmwareDeploy).WaitInCheck());
  Queue1(kDev2, cand);
  EXPECT_EQ(Q().Pass(), c.started ? 1 : 0);
  H(K::kFirmwareDeploy).Release();
  EXPECT_TRUE(Idle());
}

// The first three characters of the hardware ID decide: 7A10 and 7A1F both begin with 7A1, which
// has to be among the fixture's prefixes for these cases to hold. 7a10 does not match, so that
// device shares the running one's category and its job starts. The SSH candidate starts despite
// the other category because its kind does not use categories.
INSTANTIATE_TEST_SUITE_P(
    Rules, Categories,
    ::testing::Values(
        CategoryCase{"same_category", "", "", K::kFirmwareDeploy, true},
        CategoryCase{"noswitch_running_hasswitch_waits", "", "7A10", K::kFirmwareDeploy, false},
        CategoryCase{"hasswitch_running_noswitch_waits", "7A1F", "", K::kFirmwareDeploy, false},
        CategoryCase{"core_kind_ignores_categories", "", "7A10", K::kSSH, true},
        CategoryCase{"prefix_is_case_sensitive", "", "7a10", K::kFirmwareDeploy, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without prefixes in the options the engine takes them from its setting.
class SwitchPrefixSetting : public EngineTest {
 public:
  // The variable must be set and the fixture's own prefixes cleared before the base SetUp, or the
  // engine would not take its prefixes from the variable. Of the value's items, 7B2 is kept after
  // its leading blank is trimmed, C0D is kept, and 0x1 and the empty item are dropped.
  void SetUp() override {
    ::setenv("TARN_SC_POLICY_HAS_SWITCH_PREFIXES", " 7B2, 0x1,,C0D", 1);
    prefixes_.clear();
    EngineTest::SetUp();
  }
  // The environment belongs to the whole process, so a value left set would reach tests that run
  // later.
  void TearDown() override {
    EngineTest::TearDown();
    ::unsetenv("TARN_SC_POLICY_HAS_SWITCH_PREFIXES");
  }
};

// C0DE begins with C0D from the variable, so the two devices fall into different categories. Had
// the setting not been read, both would share one category and the second pass would start a job
// instead of none.
TEST_F(SwitchPrefixSetting, SwitchDeviceWaitsForOtherCategory) {
  H(K::kFirmwareDeploy)
      .SetOptions({.MaxParallelJobs = 10, .UtilizePolicyExecutionCategories = true});
  AddDevice(kDev, true, "");
  AddDevice(kDev2, true, "C0DE");
  auto fw = AddPolicy({K::kFirmwareDeploy}, {kDev});
  auto cand = AddPolicy({K::kFirmwareDeploy}, {kDev2});
  H(K::kFirmwareDeploy).Block();
  Queue1(kDev, fw);
  ASSERT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(H(K::kFirmwareDeploy).WaitInCheck());
  Queue1(kDev2, cand);
  EXPECT_EQ(Q().Pass(), 0);
  H(K::kFirmwareDeploy).Release();
  EXPECT_TRUE(Idle());
}

TEST(HardwareIDPrefixes, Parse) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseHardwareIDPrefixes(""), V{});
  EXPECT_EQ(ParseHardwareIDPrefixes("7A1"), V{"7A1"});
  // Blanks around an item are trimmed, empty items are skipped and the order is kept.
  EXPECT_EQ(ParseHardwareIDPrefixes(" 7A1 ,7B2,,"), (V{"7A1", "7B2"}));
  // Lower case, other lengths and non-hex never match a hardware ID prefix.
  EXPECT_EQ(ParseHardwareIDPrefixes("7a1,7A,7A12,XYZ,0F0"), V{"0F0"});
}

// A core-settings job on a HasSwitch device keeps a firmware job on a NoSwitch device waiting.
TEST_F(EngineTest, RunningCoreJobCountsForCategories) {
  // The category rule is not symmetric: an SSH job ignores categories when it asks to start, but
  // once running it counts against kinds that use them.
  H(K::kFirmwareDeploy)
      .SetOptions({.MaxParallelJobs = 10, .UtilizePolicyExecutionCategories = true});
  AddDevice(kDev, true, "7A10");
  AddDevice(kDev2);
  auto core = AddPolicy({K::kSSH}, {kDev});
  auto fw = AddPolicy({K::kFirmwareDeploy}, {kDev2});
  H(K::kSSH).Block();
  Queue1(kDev, core);
  ASSERT_EQ(Q().Pass(), 1);
  Queue1(kDev2, fw);
  EXPECT_EQ(Q().Pass(), 0);
  H(K::kSSH).Release();
  ASSERT_TRUE(Idle());
  // Only the firmware job starts: the SSH pair is waiting again too, but its check period has just
  // begun.
  EXPECT_EQ(Q().Pass(), 1);
  ASSERT_TRUE(Idle());
}

// The controller's own device is a category of its own.
TEST_F(EngineTest, ControllerDeviceCategory) {
  H(K::kFirmwareDeploy)
      .SetOptions({.MaxParallelJobs = 10, .UtilizePolicyExecutionCategories = true});
  // Has to be the ID the fixture gives as the controller's own. Otherwise both devices would be in
  // the same category and the second pass would start b.
  const std::string self = "ACCC8E00FFFF";
  AddDevice(self);
  AddDevice(kDev2);
  auto a = AddPolicy({K::kFirmwareDeploy}, {self});
  auto b = AddPolicy({K::kFirmwareDeploy}, {kDev2});
  H(K::kFirmwareDeploy).Block();
  Queue1(self, a);
  ASSERT_EQ(Q().Pass(), 1);
  Queue1(kDev2, b);
  EXPECT_EQ(Q().Pass(), 0);
  H(K::kFirmwareDeploy).Release();
  ASSERT_TRUE(Idle());
}

// A queue of its own over the fixture's store, whose policy reads and access checks are
// counted (and can be held at a gate), for the cost of a pass.
class PassCost : public EngineTest {
 public:
  class CountingAccess : public DeviceAccessChecker {
   public:
    errors::Result<bool> IsAccessOk(eventsource::Transaction& tx,
                                    const std::string& device_id) override {
      // Counts the call and hands it on to the real checker, so counting does not change which
      // devices are accessible.
      ++calls;
      return inner->IsAccessOk(tx, device_id);
    }
    std::shared_ptr<DeviceAccessChecker> inner = NewAccessChecker();
    std::atomic<int> calls = 0;
  };

  // Must run before Fleet, which queues its pairs here. The handlers are the fixture's own, so
  // blocking one through H also holds the jobs of this queue, and its check count includes them.
  void Build() {
    QueueSettings s;
    s.readPolicy = [this](eventsource::Transaction& tx, const std::string& id, types::Policy* p) {
      // Counted before the gate, so a read that is being held is already in the number.
      ++reads_;
      {
        // The wait gives up the mutex while the gate is held, so Release can get through, and the
        // scope ends before the store read, which therefore runs without the mutex.
        std::unique_lock lk(gateMu_);
        inRead_ = true;
        gateCv_.notify_all();
        gateCv_.wait(lk, [&] { return !held_; });
      }
      return tx.Get(id, p);
    };
    queue_ = std::make_unique<Queue>(Store(), access_, clock_, nullptr, s);
    for (const auto& k : testing::kKinds) queue_->Register(k, handlers_[k]);
  }
  // The order matters: a held read or a blocked check would keep the queue's jobs from ending, so
  // both are let go first. The queue is then destroyed, which joins its workers, while the store
  // it refers to still exists.
  void TearDown() override {
    Release();
    for (auto& [_, h] : handlers_) h->Release();
    queue_.reset();
    EngineTest::TearDown();
  }
  // Holds only reads that reach the gate afterwards, so it is called before the pass is started.
  void Hold() {
    std::lock_guard lk(gateMu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(gateMu_);
    held_ = false;
    gateCv_.notify_all();
  }
  // Gives up after ten seconds and returns false, so a pass that makes no read fails the test
  // instead of hanging it.
  bool WaitInRead() {
    std::unique_lock lk(gateMu_);
    return gateCv_.wait_for(lk, 10s, [&] { return inRead_; });
  }
  // n site devices, each connected to one policy of each of the kinds, queued.
  std::vector<std::string> Fleet(int n, const std::vector<K>& kinds) {
    std::vector<std::string> devices;
    {
      // One write transaction stores the whole fleet; the block closes it before the steps below
      // use the store again.
      auto tx = Store().MustBegin(true);
      for (int i = 0; i < n; ++i) {
        types::Device d;
        // Six hexadecimal digits keep the IDs distinct and of equal length: index 1999 gives
        // ACCC8E0007CF.
        d.DeviceID = fmt::format("ACCC8E{:06X}", i);
        d.IP = "192.0.2.1";
        d.PresentationURL = "http://192.0.2.1/";
        // This and the next two fields make the device pass the rules on site and access;
        // otherwise its pairs would wait and no slot would be filled.
        d.IsPartOfSite = true;
        d.NetworkStatus = types::NetworkStatus::kReachable;
        d.CredentialsStatus = true;
        tx.MustPut(d);
        devices.push_back(d.DeviceID);
      }
      tx.MustCommit();
    }
    std::vector<std::string> policies;
    for (const auto& k : kinds) policies.push_back(AddPolicy({k}, devices));
    // A policy is read once and reused for all its devices. Each pair is put first and due at
    // once, so the list ends in the reverse of the order of adding.
    for (const auto& id : policies) {
      auto p = Read(id);
      for (const auto& d : devices) queue_->AddNewDeviceConnection(d, &p);
    }
    return policies;
  }

  std::shared_ptr<CountingAccess> access_ = std::make_shared<CountingAccess>();
  std::unique_ptr<Queue> queue_;
  std::atomic<int> reads_ = 0;
  // Guards held_ and inRead_, which the test's thread and the thread running the pass both use.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool held_ = false;
  // Set by the first read to reach the gate and not reset, so it tells nothing about later passes.
  bool inRead_ = false;
};

// With 2000 devices and three policies there are 6000 pairs, yet a pass may cost only 3 policy
// reads and 2000 access checks. Three kinds with ten slots each give the 30 started jobs.
TEST_F(PassCost, ReadsEachPolicyAndDeviceOncePerPass) {
  Build();
  auto policies = Fleet(2000, {K::kSSH, K::kFtp, K::kAudio});
  // Blocked so that the 30 jobs still hold their slots when the second pass runs.
  for (const auto& k : {K::kSSH, K::kFtp, K::kAudio}) H(k).Block();
  ASSERT_EQ(queue_->Waiting().size(), 6000u);
  // Ten slots per kind, one job per device.
  EXPECT_EQ(queue_->Pass(), 30);
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(access_->calls, 2000);
  EXPECT_EQ(queue_->Waiting().size(), 6000u - 30u);
  EXPECT_EQ(queue_->Running().size(), 30u);
  // The next pass reads each policy once more and starts nothing: every slot is taken.
  EXPECT_EQ(queue_->Pass(), 0);
  EXPECT_EQ(reads_, 6);
  // Each device with a running job still has two waiting pairs, so all 2000 devices are asked
  // about again, which makes 4000.
  EXPECT_EQ(access_->calls, 4000);
  for (const auto& k : {K::kSSH, K::kFtp, K::kAudio}) H(k).Release();
  ASSERT_TRUE(queue_->WaitIdle(30s));
  // The jobs ran on the policy the pass read: no read of their own.
  EXPECT_EQ(reads_, 6);
  EXPECT_EQ(H(K::kSSH).Checks(), 10);
}

TEST_F(PassCost, QueueUpdatesDoNotWaitForAPassAndWaitForTheNextOne) {
  AddDevice(kDev);
  AddDevice(kDev2);
  Build();
  auto a = AddPolicy({K::kSSH}, {kDev, kDev2});
  auto pa = Read(a);
  queue_->AddNewDeviceConnection(kDev, &pa);
  H(K::kSSH).Block();  // the started job stays running
  // Must come before the pass starts, or the read could slip through the open gate.
  Hold();
  auto pass = std::async(std::launch::async, [&] { return queue_->Pass(); });
  ASSERT_TRUE(WaitInRead());
  // The pass is inside its reads: adding, prioritizing and viewing go through.
  auto update = std::async(std::launch::async, [&] {
    // Without a policy this queues every site pair of the device; policy a is the only one
    // connected, so one entry is added.
    queue_->AddNewDeviceConnection(kDev2, nullptr);
    queue_->PrioritizeEntriesFor(&kDev2, nullptr, false, false);
    return queue_->Waiting().size();
  });
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready) << "an update waited for the pass";
  // The pass works on a copy, so the entry of kDev is still in the list beside the new one of
  // kDev2.
  EXPECT_EQ(update.get(), 2u);
  Release();
  EXPECT_EQ(pass.get(), 1);  // kDev only: kDev2 came after the pass had copied the list
  EXPECT_EQ(queue_->Running().count(kDev), 1u);
  auto waiting = queue_->Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].deviceID, kDev2);
  H(K::kSSH).Release();
  ASSERT_TRUE(queue_->WaitIdle(10s));
  // Only kDev2 starts: the clock has not moved, so kDev is still inside its check period.
  EXPECT_EQ(queue_->Pass(), 1);
  ASSERT_TRUE(queue_->WaitIdle(10s));
}

TEST(Debouncer, FoldsBurstsAndPassesImmediates) {
  using C = std::chrono::steady_clock;
  // A step makes its request, if it has one, and then asks at the same moment whether a wake-up is
  // due.
  struct Step {
    int at_ms;
    std::optional<bool> request;  // none: only ask whether a wake-up is due
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case the last request at 2000 ms moves the deadline to 5000: 4999 is too early,
  // 5000 itself counts as due, and by 9000 the wake-up has been consumed. In the third, the
  // immediate wake-up at 10 ms leaves the deadline of 3000 standing.
  std::vector<Case> cases = {
      {"ten requests in two seconds: one wake 3 s after the last",
       {{0, false, false},
        {200, false, false},
        {400, false, false},
        {600, false, false},
        {800, false, false},
        {1000, false, false},
        {1200, false, false},
        {1400, false, false},
        {1600, false, false},
        {2000, false, false},
        {4999, std::nullopt, false},
        {5000, std::nullopt, true},
        {9000, std::nullopt, false}}},
      {"an immediate request is due at once", {{0, true, true}, {1, std::nullopt, false}}},
      {"an immediate request does not cancel a pending delayed one",
       {{0, false, false}, {10, true, true}, {3000, std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Debouncer d(3s);
    // Time is passed in as an argument, so the steps run without any real waiting.
    C::time_point t0{};
    for (const auto& s : c.steps) {
      auto now = t0 + std::chrono::milliseconds(s.at_ms);
      if (s.request) d.Request(*s.request, now);
      EXPECT_EQ(d.Take(now), s.due) << "at " << s.at_ms;
    }
  }
}

TEST_F(EngineTest, PrioritizeMovesToFrontKeepingOrder) {
  for (auto d : {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"}) AddDevice(d);
  auto p = AddPolicy({K::kSSH}, {"ACCC8E000001", "ACCC8E000002", "ACCC8E000003"});
  auto pol = Read(p);
  for (auto d : {"ACCC8E000003", "ACCC8E000002", "ACCC8E000001"})
    Q().AddNewDeviceConnection(d, &pol);
  // Waiting: 1, 2, 3 (each put first).
  const std::string mid = "ACCC8E000002";
  // Turns 1, 2, 3 into 2, 1, 3: the match goes first and the others keep their order. With api
  // false the entry must not be marked as a user's request, which the last line checks.
  Q().PrioritizeEntriesFor(&mid, nullptr, false, false);
  auto w = Q().Waiting();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].deviceID, "ACCC8E000002");
  EXPECT_EQ(w[1].deviceID, "ACCC8E000001");
  EXPECT_EQ(w[2].deviceID, "ACCC8E000003");
  EXPECT_FALSE(w[0].api);
}

TEST_F(EngineTest, PrioritizeRunningJobRunsAgainAtOnce) {
  AddDevice(kDev);
  auto p = AddPolicy({K::kSSH}, {kDev});
  H(K::kSSH).Block();
  Queue1(kDev, p);
  ASSERT_EQ(Q().Pass(), 1);
  // The job must be running by now: a running pair has no waiting entry to move, so the request
  // can only mark the job to run again.
  ASSERT_TRUE(H(K::kSSH).WaitInCheck());
  auto pol = Read(p);
  Q().PrioritizeEntriesFor(&kDev, &pol, true, false);
  H(K::kSSH).Release();
  ASSERT_TRUE(Idle());
  ASSERT_EQ(Q().Waiting().size(), 1u);
  // The start time is gone for a job marked to run again. Had it stayed, the next pass would hold
  // the pair for its check period, since the clock has not moved.
  EXPECT_FALSE(Q().LastAccess(kDev, p));
  EXPECT_EQ(Q().Pass(), 1);  // no check period to wait for
  ASSERT_TRUE(Idle());
  EXPECT_EQ(H(K::kSSH).Checks(), 2);
}

TEST_F(EngineTest, RemovalCancelsRunningJobAndDoesNotRequeue) {
  AddDevice(kDev);
  // Two kinds are needed so that a handler call is still to come after the blocked one, where the
  // job can notice the cancel.
  auto p = AddPolicy({K::kSSH, K::kFtp}, {kDev});
  H(K::kFtp).Block();  // Ftp comes before SSH in the settings
  Queue1(kDev, p);
  ASSERT_EQ(Q().Pass(), 1);
  // Removing the pair only once the job is inside the Ftp check places the cancel between the two
  // handler calls.
  ASSERT_TRUE(H(K::kFtp).WaitInCheck());
  Q().RemoveEntriesFor(&kDev, nullptr);
  H(K::kFtp).Release();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Q().Waiting().empty());
  EXPECT_EQ(H(K::kSSH).Checks(), 0);  // noticed before the next handler call
  EXPECT_EQ(Conn(p, kDev).Status, types::PolicyStatus::kCanceled);
}

// The pair is queued before its policy is removed. The test asks only that no job starts and no
// entry is left after the pass, not which of the two steps dropped it.
TEST_F(EngineTest, DeletedPolicyEntryIsDropped) {
  AddDevice(kDev);
  auto p = AddPolicy({K::kSSH}, {kDev});
  Queue1(kDev, p);
  ASSERT_TRUE(engine_->Remove(p));
  EXPECT_EQ(Q().Pass(), 0);
  EXPECT_TRUE(Q().Waiting().empty());
}

// The values of SSH differ between a and b and they still overlap, so it matters that both set it
// and not what they set. Settings a and c have no kind in common.
TEST_F(EngineTest, OverlapQueryAsksEveryKind) {
  types::TarnSettings a, b, c;
  a.SSH = true;
  b.SSH = false;
  c.Ftp = true;
  EXPECT_TRUE(Q().SettingsHasOverlap(a, b));
  EXPECT_FALSE(Q().SettingsHasOverlap(a, c));
}

using EngineDeathTest = EngineTest;

TEST_F(EngineDeathTest, RegistrationFaults) {
  // This style runs the test binary anew for each death check instead of only forking, which suits
  // a fixture with threads. The statements run in the child process, so the Start below does not
  // start the engine of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  types::TarnSettings ftp;
  ftp.Ftp = true;
  EXPECT_DEATH(engine_->RegisterHandler(std::make_shared<testing::FakeHandler>(K::kFtp), ftp),
               "There is already a handler for the setting Ftp registered");
  EXPECT_DEATH(
      {
        engine_->Start();
        engine_->RegisterHandler(std::make_shared<testing::FakeHandler>(K::kUpnp), ftp);
      },
      "but policy engine has already started");
  EXPECT_DEATH(Q().RemoveEntriesFor(nullptr, nullptr),
               "You must specify either deviceID or policy");
}

TEST(PolicyEngineEnv, Periods) {
  struct Case {
    const char* name;
    const char* check;  // nullptr: unset
    const char* mode;
    std::chrono::nanoseconds want;
  };
  // A value in the variable wins over the mode; without one the mode chooses, 30 minutes for
  // revozoro and 5 for devicehost. The wake-up period stays at 10 seconds in all three cases.
  std::vector<Case> cases = {
      {"set", "2m", "revozoro", 2min},
      {"unset, revozoro", nullptr, "revozoro", 30min},
      {"unset, devicehost", nullptr, "devicehost", 5min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.check) {
      setenv("TARN_SC_POLICY_CHECK_TIME", c.check, 1);
    } else {
      unsetenv("TARN_SC_POLICY_CHECK_TIME");
    }
    // Declared first, so it is destroyed last, after the engine, the store and the database that
    // keeps its file in it.
    testing_support::TempDir dir;
    auto db = sql::DB::Open((dir / "t.sqlite3").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Initialize());
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    Handler h(store, Options{.deploymentMode = c.mode});
    EXPECT_EQ(h.CheckPeriod(), c.want);
    EXPECT_EQ(h.WakeUpPeriod(), 10s);
  }
  unsetenv("TARN_SC_POLICY_CHECK_TIME");
}

}  // namespace
}  // namespace policy
