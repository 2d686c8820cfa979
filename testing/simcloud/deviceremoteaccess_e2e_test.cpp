// The built executable sets up the WebRTC application of its site devices through the
// management API: the hidden policy gets the device, the real policy engine and deployer
// install the application from the cloud's file host onto the simulated device, and the
// application is configured over its own JSON API; the outcome lands in the device record.
#include <gtest/gtest.h>

#include <algorithm>

#include "database/sql/db.h"
#include "eventsource/handler.h"
#include "remoteaccess/devicehandler.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/digest.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/files.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/register.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs during static initialisation, before gtest starts any test. The result is kept because
// isolation may not be possible here, and SetUp then skips with its reason.
static auto* const kIsolatedDevices = netns::IsolateTestProcess();

constexpr const char* kOrg = "6b1d3f5a-7c9e-4b2d-8f4a-1c3e5a7b9d0f";
constexpr const char* kSite = "3c5e7a9b-1d2f-4e6a-8b0c-2d4f6a8c0e1b";
constexpr const char* kSnKey = "sn-key-webrtc";
constexpr const char* kSwKey = "sw_key_webrtc";
constexpr const char* kHardwareID = "7A5";
constexpr const char* kFirmware = "10.12.100";
constexpr const char* kSignalingHost = "signaling.e2e.example";

constexpr const char* kEnable =
    R"(mutation E($serial: ID!, $id: String!, $perms: [RemoteAccessPermissions!]!) {
    enableDeviceRemoteAccess(input: {deviceSerial: $serial, deviceID: $id, accessPermissions: $perms}) { empty } })";
constexpr const char* kDisable = R"(mutation D($serial: ID!) {
    disableDeviceRemoteAccess(input: {deviceSerial: $serial}) { empty } })";
// The selection is restricted to one serial, which is why APIStatus can take the first device of
// the answer.
constexpr const char* kDeviceStatus = R"(query Q($serial: ID!) {
    devices(input: {selectionPartOfSite: {restrict: [$serial]}}) {
      devices { ... on TarnDevice { remoteAccessStatus { status pubKey } } } } })";

// A copy of what the database held at one moment. It stays usable after the connection is closed,
// but later changes need a new ReadStore.
struct Stored {
  std::map<std::string, types::Device> devices;
  std::optional<types::Policy> policy;
  // A missing policy and a policy without connections both give false, so a negative check alone
  // doesn't prove that the policy exists.
  bool InPolicy(const std::string& id) const {
    if (!policy || !policy->DeviceConnections) return false;
    const auto& c = *policy->DeviceConnections;
    return std::any_of(c.begin(), c.end(), [&](const auto& x) { return x.DeviceID == id; });
  }
  // An unknown device and a device without a remote access status both give nullopt; callers can't
  // tell the two apart.
  std::optional<types::DeviceRemoteAccessStatusAndConfig> Status(const std::string& id) const {
    auto it = devices.find(id);
    return it == devices.end() ? std::nullopt : it->second.RemoteAccessStatus;
  }
};

// Opens its own connection beside the running executable; in WAL mode a reader doesn't block the
// writer. If opening fails, the test is marked as failed and an empty Stored comes back, so
// callers need no check of their own.
Stored ReadStore(const testing_support::TempDir& dir) {
  Stored out;
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return out;
  {
    // The inner scope ends the transaction and the handler, which both use the connection, before
    // the database is closed.
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(false);
    out.devices = tx.MustValueMap<types::Device>();
    types::Policy p;
    // When the policy isn't stored, out.policy stays empty instead of holding a
    // default-constructed one.
    if (tx.TryGet(remoteaccess::kDevicePolicyID, &p)) out.policy = p;
    tx.MustRollback();
  }
  (void)(*db)->Close();
  return out;
}

// Counts matches that don't overlap, since the search resumes behind the last match: "aa" occurs
// twice in "aaaa". The text must not be empty, because its length is the step of the loop.
int CountText(const std::filesystem::path& log, const std::string& text) {
  const std::string all = testing_support::ReadWholeFile(log);
  int n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
    ++n;
  return n;
}

