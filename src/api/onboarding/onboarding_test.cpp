/*
 * Drives the onboarding handler from outside, over TLS through the API server, with fakes in place
 * of the site, the device store, the deployer and both remote access parts. Each test arranges its
 * fakes, calls Serve, posts an "onboard" request and then polls "status", since the work runs in
 * the background. The fakes record the calls they get, so a test checks both the JSON answers and
 * the order of side effects. Polling is not neutral: the first "status" after a successful run
 * also enables the edge link key, which is why tests compare the remote access calls only after
 * it.
 */
#include "api/onboarding/onboarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/server/api.h"
#include "api/userconnection/userconnection.h"
#include "httpclient/client.h"
#include "remoteaccess/fakes_test.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/jwt/jwt.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simdevice/simdevice.h"

namespace onboarding {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
// One value for three places: the certificates, the server's org_id and the token's organizationId
// claim.
constexpr char kOrg[] = "org-1";

// ---- fakes of the components onboarding drives ----

class FakeChanges;

// An in-memory device store. The records, the list of queues and the contents of those queues are
// guarded by the one mutex, and each subscriber has a queue of its own, so one reader does not
// take changes away from another.
class FakeDevices : public Devices {
 public:
  std::vector<std::string> SiteDeviceIDs() override {
    std::lock_guard l(mu);
    std::vector<std::string> ids;
    for (const auto& [id, d] : byID) ids.push_back(id);
    return ids;
  }
  std::optional<types::Device> GetDevice(const std::string& id) override {
    std::lock_guard l(mu);
    auto it = byID.find(id);
    if (it == byID.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<DeviceChanges> Subscribe() override;

  // Replaces or adds a record without queuing a change, so a subscriber waiting in Next is not
  // woken by it; use Update for that. The key is still intact when it is read, as std::move is
  // only a cast until the assignment itself runs.
  void Put(types::Device d) {
    std::lock_guard l(mu);
    byID[d.DeviceID] = std::move(d);
  }
  // Changes the stored record and tells every subscriber, as the entity store does.
  void Update(const std::string& id, const std::function<void(types::Device&)>& change);

  std::mutex mu;
  std::map<std::string, types::Device> byID;
  // Shared with the FakeChanges that reads it. A queue stays listed after its reader is gone, so
  // Update can still push into it without harm.
  std::vector<std::shared_ptr<std::deque<DeviceChanges::Change>>> queues;
  std::condition_variable cv;
};

// Borrows the mutex and condition variable of the FakeDevices it came from, so that object must
// outlive it.
class FakeChanges : public DeviceChanges {
 public:
  FakeChanges(FakeDevices& d, std::shared_ptr<std::deque<Change>> q) : d_(d), q_(std::move(q)) {}
  std::optional<Change> Next(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock l(d_.mu);
    // The predicate is tested before the deadline matters, so a change already queued is returned
    // even when the deadline has passed. None means the queue was still empty at the deadline.
    if (!d_.cv.wait_until(l, deadline, [&] { return !q_->empty(); })) return std::nullopt;
    auto c = q_->front();
    q_->pop_front();
    return c;
  }

 private:
  FakeDevices& d_;
  std::shared_ptr<std::deque<Change>> q_;
};

// The new queue starts empty, so a subscriber sees just the updates made after this call and must
// read older state through GetDevice.
std::unique_ptr<DeviceChanges> FakeDevices::Subscribe() {
  std::lock_guard l(mu);
  queues.push_back(std::make_shared<std::deque<DeviceChanges::Change>>());
  return std::make_unique<FakeChanges>(*this, queues.back());
}

// The id must be stored already, as at() throws otherwise. The callback runs with the mutex held,
// so it must not call back into this store: the mutex is not recursive and the call would
// deadlock.
void FakeDevices::Update(const std::string& id, const std::function<void(types::Device&)>& change) {
  std::lock_guard l(mu);
  // A copy, taken before the callback edits the record in place; a reference would make before and
  // after the same.
  auto before = byID.at(id);
  change(byID.at(id));
  for (auto& q : queues) q->push_back({before, byID.at(id)});
  // All subscribers wait on one condition variable, so all are woken and each checks its own
  // queue.
  cv.notify_all();
}

class FakeSite : public Site {
 public:
  std::string SiteID() override { return "site-1"; }
  bool CloudConnected() override { return connected.load(); }
  // Appends the partial record instead of merging it, so a test can see which fields a single
  // update set and in what order the updates came.
  errors::Status UpdateSite(const types::Site& partial) override {
    std::lock_guard l(mu);
    updates.push_back(partial);
    return {};
  }
  // Reduces the updates to "state/profile" texts, such as "IN_PROGRESS/profile-7", and skips those
  // without an onboarding state. A run that stores its start, the site settings and its end
  // therefore gives three updates but two states. Without an onboarding ID the text ends in the
  // slash.
  std::vector<std::string> States() {
    std::lock_guard l(mu);
    std::vector<std::string> s;
    for (const auto& u : updates)
      if (u.Onboarding)
        s.push_back(std::string(u.Onboarding->State) + "/" + u.Onboarding->DeviceProfileID);
    return s;
  }
  std::mutex mu;
  std::vector<types::Site> updates;
  std::atomic<bool> connected{true};
};

// Writes each call as one line of text into a single list, so a test can compare the whole
// sequence across different methods at once.
class FakeDeployer : public Deployer {
 public:
  void SetOnboardingRunning(bool running) override { Log(running ? "running" : "not running"); }
  errors::Status DeployApplications(const std::string& device, const std::vector<std::int64_t>& ids,
                                    bool add_all) override {
    // For device ACCC8E012345 with IDs 412806 and 8546 and add_all set, the line is "deploy
    // ACCC8E012345 412806 8546 all".
    std::string s = "deploy " + device;
    for (auto id : ids) s += " " + std::to_string(id);
    Log(s + (add_all ? " all" : ""));
    // Called after Log has released the mutex and on the caller's thread, so the hook may use this
    // object, but the deploy call does not return until the hook does.
    if (onDeploy) onDeploy(ids);
    return {};
  }
  errors::Status SetUseTrackedTarnOs(bool t) override { return Log(t ? "tracked" : "untracked"); }
  errors::Status SaveRecommendedFirmwareRule(const std::string& r) override {
    return Log("rule " + r);
  }
  errors::Status SetFirmwarePolicyForDeviceHost(const std::string& r) override {
    // Logged before the failure is decided, so a refused policy still shows in the call list.
    Log("policy " + r);
    if (policyFails) return errors::Fail("no such policy");
    return {};
  }
  errors::Status SetAutomatedFirmwareUpgrades(bool a) override {
    return Log(a ? "automated" : "manual");
  }

  // Returns success so that the overrides can log and return in one statement.
  errors::Status Log(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  // Read without the mutex, so set it before a run can reach the deployer. When it is empty,
  // deploying succeeds but nothing gets installed.
  std::function<void(const std::vector<std::int64_t>&)> onDeploy;
  bool policyFails = false;
};

// Stands in for the device WebRTC set-up: stores the device's key in its record.
class FakeDeviceRemoteAccess : public remoteaccess::DeviceRemoteAccess {
 public:
  explicit FakeDeviceRemoteAccess(FakeDevices& d) : devices(d) {}
  void InstallAndProvisionDeviceRemoteAccess(const types::DeviceRemoteAccessStatusAndConfig& c,
                                             const types::Device& d) override {
    {
      // Held for the copy alone and released before Update takes the store's mutex, so the two
      // locks are not nested.
      std::lock_guard l(mu);
      config = c;
    }
    // Goes through Update rather than Put, so the key reaches subscribers as well as the stored
    // record. "webrtc-key" is the value the tests later expect as webRtcPublicKey.
    devices.Update(d.DeviceID, [c](types::Device& r) {
      r.RemoteAccessStatus = c;
      r.RemoteAccessStatus->PubKey = "webrtc-key";
    });
  }
  void StartInstallAndProvision(const types::DeviceRemoteAccessStatusAndConfig& c,
                                const types::Device& d) override {
    InstallAndProvisionDeviceRemoteAccess(c, d);  // onboarding always waits
  }
  void RemoveDevicePolicy(const types::Device&) override {}  // onboarding never removes
  FakeDevices& devices;
  std::mutex mu;
  std::optional<types::DeviceRemoteAccessStatusAndConfig> config;
};

class QuietActivity : public userconnection::Logger {
 public:
  void UserAttached(std::string_view, std::int64_t) override {}
  void UserDetached(std::string_view, const timeutil::Time&, std::int64_t) override {}
};

// With inspected false the hardware ID and firmware version stay unset, which keeps a run waiting
// before its site step. IsPartOfSite is set either way.
types::Device Record(const simdevice::SimDevice& sim, bool inspected = true) {
  types::Device d;
  d.DeviceID = sim.Serial();
  d.PresentationURL = sim.URL();
  d.IsPartOfSite = true;
  if (inspected) {
    d.HardwareID = "7A1.1";
    d.FirmwareVersion = "11.8.61";
  }
  return d;
}

types::InstalledApplication App(std::int64_t id, const types::ApplicationStatus& s) {
  types::InstalledApplication a;
  a.ID = id;
  a.Name = "app" + std::to_string(id);
  a.Status = s;
  return a;
}

// The handler behind the API server's whole chain, reached over TLS with tokens of the
// organisation's CA, as a management client reaches it.
class OnboardingTest : public ::testing::Test {
 public:
  // Prepares identities and one simulated device but starts no server, so a test can still change
  // timings, records and fakes before it calls Serve.
  void SetUp() override {
    server::SetListenHost("127.0.0.1");
    auto id = certs::NewSiteAPIIdentity(kOrg);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    id_ = *id;

    auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E012345"});
    ASSERT_TRUE(sim.has_value());
    sim_ = std::move(*sim);
    devices_->Put(Record(*sim_));
  }
  // Everything the handler needs is handed over here: timing_ is passed by value and the fakes as
  // shared pointers. Replacing either afterwards has no effect on the running handler, while
  // changing the state inside a fake does.
  void Serve(bool with_device_remote_access = true) {
    Dependencies deps{.site = site_,
                      .devices = devices_,
                      .deployer = deployer_,
                      .remoteAccess = remote_,
                      .remoteAccessDevice = with_device_remote_access ? device_remote_ : nullptr};
    handler_ = std::make_unique<Handler>(deps, timing_, true, [this] { ++done_; });
    server::APIServerOptions o;
    // Port 0 lets the system choose a free port; the real one comes back in started_.port and goes
    // into the request URL.
    o.port = 0;
    o.tls.certificate_pem = id_.server.cert_pem;
    o.tls.private_key_pem = id_.server.key_pem;
    o.routes = server::APIRoutes(nullptr, nullptr, handler_->Routes().second);
    o.org_ca_cert_pem = id_.org_ca.cert_pem;
    o.org_id = kOrg;
    o.activity = userconnection::NewUserSession(std::make_shared<QuietActivity>());
    started_ = server::StartAPIServer(o);
    ASSERT_GT(started_.port, 0);
  }
  // The server goes first, so no request can reach the handler while it is destroyed; the
  // handler's destructor then stops and joins a run still in progress. It does nothing before the
  // first Serve, which lets StepFailures call it at the top of its loop.
  void TearDown() override {
    if (started_.shutdown) (void)started_.shutdown();
    handler_.reset();
  }

  // Signed with the key of the organisation CA whose certificate Serve gives the server. The
  // braces make a JSON array, so the default is a list with one operation, not a bare string.
  std::string Token(Json ops = {"qiv_admin"}) {
    return testjwt::Mint(
        "ES256", id_.org_ca.key_pem,
        {{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", ops}, {"sub", "user-1"}});
  }

  // Without a token the request carries an administrator's. An HTTP error status is returned for
  // the test to judge; a transport failure is reported here and yields an empty response, so the
  // caller can go on.
  http::client::Response Post(const std::string& body,
                              std::optional<std::string> token = std::nullopt) {
    http::client::Options co;
    co.ca_pem = id_.site_ca_pem;
    co.timeout = 20s;
    http::client::Client c(co);
    http::client::Request r;
    r.url = fmt::format("https://127.0.0.1:{}/onboard/", started_.port);
    r.method = "POST";
    r.body = body;
    r.header.Set("X-Tarn-User-Permission", token ? *token : Token());
    auto res = c.Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    return res ? *res : http::client::Response{};
  }
  Json Status() {
    auto res = Post(R"({"action":"status"})");
    EXPECT_EQ(res.status_code, 200) << res.body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value instead of
    // ending the test with a throw.
    return Json::parse(res.body, nullptr, false);
  }
  // Polls "status" until pred holds (or the wait gives up).
  Json StatusWhen(const std::function<bool(const Json&)>& pred) {
    Json s;
    // Each answer is assigned to s before it is judged, so s is the matching answer on success and
    // the last one seen on failure. A predicate that waits for completion thus also triggers the
    // key activation.
    if (testing_support::Eventually([&] { return pred(s = Status()); })) return s;
    ADD_FAILURE() << "status never reached the expected state: " << s.dump();
    return s;
  }
  static bool Complete(const Json& s) { return s.value("complete", false); }

  certs::SiteAPIIdentity id_;
  std::unique_ptr<simdevice::SimDevice> sim_;
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
  std::shared_ptr<FakeSite> site_ = std::make_shared<FakeSite>();
  std::shared_ptr<FakeDeployer> deployer_ = std::make_shared<FakeDeployer>();
  std::shared_ptr<remoteaccess::testing::FakeSiteRemoteAccess> remote_ =
      std::make_shared<remoteaccess::testing::FakeSiteRemoteAccess>();
  // Dereferences devices_, so it has to be declared after it.
  std::shared_ptr<FakeDeviceRemoteAccess> device_remote_ =
      std::make_shared<FakeDeviceRemoteAccess>(*devices_);
  // Short limits so that the timeout tests end quickly. The poll intervals are a hundredth of
  // their timeouts, which leaves room for many polls before a limit is reached.
  Timing timing_{.deviceFieldsTimeout = 2s,
                 .deviceFieldsPoll = 20ms,
                 .appInstallTimeoutPerID = 3s,
                 .webRtcTimeout = 2s,
                 .webRtcPoll = 20ms};
  // Atomic because the handler raises it from its callback while the test's thread reads it.
  std::atomic<int> done_{0};
  std::unique_ptr<Handler> handler_;
  server::StartedAPIServer started_;
};

// Holds the application install back until the test releases it, which gives a stable moment in
// the middle of the run to inspect.
TEST_F(OnboardingTest, AllFourStepsWithStatusPolledMidRun) {
  Serve();
  const std::string id = sim_->Serial();
  std::atomic<bool> release{false};
  // Declared after release, so it is joined before release is destroyed.
  std::jthread installer;
  // The deployer installs what it is asked for once the test lets it.
  deployer_->onDeploy = [&](const std::vector<std::int64_t>& ids) {
    // The WebRTC application is installed at once, within the deploy call. Appending to the list
    // relies on the earlier install having set it.
    if (ids == std::vector<std::int64_t>{kWebRTCAppID}) {
      devices_->Update(id, [](types::Device& d) {
        d.InstalledApplications->push_back(App(kWebRTCAppID, types::ApplicationStatus::kRunning));
      });
      return;
    }
    // On its own thread, so that the deploy call returns and the run goes on to wait for the
    // install.
    installer = std::jthread([&, ids] {
      release.wait(false);
      // Two updates, stopped and then running, as a real install might pass through. Only 8546
      // ever appears although 412806 was asked for too, so the step completes without the
      // prebundled ID showing up in the list.
      devices_->Update(id, [](types::Device& d) {
        d.InstalledApplications = {App(8546, types::ApplicationStatus::kStopped)};
      });
      devices_->Update(id, [](types::Device& d) {
        d.InstalledApplications = {App(8546, types::ApplicationStatus::kRunning)};
      });
    });
  };
  auto res = Post(R"({"action":"onboard","parameters":{
      "onboardingId":"profile-7",
      "siteSettings":{"siteName":"Shop","enableCommunicationAgent":true},
      "dulos":{"ids":[412806, 8546]},
      "firmware":{"firmwarePolicyRule":"YUX_WEEKLY_ASAP","useTrackedTarnOs":true},
      "webRtc":{"webRtcDataTunnelEnabled":true,"webRtcAudioEnabled":false,"webRtcExportEnabled":true}}})");
  ASSERT_EQ(res.status_code, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body), (Json{{"started", true}, {"details", ""}, {"version", "1"}}));

  // Waiting for the application: the site step is done, the rest not yet.
  auto mid = StatusWhen(
      [](const Json& s) { return s["onboardingStatus"].value("duloSettings", "") == "STARTED"; });
  EXPECT_EQ(mid["onboardingStatus"], (Json{{"siteSettings", "COMPLETED"},
                                           {"webRtcSettings", "PENDING"},
                                           {"duloSettings", "STARTED"},
                                           {"firmwareSettings", "PENDING"}}));
  EXPECT_FALSE(mid["complete"]);
  EXPECT_EQ(mid["edgeLinkPublicKey"], "");  // keys only once complete
  EXPECT_EQ(mid["onboardingId"], "profile-7");
  EXPECT_TRUE(remote_->Calls().empty());

  // The value must change before the notification, as wait goes back to sleep while it still reads
  // false.
  release = true;
  release.notify_all();
  auto done = StatusWhen(Complete);
  EXPECT_EQ(done["onboardingStatus"], (Json{{"siteSettings", "COMPLETED"},
                                            {"webRtcSettings", "COMPLETED"},
                                            {"duloSettings", "COMPLETED"},
                                            {"firmwareSettings", "COMPLETED"}}));
  EXPECT_EQ(done["details"], "");
  EXPECT_TRUE(done["connectedToCloud"]);
  EXPECT_EQ(done["edgeLinkPublicKey"], "key-1");
  EXPECT_EQ(done["webRtcPublicKey"], "webrtc-key");

  // The exact sequence matters: the running flag encloses all the work, the applications come
  // before the firmware calls, and the WebRTC application is deployed last.
  EXPECT_EQ(deployer_->Calls(),
            (std::vector<std::string>{"running", "deploy " + id + " 412806 8546 all", "tracked",
                                      "policy YUX_WEEKLY_ASAP", "automated",
                                      "deploy " + id + " " + std::to_string(kWebRTCAppID) + " all",
                                      "not running"}));
  EXPECT_EQ(site_->States(),
            (std::vector<std::string>{"IN_PROGRESS/profile-7", "COMPLETED/profile-7"}));
  {
    std::lock_guard l(site_->mu);
    // The start, the settings and the end of the run, in that order, so index 1 is the update that
    // carries the request's site settings.
    ASSERT_EQ(site_->updates.size(), 3u);
    EXPECT_EQ(site_->updates[1].ID, "site-1");
    EXPECT_EQ(site_->updates[1].Name, "Shop");
    EXPECT_EQ(site_->updates[1].CommunicationAgentEnabled, true);
  }
  ASSERT_TRUE(device_remote_->config);
  EXPECT_EQ(device_remote_->config->RemoteAccessID, id);
  EXPECT_EQ(device_remote_->config->Status, types::RemoteAccessStatus::kEnabledOffline);
  // The request has no video field, yet video is granted; audio and tunnelling follow
  // webRtcAudioEnabled and webRtcDataTunnelEnabled.
  EXPECT_TRUE(device_remote_->config->AccessPermissions->Video);
  EXPECT_FALSE(device_remote_->config->AccessPermissions->Audio);
  EXPECT_TRUE(device_remote_->config->AccessPermissions->HTTPTunneling);

  // The first complete status enabled the edge link key; later ones find it enabled.
  (void)Status();
  (void)Status();
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"stop", "enable key-1", "start"}));
  EXPECT_EQ(done_.load(), 1);
}

// A rule such as "LTS" goes to SaveRecommendedFirmwareRule, whereas "YUX_WEEKLY_ASAP" in the test
// above went to the device host policy. Leaving out useTrackedTarnOs counts as false, hence
// "untracked".
TEST_F(OnboardingTest, SiteSettingsAloneAndReleaseRule) {
  Serve();
  auto res =
      Post(R"({"action":"onboard","parameters":{"siteSettings":{"enableCommunicationAgent":false},
                      "firmware":{"firmwarePolicyRule":"LTS"}}})");
  ASSERT_EQ(res.status_code, 200) << res.body;
  auto s = StatusWhen(Complete);
  // The comparison is exact, so it also shows that steps not asked for are absent from the answer
  // rather than reported as empty.
  EXPECT_EQ(s["onboardingStatus"],
            (Json{{"siteSettings", "COMPLETED"}, {"firmwareSettings", "COMPLETED"}}));
  EXPECT_EQ(s["edgeLinkPublicKey"], "key-1");
  EXPECT_EQ(s["webRtcPublicKey"], "");
  EXPECT_EQ(deployer_->Calls(), (std::vector<std::string>{"running", "untracked", "rule LTS",
                                                          "automated", "not running"}));
  std::lock_guard l(site_->mu);
  ASSERT_EQ(site_->updates.size(), 3u);
  EXPECT_FALSE(site_->updates[1].Name);  // no name given: the stored one stays
  EXPECT_FALSE(site_->updates[1].CommunicationAgentEnabled);
}

