// Test doubles of the policy engine: a settable clock, a settings handler whose answers,
// options and blocking are set by the test, and an engine fixture over the real entity store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "policy/handler.h"
#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"
#include "types/store_test.h"

namespace policy::testing {

// Time stands still until a test calls Set or Advance, so a period elapses only when the test says
// so. The lock is needed because job and engine threads read the clock while the test moves it.
class FakeClock : public TimeKeeper {
 public:
  timeutil::Time UtcNow() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(timeutil::Time t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  timeutil::Time now_ = timeutil::Time::Date(2024, 1, 1, 12);  // a Monday, noon UTC
};

// Serves one kind; overlaps when both settings set it.
class FakeHandler : public SettingsHandler {
 public:
  explicit FakeHandler(types::TarnSettingsEnum kind) : kind_(std::move(kind)) {}

  // Counts the call on entry, so Adjusts() already includes an adjust that is still held at the
  // gate.
  AdjustResult ExecuteAdjust(std::stop_token, const std::string&, const types::Policy&,
                             const CheckResult&) override {
    testing_support::Gate* gate = nullptr;
    {
      std::lock_guard lk(mu_);
      ++adjusts;
      gate = adjustGate_;
    }
    // Passed without mu_ held: a held adjust would otherwise block Adjusts(), Set() and the other
    // accessors the test calls meanwhile. The result is read afterwards, so a Set made during the
    // hold decides what this call returns.
    if (gate) gate->Pass();
    std::lock_guard lk(mu_);
    return adjust;
  }
  // Records the token and the count before waiting, so a test can inspect a check that is still
  // blocked. The wait gives up mu_ and watches blocked_ only, not the token: a cancelled check
  // stays here until Release.
  CheckResult ExecuteCheck(std::stop_token st, const std::string&, const types::Policy&) override {
    std::unique_lock lk(mu_);
    ++checks;
    checkStop_ = st;
    inCheck_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !blocked_; });
    inCheck_ = false;
    return check;
  }
  SettingsHandlerOptions Options() override {
    std::lock_guard lk(mu_);
    return options;
  }
  // Only the presence of kind_ in both lists counts; the values are not compared.
  bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) override {
    auto has = [&](const types::TarnSettings& s) {
      auto k = s.ActiveSettings();
      return std::find(k.begin(), k.end(), kind_) != k.end();
    };
    return has(a) && has(b);
  }
  std::string String() override { return "fake " + kind_; }

  // ExecuteCheck waits while blocked.
  void Block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  // Call Block before the check starts. An unblocked check sets and clears inCheck_ without giving
  // up mu_, so this wait would never see it true and would return false after 60 seconds.
  bool WaitInCheck() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return inCheck_; });
  }
  // ExecuteAdjust passes the gate (the test keeps it open at its end).
  void HoldAdjustsAt(testing_support::Gate* gate) {
    std::lock_guard lk(mu_);
    adjustGate_ = gate;
  }
  // The last check's job was cancelled.
  bool CheckCancelled() {
    // False before the first check, since a default token has no stop state. Each new check
    // replaces the token.
    std::lock_guard lk(mu_);
    return checkStop_.stop_requested();
  }
  // Leaving out the second argument also resets the adjust result to its default.
  void Set(CheckResult c, AdjustResult a = {}) {
    std::lock_guard lk(mu_);
    check = std::move(c);
    adjust = std::move(a);
  }
  void SetOptions(SettingsHandlerOptions o) {
    std::lock_guard lk(mu_);
    options = std::move(o);
  }
  int Checks() {
    std::lock_guard lk(mu_);
    return checks;
  }
  int Adjusts() {
    std::lock_guard lk(mu_);
    return adjusts;
  }

 private:
  types::TarnSettingsEnum kind_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool inCheck_ = false;
  // Not owned: the gate must outlive the adjusts that use it. Null lets them through at once.
  testing_support::Gate* adjustGate_ = nullptr;
  std::stop_token checkStop_;
  CheckResult check;
  AdjustResult adjust;
  SettingsHandlerOptions options{.MaxParallelJobs = 10};
  int checks = 0;
  int adjusts = 0;
};

class SwitchConfig : public DiduZazidozodeConfig {
 public:
  bool IsDiduZazidozodeSerialNumber(const std::string& s) const override {
    return s == "ACCC8E00FFFF";
  }
};

// With has one branch for each of these. A kind added here without a branch there gives an empty
// template, and MakeEngine would register its handler for nothing.
inline const std::vector<types::TarnSettingsEnum> kKinds = {
    types::TarnSettingsEnum::kSSH, types::TarnSettingsEnum::kFtp, types::TarnSettingsEnum::kAudio,
    types::TarnSettingsEnum::kFirmwareDeploy};

