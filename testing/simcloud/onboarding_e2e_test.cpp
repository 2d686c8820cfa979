// The built executable, provisioned by the simulated cloud, onboards its site over "/onboard"
// against the real deployer and a simulated host device: the application package comes from
// the cloud's file host and ends installed and running on the device, the firmware settings
// are stored, and the first "status" after success enables the site's edge link key (which an
// administrator can turn off again through the GraphQL API).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "database/sql/db.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "eventsource/handler.h"
#include "remoteaccess/handler.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/digest.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/files.h"
#include "testing/simcloud/tms.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/register.h"
#include "types/site.h"

namespace simcloud {
namespace {

using nlohmann::json;
using testing_support::Process;
using namespace std::chrono_literals;

static auto* const kIsolatedOnboarding = netns::IsolateTestProcess();

constexpr const char* kOrg = "5e2a7c1b-3d4f-4a6b-8c9d-0e1f2a3b4c5d";
constexpr const char* kSite = "8a4c2e6f-1b3d-4f5a-9c7e-2d4f6a8b0c1e";
constexpr const char* kSnKey = "sn-key-onboarding";
constexpr const char* kSwKey = "sw_key_onboarding";
constexpr const char* kHardwareID = "7A5";
constexpr const char* kFirmware = "10.12.100";
constexpr const char* kProfile = "profile-e2e-1";
constexpr std::int64_t kApp = 8546;
// Treated as part of the firmware: deployed, never waited for.
constexpr std::int64_t kPrebundled = 412806;
// The system-managed application policy, which takes the applications onboarding asks for.
constexpr const char* kSystemApplications = "ac33d472-afa9-4597-a11e-7d575235b6e8";

int CountText(const std::filesystem::path& log, const std::string& text) {
  const std::string all = testing_support::ReadWholeFile(log);
  int n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
    ++n;
  return n;
}

// Whether text is in the log after the last line that holds mark.
bool AfterLast(const std::filesystem::path& log, const std::string& mark, const std::string& text) {
  const std::string all = testing_support::ReadWholeFile(log);
  const auto at = all.rfind(mark);
  return at != std::string::npos && all.find(text, at) != std::string::npos;
}

// "/onboard" requests as an installer.
class OnboardClient {
 public:
  using Answer = PermissionClient::Answer;
  OnboardClient(const SimCloud& cloud, int port)
      : client_(cloud, port, "/onboard", "installer-3") {}

  Answer Admin(const json& body) { return client_.Post({"qiv_admin"}, body); }
  Answer Viewer(const json& body) { return client_.Post({"qiv_viewer"}, body); }
  json Status() {
    auto a = Admin({{"action", "status"}});
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status == 200) ++statuses_;
    return a.value;
  }

  // While the API is open, each answered "status" logs one line before its answer. The log is
  // written in order on a thread of its own, so once the file holds all those lines it holds
  // every line logged before the last answer: counts of other lines taken then are final.
  bool LogCaughtUp(const std::filesystem::path& log) {
    return Eventually(
        [&] { return CountText(log, "Successful status request to onboarding API") >= statuses_; },
        10s);
  }

 private:
  PermissionClient client_;
  int statuses_ = 0;
};

// What the test reads of the store while the executable runs.
struct Stored {
  types::Site site;
  std::optional<std::string> activeKey, candidateKey;
  bool trackedOs = false;
  std::string recommendedRule;
  std::optional<types::Policy> recommendedPolicy;
  std::vector<std::int64_t> systemApplications;
};

Stored ReadStore(const testing_support::TempDir& dir) {
  Stored out;
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return out;
  {
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(false);
    EXPECT_TRUE(tx.TryGet(kSite, &out.site)) << "no site record";
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      if (p.Settings && p.Settings->FirmwareDeploy &&
          p.Settings->FirmwareDeploy->FirmwarePolicyRule == "QIVR_RECOMMENDED")
        out.recommendedPolicy = p;
      if (id == kSystemApplications && p.Settings && p.Settings->ApplicationDeploy)
        out.systemApplications = p.Settings->ApplicationDeploy->Applications;
    }
    tx.MustRollback();
  }
  out.trackedOs = dsddbsettings::GetUseTrackedTarnOs(**db);
  out.recommendedRule = std::string(dsddbsettings::GetRecommendedFirmwareRule(**db));
  (void)(*db)->Close();
  for (auto [key, into] : {std::pair{remoteaccess::kPrivateKey, &out.activeKey},
                           std::pair{remoteaccess::kPrivateKeyTemp, &out.candidateKey}}) {
    if (auto v = StoredValue(dir.path(), std::string(key)); v && !v->empty()) *into = std::move(*v);
  }
  return out;
}