TEST_F(OnboardingTest, RefusedRequestsStartNoRun) {
  Serve();
  struct Case {
    std::string body;
    std::string text;
  };
  // Well-formed requests with unacceptable content; the texts are compared in full, including the
  // final newline. The third puts an allowed ID before 413923, so checking just the first ID would
  // not be enough.
  const std::vector<Case> cases = {
      {R"({"action":"onboard","parameters":{}})",
       "invalid onboarding input: siteSettings is a required input field\n"},
      {R"({"action":"onboard","parameters":{"siteSettings":{},"firmware":{"firmwarePolicyRule":"latest"}}})",
       "invalid onboarding input: firmware rule latest is not a valid option\n"},
      {R"({"action":"onboard","parameters":{"siteSettings":{},"dulos":{"ids":[8546, 413923]}}})",
       "invalid onboarding input: selected appID 413923 is the edge host or device host app id. We "
       "do not allow "
       "installing it as an additional DULO\n"},
      {R"({"action":"restart"})",
       "action 'restart' is not a valid option. Valid actions are 'onboard' and 'status'\n"},
  };
  for (const auto& c : cases) {
    auto res = Post(c.body);
    EXPECT_EQ(res.status_code, 400) << c.body;
    EXPECT_EQ(res.body, c.text) << c.body;
  }
  // These fail while being read: one is not JSON, the others have a field of the wrong type. Only
  // the start of the text is compared, since the rest comes from the parser.
  for (const std::string bad : {"{not json", R"({"action":7})",
                                R"({"action":"onboard","parameters":{"dulos":{"ids":"x"}}})"}) {
    auto res = Post(bad);
    EXPECT_EQ(res.status_code, 400) << bad;
    EXPECT_EQ(res.body.rfind("cant unmarshal json request: ", 0), 0u) << res.body;
  }
  // Beyond 1 MiB the body is not read.
  auto big = Post(R"({"action":"onboard","parameters":{"siteSettings":{"siteName":")" +
                  std::string(1048576, 'a') + R"("}}})");
  // The name alone fills 1048576 bytes, exactly 1 MiB, so the JSON around it takes the body over
  // the limit.
  EXPECT_EQ(big.status_code, 400);
  EXPECT_EQ(big.body.rfind("unable to parse HTTP request: ", 0), 0u) << big.body;
  // No deployer call, not even "running", and no stored state show that nothing was started by the
  // requests above.
  EXPECT_TRUE(deployer_->Calls().empty());
  EXPECT_TRUE(site_->States().empty());
  EXPECT_EQ(Status()["onboardingStatus"], Json::object());
}