// The engine is built but not started, so a test can prepare devices, policies and handler answers
// first and then call Start itself.
class EngineTest : public types::testing::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so store_ may be unusable
    // here.
    if (HasFatalFailure()) return;
    clock_ = std::make_shared<FakeClock>();
    // Store and engine share one clock, so the times they record and compare move together.
    store_->SetClock([c = clock_] { return c->UtcNow(); });
    for (const auto& k : kKinds) handlers_[k] = std::make_shared<FakeHandler>(k);
    MakeEngine();
  }
  // A new engine on the same store and handlers (the old one gone first), as after a restart.
  void MakeEngine() {
    // The assignment below would build the new engine before destroying the old one; the reset
    // stops and joins the old threads first.
    engine_.reset();
    Options o;
    o.clock = clock_;
    o.config = std::make_shared<SwitchConfig>();
    o.hasSwitchPrefixes = prefixes_;
    engine_ = std::make_unique<Handler>(*store_, o);
    for (const auto& k : kKinds) engine_->RegisterHandler(handlers_[k], With({k}));
  }
  void TearDown() override {
    // Must come before the engine goes: its destructor waits for running jobs, and a blocked check
    // ignores cancellation.
    for (auto& [_, h] : handlers_) h->Release();
    engine_.reset();
  }

  eventsource::Handler& Store() { return *store_; }
  std::vector<std::string> prefixes_ = {"7A1"};
  // Settings that set the kinds (of kKinds).
  static types::TarnSettings With(const std::vector<types::TarnSettingsEnum>& kinds) {
    types::TarnSettings s;
    for (const auto& k : kinds) {
      if (k == types::TarnSettingsEnum::kSSH) s.SSH = true;
      // False on purpose: a kind is active because it is set, whatever its value.
      if (k == types::TarnSettingsEnum::kFtp) s.Ftp = false;
      if (k == types::TarnSettingsEnum::kAudio) s.Audio = true;
      if (k == types::TarnSettingsEnum::kFirmwareDeploy)
        s.FirmwareDeploy = types::FirmwareDeploySetting{};
    }
    return s;
  }
  FakeHandler& H(const types::TarnSettingsEnum& k) { return *handlers_.at(k); }
  Queue& Q() { return engine_->queue(); }

  // A site device, reachable and with working credentials unless said otherwise.
  void AddDevice(const std::string& id, bool accessible = true, std::string hw = "",
                 bool part_of_site = true) {
    types::Device d;
    d.DeviceID = id;
    d.IP = "192.0.2.1";
    d.PresentationURL = "http://192.0.2.1/";
    d.IsPartOfSite = part_of_site;
    d.IsSupported = true;
    d.NetworkStatus =
        accessible ? types::NetworkStatus::kReachable : types::NetworkStatus::kDisconnected;
    d.CredentialsStatus = true;
    if (!hw.empty()) d.HardwareID = hw;
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // A stored policy with the given kinds set and connected to the devices (Pending).
  std::string AddPolicy(const std::vector<types::TarnSettingsEnum>& kinds,
                        const std::vector<std::string>& devices = {}, bool manual = false) {
    types::Policy p;
    p.Name = "p";
    p.Settings = With(kinds);
    if (manual) p.Manual = true;
    // Policy and connections share one commit, so a started engine gets a single event for a new
    // policy that already has its connections.
    auto tx = store_->MustBegin(true);
    auto id = engine_->CreateTx(tx, p);
    auto added = engine_->AddDeviceConnections(tx, id, devices, false);
    EXPECT_TRUE(added) << (added ? "" : added.error().Message());
    tx.MustCommit();
    return id;
  }
  types::Policy Read(const std::string& id) {
    auto p = engine_->Get(id);
    // A missing policy fails the test but yields an empty one, so the caller carries on without a
    // null check.
    EXPECT_TRUE(p);
    return p ? *p : types::Policy{};
  }
  types::DevicePolicyConnection Conn(const std::string& policy, const std::string& dev) {
    // value_or returns a vector by value, which the loop keeps alive after the temporary policy is
    // gone.
    for (const auto& c :
         Read(policy).DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{})) {
      if (c.DeviceID == dev) return c;
    }
    ADD_FAILURE() << "no connection " << policy << " " << dev;
    return {};
  }
  void Queue1(const std::string& dev, const std::string& policy) {
    auto p = Read(policy);
    Q().AddNewDeviceConnection(dev, &p);
  }
  bool Idle() { return Q().WaitIdle(std::chrono::seconds(60)); }
  // Waits for two more passes of the started engine: the second began after this call, so
  // whatever was due by then has started.
  bool TwoMorePasses() {
    // From 5 it waits for 7: pass 6 may have been under way at the call, while pass 7 began after
    // it.
    const auto from = Q().Passes();
    return testing_support::Eventually([&] { return Q().Passes() >= from + 2; });
  }

  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Handler> engine_;
  std::map<types::TarnSettingsEnum, std::shared_ptr<FakeHandler>> handlers_;
};

}  // namespace policy::testing
