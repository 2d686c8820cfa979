// The core settings under test over the real inventory and device API layers, talking to
// simulated devices; the retry pauses are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "coresettings/coresettings.h"
#include "devices/handler.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "testing/simdevice/simdevice.h"
#include "types/store_test.h"

namespace coresettings::testing {

// Wires real handlers together over the store from StoreTest. A test adds simulated devices with
// AddSim, runs handlers obtained from For or an engine, and then looks at the devices, the stored
// records and the recorded pauses.
class CoreTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this test the
    // code below would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    // One observer serves both the request layer and the inventory.
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
    users_ = std::make_shared<const users::Handler>(users::New(cgi));
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    deps.users = users_;
    deps.authenticationObserver = observer;
    devices::Settings ds;
    ds.maxNbrOfSiteDevices = 200;
    ds.credentialTimeout = std::chrono::seconds(5);
    devices_ = std::make_shared<devices::Handler>(deps, ds);
    auto params = std::make_shared<const param::Handler>(param::New(cgi));
    Settings settings;
    // Stands in for the real wait and returns true, as after a full pause. The lambda keeps a
    // pointer to the fixture, so core_ must not be used after the test object is gone.
    settings.sleep = [this](std::stop_token, std::chrono::nanoseconds d) {
      std::function<void(int)> hook;
      int n = 0;
      {
        std::lock_guard l(mu_);
        pauses_.push_back(d);
        n = static_cast<int>(pauses_.size());
        // Copied under the lock but called after it is released, so that a hook may call Pauses or
        // OnPause, which take the same mutex. Its argument is the number of pauses so far, over
        // all devices.
        hook = onPause_;
      }
      if (hook) hook(n);
      return true;
    };
    core_ = std::make_shared<Handler>(
        Dependencies{store_.get(), std::make_shared<const cgiHandler>(params, devices_), nullptr,
                     users_, devices_},
        settings);
  }
  void TearDown() override {
    // Both objects were given the bare pointer from store_, so they are released while the store
    // still exists.
    core_.reset();
    devices_.reset();
  }

  // A simulated device stored as a reachable site device that the system reaches as root.
  std::unique_ptr<simdevice::SimDevice> AddSim(const std::string& serial,
                                               const std::map<std::string, std::string>& params,
                                               std::function<void(types::Device&)> edit = {}) {
    simdevice::Options o;
    o.serial = serial;
    auto sim = simdevice::SimDevice::Start(o);
    EXPECT_TRUE(sim) << sim.error().Message();
    // The names in params come without the leading "root.", but the device stores them with it:
    // "Network.SSH.Enabled" is read back as "root.Network.SSH.Enabled".
    for (const auto& [k, v] : params) (*sim)->SetParam("root." + k, v);
    types::Device d;
    d.DeviceID = serial;
    d.IP = "127.0.0.1";
    d.PresentationURL = (*sim)->URL();
    // This flag, the network status and the credentials status are what cgiHandler demands before
    // it sends a request. A test that wants a refusal changes one of them through edit.
    d.IsPartOfSite = true;
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IsSupported = true;
    d.Username = "root";
    d.Password = "pass";
    // Runs after all the defaults and before the record is stored, so it can override any of them.
    if (edit) edit(d);
    Put(d);
    // The caller owns the simulated device and has to keep it for as long as requests should reach
    // it; the stored record holds only its URL.
    return std::move(*sim);
  }
  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  types::Device Stored(const std::string& id) {
    types::Device d;
    auto tx = store_->MustBegin(false);
    tx.MustGet(id, &d);
    return d;
  }
  // Returns a copy taken under the lock, as pauses may still be added from other threads.
  std::vector<std::chrono::nanoseconds> Pauses() {
    std::lock_guard l(mu_);
    return pauses_;
  }
  void OnPause(std::function<void(int)> hook) {
    std::lock_guard l(mu_);
    onPause_ = std::move(hook);
  }
  // The handler that RegisterHandlers registers for the kind.
  std::shared_ptr<policy::SettingsHandler> For(const types::TarnSettingsEnum& kind) {
    // Builds a fresh set on each call and hands out one handler from it, which the shared_ptr
    // keeps alive. The first active setting is enough to tell the kind, because each template
    // fills in one field.
    for (auto& [h, tmpl] : core_->MakeHandlers()) {
      if (tmpl.ActiveSettings().at(0) == kind) return h;
    }
    ADD_FAILURE() << "no handler for " << kind;
    return nullptr;
  }
  static types::Policy WithSettings(types::TarnSettings s) {
    types::Policy p;
    p.ID = "p1";
    p.Name = "core";
    p.Settings = std::move(s);
    return p;
  }

  std::shared_ptr<const users::Handler> users_;
  std::shared_ptr<devices::Handler> devices_;
  std::shared_ptr<Handler> core_;

 private:
  // Guards pauses_ and onPause_, which the sleeper uses on whatever thread runs the retries.
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::function<void(int)> onPause_;
};

}  // namespace coresettings::testing