TEST_F(OnboardingTest, OnlyAdministratorsAreServed) {
  Serve();
  // One operation list without the needed grant and one that is empty; both must be refused.
  for (const Json& ops : {Json{"qiv_viewer"}, Json::array()}) {
    auto res = Post(R"({"action":"onboard","parameters":{"siteSettings":{}}})", Token(ops));
    EXPECT_EQ(res.status_code, 403) << ops.dump();
    res = Post(R"({"action":"close"})", Token(ops));
    EXPECT_EQ(res.status_code, 403) << ops.dump();
  }
  EXPECT_TRUE(deployer_->Calls().empty());
  // A closed API would answer without a "complete" field, and the null read in its place does not
  // equal false.
  EXPECT_EQ(Status()["complete"], false);  // still open: the refused "close" did nothing
}

TEST_F(OnboardingTest, SiteMustHoldExactlyTheHostDevice) {
  Serve();
  // A copy of the host's record under a second ID, which gives the count of 2 in the error text.
  auto other = Record(*sim_);
  other.DeviceID = "ACCC8E0000AA";
  devices_->Put(other);
  ASSERT_EQ(
      Post(
          R"({"action":"onboard","parameters":{"onboardingId":"p","siteSettings":{},"dulos":{"ids":[1]}}})")
          .status_code,
      200);
  auto s = StatusWhen(Complete);
  // The device count is reported against the site settings step; the applications step is left
  // pending because the run ends before reaching it.
  EXPECT_EQ(s["onboardingStatus"], (Json{{"siteSettings", "ERROR"}, {"duloSettings", "PENDING"}}));
  EXPECT_EQ(s["details"],
            "It is required that exactly one device (the host) device is added to the site in "
            "order to run onboarding "
            "(count: 2)");
  // The fake site still says it is connected, so this false comes with the failed run, not from
  // the connection.
  EXPECT_FALSE(s["connectedToCloud"]);
  EXPECT_EQ(s["edgeLinkPublicKey"], "");
  // A failed run is never stored as a success, not even for a moment.
  EXPECT_EQ(site_->States(), (std::vector<std::string>{"IN_PROGRESS/p", "FAILED/p"}));
  EXPECT_EQ(deployer_->Calls(), (std::vector<std::string>{"running", "not running"}));
  (void)Status();
  EXPECT_TRUE(remote_->Calls().empty());  // a failed run enables nothing
}

