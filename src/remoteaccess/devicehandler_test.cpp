#include "remoteaccess/devicehandler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/threadcount/threadcount.h"

namespace remoteaccess {
namespace {

using namespace std::chrono_literals;

// Keeps everything in public fields, so that tests arrange a state and inspect the result
// directly. Its writes report success, and it has no lock; LockedStore adds one for set-ups that
// run side by side.
class FakeStore : public DeviceSetupStore {
 public:
  bool PolicyExists() override { return policy.has_value(); }
  void CreatePolicy(const types::Policy& p) override { policy = p; }
  void ApplyAutoupdate(bool autoupdate) override {
    // Manual is the opposite of autoupdate, so equal values mean a change is due: with Manual
    // false or unset, autoupdate false sets it to true, while autoupdate true leaves it alone.
    // Without a policy nothing happens.
    if (policy && policy->Manual.value_or(false) == autoupdate) policy->Manual = !autoupdate;
  }
  bool DeviceInPolicy(const std::string& id) override { return connected.count(id) > 0; }
  errors::Status AddDevice(const std::string& id) override {
    connected.insert(id);
    return {};
  }
  errors::Status RemoveDevice(const std::string& id) override {
    connected.erase(id);
    return {};
  }
  std::optional<types::Device> GetDevice(const std::string& id) override {
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  errors::Status StoreRemoteAccess(const std::string& id,
                                   const types::DeviceRemoteAccessStatusAndConfig& c) override {
    // Replaces the stored status as a whole, and makes an empty device record if the ID is
    // unknown. The counter lets a test tell one write from two that leave the same result.
    devices[id].RemoteAccessStatus = c;
    ++stores;
    return {};
  }
  errors::Status ClearRemoteAccess(const std::string& id) override {
    devices[id].RemoteAccessStatus.reset();
    return {};
  }
  std::optional<types::Policy> policy;
  std::set<std::string> connected;
  std::map<std::string, types::Device> devices;
  int stores = 0;
};

// Reports success at once and installs nothing. The time an installation takes is played by the
// application's answers instead: undelivered calls until it is up.
class FakeInstaller : public WebRTCInstaller {
 public:
  errors::Status InstallWebRTC(const types::Device& d, const std::string& policy_id) override {
    installs.push_back(d.DeviceID + " " + policy_id);
    return {};
  }
  std::vector<std::string> installs;
};

// The application on the device: answers per method, recorded in order.
struct App {
  // Must be set before the first call, since calling an empty std::function throws. nth counts
  // from 1 for each method separately, so "nth < 3" fails the first two calls of that method only.
  std::function<errors::Result<std::string>(const std::string& method, int nth)> answer;
  std::vector<nlohmann::json> requests;
  std::map<std::string, int> counts;
  DeviceCall Call() {
    // Captures the App by address, so the App must stay where it is while a handler uses the call.
    // The answer is looked up at each call, and a request is recorded before it is answered, so
    // undelivered calls are in requests too.
    return [this](const types::Device&, const std::string& body) -> errors::Result<std::string> {
      auto j = nlohmann::json::parse(body);
      requests.push_back(j);
      return answer(j["method"], ++counts[j["method"].get<std::string>()]);
    };
  }
  // The same application, reached only after it has authenticated itself.
  DeviceCall SecretCall() {
    return [this](const types::Device& d, const std::string& body) {
      secret.push_back(nlohmann::json::parse(body)["method"]);
      // Goes on through the ordinary call, so a secret request appears both in secret and in
      // requests, and shares the same per-method numbering.
      return Call()(d, body);
    };
  }
  std::vector<std::string> secret;  // methods sent by the secret call
};

// The error of a call that never reached the application, as opposed to a delivered JSON answer
// holding an "error" object. The handler treats the two differently while it waits for the key.
errors::Result<std::string> Undelivered() {
  return errors::Fail("failed to contact 10.0.0.9, refused");
}

// One device with credentials and an offline-enabled configuration. The timing functions hold this
// object's address, so a copied Fixture would still move the first one's clock. Nothing here is
// locked, so it suits one blocking set-up at a time; Site is for many.
struct Fixture {
  Fixture() {
    types::Device d;
    d.DeviceID = "ACCC8E000001";
    d.Username = "root";
    d.Password = "pass";
    store->devices[d.DeviceID] = d;
    // A copy separate from the store's record. A test that clears the password in the store leaves
    // this one filled, which shows that the handler goes by the stored credentials and not by
    // those it is passed.
    device = d;
    config.RemoteAccessID = "ra-1";
    config.Status = types::RemoteAccessStatus::kEnabledOffline;
    config.AccessPermissions = types::DeviceRemoteAccessPermissions{true, false, true};
    timing.pause = 0ms;  // the clock below moves by the pauses the handler takes
    timing.paused = [this](std::chrono::milliseconds) {
      // Moves by a fixed 10 s and ignores the pause it is told of, which is 0 here; adding that
      // would leave the clock standing and a max_wait would never be reached.
      now += 10s;
      ++sleeps;
    };
    timing.now = [this] { return now; };
  }
  // Returned by value although the handler holds a mutex and cannot be moved: the caller's
  // variable is constructed in place. The timing is copied here, so changes to it must come before
  // this call.
  DeviceHandler Handler() {
    return DeviceHandler(store, installer, app.Call(), app.SecretCall(), "org-1",
                         "wss://signal.example", "dev", timing);
  }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  App app;
  types::Device device;
  types::DeviceRemoteAccessStatusAndConfig config;
  DeviceSetupTiming timing;
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
};

TEST(DeviceHandler, TheHiddenPolicyIsMadeOnce) {
  Fixture f;
  auto h = f.Handler();
  h.InitializeDevicePolicy();
  ASSERT_TRUE(f.store->policy);
  const auto& p = *f.store->policy;
  EXPECT_EQ(p.ID, kDevicePolicyID);
  EXPECT_EQ(p.Name, kDevicePolicyName);
  EXPECT_EQ(p.Hidden, true);
  EXPECT_EQ(p.Manual, false);
  EXPECT_EQ(p.Settings->ApplicationDeploy->Applications, std::vector<std::int64_t>{413622});
  // Differs from the value a new policy gets, so a second creation would show as Manual back at
  // false.
  f.store->policy->Manual = true;
  h.InitializeDevicePolicy();  // an existing one is left as it is
  EXPECT_EQ(f.store->policy->Manual, true);
}

TEST(DeviceHandler, ProvisionsTheApplicationAndStoresItsKey) {
  Fixture f;
  f.config.AutoupdateDulo = false;
  f.app.answer = [](const std::string& m, int nth) -> errors::Result<std::string> {
    if (m == "getConfiguration" && nth < 3) return Undelivered();  // still installing
    // A delivered answer that carries an error means there is no key yet, so the handler asks
    // again rather than ending the set-up.
    if (m == "getPublicKey" && nth == 1)
      return std::string(R"({"error":{"code":1,"message":"not yet"}})");
    if (m == "getPublicKey") return std::string(R"({"data":{"publicKey":"PUBKEY"}})");
    return std::string(R"({"apiVersion":"1.0"})");
  };
  auto h = f.Handler();
  h.InitializeDevicePolicy();
  h.InstallAndProvisionDeviceRemoteAccess(f.config, f.device);
  EXPECT_EQ(f.installer->installs,
            std::vector<std::string>{"ACCC8E000001 a2dcea17-ab4d-4b69-8c4f-93ff2bdbfced"});
  EXPECT_EQ(f.store->policy->Manual, true);  // autoupdate off
  auto stored = f.store->devices[f.device.DeviceID].RemoteAccessStatus;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, types::RemoteAccessStatus::kEnabledOnline);
  EXPECT_EQ(stored->PubKey, "PUBKEY");
  EXPECT_EQ(stored->SignalingServer->URL, "wss://signal.example");
  // Seven requests: getConfiguration three times (two undelivered), createLocalCredentials once,
  // getPublicKey twice (one refused), setConfiguration once. It asserts rather than expects
  // because the checks below index up to 6.
  ASSERT_EQ(f.app.requests.size(), 7u);
  // The text can be compared as a whole because nlohmann::json keeps object keys sorted, whatever
  // order the handler sets them in.
  EXPECT_EQ(f.app.requests[0].dump(),
            R"({"apiVersion":"1.0","context":"optional","method":"getConfiguration","params":{}})");
  EXPECT_EQ(f.app.requests[3]["params"],
            (nlohmann::json{{"username", "root"}, {"password", "pass"}}));
  // Only the credentials go by the call that first has the device authenticate itself.
  EXPECT_EQ(f.app.secret, std::vector<std::string>{"createLocalCredentials"});
  EXPECT_EQ(f.app.requests[6]["method"], "setConfiguration");
  EXPECT_EQ(
      f.app.requests[6]["params"],
      (nlohmann::json{{"targetId", "ra-1"},
                      {"orgId", "org-1"},
                      {"debugLoggingEnabled", false},
                      {"permissions",
                       {{"allowVideo", true}, {"allowAudio", false}, {"allowHttpTunneling", true}}},
                      {"restart", true},
                      {"signalingServer", "wss://signal.example"}}));