// The helpers have an order: AddDevice for every device, then SeedDevices, which writes one record
// per simulated device, then Start, so that the executable finds the records when it comes up.
class DeviceRemoteAccessEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kIsolatedDevices->ok()) SC_SKIP_MISSING() << kIsolatedDevices->why();
    site_.SetUp(kOrg, kSite, {.orgName = "Org WebRTC"});
    // An ASSERT inside the called SetUp leaves just that function, so the fatal failure has to be
    // checked here before site_.api is used.
    if (HasFatalFailure()) return;
    auto d = DSDFunctions::Start(kSnKey, kSwKey);
    auto f = FileServer::Start();
    ASSERT_TRUE(d && f);
    dsd_ = std::move(*d);
    files_ = std::move(*f);
    // The API host gets a plain pointer while the fixture keeps ownership, so dsd_ must live for
    // as long as the executable can send requests. TearDown stops the executable before the
    // members are destroyed.
    site_.api->ServeSoftwareFunctions(dsd_.get());
    const std::string pkg =
        fmt::format("APP name=webrtc; version=1.4.0; id={}\n", remoteaccess::kWebRTCApplicationID) +
        std::string(4096, 'w');
    files_->SetFile("/apps/webrtc-1.4.0.eap", pkg);
    // The hash is computed from the very bytes the file host serves at this URL; change the
    // package and both follow. The key "webrtc-1" merely joins this entry to the list set below.
    dsd_->SetApplication("webrtc-1", {.id = remoteaccess::kWebRTCApplicationID,
                                      .name = "WebRTC",
                                      .version = "1.4.0",
                                      .url = files_->URL("/apps/webrtc-1.4.0.eap"),
                                      .hash = Sha256Hex(pkg)});
    // The lookup compares hardware ID and firmware version as exact strings. Both constants are
    // therefore also used for the simulated devices and their records; with a different version
    // the answer would list no application.
    dsd_->SetApplications(kHardwareID, kFirmware, {"webrtc-1"});
  }
  void TearDown() override {
    // p_ is null when the test was skipped or failed before Start.
    if (p_) EXPECT_EQ(p_->Stop(30s), "") << LogNote(log_);
  }

  // The reference stays valid when more devices are added: the vector holds pointers, and growing
  // it moves those, not the devices.
  simdevice::SimDevice& AddDevice(const std::string& serial) {
    auto sim = simdevice::SimDevice::Start({.serial = serial});
    EXPECT_TRUE(sim) << sim.error().Message();
    sims_.push_back(std::move(*sim));
    sims_.back()->SetFirmwareVersions(kFirmware, "10.11.50");
    return *sims_.back();
  }

  // Writes straight to the database, so it belongs before Start. The handler again goes out of
  // scope before the connection is closed.
  void SeedDevices() {
    auto db =
        sql::DB::Open((dir_ / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    {
      eventsource::Handler store(*db);
      types::RegisterEntityTypes(store);
      auto tx = store.MustBegin(true);
      for (const auto& sim : sims_) {
        types::Device d = simdevice::SiteRecord(*sim, kHardwareID);
        d.ModelName = "TARN Q1615 Mk III";
        tx.MustPut(d);
      }
      tx.MustCommit();
    }
    (void)(*db)->Close();
  }

  void Start() {
    const int port = APIPort(dir_.path());
    const std::string api = site_.api->BaseURL();
    // Both API variables name the same simulated host, and both signaling variables the same name,
    // so the expected values don't depend on which one is read. The two keys must equal those
    // given to DSDFunctions, which answers 403 otherwise. The file host's CA is passed along for
    // the package download over TLS.
    p_ = site_.Run({{"TARN_SC_CLOUD_API_URL_DEV", api},
                    {"TARN_SC_CLOUD_API_URL_STAGE", api},
                    {"TARN_SC_SN_INFO_API_KEY", kSnKey},
                    {"TARN_SC_SW_INFO_API_KEY", kSwKey},
                    {"TARN_SC_POLICY_WAKE_UP_TIME", "1s"},
                    {"TARN_SC_SIGNALING_HOST_PROD", kSignalingHost},
                    {"TARN_SC_SIGNALING_HOST_STAGING", kSignalingHost},
                    {"TARN_SC_DEVICE_WEBRTC_PAUSE", "100ms"},
                    {"TARN_SC_DEVICE_WEBRTC_MAX_WAIT", "3m"}},
                   files_->CACertPEM());
    // The client is created once the log shows the port being served; an earlier request could
    // find nobody listening.
    ASSERT_TRUE(
        testing_support::WaitForText(log_, fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(log_);
    api_ = std::make_unique<APIClient>(*site_.cloud, port);
  }

  // Video and tunneling are granted and audio is left out, which gives allowVideo true, allowAudio
  // false and allowHttpTunneling true in the configuration checked later. Errors are left in the
  // returned answer for the caller to check.
  json Enable(const std::string& serial, const std::string& id) {
    return api_->Admin(kEnable,
                       {{"serial", serial}, {"id", id}, {"perms", {"VIDEO", "HTTP_TUNNELING"}}});
  }
  // Indexing a non-const json creates missing members as null, so an answer without data yields
  // null here and fails the caller's comparison instead of throwing.
  json APIStatus(const std::string& serial) {
    json r = api_->Viewer(kDeviceStatus, {{"serial", serial}});
    return r["data"]["devices"]["devices"][0]["remoteAccessStatus"];
  }

  // Has to be declared before dir_ and log_, whose initialisers read it.
  ProvisionedSite site_;
  const testing_support::TempDir& dir_ = site_.dir;
  const std::filesystem::path log_ = site_.Log();
  std::unique_ptr<DSDFunctions> dsd_;
  std::unique_ptr<FileServer> files_;
  std::vector<std::unique_ptr<simdevice::SimDevice>> sims_;
  std::unique_ptr<testing_support::Process> p_;
  std::unique_ptr<APIClient> api_;
};

// Three devices at once: one whose application starts slowly and hands out its key, one
// without a key, one that refuses the credentials. The first ends online with its key and
// is disabled again; the second ends offline without one; the third is tried 11 times, keeps
// nothing, and is set up once it accepts the credentials (it stayed in the policy).
TEST_F(DeviceRemoteAccessEndToEnd, DevicesAreSetUpThroughThePolicyEngineAndTheDeployer) {
  auto& keyed = AddDevice("ACCC8E00C001");
  auto& keyless = AddDevice("ACCC8E00C002");
  auto& refusing = AddDevice("ACCC8E00C003");
  // AddDevice reports with EXPECT, which isn't fatal, so HasFatalFailure would miss it.
  if (HasFailure()) return;
  // The behaviour of the three applications is set before the executable starts, so its first call
  // already meets it.
  keyed.SetWebRTCApp({.not_ready_calls = 3, .public_key = "a2V5LW9mLUMwMDE="});
  keyless.SetWebRTCApp({.public_key = ""});
  refusing.SetWebRTCApp({.refuse_credentials = true});
  SeedDevices();
  if (HasFatalFailure()) return;
  Start();
  if (HasFatalFailure()) return;

  // The hidden policy exists from the start, without devices.
  auto before = ReadStore(dir_);
  ASSERT_TRUE(before.policy);
  EXPECT_EQ(before.policy->Hidden, true);
  EXPECT_EQ(before.policy->Settings->ApplicationDeploy->Applications,
            std::vector<std::int64_t>{remoteaccess::kWebRTCApplicationID});
  EXPECT_EQ(json(APIStatus(keyed.Serial()))["status"], "DISABLED");

  // The three requests go out before any result is awaited, so a slow or refusing device has to
  // leave the others able to finish.
  for (auto* sim : {&keyed, &keyless, &refusing}) {
    json r = Enable(sim->Serial(), "ra-" + sim->Serial());
    ASSERT_FALSE(r.contains("errors")) << r.dump();
  }

  // Online with the key; the application got the device's credentials and its configuration.
  ASSERT_TRUE(Eventually(
      [&] {
        // Every poll opens the database anew and so sees what has been committed since the last
        // one.
        auto s = ReadStore(dir_).Status(keyed.Serial());
        return s && s->Status == types::RemoteAccessStatus::kEnabledOnline;
      },
      150s))
      << LogNote(log_);
  auto stored = ReadStore(dir_);
  auto online = *stored.Status(keyed.Serial());
  EXPECT_EQ(online.PubKey, "a2V5LW9mLUMwMDE=");
  EXPECT_EQ(online.RemoteAccessID, "ra-" + keyed.Serial());
  ASSERT_TRUE(online.SignalingServer);
  EXPECT_EQ(online.SignalingServer->URL, std::string("wss://") + kSignalingHost);
  EXPECT_TRUE(stored.InPolicy(keyed.Serial()));
  auto apps = keyed.Applications();
  EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [](const auto& a) {
    return a.ApplicationID == remoteaccess::kWebRTCApplicationID && a.Status == "Running";
  }));
  auto app = keyed.WebRTCApp();
  // The credentials the record holds now (the site may have made its own account).
  const auto& record = stored.devices[keyed.Serial()];
  // If the record has no user name, "?" stands in and the comparison fails, rather than an empty
  // value matching an application that got no credentials.
  EXPECT_EQ(app.local_user, record.Username.value_or("?"));
  EXPECT_EQ(app.local_password, record.Password.value_or("?"));
  // The device itself must know the account with the same password, so the credentials handed to
  // the application are ones the device accepts.
  EXPECT_EQ(keyed.Password(app.local_user), app.local_password);
  // Comparing parsed JSON ignores member order and spacing but still fails on a missing or
  // additional member.
  EXPECT_EQ(json::parse(app.configuration),
            json({{"targetId", "ra-" + keyed.Serial()},
                  {"orgId", kOrg},
                  {"debugLoggingEnabled", false},
                  {"permissions",
                   {{"allowVideo", true}, {"allowAudio", false}, {"allowHttpTunneling", true}}},
                  {"restart", true},
                  {"signalingServer", std::string("wss://") + kSignalingHost}}));
  // The keyed application refuses its first 3 calls as not ready. The log is shared by the three
  // devices, so the count is a lower bound.
  EXPECT_GE(CountText(log_, "WebRTC error from getConfiguration"), 3) << LogNote(log_);
  json api = APIStatus(keyed.Serial());
  EXPECT_EQ(api["status"], "ENABLED_ONLINE") << api.dump();
  EXPECT_EQ(api["pubKey"], "a2V5LW9mLUMwMDE=") << api.dump();

  // No key: 12 undelivered key calls, then configured and stored offline.
  ASSERT_TRUE(Eventually([&] { return ReadStore(dir_).Status(keyless.Serial()).has_value(); }, 60s))
      << LogNote(log_);
  auto offline = *ReadStore(dir_).Status(keyless.Serial());
  EXPECT_EQ(offline.Status, types::RemoteAccessStatus::kEnabledOffline);
  EXPECT_FALSE(offline.PubKey.has_value());
  EXPECT_EQ(keyless.WebRTCApp().calls["getPublicKey"], 12);
  EXPECT_FALSE(keyless.WebRTCApp().configuration.empty());

  // Refused credentials: 11 tries, then the set-up ends and nothing is stored.
  ASSERT_TRUE(
      testing_support::WaitForText(log_, "Error passing credentials to the WebRTC dulo", 60s))
      << LogNote(log_);
  EXPECT_EQ(refusing.WebRTCApp().calls["createLocalCredentials"], 11);
  EXPECT_EQ(refusing.WebRTCApp().calls["setConfiguration"], 0);
  stored = ReadStore(dir_);
  EXPECT_FALSE(stored.Status(refusing.Serial()).has_value());
  // The failed set-up must not remove the device from the policy.
  EXPECT_TRUE(stored.InPolicy(refusing.Serial()));
  EXPECT_TRUE(testing_support::WaitForText(
      log_, "problems passing credentials to webrtc dulo: invalid credentials", 5s));

  // Once the application accepts the credentials, enabling again sets the device up.
  refusing.SetWebRTCApp({.public_key = "a2V5LW9mLUMwMDM="});
  // A new ID tells this set-up from the first, which used "ra-ACCC8E00C003"; finding "ra-again" in
  // the record proves which request was applied.
  json r = Enable(refusing.Serial(), "ra-again");
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE(
      Eventually([&] { return ReadStore(dir_).Status(refusing.Serial()).has_value(); }, 60s))
      << LogNote(log_);
  auto again = *ReadStore(dir_).Status(refusing.Serial());
  EXPECT_EQ(again.Status, types::RemoteAccessStatus::kEnabledOnline);
  EXPECT_EQ(again.PubKey, "a2V5LW9mLUMwMDM=");
  EXPECT_EQ(again.RemoteAccessID, "ra-again");

  // Disabled: out of the policy, the status is gone and the API shows it disabled.
  r = api_->Admin(kDisable, {{"serial", keyed.Serial()}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  // Read once, without polling: the test demands that the record and the policy are already
  // changed when the mutation answers.
  stored = ReadStore(dir_);
  EXPECT_FALSE(stored.Status(keyed.Serial()).has_value());
  EXPECT_FALSE(stored.InPolicy(keyed.Serial()));
  EXPECT_EQ(APIStatus(keyed.Serial())["status"], "DISABLED");
}

}  // namespace
}  // namespace simcloud