TEST_F(OnboardingTest, WaitsForTheDeviceFacts) {
  // Overwrites the record from SetUp, and does so before a run can read it.
  devices_->Put(Record(*sim_, /*inspected=*/false));
  Serve();
  ASSERT_EQ(Post(R"({"action":"onboard","parameters":{"siteSettings":{}}})").status_code, 200);
  auto s = StatusWhen(
      [](const Json& s) { return s["onboardingStatus"].value("siteSettings", "") == "PENDING"; });
  EXPECT_FALSE(s["complete"]);
  devices_->Update(sim_->Serial(), [](types::Device& d) {
    d.HardwareID = "7A1.1";
    d.FirmwareVersion = "11.8.61";
  });
  s = StatusWhen(Complete);
  EXPECT_EQ(s["onboardingStatus"]["siteSettings"], "COMPLETED");

  // Never inspected: the wait ends at its limit.
  devices_->Put(Record(*sim_, /*inspected=*/false));
  ASSERT_EQ(Post(R"({"action":"onboard","parameters":{"siteSettings":{}}})").status_code, 200);
  // The previous run succeeded with empty details, so waiting for a text singles out the failure
  // of this second run.
  s = StatusWhen([](const Json& s) { return s["details"] != ""; });
  // The text names the default limit of 300 seconds, although this fixture sets
  // deviceFieldsTimeout to 2 seconds.
  EXPECT_EQ(s["details"], "timed out after 5 minutes");
  EXPECT_EQ(s["onboardingStatus"]["siteSettings"], "ERROR");
}

