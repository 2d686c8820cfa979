/*
 * Drives a real Handler over TLS against a simulated cloud and checks what was sent, how often,
 * and what came back. A test first scripts the cloud's answers, then builds the Handler from the
 * fixture's options and calls it, and lastly reads the recorded requests, pauses and log lines.
 * The pause is replaced by a recorder, so five tries with 5 s pauses take no real waiting, and the
 * cache tests move a clock of their own. The version rule is tested as a plain static function,
 * without the cloud.
 */
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simcloud/dsd.h"

namespace deviceinfoprovider {
namespace {

using namespace std::chrono_literals;
using simcloud::DSDFunctions;

constexpr const char* kSwInfo = "/get-device-sw-info-v1";
constexpr const char* kKey = "/get-pub-firmware-key";
constexpr const char* kSupported = "/get-supported-dulos";

// DesiredApplications stays unset here, so a value found after the call can only come from
// GetDeviceSwInfo. The order of apps is kept, since the request tests compare the ID order.
DeviceWithPolicies Device(const std::string& id, const std::string& hwid, const std::string& fw,
                          std::vector<std::int64_t> apps) {
  DeviceWithPolicies d;
  d.Info.DeviceID = id;
  d.Info.HardwareID = hwid;
  d.Info.FirmwareVersion = fw;
  d.Info.IsPartOfSite = true;
  d.ApplicationPolicySettings = types::ApplicationDeploySetting{std::move(apps), false};
  return d;
}

class Provider : public ::testing::Test {
 protected:
  // The cloud expects the same software-info key that Opts hands to the Handler. The client is
  // given the cloud's own CA, without which the TLS handshake would fail.
  void SetUp() override {
    auto cloud = DSDFunctions::Start("sn", "sw_key_12345", /*tls=*/true);
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    client_ = std::make_shared<http::client::Client>(
        http::client::Options{.timeout = 20s, .ca_pem = cloud_->CACertPEM()});
  }
  // Attempts, pause length, caps and cache lifetime keep their defaults, which the tests' numbers
  // rely on. The HTTP lambda shares ownership of the client, but the pause lambda holds the
  // fixture itself, so a Handler must not outlive its test.
  Handler::Options Opts(std::string base = "") {
    auto client = client_;
    return Handler::Options{
        .dsd_cloud_base_url = base.empty() ? cloud_->BaseURL() : base,
        .site_id = "site-1",
        .org_id = "org-1",
        .site_version = "1.2.3",
        .track = "beta",
        .use_tracked_tarn_os = true,
        .sw_info_api_key = "sw_key_12345",
        .http_client = [client](const http::client::Request& r,
                                const http::client::Sink& s) { return client->Do(r, s); },
        .pause =
            [this](std::stop_token, std::chrono::nanoseconds d) {
              // Returning true means "not stopped", so the next try follows at once. The vector
              // has no lock, so tests that call the Handler from several threads must not provoke
              // retries.
              pauses_.push_back(d);
              return true;
            },
    };
  }
  // The cloud's answer works in two steps: model and version lead to application keys, and a key
  // leads to the application. Both halves are set here because a key without its application is an
  // error.
  void OneApp() {
    cloud_->SetApplications("P3265", "11.1.0", {"app-a"});
    cloud_->SetApplication("app-a", {.id = 46775, .name = "Relm", .version = "2.0.0", .url = "u"});
  }

