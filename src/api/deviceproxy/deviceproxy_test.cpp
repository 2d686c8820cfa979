/*
 * Tests the two path helpers directly, then the whole proxy from an HTTPS client through the API
 * server to a simulated device. The fixture's Get sends a request with a minted permission token,
 * and the simulator records what reached it, so the tests check both the client's reply and the
 * headers and credentials the device saw. Device records and the Basic switch can change while the
 * server runs, which is why the fakes behind them are locked or atomic.
 */
#include "api/deviceproxy/deviceproxy.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/server/api.h"
#include "api/userconnection/userconnection.h"
#include "httpclient/client.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simdevice/simdevice.h"

namespace deviceproxy {
namespace {

using Json = nlohmann::json;
constexpr char kOrg[] = "org-1";
constexpr char kPage[] = "<html>device page</html>";

// An ID may end at "/", "?" or the end of the target. The last four cases yield none: two have an
// empty ID, one lacks the slash that closes the prefix, and one has another prefix.
TEST(ParseDeviceID, Targets) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/devices/ACCC8E012345/index.html", "ACCC8E012345"},
      {"/devices/ACCC8E012345", "ACCC8E012345"},
      {"/devices/ACCC8E012345/", "ACCC8E012345"},
      {"/devices/ACCC8E012345?a=1", "ACCC8E012345"},
      {"/devices/", std::nullopt},
      {"/devices//x", std::nullopt},
      {"/devices", std::nullopt},
      {"/query/ACCC8E012345", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(parseDeviceID(target), want) << target;
}

TEST(DeviceStripBasePathPrefix, Paths) {
  EXPECT_EQ(deviceStripBasePathPrefix("/devices/X/index.html", "/devices/X"), "/index.html");
  EXPECT_EQ(deviceStripBasePathPrefix("/devices/X", "/devices/X"), "/");
  // A path that does not begin with the prefix comes back unchanged.
  EXPECT_EQ(deviceStripBasePathPrefix("/other", "/devices/X"), "/other");
}

// The server looks devices up while a test may be adding them, so both methods take the lock, and
// GetDevice returns a copy that is usable after it is released.
class FakeDevices : public DeviceGetter {
 public:
  std::optional<types::Device> GetDevice(const std::string& id) override {
    std::lock_guard l(mu);
    auto it = byID.find(id);
    if (it == byID.end()) return std::nullopt;
    return it->second;
  }
  void Put(types::Device d) {
    std::lock_guard l(mu);
    byID[d.DeviceID] = std::move(d);
  }
  std::mutex mu;
  std::map<std::string, types::Device> byID;
};

class SwitchableBasic : public httpnet::IAuthenticationObserver {
 public:
  bool IsBasicAllowed() const override { return allowed.load(); }
  // Atomic because a test flips it while the server is running. It starts out refusing Basic.
  std::atomic<bool> allowed{false};
};

class QuietActivity : public userconnection::Logger {
 public:
  void UserAttached(std::string_view, std::int64_t) override {}
  void UserDetached(std::string_view, const timeutil::Time&, std::int64_t) override {}
};

// The device ID is the simulator's own serial, so the proxy's serial check passes unless a test
// changes what the simulator names in its challenge.
types::Device Record(const simdevice::SimDevice& sim, bool part_of_site = true) {
  types::Device d;
  d.DeviceID = sim.Serial();
  d.PresentationURL = sim.URL();
  d.Username = "root";
  d.Password = "pass";
  d.IsPartOfSite = part_of_site;
  return d;
}

// The proxy behind the API server's whole chain, reached over TLS with tokens of the
// organisation's CA, as a management client reaches it.
class DeviceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::SetListenHost("127.0.0.1");
    // Two authorities with separate jobs: this one signs user tokens, and the site CA below signs
    // the server's TLS certificate.
    auto ca = certs::NewCA({.common_name = "org CA", .organization = kOrg});
    ASSERT_TRUE(ca.has_value());
    org_ca_ = *ca;
    auto site_ca = certs::NewCA({.common_name = "site CA"});
    ASSERT_TRUE(site_ca.has_value());
    site_ca_pem_ = site_ca->cert_pem;
    certs::CertSpec spec;
    spec.subject.common_name = "site";
    // The client connects by address, so the certificate must name that address to pass
    // verification.
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = certs::NewLeaf(*site_ca, spec);
    ASSERT_TRUE(leaf.has_value());

    auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E012345"});
    ASSERT_TRUE(sim.has_value());
    sim_ = std::move(*sim);
    sim_->Refuse("/index.html", 200, kPage);  // served only to an authenticated request
    sim_->Refuse("/", 200, "root page");
    devices_->Put(Record(*sim_));