// Each case breaks one step and checks that it alone reads ERROR, that the steps before it keep
// COMPLETED and that a later one stays PENDING.
TEST_F(OnboardingTest, StepFailures) {
  struct Case {
    std::string name;
    std::string params;
    std::function<void(OnboardingTest&)> arrange;
    bool device_remote_access;
    Json steps;
    std::string details;
  };
  // In the first case no deploy hook is set, so nothing is installed and the wait runs out. The
  // third passes a null device remote access, which fails the step when it is reached and not when
  // the handler is built.
  const std::vector<Case> cases = {
      {"application never runs", R"("dulos":{"ids":[8546]})", [](OnboardingTest&) {}, true,
       Json{{"siteSettings", "COMPLETED"}, {"duloSettings", "ERROR"}},
       "verification of application install timed out: installed applications: []"},
      {"firmware policy refused", R"("firmware":{"firmwarePolicyRule":"YUX_MASTER"},"webRtc":{})",
       [](OnboardingTest& t) { t.deployer_->policyFails = true; }, true,
       Json{{"siteSettings", "COMPLETED"},
            {"webRtcSettings", "PENDING"},
            {"firmwareSettings", "ERROR"}},
       "unable to set firmware policy YUX_MASTER on device host: no such policy"},
      {"no device WebRTC set-up", R"("webRtc":{})", [](OnboardingTest&) {}, false,
       Json{{"siteSettings", "COMPLETED"}, {"webRtcSettings", "ERROR"}},
       "device remote access is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's server and handler before their deployer is replaced. The new
    // deployer starts with an empty call list and must be arranged before Serve hands it over.
    TearDown();
    deployer_ = std::make_shared<FakeDeployer>();
    c.arrange(*this);
    // The limit is per application ID, so with one ID the first case waits about 300 ms. It has to
    // be set before Serve, which copies the timings.
    timing_.appInstallTimeoutPerID = 300ms;
    Serve(c.device_remote_access);
    ASSERT_EQ(Post(R"({"action":"onboard","parameters":{"siteSettings":{},)" + c.params + "}}")
                  .status_code,
              200);
    auto s = StatusWhen(Complete);
    EXPECT_EQ(s["onboardingStatus"], c.steps);
    EXPECT_EQ(s["details"], c.details);
    EXPECT_EQ(deployer_->Calls().back(), "not running");
  }
}

// The run itself succeeds; the failure arises in the first "status" after it, which turns the
// finished run into a failed one.
TEST_F(OnboardingTest, EnablingTheEdgeLinkKeyCanFail) {
  remote_->enableFails = true;
  Serve();
  ASSERT_EQ(Post(R"({"action":"onboard","parameters":{"onboardingId":"p","siteSettings":{}}})")
                .status_code,
            200);
  auto s = StatusWhen([](const Json& s) { return s["details"] != ""; });
  EXPECT_EQ(s["details"], "public key does not match");
  EXPECT_EQ(s["onboardingStatus"]["siteSettings"], "ERROR");
  EXPECT_TRUE(s["complete"]);
  EXPECT_EQ(site_->States().back(), "FAILED/p");
  (void)Status();
  // No "start" follows the refused key, and the second "status" does not try again.
  EXPECT_EQ(remote_->Calls(), (std::vector<std::string>{"stop", "enable key-1"}));
}

TEST_F(OnboardingTest, OneRunAtATimeAndOneDoneSignal) {
  devices_->Put(Record(*sim_, /*inspected=*/false));  // keeps the first run waiting
  Serve();
  ASSERT_EQ(Post(R"({"action":"onboard","parameters":{"siteSettings":{}}})").status_code, 200);
  auto res = Post(R"({"action":"onboard","parameters":{"siteSettings":{}}})");
  EXPECT_EQ(res.status_code, 400);
  EXPECT_EQ(res.body, "invalid onboarding input: an onboarding run is already in progress\n");
  devices_->Update(sim_->Serial(), [](types::Device& d) {
    d.HardwareID = "7A1.1";
    d.FirmwareVersion = "11.8.61";
  });
  (void)StatusWhen(Complete);
  // Once it has ended another run may start; the done signal stays given once.
  ASSERT_EQ(Post(R"({"action":"onboard","parameters":{"siteSettings":{}}})").status_code, 200);
  // Waiting for "complete" alone would not tell the two runs apart; "key-2" can only come from the
  // second.
  auto s =
      StatusWhen([](const Json& s) { return Complete(s) && s["edgeLinkPublicKey"] == "key-2"; });
  EXPECT_EQ(s["onboardingStatus"]["siteSettings"], "COMPLETED");
  EXPECT_EQ(done_.load(), 1);
}

// The key "status" answers is the one the site uses: a later run's key replaces the one an
// earlier run enabled, each once; a key disabled after it was enabled stays disabled and the
// run stays a success.
TEST_F(OnboardingTest, EachRunsEdgeLinkKeyIsEnabledOnce) {
  Serve();
  const std::string onboard = R"({"action":"onboard","parameters":{"siteSettings":{}}})";
  ASSERT_EQ(Post(onboard).status_code, 200);
  (void)StatusWhen(Complete);
  EXPECT_EQ(remote_->Enabled(), "key-1");
  ASSERT_EQ(Post(onboard).status_code, 200);
  auto s =
      StatusWhen([](const Json& s) { return Complete(s) && s["edgeLinkPublicKey"] == "key-2"; });
  EXPECT_EQ(remote_->Enabled(), "key-2");
  (void)Status();
  std::vector<std::string> calls = {"stop", "enable key-1", "start",
                                    "stop", "enable key-2", "start"};
  EXPECT_EQ(remote_->Calls(), calls);

  // The fake records this as "disable", so the same entry is added to the expected list before it
  // is compared again.
  ASSERT_TRUE(remote_->DisableKey());  // remote access disabled through the management API
  calls.push_back("disable");
  s = Status();
  EXPECT_EQ(s["details"], "") << s.dump();
  EXPECT_EQ(s["onboardingStatus"]["siteSettings"], "COMPLETED");
  EXPECT_EQ(s["edgeLinkPublicKey"], "key-2");
  // The status request above added no calls: a key that was enabled once is not enabled again
  // after somebody disables it.
  EXPECT_EQ(remote_->Calls(), calls);
  EXPECT_EQ(site_->States().back(), "COMPLETED/");
}

TEST_F(OnboardingTest, CloseAnswersEveryLaterRequestClosed) {
  Serve();
  // Must exist before the requests whose log lines it is to catch.
  testing_support::LogCapture logs;
  auto res = Post(R"({"action":"close"})");
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(Json::parse(res.body), (Json{{"closed", true}}));
  // The malformed body shows that a closed API answers before parsing: an open one would refuse it
  // with 400, here it gets 200.
  for (const std::string body :
       {R"({"action":"status"})", R"({"action":"onboard","parameters":{"siteSettings":{}}})",
        "{bad"}) {
    res = Post(body);
    EXPECT_EQ(res.status_code, 200) << body;
    EXPECT_EQ(Json::parse(res.body, nullptr, false), (Json{{"closed", true}})) << body;
  }
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kInfo,
                            "Received request to /onboard/ but api is closed, ignoring request"));
  EXPECT_TRUE(deployer_->Calls().empty());
}

}  // namespace
}  // namespace onboarding