  std::unique_ptr<DSDFunctions> cloud_;
  std::shared_ptr<http::client::Client> client_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

TEST_F(Provider, RequestGroupsDevicesByModelAndVersionOverHTTPS) {
  OneApp();
  Handler h(Opts());
  // D1 and D2 differ only after the dot of the hardware ID, so both count as P3265. On the same
  // version their lists merge to 46775, 8546, 143440, with the shared 8546 kept once. D3 shows
  // that a device without applications still puts its version into the request.
  std::vector<DeviceWithPolicies> devices = {
      Device("D1", "P3265.1", "11.1.0", {46775, 8546}),
      Device("D2", "P3265.2", "11.1.0", {8546, 143440}),
      Device("D3", "P3265.1", "10.12.1", {}),
      Device("D4", "M1075", "11.1.0", {46775}),
  };
  ASSERT_TRUE(h.GetDeviceSwInfo(devices));
  auto reqs = cloud_->Requests();
  ASSERT_EQ(cloud_->Count(kSwInfo), 1);
  const auto& r = reqs[0];
  // The recorded body dumps with its members sorted by name, so M1075 precedes P3265 and 10.12.1
  // precedes 11.1.0, whatever order they were sent in.
  EXPECT_EQ(r.body.dump(),
            R"({"key":"sw_key_12345","models":{"M1075":{"11.1.0":[46775]},"P3265":{"10.12.1":[],)"
            R"("11.1.0":[46775,8546,143440]}},"scTrack":"beta","trackedTarnOS":true})");
  EXPECT_EQ(r.headers.at("x-tarn-qlx-site-id"), "site-1");
  EXPECT_EQ(r.headers.at("x-tarn-qlx-org-id"), "org-1");
  EXPECT_EQ(r.headers.at("x-tarn-qlx-site-version"), "1.2.3");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  // The wire order of the members is the request's own.
  auto wire = Handler::BuildDeviceSwInfoRequest(devices).dump();
  // Models and versions stand in the order the devices first named them: P3265 with 11.1.0 from
  // D1, 10.12.1 from D3, then M1075 from D4.
  EXPECT_EQ(wire,
            R"({"P3265":{"11.1.0":[46775,8546,143440],"10.12.1":[]},"M1075":{"11.1.0":[46775]}})");

  // An unset list and an empty one differ: unset means the answer said nothing about the device,
  // empty means it was covered but nothing it asked for is due.
  ASSERT_TRUE(devices[0].Info.DesiredApplications);
  ASSERT_EQ(devices[0].Info.DesiredApplications->size(), 1u);
  EXPECT_EQ((*devices[0].Info.DesiredApplications)[0].Version, "2.0.0");
  ASSERT_TRUE(devices[1].Info.DesiredApplications);  // on the version, none asked for
  EXPECT_TRUE(devices[1].Info.DesiredApplications->empty());
  EXPECT_FALSE(devices[2].Info.DesiredApplications);  // version not in the answer
  EXPECT_FALSE(devices[3].Info.DesiredApplications);  // model not in the answer
}

TEST_F(Provider, EmptyListSendsNothing) {
  Handler h(Opts());
  std::vector<DeviceWithPolicies> none;
  EXPECT_TRUE(h.GetDeviceSwInfo(none));
  // The count spans all endpoints, so this also rules out a fetch of the supported list.
  EXPECT_EQ(cloud_->Requests().size(), 0u);
}

TEST_F(Provider, KeyIsNeverLogged) {
  testing_support::LogCapture logs;
  OneApp();
  Handler h(Opts());
  std::vector<DeviceWithPolicies> devices = {Device("D1", "P3265", "11.1.0", {46775})};
  ASSERT_TRUE(h.GetDeviceSwInfo(devices));
  // Finding this line proves that the capture works. Otherwise the search for the key below could
  // pass on an empty log.
  EXPECT_TRUE(
      logs.Contains(logger::LogLevel::kInfo, "Calling DULO " + cloud_->BaseURL() + kSwInfo));
  EXPECT_EQ(logs.All().find("sw_key_12345"), std::string::npos);
}

// Each queued status answers one request, and once the queue is empty the normal answer follows.
// wantError is compared as a prefix, because the end of a message may come from the HTTP library.
struct RetryCase {
  const char* name;
  std::vector<int> statuses;  // queued answers before the normal one
  bool transportError;
  int wantRequests;
  int wantPauses;
  std::string wantError;  // empty: success
};
class Retries : public Provider, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, BySequence) {
  const auto& c = GetParam();
  OneApp();
  for (int s : c.statuses) cloud_->FailNext(kSwInfo, s);
  // With the base replaced, no request reaches the simulated cloud. Its count stays 0, and the
  // recorded pauses are what show the five tries.
  Handler h(Opts(c.transportError ? "https://127.0.0.1:1/deviceSoftwareDeploy" : ""));
  std::vector<DeviceWithPolicies> devices = {Device("D1", "P3265", "11.1.0", {46775})};
  auto st = h.GetDeviceSwInfo(devices);
  EXPECT_EQ(cloud_->Count(kSwInfo), c.transportError ? 0 : c.wantRequests);
  EXPECT_EQ(static_cast<int>(pauses_.size()), c.wantPauses);
  for (auto p : pauses_) EXPECT_EQ(p, 5s);
  if (c.wantError.empty()) {
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(devices[0].Info.DesiredApplications);
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().substr(0, c.wantError.size()), c.wantError);
    EXPECT_FALSE(devices[0].Info.DesiredApplications);
  }
}

// A pause follows each failed try that may be repeated, the last one included. Four 503 answers
// and a success thus give 5 requests and 4 pauses, while five 404 answers give 5 and 5. 403 is not
// retried, so it ends after one request with no pause.
INSTANTIATE_TEST_SUITE_P(
    Status, Retries,
    ::testing::Values(RetryCase{"Unavailable4ThenOK", {503, 503, 503, 503}, false, 5, 4, ""},
                      RetryCase{"Forbidden",
                                {403},
                                false,
                                1,
                                0,
                                "GetDeviceSwInfo status 403 Forbidden: simulated failure 403"},
                      RetryCase{"NotFoundEveryTime",
                                {404, 404, 404, 404, 404},
                                false,
                                5,
                                5,
                                "GetDeviceSwInfo status 404 Not Found: simulated failure 404"},
                      RetryCase{"TimeoutThenOK", {408}, false, 2, 1, ""},
                      RetryCase{"TransportError", {}, true, 5, 5, "httpClient.Do error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing key is a 404, which counts as retryable, so the caller gets this message only after
// all five tries and their pauses.
TEST_F(Provider, PublicKeyNotFoundIsTriedFiveTimes) {
  Handler h(Opts());
  auto got = h.FirmwarePublicKey("group-x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no public key exists for this camera group");
  EXPECT_EQ(cloud_->Count(kKey), 5);
  EXPECT_EQ(pauses_.size(), 5u);
}

// The PEM comes from a function so that keys are generated when the test runs, not when the suite
// is registered.
struct KeyCase {
  const char* name;
  std::function<std::string()> pem;
  std::string wantError;  // empty: an RSA key
};
class PublicKeys : public Provider, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PublicKeys, Answer) {
  const auto& c = GetParam();
  cloud_->SetFirmwareKey("g", c.pem());
  Handler h(Opts());
  auto got = h.FirmwarePublicKey("g");
  EXPECT_EQ(cloud_->Requests().at(0).body.dump(), R"({"cameraGroup":"g"})");
  if (c.wantError.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->get(), nullptr);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.wantError.size()), c.wantError);
  }
}

