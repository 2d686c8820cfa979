// The deployer over a real store, a real policy engine and the simulated cloud (tests).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>

#include "devicemodel/cloud.h"
#include "devicesoftwaredeployer/applications/peer_test.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "devicesoftwaredeployer/firmwaredeployment/peer_test.h"
#include "devicesoftwaredeployer/firmwarepolicies/peer_test.h"
#include "devicesoftwaredeployer/handler.h"
#include "policy/handler.h"
#include "testing/eventually/eventually.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/files.h"
#include "testing/tempdir/tempdir.h"
#include "types/store_test.h"

namespace devicesoftwaredeployer {

// Tests' reach into the deployer's reactions.
struct DeployerPeer {
  // Not owned: the handler must outlive the peer. Handler names this struct as a friend, which
  // opens its private reactions.
  Handler& h;
  // Runs the reaction directly on the test's thread, without a store event, so its synchronous
  // effects are there when the call returns.
  void handleFirmwareVersionChanged(const types::Device& d) { h.handleFirmwareVersionChanged(d); }
  void handleIsPartOfSiteChanged(const types::Device& d) { h.handleIsPartOfSiteChanged(d); }
};

}  // namespace devicesoftwaredeployer

namespace devicesoftwaredeployer::testing {

using namespace std::chrono_literals;

inline const char* kSwInfoPath = "/get-device-sw-info-v1";

// A test sets the fields it needs and seeds the store, then calls StartDeployer, which passes the
// fields on in Dependencies and Settings. A later change to firmware_, batchInterval_ or
// modelWait_ reaches only the next deployer, while holdPauses_ and pauseCap_ are read at each
// pause.
class DeployerTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before the store is used.
    if (HasFatalFailure()) return;
    // The second key must equal the sw_info_api_key that SeedModels and StartDeployer put into
    // their CloudSettings.
    auto cloud = simcloud::DSDFunctions::Start("sn-key", "sw_key_0001", /*tls=*/true);
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    // The cloud serves TLS with its own CA, so the client has to be given that certificate to
    // accept the connection.
    client_ = std::make_shared<http::client::Client>(
        http::client::Options{.timeout = 20s, .ca_pem = cloud_->CACertPEM()});
    // Model P3265: released versions oldest first, across the 2020 and 2022 long-term tracks.
    simcloud::DSDFunctions::Model m;
    // One entry per track is marked latest: 9.80.20, 10.12.100 and 11.3.0. Seeded devices start on
    // 9.80.10, below all three, so each track has something newer for them.
    m.final = {Fw(1, "9.80.10", "TARN OS LTS 2020", false),
               Fw(2, "9.80.20", "TARN OS LTS 2020", true),
               Fw(3, "10.12.100", "TARN OS LTS 2022", true), Fw(4, "11.2.0", "active", false),
               Fw(5, "11.3.0", "active", true)};
    m.daily["Beta Channel"] = Fw(9, "11.4.0", "beta", false);
    cloud_->SetModel("P3265", m);
    cloud_->SetModel("Q1800", m);
    // Keyed by model and firmware version; 9.80.10 is the version SeedDevices gives its devices.
    // Only P3265 is offered both applications, which lets a test tell the two models apart.
    cloud_->SetApplications("P3265", "9.80.10", {"relm-2", "trivane-2"});
    cloud_->SetApplications("Q1800", "9.80.10", {"relm-2"});
    cloud_->SetApplication("relm-2", {.id = 46775, .name = "Relm", .version = "2.0.0", .url = "r"});
    cloud_->SetApplication("trivane-2",
                           {.id = 8546, .name = "Kess Trivane 2", .version = "1.4.0", .url = "t"});
  }
  void TearDown() override {
    // The deployer must go here and not with the members: its Pause lambda uses pauseMu_ and
    // pauseCv_, which are declared after dsd_ and so would be destroyed before it.
    if (dsd_) dsd_.reset();
    if (engine_) engine_->Stop();
  }

  static simcloud::DSDFunctions::Firmware Fw(std::int64_t id, std::string v, std::string track,
                                             bool latest) {
    return {.id = id,
            .version = v,
            .track = track,
            .url = "https://dl.tarn.com/fw/" + v,
            .is_latest = latest};
  }

  deviceinfoprovider::HTTPClient Client() {
    // The lambda holds its own shared_ptr, so the client lives as long as any copy of the returned
    // function.
    auto c = client_;
    return [c](const http::client::Request& r, const http::client::Sink& s) { return c->Do(r, s); };
  }

  // A site device; not reachable with working credentials, so that the engine runs no jobs.
  static types::Device SiteDevice(int n, const std::string& hwid, const std::string& fw) {
    types::Device d;
    d.DeviceID = fmt::format("ACCC8E{:06X}", n);
    d.IP = fmt::format("10.0.{}.{}", n / 250, n % 250 + 1);
    d.PresentationURL = "http://" + *d.IP + "/";
    d.HardwareID = hwid;
    d.FirmwareVersion = fw;
    d.IsPartOfSite = true;
    return d;
  }
  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  // n site devices: the first half P3265.1, the rest Q1800, all on 9.80.10.
  std::vector<std::string> SeedDevices(int n, int first = 1) {
    // With n = 5 and first = 1, n / 2 is 2, so devices 1 and 2 are P3265.1 and 3 to 5 are Q1800; n
    // = 1 gives a single Q1800. A second call needs another first, or it writes the same device
    // IDs again.
    std::vector<std::string> ids;
    auto tx = store_->MustBegin(true);
    for (int i = first; i < first + n; ++i) {
      auto d = SiteDevice(i, i - first < n / 2 ? "P3265.1" : "Q1800", "9.80.10");
      tx.MustPut(d);
      ids.push_back(d.DeviceID);
    }
    tx.MustCommit();
    return ids;
  }
  // The models as the catalogue stores them, from the simulated cloud.
  void SeedModels() {
    devicemodel::CloudSettings cs;
    cs.sw_info_api_key = "sw_key_0001";
    devicemodel::CloudClient c({.base_url = cloud_->BaseURL(),
                                .http_client = Client(),
                                .track = "stable",
                                .settings = cs});
    // A fatal assertion below leaves only this helper, so a test that depends on the models should
    // check HasFatalFailure after the call.
    auto fw = c.GetFirmware({{"P3265.1", "9.80.10"}, {"Q1800", "9.80.10"}});
    ASSERT_TRUE(fw) << fw.error().Message();
    auto tx = store_->MustBegin(true);
    for (auto& [hwid, lists] : *fw) {
      types::DeviceModel m;
      m.HardwareID = types::HardwareID(hwid);
      m.Firmware = lists;
      tx.MustPut(m);
    }
    tx.MustCommit();
    // Forgets the requests made for seeding, so a test that inspects the cloud's requests sees
    // only those of the deployer.
    cloud_->ClearRequests();
  }

  // A new engine and deployer over the same store, started as the start-up does.
  // start false: built and registered only (no engine jobs, observers or start-up passes).
  void StartDeployer(track::Track t = track::NewStable(), bool yux = false, bool start = true) {
    // Lets go of the previous deployer and stops its engine before new ones are built on the same
    // store, so a test can call this again to play a restart.
    dsd_.reset();
    if (engine_) engine_->Stop();
    engine_ = std::make_shared<policy::Handler>(*store_, policy::Options{});
    auto ph = NewPolicyHandler(*engine_);
    Dependencies deps{.db = db_,
                      .dsdCloudBaseURL = cloud_->BaseURL(),
                      .eventSource = store_.get(),
                      .policyHandler = ph,
                      .yuxPoliciesEnabled = yux};
    deps.devicesHandler = devicesHandler_;
    deps.factoryDefaultHandler = factoryDefault_;
    deps.deviceHTTP = deviceHTTP_;
    deps.applicationDeployer = applicationClient_;
    // Left unset, Handler::New builds its own storage from the firmware deployment settings below.
    if (softwareStorage_) deps.deployStorage = softwareStorage_;
    devicemodel::CloudSettings cs;
    cs.sw_info_api_key = "sw_key_0001";
    Settings settings{.site = site_,
                      .batchInterval = batchInterval_,
                      .track = t,
                      .cloudClient = Client(),
                      .cloud = cs,
                      .pause = Pause(),
                      .waitForDeviceModelTimeout = modelWait_,
                      .modelPollInterval = modelPoll_};
    settings.config = config_;
    settings.firmwareDeployment = firmware_;
    // The defaults go into the copy in settings, so firmware_ itself keeps its empty paths and the
    // next StartDeployer fills them in anew.
    if (settings.firmwareDeployment.cacheRoot.empty())
      settings.firmwareDeployment.cacheRoot = cacheDir_ / "device_deploy_cache";
    if (settings.firmwareDeployment.privateDir.empty())
      settings.firmwareDeployment.privateDir = cacheDir_.path();
    settings.applications = applicationTimings_;
    settings.maxNbrOfCheckProgressRetries = checkProgressRetries_;
    dsd_ = Handler::New(std::move(deps), std::move(settings));
    // Registration comes before engine_->Start, so the engine knows both settings kinds when it
    // begins.
    dsd_->RegisterHandlers(*ph);
    if (!start) return;
    engine_->Start();
    dsd_->Start();
  }
  // Pauses return at once unless the test holds them.
  deviceinfoprovider::Pause Pause() {
    return [this](std::stop_token st, std::chrono::nanoseconds d) {
      std::unique_lock l(pauseMu_);
      // Counted on entry, before any holding, so a test can see that a pause has begun while it is
      // still held. Both records are written under pauseMu_ and have to be read under it.
      ++pauses_;
      pauseDurations_.push_back(d);
      pauseCv_.wait(l, st, [&] { return !holdPauses_; });  // the stop wakes a held pause too
      // With a cap of 50 ms, a pause of 5 s lasts 50 ms and one of 10 ms lasts 10 ms. This wait
      // takes no stop token, so a stop is noticed at the latest when the time is up.
      if (pauseCap_.count() > 0)
        pauseCv_.wait_for(l, std::min(d, pauseCap_), [&] { return st.stop_requested(); });
      // False tells the caller that the pause ended because of a stop.
      return !st.stop_requested();
    };
  }
  void HoldPauses(bool hold) {
    std::lock_guard l(pauseMu_);
    holdPauses_ = hold;
    // Needed for release: a held pause tests holdPauses_ again only when it is woken.
    pauseCv_.notify_all();
  }

  types::Device Read(const std::string& id) {
    auto tx = store_->MustBegin(false);
    types::Device d;
    tx.MustGet(id, &d);
    tx.MustRollback();
    return d;
  }
  types::Policy ReadPolicy(const std::string& id) {
    auto tx = store_->MustBegin(false);
    types::Policy p;
    tx.MustGet(id, &p);
    tx.MustRollback();
    return p;
  }
  std::vector<types::Policy> FirmwarePolicies() {
    std::vector<types::Policy> out;
    auto tx = store_->MustBegin(false);
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      // Settings is tested first because a policy may have none, and reading FirmwareDeploy
      // through it would then be invalid.
      if (p.Settings && p.Settings->FirmwareDeploy) out.push_back(p);
    }
    tx.MustRollback();
    return out;
  }
  // The tests' name for the shared helper.
  template <class F>
  static bool Eventually(F&& f) {
    return testing_support::Eventually(std::forward<F>(f));
  }

  std::unique_ptr<simcloud::DSDFunctions> cloud_;
  std::shared_ptr<http::client::Client> client_;
  types::Site site_{.ID = "site-1"};
  std::optional<std::chrono::nanoseconds> batchInterval_ = 200ms;
  std::chrono::nanoseconds modelWait_ = 300ms;
  std::chrono::nanoseconds modelPoll_ = 10ms;
  std::shared_ptr<policy::Handler> engine_;
  std::shared_ptr<Handler> dsd_;

  // Firmware deployment: its settings, the device-side clients and a private cache folder.
  FirmwareDeploymentSettings firmware_;
  std::shared_ptr<devices::Handler> devicesHandler_;
  std::shared_ptr<const factorydefault::Handler> factoryDefault_;
  // While this is null and no firmware deployer is supplied, Handler::New creates none.
  std::shared_ptr<const cgi::Handler> deviceHTTP_;
  std::shared_ptr<policy::DiduZazidozodeConfig> config_;
  testing_support::TempDir cacheDir_;

  std::mutex pauseMu_;
  std::condition_variable_any pauseCv_;
  bool holdPauses_ = false;
  // Above zero: each pause lasts its duration up to this much (else it returns at once).
  std::chrono::nanoseconds pauseCap_{0};
  int pauses_ = 0;
  std::vector<std::chrono::nanoseconds> pauseDurations_;
  // Device applications: absent unless a test sets them.
  std::shared_ptr<const dulo::Handler> applicationClient_;
  std::shared_ptr<devicesoftwarestorage::Handler> softwareStorage_;
  ApplicationTimings applicationTimings_;
  // Firmware downloads come from a simulated HTTPS download host the deployer trusts.
  void ServeFirmwareDownloads() {
    // Call this before ServeFirmwareImage, which uses files_, and before StartDeployer, which
    // copies firmware_ with the download client set here.
    auto fs = simcloud::FileServer::Start();
    ASSERT_TRUE(fs) << fs.error().Message();
    files_ = std::move(*fs);
    auto dl = std::make_shared<http::client::Client>(
        http::client::Options{.timeout = std::chrono::seconds(20), .ca_pem = files_->CACertPEM()});
    firmware_.downloadClient = [dl](const http::client::Request& r, const http::client::Sink& s) {
      return dl->Do(r, s);
    };
  }
  static std::string Sha256Hex(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string out;
    // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the 32 bytes always give
    // 64 characters.
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
  }
  struct ServedImage {
    std::string url, hash;
  };
  // An image a simulated device installs as version v, served at /fw/<v>.
  ServedImage ServeFirmwareImage(const std::string& v) {
    // For "11.3.0" the header line is 21 bytes, newline included, and the image 4117 bytes. The
    // hash covers exactly the bytes served, so a changed image needs a new one.
    std::string image = fmt::format("FWIMG version={}\n", v) + std::string(4096, 'x');
    files_->SetFile("/fw/" + v, image);
    return {files_->URL("/fw/" + v), Sha256Hex(image)};
  }
  std::unique_ptr<simcloud::FileServer> files_;
  int checkProgressRetries_ = 10;
};

}  // namespace devicesoftwaredeployer::testing