    // No inner transport is given, so requests reach the simulator over the proxy's real
    // transport.
    auto proxy = NewProxy(devices_, NewTransport(basic_));
    server::APIServerOptions o;
    // Port 0 lets the system pick a free port, which Get then reads from started_.
    o.port = 0;
    o.tls.certificate_pem = leaf->cert_pem;
    o.tls.private_key_pem = leaf->key_pem;
    o.routes = server::APIRoutes(nullptr, proxy->Routes().second, nullptr);
    o.org_ca_cert_pem = org_ca_.cert_pem;
    o.org_id = kOrg;
    o.activity = userconnection::NewUserSession(std::make_shared<QuietActivity>());
    started_ = server::StartAPIServer(o);
    ASSERT_GT(started_.port, 0);
  }
  void TearDown() override {
    // Empty when SetUp stopped at a failed assertion before the server was started.
    if (started_.shutdown) (void)started_.shutdown();
  }

  // Mints a token signed with the organisation CA's key. Its organizationId is the same as the
  // server's org_id, so the tests vary only the operations.
  std::string Token(Json ops = {"qiv_admin"}) {
    return testjwt::Mint(
        "ES256", org_ca_.key_pem,
        {{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", ops}, {"sub", "user-1"}});
  }

  // A failed exchange is recorded as a test failure and gives a default response, so callers can
  // read the result without a check. Giving post_body, even an empty one, turns the request into a
  // POST.
  http::client::Response Get(const std::string& target, const std::string& token,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             std::optional<std::string> post_body = std::nullopt) {
    http::client::Options co;
    co.ca_pem = site_ca_pem_;
    co.timeout = std::chrono::seconds(20);
    http::client::Client c(co);
    http::client::Request r;
    r.url = fmt::format("https://127.0.0.1:{}{}", started_.port, target);
    if (post_body) {
      r.method = "POST";
      r.body = *post_body;
    }
    r.header.Set("X-Tarn-User-Permission", token);
    // Set after the token, so a header of the same name passed by a test would replace it.
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    auto res = c.Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    return res ? *res : http::client::Response{};
  }

  certs::Issued org_ca_;
  std::string site_ca_pem_;
  std::unique_ptr<simdevice::SimDevice> sim_;
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
  std::shared_ptr<SwitchableBasic> basic_ = std::make_shared<SwitchableBasic>();
  server::StartedAPIServer started_;
};

// Follows one request all the way, then checks a body and a bare device ID. The simulator asks for
// Digest unless told otherwise.
TEST_F(DeviceProxyTest, AdminReachesTheDevicePageThroughDigest) {
  const std::string id = sim_->Serial();
  // The Authorization value here is the caller's own. The proxy must drop it and answer the device
  // from the stored record instead.
  auto res = Get("/devices/" + id + "/index.html?a=1&b=two", Token(),
                 {{"Authorization", "Basic dXNlcjpzZWNyZXQ="}, {"X-Custom", "kept"}});
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, kPage);

  auto seen = sim_->RequestsTo("/index.html");
  ASSERT_FALSE(seen.empty());
  // The device sees the request first without credentials and again with the answer to its
  // challenge, so the last entry is the authorized one.
  const auto& last = seen.back();
  EXPECT_TRUE(last.authorized);
  EXPECT_EQ(last.auth_scheme, "Digest");
  EXPECT_EQ(last.user, "root");
  EXPECT_EQ(last.target, "/index.html?a=1&b=two");
  EXPECT_EQ(last.headers.count("x-tarn-user-permission"), 0u);
  EXPECT_EQ(last.headers.at("x-custom"), "kept");
  // The Host value comes from the device's record, not from the address the client used.
  EXPECT_EQ(last.headers.at("host"), fmt::format("127.0.0.1:{}", sim_->Port()));
  EXPECT_NE(last.headers.at("x-forwarded-for").find("127.0.0.1"), std::string::npos);
  // Goes through every recorded request, because a leaked header would show in the first one,
  // before the challenge was answered.
  for (const auto& r : sim_->Requests()) {
    // The caller's own Authorization never reached the device.
    EXPECT_NE(r.auth_scheme, "Basic") << r.target;
  }

  EXPECT_EQ(res.header.Get("Content-Type"), "text/plain");  // the device's own

  // A body is sent again with the answer to the challenge.
  res = Get("/devices/" + id + "/index.html", Token(),
            {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=2");
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(sim_->RequestsTo("/index.html").back().method, "POST");
  // The last entry is the request sent after the challenge, so this shows the body was not used up
  // by the first attempt.
  EXPECT_EQ(sim_->RequestsTo("/index.html").back().body, "a=1&b=2");

  // The ID alone is the device's root.
  res = Get("/devices/" + id, Token());
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, "root page");
}

TEST_F(DeviceProxyTest, RefusalsAre502WithAnEmptyBody) {
  auto outside = simdevice::SimDevice::Start({.serial = "ACCC8E0000AA"});
  ASSERT_TRUE(outside.has_value());
  (*outside)->Refuse("/index.html", 200, kPage);
  devices_->Put(Record(**outside, /*part_of_site=*/false));
  // Belongs to the site but has no PresentationURL, so it passes the membership check and stops at
  // the address check.
  types::Device no_address;
  no_address.DeviceID = "ACCC8E0000BB";
  no_address.IsPartOfSite = true;
  devices_->Put(no_address);
  auto gone = simdevice::SimDevice::Start({.serial = "ACCC8E0000CC"});
  ASSERT_TRUE(gone.has_value());
  devices_->Put(Record(**gone));
  (*gone)->SetOffline(true);

  const std::string site_device = sim_->Serial();
  struct Case {
    std::string name, target;
    Json ops;
  };
  const std::vector<Case> cases = {
      {"viewer", "/devices/" + site_device + "/index.html", {"qiv_viewer"}},
      {"no device id", "/devices/", {"qiv_admin"}},
      {"unknown device", "/devices/ACCC8E999999/index.html", {"qiv_admin"}},
      {"device outside the site", "/devices/ACCC8E0000AA/index.html", {"qiv_admin"}},
      {"device without address", "/devices/ACCC8E0000BB/index.html", {"qiv_admin"}},
      {"unreachable device", "/devices/ACCC8E0000CC/index.html", {"qiv_admin"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    testing_support::LogCapture log;
    sim_->ClearRequests();
    auto res = Get(c.target, Token(c.ops));
    EXPECT_EQ(res.status_code, 502) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "network error: ")) << c.name;
    // Matters most for the viewer, whose target is this very device and whose request must stop
    // before reaching it.
    EXPECT_TRUE(sim_->Requests().empty()) << c.name;
  }
  EXPECT_TRUE((*outside)->Requests().empty());
}

TEST_F(DeviceProxyTest, BasicIsAnsweredOnlyWhileTheSiteAllowsIt) {
  sim_->SetScheme(simdevice::AuthScheme::kBasic);
  const std::string target = "/devices/" + sim_->Serial() + "/index.html";
  auto res = Get(target, Token());
  // With Basic off the digest-only transport is used, which leaves the Basic challenge unanswered.
  EXPECT_NE(res.status_code, 200);
  // An empty scheme means that the request carried no credentials.
  for (const auto& r : sim_->Requests()) EXPECT_EQ(r.auth_scheme, "") << r.target;

  // No restart is needed, because the proxy asks the observer again for each request.
  basic_->allowed = true;
  res = Get(target, Token());
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.body, kPage);
  EXPECT_EQ(sim_->RequestsTo("/index.html").back().auth_scheme, "Basic");
}

// The stored record expects the simulator's real serial while the challenge names another, so
// SerialCheck fails the exchange before the authenticating transport can answer.
TEST_F(DeviceProxyTest, ADeviceNamingAnotherSerialGetsNoCredentials) {
  sim_->SetChallengeSerial("ACCC8E777777");
  testing_support::LogCapture log;
  auto res = Get("/devices/" + sim_->Serial() + "/index.html", Token());
  EXPECT_EQ(res.status_code, 502);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "device serial did not match"));
  for (const auto& r : sim_->Requests()) EXPECT_EQ(r.auth_scheme, "") << r.target;
}