std::string PublicPem(certs::KeyType t) { return *certs::PublicKeyPem(*certs::GenerateKey(t)); }

// The failures cover successive stages: NoBlock has no PEM block, BadBlock has proper markers
// around something that is no key, and EC parses well but is not RSA.
INSTANTIATE_TEST_SUITE_P(
    Pem, PublicKeys,
    ::testing::Values(
        KeyCase{"RSA", [] { return PublicPem(certs::KeyType::kRSA2048); }, ""},
        KeyCase{"EC", [] { return PublicPem(certs::KeyType::kECP256); }, "key is of wrong type"},
        KeyCase{"NoBlock", [] { return std::string("not a pem"); }, "failed to decode pem block"},
        KeyCase{"BadBlock",
                [] {
                  return std::string(
                      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
                },
                "failed to parse key: "}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadAnswer {
  const char* name;
  std::function<void(DSDFunctions&)> script;
  std::string wantError;
  bool firstDeviceFilled;  // the device before the fault got its list
};
class BadAnswers : public Provider, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswers, FailClearly) {
  const auto& c = GetParam();
  OneApp();
  // The script runs after OneApp, so it can replace or extend the good answer.
  c.script(*cloud_);
  Handler h(Opts());
  // The two devices have different models so that a fault met at the first shows whether the
  // second was still handled.
  std::vector<DeviceWithPolicies> devices = {Device("D1", "P3265", "11.1.0", {46775}),
                                             Device("D2", "Q1800", "9.80.1", {46775})};
  auto st = h.GetDeviceSwInfo(devices);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().substr(0, c.wantError.size()), c.wantError);
  EXPECT_EQ(devices[0].Info.DesiredApplications.has_value(), c.firstDeviceFilled);
  EXPECT_FALSE(devices[1].Info.DesiredApplications);
}

// The padded size is one byte above the default cap of 104857600, so this case must change along
// with that default.
INSTANTIATE_TEST_SUITE_P(
    Decode, BadAnswers,
    ::testing::Values(
        BadAnswer{"NotJSON", [](DSDFunctions& c) { c.AnswerNextRaw(kSwInfo, "<html>oops</html>"); },
                  "unable to decode body: ", false},
        BadAnswer{"WrongType",
                  [](DSDFunctions& c) {
                    // No model refers to "k", yet its text appId still fails the decoding: the
                    // answer is refused as a whole before any device is touched.
                    c.AnswerNextRaw(kSwInfo,
                                    R"({"models":{},"applicationMap":{"k":{"appId":"x"}}})");
                  },
                  "unable to decode body: ", false},
        BadAnswer{"OverTheCap", [](DSDFunctions& c) { c.PadAnswers(kSwInfo, 104'857'600 + 1); },
                  "unable to decode body: answer larger than 104857600 bytes", false},
        BadAnswer{"KeyMissingFromApplicationMap",
                  [](DSDFunctions& c) {
                    // D1 has one good key and one without an application. It still gets its list,
                    // and the error is returned after that.
                    c.SetApplications("P3265", "11.1.0", {"app-a", "app-gone"});
                    // The data for D2 is complete, so its unset list shows that the work stopped
                    // at D1. Without this line it would be unset anyway.
                    c.SetApplications("Q1800", "9.80.1", {"app-a"});
                  },
                  "inconsistent app info response", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct IncludeCase {
  const char* name;
  std::optional<std::string> installed;  // absent: no installed list at all
  bool otherAppInstalled;
  bool allowDowngrade;
  bool want;
};
class Include : public ::testing::TestWithParam<IncludeCase> {};

TEST_P(Include, ByInstalledVersion) {
  const auto& c = GetParam();
  types::DesiredApplication desired{46775, "Relm", "2.0.0", "", "", ""};
  std::optional<std::vector<types::InstalledApplication>> installed;
  // When only another application is installed, its version becomes 9.9.9. That is above the
  // desired 2.0.0, so inclusion can come only from the differing ID.
  if (c.installed || c.otherAppInstalled) {
    installed.emplace();
    types::InstalledApplication a;
    a.ID = c.otherAppInstalled ? 8546 : 46775;
    a.Version = c.installed.value_or("9.9.9");
    installed->push_back(a);
  }
  std::vector<types::SupportedApplication> supported = {{46775, "Relm", false, c.allowDowngrade}};
  EXPECT_EQ(Handler::ShouldIncludeAsDesired(desired, installed, supported), c.want);
}

// Only a strictly newer installed version keeps the desired one out: 2.0.1 does, 2.0.0 does not.
// Allowing downgrades lifts even that.
INSTANTIATE_TEST_SUITE_P(
    Cases, Include,
    ::testing::Values(IncludeCase{"NoInstalledList", std::nullopt, false, false, true},
                      IncludeCase{"OtherAppInstalled", std::nullopt, true, false, true},
                      IncludeCase{"InstalledOlder", "1.9.0", false, false, true},
                      IncludeCase{"InstalledSame", "2.0.0", false, false, true},
                      IncludeCase{"InstalledNewer", "2.0.1", false, false, false},
                      IncludeCase{"InstalledNewerAllowDowngrade", "2.0.1", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Provider, NewerInstalledVersionIsLeftOutOfTheList) {
  OneApp();
  Handler h(Opts());
  auto d = Device("D1", "P3265", "11.1.0", {46775});
  // The inner braces make one default element, which the next two lines fill in.
  d.Info.InstalledApplications = std::vector<types::InstalledApplication>{{}};
  (*d.Info.InstalledApplications)[0].ID = 46775;
  (*d.Info.InstalledApplications)[0].Version = "3.0";
  std::vector<DeviceWithPolicies> devices = {d};
  cloud_->SetSupportedApplications(nlohmann::json::array(
      {{{"id", 46775}, {"name", "Relm"}, {"hidden", false}, {"allowDowngrade", false}}}));
  ASSERT_TRUE(h.GetDeviceSwInfo(devices));
  ASSERT_TRUE(devices[0].Info.DesiredApplications);
  // Installed 3.0 beats desired 2.0.0 although it has fewer parts. The device is covered by the
  // answer, so its list is set but empty.
  EXPECT_TRUE(devices[0].Info.DesiredApplications->empty());
}

TEST_F(Provider, SupportedApplicationsFallBackAndAreCachedForAnHour) {
  testing_support::LogCapture logs;
  auto now = std::chrono::steady_clock::now();
  auto opts = Opts();
  // The clock is captured by reference, so each change of now below moves the Handler's time.
  opts.now = [&now] { return now; };
  Handler h(opts);
  cloud_->AnswerNextRaw(kSupported, "not json");
  auto first = h.SupportedApplications();
  EXPECT_EQ(first.size(), 28u);
  EXPECT_EQ(first[0].ID, 143440);
  EXPECT_TRUE(logs.Contains(
      logger::LogLevel::kWarn,
      "Failed to retrieve supported applications from cloud: unable to decode response: "));
  cloud_->SetSupportedApplications(nlohmann::json::array(
      {{{"id", 1}, {"name", "One"}, {"hidden", true}, {"allowDowngrade", true}}}));
  auto second = h.SupportedApplications();  // the fallback did not count as fetched
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].Hidden && second[0].AllowDowngrade);
  now += 59min;
  EXPECT_EQ(h.SupportedApplications().size(), 1u);
  // The two requests are the undecodable answer and the good one. A bad body is therefore not
  // retried, and the call at 59 minutes came from the cache.
  EXPECT_EQ(cloud_->Count(kSupported), 2);
  // This makes the list 61 minutes old, past the one-hour lifetime, so the next call must ask the
  // cloud.
  now += 2min;
  cloud_->FailNext(kSupported, 403);  // a non-array body: the stale list stays
  EXPECT_EQ(h.SupportedApplications().size(), 1u);
  EXPECT_EQ(cloud_->Count(kSupported), 3);
}

TEST_F(Provider, ACallerWithACacheDoesNotWaitForASlowFetch) {
  auto now = std::chrono::steady_clock::now();
  // Atomic because the clock is read from the async thread as well as from this one.
  std::atomic<int> hours{0};
  auto opts = Opts();
  opts.now = [&] { return now + std::chrono::hours(hours.load()); };
  Handler h(opts);
  cloud_->SetSupportedApplications(nlohmann::json::array({{{"id", 1}, {"name", "One"}}}));
  ASSERT_EQ(h.SupportedApplications().size(), 1u);
  hours = 2;
  cloud_->HoldAnswers(kSupported);
  auto slow = std::async(std::launch::async, [&] { return h.SupportedApplications(); });
  // The slow call must be inside its fetch before the quick one starts. Otherwise the quick call
  // could become the fetcher and hang on the held answer.
  EXPECT_TRUE(testing_support::Eventually([&] { return cloud_->Count(kSupported) >= 2; }));
  auto quick = h.SupportedApplications();
  EXPECT_EQ(quick.size(), 1u);
  // Answered while the fetch still waits on the cloud.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  // The answer must be released before get(), which would otherwise wait on the held request.
  cloud_->ReleaseAnswers(kSupported);
  EXPECT_EQ(slow.get().size(), 1u);
  // One request filled the cache and one was the slow refresh, so the quick call sent none.
  EXPECT_EQ(cloud_->Count(kSupported), 2);
}

}  // namespace
}  // namespace deviceinfoprovider