  // Enabling again changes nothing, whatever the permissions.
  f.config.AccessPermissions = types::DeviceRemoteAccessPermissions{false, false, false};
  // f.device is still the copy made at the start, without a status; only the store's record shows
  // that this device is already set up.
  h.InstallAndProvisionDeviceRemoteAccess(f.config, f.device);
  EXPECT_EQ(f.app.requests.size(), 7u);
  EXPECT_EQ(f.store->stores, 1);
}

TEST(DeviceHandler, FailuresStoreNothingOrTheStatusWithoutKey) {
  struct Case {
    const char* name;
    // Runs after the default answers are in place and before the handler is made, so it may
    // replace the answers, the stored device or the timing.
    std::function<void(Fixture&)> arrange;
    const char* warn;
    // Empty when the failure must leave the record without a status, which is what lets a later
    // request set the device up again.
    std::optional<types::RemoteAccessStatus> stored;
    // Pauses fall between tries, so there is one fewer than there are tries: 11 tries make 10
    // pauses.
    int sleeps;
  } cases[] = {
      {"no credentials: 11 tries",
       [](Fixture& f) { f.store->devices[f.device.DeviceID].Password.reset(); },
       "Error passing credentials to the WebRTC dulo: device credentials needed in order to setup "
       "remote access dulo",
       std::nullopt, 10},
      {"credentials refused: 11 tries",
       [](Fixture& f) {
         f.app.answer = [](const std::string& m, int) -> errors::Result<std::string> {
           if (m == "createLocalCredentials")
             return std::string(R"({"error":{"code":401,"message":"denied"}})");
           return std::string("{}");
         };
       },
       "Error passing credentials to the WebRTC dulo: problems passing credentials to webrtc dulo: "
       "denied",
       std::nullopt, 10},
      {"no key: 12 undelivered calls",
       [](Fixture& f) {
         f.app.answer = [](const std::string& m, int nth) -> errors::Result<std::string> {
           // Only undelivered calls count towards the limit of 12. Two delivered answers without a
           // key plus 12 undelivered calls make 14 calls and 13 pauses; if the first two counted
           // as well, there would be 11.
           if (m == "getPublicKey" && nth <= 2) return std::string("{}");  // delivered, no key
           if (m == "getPublicKey") return Undelivered();
           return std::string("{}");
         };
       },
       "Error while waiting for the public key from the WebRTC dulo: error waiting for public key: "
       "could not make call "
       "to cgi: failed to contact 10.0.0.9, refused",
       types::RemoteAccessStatus::kEnabledOffline, 13},
      {"the application never answers: bounded",
       [](Fixture& f) {
         // Each pause moves the clock by 10 s, so the sixth brings it to the 60 s limit and the
         // wait ends there.
         f.timing.max_wait = 1min;
         f.app.answer = [](const std::string&, int) { return Undelivered(); };
       },
       "the WebRTC DULO on ACCC8E000001 did not answer within 1m0s", std::nullopt, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.app.answer = [](const std::string& m, int) -> errors::Result<std::string> {
      if (m == "getPublicKey") return std::string(R"({"data":{"publicKey":"K"}})");
      return std::string("{}");
    };
    c.arrange(f);
    testing_support::LogCapture logs;
    auto h = f.Handler();
    h.InstallAndProvisionDeviceRemoteAccess(f.config, f.device);
    EXPECT_TRUE(logs.Contains(logger::LogLevel::kWarn, c.warn));
    auto stored = f.store->devices[f.device.DeviceID].RemoteAccessStatus;
    EXPECT_EQ(stored.has_value(), c.stored.has_value());
    // The comparison above has already reported a mismatch; this guard only keeps an empty
    // optional from being read.
    if (stored && c.stored) EXPECT_EQ(stored->Status, *c.stored);
    EXPECT_EQ(f.sleeps, c.sleeps);
    // A failed set-up does not take the device out of the policy again. The connection stays,
    // whether or not a status was stored.
    EXPECT_TRUE(f.store->connected.count(f.device.DeviceID));
  }
}

TEST(DeviceHandler, AFailedSetUpIsRetriedAndRemovalClearsTheStatus) {
  Fixture f;
  f.store->devices[f.device.DeviceID].Password.reset();
  f.app.answer = [](const std::string& m, int) -> errors::Result<std::string> {
    if (m == "getPublicKey") return std::string(R"({"data":{"publicKey":"K"}})");
    return std::string("{}");
  };
  // One handler serves both runs. The second can only start if the first has left no running entry
  // for this device ID, since a request for a device being set up is dropped.
  auto h = f.Handler();
  h.InstallAndProvisionDeviceRemoteAccess(f.config, f.device);
  EXPECT_FALSE(f.store->devices[f.device.DeviceID].RemoteAccessStatus);
  // Credentials stored meanwhile: the device in the policy without a status is set up again.
  f.store->devices[f.device.DeviceID].Password = "pass";
  h.InstallAndProvisionDeviceRemoteAccess(f.config, f.device);
  ASSERT_TRUE(f.store->devices[f.device.DeviceID].RemoteAccessStatus);
  EXPECT_EQ(f.store->devices[f.device.DeviceID].RemoteAccessStatus->PubKey, "K");

  h.RemoveDevicePolicy(f.device);
  EXPECT_FALSE(f.store->devices[f.device.DeviceID].RemoteAccessStatus);
  EXPECT_FALSE(f.store->connected.count(f.device.DeviceID));
}

// A site's worth of devices behind thread-safe fakes, each device's application answering by
// the number of calls it has had of each method.
struct Site {
  using Answer = std::function<errors::Result<std::string>(const std::string& method, int nth)>;
  explicit Site(int n) {
    for (int i = 0; i < n; ++i) {
      types::Device d;
      // Pads the number to six digits, so device 7 becomes ACCC8E000007 and the IDs stay distinct.
      d.DeviceID = fmt::format("ACCC8E{:06d}", i);
      d.Username = "root";
      d.Password = "pass";
      devices.push_back(d);
      store->devices[d.DeviceID] = d;
    }
    config.RemoteAccessID = "ra";
    config.Status = types::RemoteAccessStatus::kEnabledOffline;
    config.AccessPermissions = types::DeviceRemoteAccessPermissions{true, false, false};
  }
  // The fakes are not thread-safe: every port call goes through one lock.
  class LockedStore : public FakeStore {
   public:
    explicit LockedStore(std::mutex& mu) : mu_(mu) {}
    bool DeviceInPolicy(const std::string& id) override {
      std::lock_guard l(mu_);
      // Naming the base class bypasses virtual dispatch. A plain call would come back to this
      // override and lock the same non-recursive mutex twice.
      return FakeStore::DeviceInPolicy(id);
    }
    errors::Status AddDevice(const std::string& id) override {
      std::lock_guard l(mu_);
      return FakeStore::AddDevice(id);
    }
    std::optional<types::Device> GetDevice(const std::string& id) override {
      std::lock_guard l(mu_);
      // The result is a copy made while the lock is held, so the caller can read it after another
      // set-up has changed the record.
      return FakeStore::GetDevice(id);
    }
    errors::Status StoreRemoteAccess(const std::string& id,
                                     const types::DeviceRemoteAccessStatusAndConfig& c) override {
      std::lock_guard l(mu_);
      return FakeStore::StoreRemoteAccess(id, c);
    }

   private:
    std::mutex& mu_;
  };
  class LockedInstaller : public FakeInstaller {
   public:
    explicit LockedInstaller(std::mutex& mu) : mu_(mu) {}
    errors::Status InstallWebRTC(const types::Device& d, const std::string& policy_id) override {
      std::lock_guard l(mu_);
      return FakeInstaller::InstallWebRTC(d, policy_id);
    }

   private:
    std::mutex& mu_;
  };
  std::unique_ptr<DeviceHandler> Handler(DeviceSetupTiming timing, std::stop_token stop = {}) {
    // Serves as both the ordinary and the secret call, so Site does not tell them apart. Only the
    // counting is locked; answer runs outside the lock on several workers at once, so it must not
    // change shared state.
    DeviceCall call = [this](const types::Device& d, const std::string& body) {
      const std::string method = nlohmann::json::parse(body)["method"];
      int nth;
      {
        std::lock_guard l(mu);
        nth = ++counts[d.DeviceID + " " + method];
        ++calls;
      }
      // Every call sees the process's threads while the others' set-ups are under way.
      const int now = testing_support::ProcessThreads();
      // Raises peak to now without a lock. A failed exchange reloads seen, so the loop ends once
      // this value is stored or another thread has recorded one at least as high: with 14 already
      // in, a thread that saw 12 stops.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      return answer(method, nth);
    };
    return std::make_unique<DeviceHandler>(store, installer, call, call, "org-1",
                                           "wss://signal.example", "prod", std::move(timing), stop);
  }
  int Count(const std::string& id, const std::string& method) {
    std::lock_guard l(mu);
    return counts[id + " " + method];
  }
  // Declared before the store and the installer because both are constructed with a reference to
  // it; members are initialised in this order and destroyed in reverse.
  std::mutex mu;
  std::shared_ptr<LockedStore> store = std::make_shared<LockedStore>(mu);
  std::shared_ptr<LockedInstaller> installer = std::make_shared<LockedInstaller>(mu);
  std::vector<types::Device> devices;
  types::DeviceRemoteAccessStatusAndConfig config;
  Answer answer;
  std::map<std::string, int> counts;
  int calls = 0;
  std::atomic<int> peak{0};
};

TEST(DeviceHandler, ManySetUpsAtOnceRunOnAFewThreadsAndAllEnd) {
  constexpr int kDevices = 200;
  constexpr std::size_t kWorkers = 4;
  struct Case {
    const char* name;
    Site::Answer answer;
    int requests_per_device;
    types::RemoteAccessStatus status;
  } cases[] = {
      {"the application answers after three pauses",
       [](const std::string& m, int nth) -> errors::Result<std::string> {
         if (m == "getConfiguration" && nth <= 3) return Undelivered();
         if (m == "getPublicKey") return std::string(R"({"data":{"publicKey":"K"}})");
         return std::string("{}");
       },
       1, types::RemoteAccessStatus::kEnabledOnline},
      {"no key: twelve undelivered key calls each",
       [](const std::string& m, int) -> errors::Result<std::string> {
         // Each device makes 12 key calls with 11 pauses of 2 ms between them, then has its status
         // stored without a key, so this case also ends in one write per device.
         if (m == "getPublicKey") return Undelivered();
         return std::string("{}");
       },
       1, types::RemoteAccessStatus::kEnabledOffline},
      {"every device asked for three times at once",
       [](const std::string& m, int nth) -> errors::Result<std::string> {
         if (m == "getConfiguration" && nth <= 2) return Undelivered();
         if (m == "getPublicKey") return std::string(R"({"data":{"publicKey":"K"}})");
         return std::string("{}");
       },
       3, types::RemoteAccessStatus::kEnabledOnline},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(kDevices);
    site.answer = c.answer;
    DeviceSetupTiming timing;
    timing.pause = 2ms;
    timing.workers = kWorkers;
    // Declared after site, so it is destroyed first: its destructor joins the workers while the
    // state they use still exists.
    auto h = site.Handler(timing);
    logging::Infof("baseline");  // any thread the logger starts is in the baseline
    // The peak may exceed this by 13: 8 callers, 4 workers and 1 timer thread. One thread per
    // set-up could add up to 200.
    const int baseline = testing_support::ProcessThreads();
    // Eight callers, as API requests arriving together.
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&, t] {
        // Caller t takes devices t, t+8, t+16 and so on, 25 each and none shared. With three
        // rounds that makes 600 requests for 200 devices; a repeat finds the set-up still running
        // or its status stored, and either way must not cause a second installation.
        for (int r = 0; r < c.requests_per_device; ++r)
          for (int i = t; i < kDevices; i += 8)
            h->StartInstallAndProvision(site.config, site.devices[i]);
      });
    for (auto& t : callers) t.join();
    // The requests return before their set-ups have run, so the results are only complete once no
    // set-up is left.
    ASSERT_TRUE(testing_support::Eventually([&] { return h->SetUps() == 0; }));
    std::lock_guard l(site.mu);
    EXPECT_EQ(site.installer->installs.size(), static_cast<std::size_t>(kDevices));
    EXPECT_EQ(site.store->stores, kDevices);
    for (const auto& d : site.devices) {
      auto stored = site.store->devices[d.DeviceID].RemoteAccessStatus;
      ASSERT_TRUE(stored) << d.DeviceID;
      EXPECT_EQ(stored->Status, c.status) << d.DeviceID;
    }
    // The callers, the workers and the timer thread: nothing per set-up or per request.
    EXPECT_LE(site.peak.load(), baseline + 8 + static_cast<int>(kWorkers) + 1);
    EXPECT_LE(h->Threads(), kWorkers);
  }
}

TEST(DeviceHandler, AStopEndsWaitingSetUpsAtOnce) {
  constexpr int kDevices = 20;
  for (bool by_token : {true, false}) {
    SCOPED_TRACE(by_token ? "the stop token" : "Stop");
    Site site(kDevices);
    site.answer = [](const std::string&, int) { return Undelivered(); };  // still installing
    DeviceSetupTiming timing;
    // Far longer than the test may take, so a set-up that ends can only have been ended by the
    // stop.
    timing.pause = 1h;
    // Two workers for 21 set-ups: if a waiting set-up held its thread, only two would ever make
    // their first call and the check below would fail.
    timing.workers = 2;
    std::stop_source stop;
    auto h = site.Handler(timing, stop.get_token());
    for (const auto& d : site.devices) h->StartInstallAndProvision(site.config, d);
    // One waiting caller as onboarding is.
    types::Device extra = site.devices[0];
    extra.DeviceID = "ACCC8EFFFFFF";
    site.store->devices[extra.DeviceID] = extra;
    std::atomic<bool> returned{false};
    std::thread onboarding([&] {
      h->InstallAndProvisionDeviceRemoteAccess(site.config, extra);
      returned = true;
    });
    // Every set-up has made its first call and waits for its timer, on no thread.
    ASSERT_TRUE(testing_support::Eventually([&] {
      std::lock_guard l(site.mu);
      // Both counts are needed. calls goes up before the answer is returned, so a set-up may have
      // made its call and not yet have its timer.
      return site.calls == kDevices + 1 && h->Waiting() == kDevices + 1;
    }));
    EXPECT_EQ(h->SetUps(), static_cast<std::size_t>(kDevices + 1));
    if (by_token) {
      stop.request_stop();
      // A stop request does not wait for the set-ups to end, so the result is polled; returned
      // shows that the blocked caller was let go as well. Stop, in the other branch, has ended
      // them all by the time it returns.
      EXPECT_TRUE(testing_support::Eventually([&] { return h->SetUps() == 0 && returned; }));
    } else {
      h->Stop();
      EXPECT_EQ(h->SetUps(), 0u);
    }
    // Also checks the blocked caller in the Stop case: if the handler did not release it, this
    // join would hang.
    onboarding.join();
    if (!by_token) {
      EXPECT_EQ(h->Threads(), 0u);  // joined
    }
    std::lock_guard l(site.mu);
    EXPECT_EQ(site.calls, kDevices + 1);  // one call each: no pause was waited out
    // A stopped set-up writes no status, so the device counts as not set up and a later request
    // starts over.
    EXPECT_EQ(site.store->stores, 0);
  }
}

}  // namespace
}  // namespace remoteaccess