std::string OnboardingState(const types::Site& s) {
  return s.Onboarding ? std::string(s.Onboarding->State) : "";
}

// A provisioned data directory; the cloud API host with the software functions, a file host
// with the application package, and the simulated host device.
class OnboardingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kIsolatedOnboarding->ok()) SC_SKIP_MISSING() << kIsolatedOnboarding->why();
    site_.SetUp(kOrg, kSite, {.orgName = "Org Onboarding"});
    if (HasFatalFailure()) return;
    auto d = DSDFunctions::Start(kSnKey, kSwKey);
    auto f = FileServer::Start();
    ASSERT_TRUE(d && f);
    dsd_ = std::move(*d);
    files_ = std::move(*f);
    site_.api->ServeSoftwareFunctions(dsd_.get());
    // A package the simulated device installs at the version its first line names.
    const std::string pkg =
        fmt::format("APP name=relm; version=2.0.0; id={}\n", kApp) + std::string(8192, 'r');
    files_->SetFile("/apps/relm-2.0.0.eap", pkg);
    dsd_->SetApplication("relm-2", {.id = kApp,
                                    .name = "Relm",
                                    .version = "2.0.0",
                                    .url = files_->URL("/apps/relm-2.0.0.eap"),
                                    .hash = Sha256Hex(pkg)});
    dsd_->SetApplications(kHardwareID, kFirmware, {"relm-2"});

    auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E00B001"});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    sim_->SetFirmwareVersions(kFirmware, "10.11.50");
  }
  void TearDown() override {
    if (p_) {
      EXPECT_EQ(p_->Stop(30s), "");
    }
  }

  // The host device as the inventory keeps it, and further site devices nothing answers for.
  void SeedDevices(int others = 0) {
    auto db =
        sql::DB::Open((dir_ / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(true);
    types::Device d = simdevice::SiteRecord(*sim_, kHardwareID);
    d.ModelName = "TARN Q1615 Mk III";
    tx.MustPut(d);
    for (int i = 0; i < others; ++i) {
      types::Device o;
      o.DeviceID = fmt::format("ACCC8E00B1{:02d}", i);
      o.IP = fmt::format("127.0.0.{}", 20 + i);
      o.PresentationURL = "http://" + *o.IP + ":1/";
      o.IsPartOfSite = true;
      tx.MustPut(o);
    }
    tx.MustCommit();
    (void)(*db)->Close();
  }

  // appTimeout: how long the application step waits for each application.
  void Start(const std::string& appTimeout = "120s", std::map<std::string, std::string> env = {}) {
    const int port = APIPort(dir_.path());
    const std::string api = site_.api->BaseURL();
    env.insert({{"TARN_SC_CLOUD_API_URL_DEV", api},
                {"TARN_SC_CLOUD_API_URL_STAGE", api},
                {"TARN_SC_SN_INFO_API_KEY", kSnKey},
                {"TARN_SC_SW_INFO_API_KEY", kSwKey},
                {"TARN_SC_POLICY_WAKE_UP_TIME", "1s"},
                {"TARN_SC_ONBOARDING_DEVICE_POLL", "200ms"},
                {"TARN_SC_ONBOARDING_DEVICE_TIMEOUT", "60s"},
                {"TARN_SC_ONBOARDING_APP_TIMEOUT", appTimeout}});
    p_ = site_.Run(std::move(env), files_->CACertPEM());
    ASSERT_TRUE(
        testing_support::WaitForText(log_, fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(log_);
    client_ = std::make_unique<OnboardClient>(*site_.cloud, port);
    graphql_ = std::make_unique<APIClient>(*site_.cloud, port);
  }

  // Polls "status" until the run is complete; every answer is kept.
  std::vector<json> StatusesUntilComplete(std::chrono::seconds limit = 180s) {
    std::vector<json> seen;
    const bool done = Eventually(
        [&] {
          seen.push_back(client_->Status());
          return seen.back().value("complete", false);
        },
        limit);
    EXPECT_TRUE(done) << (seen.empty() ? "" : seen.back().dump()) << "\n" << LogNote(log_);
    return seen;
  }

  ProvisionedSite site_;
  const testing_support::TempDir& dir_ = site_.dir;
  const std::filesystem::path log_ = site_.Log();
  std::unique_ptr<DSDFunctions> dsd_;
  std::unique_ptr<FileServer> files_;
  std::unique_ptr<simdevice::SimDevice> sim_;
  std::unique_ptr<Process> p_;
  std::unique_ptr<OnboardClient> client_;
  std::unique_ptr<APIClient> graphql_;
};

// Site, application and firmware steps on the one host device: viewers are refused, a second
// "onboard" during the run is refused, "status" shows the run advance, the package ends
// running on the device, the settings are stored, the edge link key is enabled by the first
// "status" after success only (a later run's key replaces it), remote access disabled through
// the API stays disabled, and "close" closes the API until the process restarts.
TEST_F(OnboardingEndToEnd, SiteApplicationAndFirmwareStepsOnTheHostDevice) {
  SeedDevices();
  if (HasFatalFailure()) return;
  // The upload holds the run in its application step long enough to be seen there.
  sim_->Slow("/tarn-cgi/applications/upload.cgi", 3000ms);
  Start();
  if (HasFatalFailure()) return;
  const json onboard = {
      {"action", "onboard"},
      {"parameters",
       {{"onboardingId", kProfile},
        {"siteSettings", {{"siteName", "Harbour Yard"}, {"enableCommunicationAgent", true}}},
        {"dulos", {{"ids", {kApp, kPrebundled}}}},
        {"firmware", {{"firmwarePolicyRule", "LATEST_LTS"}, {"useTrackedTarnOs", true}}}}}};

  for (const auto& body : {onboard, json{{"action", "status"}}}) {
    auto a = client_->Viewer(body);
    EXPECT_EQ(a.status, 403) << body.dump() << " " << a.body;
  }
  json idle = client_->Status();
  EXPECT_EQ(idle["complete"], false) << idle.dump();
  EXPECT_EQ(idle["onboardingStatus"], json::object()) << idle.dump();

  auto started = client_->Admin(onboard);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.value, json::parse(R"({"started":true,"details":"","version":"1"})"))
      << started.body;
  auto again = client_->Admin(onboard);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "invalid onboarding input: an onboarding run is already in progress\n");

  // Mid-run: the application step under way, the site's state in progress.
  std::string midRunState;
  bool sawApplicationStep = false;
  std::vector<json> seen;
  const bool done = Eventually(
      [&] {
        seen.push_back(client_->Status());
        const json& s = seen.back();
        if (!s.value("complete", true) &&
            s["onboardingStatus"].value("duloSettings", "") == "STARTED" && !sawApplicationStep) {
          sawApplicationStep = true;
          EXPECT_EQ(s["onboardingStatus"], json::parse(R"({"siteSettings":"COMPLETED",
              "duloSettings":"STARTED","firmwareSettings":"PENDING"})"))
              << s.dump();
          EXPECT_EQ(s["edgeLinkPublicKey"], "") << "keys are shown once the run is complete";
          auto mid = ReadStore(dir_);
          midRunState = OnboardingState(mid.site);
          EXPECT_EQ(mid.site.Onboarding ? mid.site.Onboarding->DeviceProfileID : "", kProfile);
          EXPECT_FALSE(mid.activeKey) << "enabled before the run ended";
          EXPECT_TRUE(mid.candidateKey) << "no key made in the site step";
        }
        return s.value("complete", false);
      },
      180s);
  ASSERT_TRUE(done) << (seen.empty() ? "" : seen.back().dump()) << "\n" << LogNote(log_);
  EXPECT_TRUE(sawApplicationStep) << ::testing::PrintToString(seen);
  EXPECT_EQ(midRunState, "IN_PROGRESS");

  const json& last = seen.back();
  EXPECT_EQ(last["onboardingStatus"], json::parse(R"({"siteSettings":"COMPLETED",
      "duloSettings":"COMPLETED","firmwareSettings":"COMPLETED"})"))
      << last.dump();
  EXPECT_EQ(last["details"], "");
  EXPECT_EQ(last["onboardingId"], kProfile);
  EXPECT_EQ(last["webRtcPublicKey"], "");
  EXPECT_EQ(last["connectedToCloud"], true) << "the heartbeat reaches the simulated cloud";
  const std::string edgeKey = last.value("edgeLinkPublicKey", "");
  ASSERT_FALSE(edgeKey.empty()) << last.dump();

  // The package from the file host, installed and started on the device.
  auto apps = sim_->Applications();
  auto app =
      std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a.ApplicationID == kApp; });
  ASSERT_NE(app, apps.end()) << LogNote(log_);
  EXPECT_EQ(app->Version, "2.0.0");
  EXPECT_EQ(app->Status, "Running");
  EXPECT_EQ(files_->Count("/apps/relm-2.0.0.eap"), 1);
  // Both asked for; the one that comes with the firmware was never waited for.
  EXPECT_EQ(std::count_if(apps.begin(), apps.end(),
                          [](const auto& a) { return a.ApplicationID == kPrebundled; }),
            0);

  // The first "status" after success enabled the key made in the site step.
  auto after = ReadStore(dir_);
  EXPECT_EQ(OnboardingState(after.site), "COMPLETED");
  EXPECT_EQ(after.site.Name, "Harbour Yard");
  EXPECT_EQ(after.site.CommunicationAgentEnabled, true);
  EXPECT_EQ(after.site.RemoteAccessStatus, types::RemoteAccessStatus::kEnabledOffline);
  ASSERT_TRUE(after.activeKey);
  EXPECT_EQ(remoteaccess::PublicKeyText(*after.activeKey).value_or(""), edgeKey);
  EXPECT_FALSE(after.candidateKey);
  EXPECT_TRUE(after.trackedOs);
  EXPECT_EQ(after.recommendedRule, "LATEST_LTS");
  for (auto id : {kApp, kPrebundled})
    EXPECT_NE(std::find(after.systemApplications.begin(), after.systemApplications.end(), id),
              after.systemApplications.end())
        << id;
  ASSERT_TRUE(after.recommendedPolicy);
  EXPECT_EQ(after.recommendedPolicy->Manual, false) << "automated upgrades not switched on";

  // Later "status" requests find the key enabled and leave remote access alone. The enabling
  // started the main routine, which writes the status once more on its own thread before it
  // connects; its first retry is logged after that.
  ASSERT_TRUE(Eventually([&] { return CountText(log_, "trying again in: 2s\n") >= 1; }, 30s))
      << LogNote(log_);
  ASSERT_TRUE(client_->LogCaughtUp(log_)) << LogNote(log_);
  const int enabledLines = CountText(log_, "update remote access property on site 1");
  const int startLines = CountText(log_, "webrtc client has to be set");
  EXPECT_GE(enabledLines, 1) << LogNote(log_);
  for (int i = 0; i < 2; ++i) {
    json s = client_->Status();
    EXPECT_EQ(s["edgeLinkPublicKey"], edgeKey) << s.dump();
    EXPECT_EQ(s["complete"], true);
  }
  ASSERT_TRUE(client_->LogCaughtUp(log_)) << LogNote(log_);
  EXPECT_EQ(CountText(log_, "update remote access property on site 1"), enabledLines);
  EXPECT_EQ(CountText(log_, "webrtc client has to be set"), startLines);
  EXPECT_EQ(ReadStore(dir_).activeKey, after.activeKey);

  // A second run makes a new key; the status that reports it puts it in force, once.
  auto rerun =
      client_->Admin({{"action", "onboard"}, {"parameters", {{"siteSettings", json::object()}}}});
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  json second;
  ASSERT_TRUE(Eventually(
      [&] {
        second = client_->Status();
        return second.value("complete", false) &&
               second.value("edgeLinkPublicKey", edgeKey) != edgeKey;
      },
      60s))
      << second.dump() << "\n"
      << LogNote(log_);
  EXPECT_EQ(second["onboardingStatus"], json::parse(R"({"siteSettings":"COMPLETED"})"))
      << second.dump();
  auto replaced = ReadStore(dir_);
  ASSERT_TRUE(replaced.activeKey);
  EXPECT_EQ(remoteaccess::PublicKeyText(*replaced.activeKey).value_or(""),
            second["edgeLinkPublicKey"]);
  EXPECT_FALSE(replaced.candidateKey);
  // The restarted main routine writes the status once more on its own thread before it
  // connects; its first retry (after exactly 2 s) is logged after that.
  ASSERT_TRUE(Eventually(
      [&] { return AfterLast(log_, "stop remote access main routine", "trying again in: 2s\n"); },
      30s))
      << LogNote(log_);
  const int replacedLines = CountText(log_, "update remote access property on site 1");
  EXPECT_GT(replacedLines, enabledLines);
  (void)client_->Status();
  ASSERT_TRUE(client_->LogCaughtUp(log_)) << LogNote(log_);
  EXPECT_EQ(CountText(log_, "update remote access property on site 1"), replacedLines);
  EXPECT_EQ(CountText(log_, "Onboarding done"), 1);

  // An administrator turns remote access off through the API; later "status" requests stay
  // successful and put nothing back in force.
  json disabled = graphql_->Admin("mutation { disableSiteRemoteAccess { empty } }");
  EXPECT_FALSE(disabled.contains("errors")) << disabled.dump();
  const int startLinesBefore = CountText(log_, "webrtc client has to be set");
  for (int i = 0; i < 2; ++i) {
    json s = client_->Status();
    EXPECT_EQ(s["complete"], true) << s.dump();
    EXPECT_EQ(s["details"], "") << s.dump();
    EXPECT_EQ(s["onboardingStatus"], second["onboardingStatus"]) << s.dump();
  }
  ASSERT_TRUE(client_->LogCaughtUp(log_)) << LogNote(log_);
  EXPECT_EQ(CountText(log_, "update remote access property on site 1"), replacedLines);
  EXPECT_EQ(CountText(log_, "webrtc client has to be set"), startLinesBefore);
  json ra = graphql_->Viewer("{ site { remoteAccess { status } } }");
  EXPECT_EQ(ra["data"]["site"]["remoteAccess"]["status"], "DISABLED") << ra.dump();
  auto off = ReadStore(dir_);
  EXPECT_EQ(off.site.RemoteAccessStatus, types::RemoteAccessStatus::kDisabled);
  EXPECT_FALSE(off.activeKey) << "disabling keeps the enabled key";
  EXPECT_FALSE(off.candidateKey);
  EXPECT_EQ(OnboardingState(off.site), "COMPLETED");

  auto closed = client_->Admin({{"action", "close"}});
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.value, (json{{"closed", true}})) << closed.body;
  for (const auto& body : {json{{"action", "status"}}, onboard, json{{"action", "restart"}}}) {
    auto a = client_->Admin(body);
    EXPECT_EQ(a.status, 200) << body.dump();
    EXPECT_EQ(a.value, (json{{"closed", true}})) << a.body;
  }
  // The log is written on a thread of its own.
  EXPECT_TRUE(Eventually(
      [&] {
        return CountText(log_,
                         "Received request to /onboard but api is closed, ignoring request") >= 3;
      },
      10s));
  EXPECT_EQ(CountText(log_, "Received request to /onboard but api is closed, ignoring request"), 3);
  EXPECT_EQ(sim_->Applications().size(), apps.size()) << "closed, yet a run started";

  // Closed until the process restarts; the stored outcome stays.
  ASSERT_EQ(p_->Stop(30s), "");
  std::filesystem::rename(log_, dir_ / "onboarded.log");
  Start();
  if (HasFatalFailure()) return;
  json restarted = client_->Status();
  EXPECT_EQ(restarted["complete"], false) << restarted.dump();
  EXPECT_EQ(restarted["onboardingStatus"], json::object());
  EXPECT_EQ(OnboardingState(ReadStore(dir_).site), "COMPLETED");
}