// After a proxied request cached the device's challenge, something else answers at its
// address: it never sees credentials before it challenges, and a challenge that names no
// serial (or another one) is not answered.
TEST_F(DeviceProxyTest, WhatAnswersAtADevicesAddressSeesNoCredentialsBeforeItChallenges) {
  // Basic is allowed throughout, so the refusal at the end cannot be put down to the site's
  // setting.
  basic_->allowed = true;
  const std::string target = "/devices/" + sim_->Serial() + "/index.html";
  for (auto scheme : {simdevice::AuthScheme::kDigest, simdevice::AuthScheme::kBasic}) {
    SCOPED_TRACE(scheme == simdevice::AuthScheme::kBasic ? "Basic" : "Digest");
    // Cleared before the page is set again, so the second pass does not start with the answers
    // left by the first.
    sim_->ClearFaults();
    sim_->Refuse("/index.html", 200, kPage);
    sim_->SetScheme(scheme);
    // Fatal, because the steps below mean something only after a challenge was answered
    // successfully.
    ASSERT_EQ(Get(target, Token()).status_code, 200);

    sim_->ClearRequests();
    sim_->Open("/index.html");  // no challenge any more
    EXPECT_EQ(Get(target, Token()).status_code, 200);
    // Without this the loop below would pass even if nothing had reached the device.
    ASSERT_FALSE(sim_->Requests().empty());
    for (const auto& r : sim_->Requests()) {
      EXPECT_EQ(r.headers.count("authorization"), 0u) << r.target;
      EXPECT_EQ(r.auth_scheme, "") << r.target;
    }

    sim_->ClearFaults();
    sim_->ClearRequests();
    // SerialCheck lets a challenge without a serial through, so here it is the authenticating
    // transport above it that must refuse. The 502 shows that it failed the exchange rather than
    // handing back the device's 401.
    sim_->SetChallenges({"Basic realm=\"elsewhere\""});
    EXPECT_EQ(Get(target, Token()).status_code, 502);
    for (const auto& r : sim_->Requests())
      EXPECT_EQ(r.headers.count("authorization"), 0u) << r.target;
  }
}

}  // namespace
}  // namespace deviceproxy