// Runs that fail: a second site device fails the site step at once; an application the device
// refuses fails the application step at its time limit; a WebRTC step fails with the text of
// the missing component. Later steps stay pending and no key is enabled.
struct FailedRun {
  const char* name;
  int otherDevices;
  json parameters;
  json steps;
  std::string details;
  // The device refuses the package; the step waits this long for it.
  bool refuseUploads = false;
  std::string appTimeout = "5s";
  std::map<std::string, std::string> env = {};
};

void PrintTo(const FailedRun& r, std::ostream* os) { *os << r.name; }

class OnboardingFailsEndToEnd : public OnboardingEndToEnd,
                                public ::testing::WithParamInterface<FailedRun> {};

TEST_P(OnboardingFailsEndToEnd, TheStatusNamesTheStepAndItsError) {
  const auto& c = GetParam();
  SeedDevices(c.otherDevices);
  if (HasFatalFailure()) return;
  if (c.refuseUploads) sim_->RefuseAppUploads(1);
  Start(c.appTimeout, c.env);
  if (HasFatalFailure()) return;
  auto started = client_->Admin({{"action", "onboard"}, {"parameters", c.parameters}});
  ASSERT_EQ(started.status, 200) << started.body;
  auto seen = StatusesUntilComplete();
  ASSERT_FALSE(seen.empty());
  // The failure is what every later "status" answers, without enabling anything.
  for (const json& s : {seen.back(), client_->Status()}) {
    EXPECT_EQ(s["complete"], true) << s.dump();
    EXPECT_EQ(s["onboardingStatus"], c.steps) << s.dump();
    EXPECT_EQ(s["details"], c.details);
    EXPECT_EQ(s["connectedToCloud"], false);
    EXPECT_EQ(s["edgeLinkPublicKey"], "");
    EXPECT_EQ(s["webRtcPublicKey"], "");
    EXPECT_EQ(s["onboardingId"], kProfile);
  }
  // Members in the order clients read them.
  nlohmann::ordered_json steps = nlohmann::ordered_json::object();
  for (const char* step : {"siteSettings", "webRtcSettings", "duloSettings", "firmwareSettings"})
    if (c.steps.contains(step)) steps[step] = c.steps[step];
  const nlohmann::ordered_json exact = {{"complete", true},          {"connectedToCloud", false},
                                        {"onboardingStatus", steps}, {"details", c.details},
                                        {"onboardingId", kProfile},  {"edgeLinkPublicKey", ""},
                                        {"webRtcPublicKey", ""}};
  EXPECT_EQ(client_->Admin({{"action", "status"}}).body, exact.dump());
  auto stored = ReadStore(dir_);
  EXPECT_EQ(OnboardingState(stored.site), "FAILED");
  EXPECT_FALSE(stored.activeKey);
  // The run's end is logged after its status is stored, and the log is written on its own thread.
  EXPECT_TRUE(Eventually([&] { return CountText(log_, "Onboarding done") >= 1; }, 10s))
      << LogNote(log_);
  EXPECT_EQ(CountText(log_, "Onboarding done"), 1);
  if (c.refuseUploads)
    EXPECT_FALSE(sim_->Uploads().empty()) << "the package never reached the device";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OnboardingFailsEndToEnd,
    ::testing::Values(
        FailedRun{
            "TwoSiteDevices",
            1,
            {{"onboardingId", kProfile},
             {"siteSettings", json::object()},
             {"firmware", {{"firmwarePolicyRule", "LTS"}}}},
            json::parse(R"({"siteSettings":"ERROR","firmwareSettings":"PENDING"})"),
            "It is required that exactly one device (the host) device is added to the site in "
            "order to run onboarding (count: 2)"},
        FailedRun{
            "ApplicationNeverInstalled",
            0,
            {{"onboardingId", kProfile},
             {"siteSettings", json::object()},
             {"dulos", {{"ids", {kApp}}}},
             {"firmware", {{"firmwarePolicyRule", "LATEST"}}}},
            json::parse(
                R"({"siteSettings":"COMPLETED","duloSettings":"ERROR","firmwareSettings":"PENDING"})"),
            "verification of application install timed out: installed applications: []",
            /*refuseUploads=*/true,
            "40s"},
        FailedRun{"WebRTCStep",
                  0,
                  {{"onboardingId", kProfile},
                   {"siteSettings", {{"siteName", "Harbour Yard"}}},
                   {"webRtc", {{"webRtcDataTunnelEnabled", true}, {"webRtcAudioEnabled", false}}}},
                  json::parse(R"({"siteSettings":"COMPLETED","webRtcSettings":"ERROR"})"),
                  // The cloud offers no WebRTC application for the device: its set-up ends at
                  // its bound and no key comes.
                  "timeout reached when installing WebRTC DULO for device remote access",
                  false,
                  "2s",
                  {{"TARN_SC_DEVICE_WEBRTC_PAUSE", "100ms"},
                   {"TARN_SC_DEVICE_WEBRTC_MAX_WAIT", "2s"},
                   {"TARN_SC_ONBOARDING_WEBRTC_POLL", "200ms"},
                   {"TARN_SC_ONBOARDING_WEBRTC_TIMEOUT", "2s"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simcloud
