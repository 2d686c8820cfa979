// The built executable, provisioned by the simulated cloud, enrols the site's remote-access key
// through the management API: a candidate's public key is handed out, only that key enables it,
// the site record follows, and disabling deletes the enabled key but keeps a newer candidate.
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64/base64.h"
#include "testing/connectproxy/connectproxy.h"
#include "testing/netns/hosts.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/signaling.h"
#include "testing/webrtcpeer/relays.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "4e3d2c1b-0a9f-4e8d-8c7b-6a5f4e3d2c1b";
constexpr const char* kSite = "8f7e6d5c-4b3a-4291-8f0e-9d8c7b6a5f4e";

constexpr const char* kEnable = R"(mutation E($key: String) {
    enableSiteRemoteAccess(input: {registeredPublicKey: $key}) { publicKey } })";
constexpr const char* kDisable = "mutation { disableSiteRemoteAccess { empty } }";
constexpr const char* kStatus = "{ site { remoteAccess { status } } }";
constexpr const char* kSetProxy = R"(mutation P($url: String) {
    setSiteProxy(input: {proxyUrl: $url}) { empty } })";

// The settings that point the site at the simulated signaling service.
std::map<std::string, std::string> SignalingEnv(const Signaling& sig,
                                                const testing_support::TempDir& dir) {
  std::ofstream(dir / "signaling-ca.pem") << sig.CACertPEM();
  return {{"TARN_SC_SIGNALING_HOST_PROD", sig.Host()},
          {"TARN_SC_SIGNALING_HOST_STAGING", sig.Host()},
          {"TARN_SC_SIGNALING_CA_FILE", (dir / "signaling-ca.pem").string()}};
}

// The size in bits of the RSA key whose PKCS #1 public key the text encodes (base64); 0 if none.
int RSABits(const std::string& text) {
  auto der = base64::Decode(text);
  if (!der) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  if (!key) return 0;
  int bits = EVP_PKEY_get_bits(key);
  EVP_PKEY_free(key);
  return bits;
}

TEST(RemoteAccessEndToEnd, TheSiteKeyIsEnrolledAndDisabledThroughTheAPI) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.orgName = "Org Remote", .api = false});
  if (HasFatalFailure()) return;
  const int port = APIPort(site.dir.path());
  const auto log = site.Log();
  {
    auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1",
                             {{"TARN_SC_SIGNALING_HOST_PROD", "127.0.0.1:1"}});
    ASSERT_TRUE(
        testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(log);
    APIClient api(*site.cloud, port);
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "DISABLED");

    json r = api.Viewer(kEnable, {{"key", nullptr}});
    EXPECT_EQ(r["errors"][0]["message"],
              "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]")
        << r.dump();
    r = api.Admin(kEnable, {{"key", nullptr}});
    const std::string first = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
    EXPECT_EQ(RSABits(first), 2048) << r.dump();
    r = api.Admin(kEnable, {{"key", nullptr}});
    const std::string second = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
    EXPECT_EQ(RSABits(second), 2048) << r.dump();
    EXPECT_NE(first, second);

    // Only the latest candidate enables; a refusal leaves the site disabled.
    for (const auto& key : {first, std::string("AAAA")}) {
      r = api.Admin(kEnable, {{"key", key}});
      EXPECT_EQ(r["errors"][0]["message"], "public key does not match") << r.dump();
    }
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "DISABLED");
    r = api.Admin(kEnable, {{"key", second}});
    EXPECT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_TRUE(r["data"]["enableSiteRemoteAccess"]["publicKey"].is_null()) << r.dump();
    // Without a reachable signaling service the site stays offline and retries.
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "ENABLED_OFFLINE");
    EXPECT_TRUE(testing_support::WaitForText(log, "trying again in: 2s", 30s)) << LogNote(log);

    // A candidate made after enabling is not touched by disabling.
    r = api.Admin(kEnable, {{"key", nullptr}});
    EXPECT_EQ(RSABits(r["data"]["enableSiteRemoteAccess"].value("publicKey", "")), 2048)
        << r.dump();
    r = api.Admin(kDisable);
    EXPECT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "DISABLED");

    EXPECT_EQ(p->Stop(30s), "") << LogNote(log);
  }
  EXPECT_FALSE(StoredValue(site.dir.path(), "RemoteAccess.PrivateKey").has_value());
  auto candidate = StoredValue(site.dir.path(), "RemoteAccess.PrivateKeyTemp");
  ASSERT_TRUE(candidate.has_value());
  EXPECT_TRUE(candidate->starts_with("-----BEGIN RSA PRIVATE KEY-----")) << *candidate;
}

TEST(RemoteAccessEndToEnd, TheSiteRegistersAtTheSignalingServiceAndFollowsIt) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  constexpr const char* kSite2 = "2a6b8c0d-4e1f-4a3b-9c5d-7e9f1a3b5c7d";
  ProvisionedSite site;
  site.SetUp(kOrg, kSite2, {.orgName = "Org Remote", .api = false});
  if (HasFatalFailure()) return;
  auto sig = Signaling::Start(kOrg);
  ASSERT_TRUE(sig) << sig.error().Message();
  // The site's proxy change goes through a real HTTP proxy (tinyproxy, from scripts/test-deps.sh).
  std::string why;
  if (!webrtcpeer::RelaysAvailable(&why)) SC_SKIP_MISSING() << why;
  const auto proxy_dir = site.dir.path() / "tinyproxy";
  std::filesystem::create_directories(proxy_dir);
  auto proxy = webrtcpeer::Proxy::Start(proxy_dir);
  ASSERT_TRUE(proxy);
  const int port = APIPort(site.dir.path());
  const auto log = site.Log();
  auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", SignalingEnv(**sig, site.dir));
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
      << LogNote(log);
  APIClient api(*site.cloud, port);
  auto status = [&] {
    return api.Viewer(kStatus)["data"]["site"]["remoteAccess"].value("status", "");
  };

  // Both steps. The cloud first knows an older candidate: the service refuses the site's
  // token, which stays offline, until the enabled key is registered.
  json r = api.Admin(kEnable, {{"key", nullptr}});
  const std::string stale = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
  r = api.Admin(kEnable, {{"key", nullptr}});
  const std::string pub = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
  ASSERT_FALSE(pub.empty()) << r.dump();
  (*sig)->RegisterTarget(kSite2, stale);
  r = api.Admin(kEnable, {{"key", pub}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE((*sig)->WaitAttempts(1, 60s)) << LogNote(log);
  auto attempts = (*sig)->Attempts();
  EXPECT_FALSE(attempts[0].accepted);
  EXPECT_EQ(attempts[0].reason, "bad signature");
  EXPECT_EQ(status(), "ENABLED_OFFLINE");
  // Each registration gets an error message, an undecodable one and one of a type no handler
  // owns: each is logged and the registration stays.
  (*sig)->Script({R"({"type":"error","clientId":"c-1","code":"E","reason":"no session"})",
                  "{not json", R"({"type":"unknown"})"});
  (*sig)->RegisterTarget(kSite2, pub);
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_ONLINE"; }, 60s)) << LogNote(log);
  for (const char* line : {"got error: no session from client: c-1", "Failed to unmarshal baseMsg",
                           R"(Message was not handled: {"type":"unknown"})"})
    EXPECT_TRUE(testing_support::WaitForText(log, line, 30s)) << line << "\n" << LogNote(log);
  EXPECT_EQ((*sig)->Live(), 1);
  EXPECT_EQ(status(), "ENABLED_ONLINE");
  const std::size_t first_accepted = (*sig)->Attempts().size();
  EXPECT_TRUE((*sig)->Attempts().back().accepted);

  // The service closes and refuses the next attempt: offline, retried after 2 s, then after
  // 2 to 2.2 s, and online again.
  (*sig)->SetRefuse(true);
  (*sig)->CloseAll();
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_OFFLINE"; }, 30s)) << LogNote(log);
  ASSERT_TRUE((*sig)->WaitAttempts(first_accepted + 2, 60s)) << LogNote(log);
  (*sig)->SetRefuse(false);
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_ONLINE"; }, 30s)) << LogNote(log);
  {
    std::vector<double> delays;
    std::istringstream lines(testing_support::ReadWholeFile(log));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("trying again in: ");
      if (at == std::string::npos) continue;
      delays.push_back(std::stod(line.substr(at + 17)));  // "2s", "2.137s"
    }
    ASSERT_GE(delays.size(), 2u) << LogNote(log);
    EXPECT_EQ(delays[0], 2.0);
    EXPECT_GE(delays[1], 2.0);
    EXPECT_LE(delays[1], 2.2);
  }

  // A proxy change registers again, through the proxy.
  const std::size_t before_proxy = (*sig)->Attempts().size();
  r = api.Admin(kSetProxy, {{"url", proxy->URL()}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE((*sig)->WaitAttempts(before_proxy + 1, 30s)) << LogNote(log);
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_ONLINE" && (*sig)->Live() == 1; }, 30s))
      << LogNote(log);
  EXPECT_TRUE(testing_support::WaitForText(proxy->log,
                                           fmt::format("CONNECT {} HTTP/1.1", (*sig)->Host()), 30s))
      << LogNote(proxy->log);

  // A proxy that wants credentials: refused with 407 and offline; with the credentials in the
  // proxy URL the site registers through it again.
  auto locked = testing_support::ConnectProxy::Start("site:pr0xy-pw");
  ASSERT_TRUE(locked);
  r = api.Admin(kSetProxy, {{"url", (*locked)->URL()}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE(testing_support::WaitForText(
      log, "connect via proxy failed: non-OK status: 407 Proxy Authentication Required", 30s))
      << LogNote(log);
  EXPECT_EQ(status(), "ENABLED_OFFLINE");
  r = api.Admin(kSetProxy,
                {{"url", "http://site:pr0xy-pw@127.0.0.1:" + std::to_string((*locked)->port())}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_ONLINE"; }, 30s)) << LogNote(log);
  auto seen = (*locked)->Requests();
  EXPECT_EQ(seen.back().authorization, "Basic c2l0ZTpwcjB4eS1wdw==");  // site:pr0xy-pw

  // Disabled: the registration ends and is not made again.
  r = api.Admin(kDisable);
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_EQ(status(), "DISABLED");
  ASSERT_TRUE((*sig)->WaitLive(0, 30s));
  const auto before = (*sig)->Attempts().size();
  p->Signal(SIGINT);
  EXPECT_TRUE(p->Wait(30s).has_value()) << LogNote(log);
  attempts = (*sig)->Attempts();
  EXPECT_EQ(attempts.size(), before);
  for (const auto& a : attempts)
    EXPECT_TRUE(a.accepted || a.reason == "refused" || a.reason == "bad signature") << a.reason;
  // Neither the token nor the registration URL reaches the log.
  const std::string text = testing_support::ReadWholeFile(log);
  EXPECT_EQ(text.find("token="), std::string::npos);
  EXPECT_EQ(text.find("pr0xy-pw"), std::string::npos);
}

// Enrols the site's key in both steps, the service knowing the candidate in between.
std::string EnableKey(APIClient& api, Signaling& sig, const std::string& site) {
  json r = api.Admin(kEnable, {{"key", nullptr}});
  const std::string pub = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
  EXPECT_FALSE(pub.empty()) << r.dump();
  sig.RegisterTarget(site, pub);
  r = api.Admin(kEnable, {{"key", pub}});
  EXPECT_FALSE(r.contains("errors")) << r.dump();
  return pub;
}

// The site reaches the service by name: only a leaf certificate naming that host exactly is
// accepted; a wildcard-only leaf, or one naming another host, is refused before anything is
// sent, and the site stays offline.
TEST(RemoteAccessEndToEnd, OnlyALeafNamingTheHostExactlyIsAccepted) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  auto hosts = netns::ScopedHosts::Enter({"signal.sim.test"});
  if (!hosts) SC_SKIP_MISSING() << hosts.error().Message();
  constexpr const char* kSite3 = "5d7f9b1c-3e5a-4c7e-9a1b-3c5e7a9b1d3f";
  ProvisionedSite site;
  site.SetUp(kOrg, kSite3, {.orgName = "Org Remote", .api = false});
  if (HasFatalFailure()) return;
  const int port = APIPort(site.dir.path());
  struct Case {
    const char* name;
    Signaling::Names names;
    const char* certificate_host;
    const char* refusal;  // "" = accepted
  };
  const Case cases[] = {
      {"exact name", Signaling::Names::kExactName, "signal.sim.test", ""},
      // The chain and the name pass the standard check; the leaf check refuses the wildcard.
      {"wildcard only", Signaling::Names::kWildcardOnly, "signal.sim.test",
       "wrong host in leaf certificate: sim signaling, [*.sim.test]"},
      {"another name", Signaling::Names::kExactName, "other.sim.test",
       "tls: certificate verify failed"},
  };
  std::string pub;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = Signaling::Start(kOrg, c.names, c.certificate_host);
    ASSERT_TRUE(sig) << sig.error().Message();
    const std::string host =
        "signal.sim.test:" + (*sig)->Host().substr((*sig)->Host().find(':') + 1);
    auto env = SignalingEnv(**sig, site.dir);
    env["TARN_SC_SIGNALING_HOST_PROD"] = env["TARN_SC_SIGNALING_HOST_STAGING"] = host;
    const auto log = site.Log();
    auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", env);
    ASSERT_TRUE(
        testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(log);
    APIClient api(*site.cloud, port);
    auto status = [&] {
      return api.Viewer(kStatus)["data"]["site"]["remoteAccess"].value("status", "");
    };
    if (pub.empty())
      pub = EnableKey(api, **sig, kSite3);
    else
      (*sig)->RegisterTarget(kSite3, pub);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(Eventually([&] { return status() == "ENABLED_ONLINE"; }, 60s)) << LogNote(log);
      EXPECT_TRUE((*sig)->WaitLive(1, 30s));
    } else {
      EXPECT_TRUE(testing_support::WaitForText(log, c.refusal, 60s)) << LogNote(log);
      EXPECT_EQ(status(), "ENABLED_OFFLINE");
      EXPECT_TRUE((*sig)->Attempts().empty());  // no request reached the service
    }
    EXPECT_EQ(p->Stop(30s), "") << LogNote(log);
    std::filesystem::rename(log, site.dir / fmt::format("run-{}.log", ++run));
  }
}

// A service that goes silent (no message, no pong) ends the registration once the read
// window passes (shortened here from 30 s); the site is offline and registers again once the
// service answers.
TEST(RemoteAccessEndToEnd, ASilentServiceEndsTheRegistration) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  constexpr const char* kSite4 = "7e9a1c3e-5a7c-4e9a-8c1e-5a7c9e1a3c5e";
  ProvisionedSite site;
  site.SetUp(kOrg, kSite4, {.orgName = "Org Remote", .api = false});
  if (HasFatalFailure()) return;
  auto sig = Signaling::Start(kOrg);
  ASSERT_TRUE(sig) << sig.error().Message();
  auto proxy = testing_support::ConnectProxy::Start();
  ASSERT_TRUE(proxy);
  const int port = APIPort(site.dir.path());
  const auto log = site.Log();
  auto env = SignalingEnv(**sig, site.dir);
  env.insert({{"TARN_SC_SIGNALING_READ_TIMEOUT", "2s"},
              {"TARN_SC_SIGNALING_PING_INTERVAL", "500ms"},
              {"TARN_SC_SIGNALING_HANDSHAKE_TIMEOUT", "3s"}});
  auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", env);
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
      << LogNote(log);
  APIClient api(*site.cloud, port);
  auto status = [&] {
    return api.Viewer(kStatus)["data"]["site"]["remoteAccess"].value("status", "");
  };
  json r = api.Admin(kSetProxy, {{"url", (*proxy)->URL()}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EnableKey(api, **sig, kSite4);
  ASSERT_TRUE(Eventually(
      [&] { return status() == "ENABLED_ONLINE" && !(*proxy)->Requests().empty(); }, 60s))
      << LogNote(log);

  (*proxy)->SetFrozen(true);
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_OFFLINE"; }, 30s)) << LogNote(log);
  EXPECT_TRUE(testing_support::WaitForText(log, "ReadMessage returned an unexpected error", 5s))
      << LogNote(log);
  const auto tunnels = (*proxy)->Requests().size();
  (*proxy)->SetFrozen(false);
  ASSERT_TRUE(Eventually([&] { return status() == "ENABLED_ONLINE"; }, 60s)) << LogNote(log);
  EXPECT_GT((*proxy)->Requests().size(), tunnels);
  EXPECT_EQ(p->Stop(30s), "") << LogNote(log);
}

// The resident set of the process in KiB ("VmRSS") or its peak ("VmHWM"); 0 if unreadable.
long StatusKiB(int pid, const std::string& field) {
  std::istringstream lines(testing_support::ReadWholeFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// A flood of messages far larger than what the site holds at once: the read loop waits for
// the bounded queue, so the resident set grows by much less than the flood; the registration
// stays.
TEST(RemoteAccessEndToEnd, AFloodOfMessagesLeavesTheSiteWithinBoundedMemory) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  constexpr const char* kSite5 = "9a1c3e5a-7c9e-4a1c-8e3a-7c9e1a3c5e7a";
  constexpr int kMessages = 50000;
  const std::string pad(1000, 'f');
  ProvisionedSite site;
  site.SetUp(kOrg, kSite5, {.orgName = "Org Remote", .api = false});
  if (HasFatalFailure()) return;
  auto sig = Signaling::Start(kOrg);
  ASSERT_TRUE(sig) << sig.error().Message();
  std::vector<std::string> flood;
  for (int i = 0; i < kMessages; ++i)
    flood.push_back(fmt::format(R"({{"type":"flood","n":{},"pad":"{}"}})", i, pad));
  flood.push_back(R"({"type":"flood-end"})");
  (*sig)->Script(std::move(flood));
  const int port = APIPort(site.dir.path());
  const auto log = site.Log();
  auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", SignalingEnv(**sig, site.dir));
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
      << LogNote(log);
  APIClient api(*site.cloud, port);
  auto status = [&] {
    return api.Viewer(kStatus)["data"]["site"]["remoteAccess"].value("status", "");
  };
  const long before = StatusKiB(p->Pid(), "VmRSS");
  ASSERT_GT(before, 0);

  EnableKey(api, **sig, kSite5);
  const bool ended =
      testing_support::WaitForText(log, R"(Message was not handled: {"type":"flood-end"})", 300s);
  ASSERT_TRUE(ended) << "the flood was not read to its end";
  // The kernel's high-water mark: never below the flood's own peak, with no sampling thread.
  const long peak = std::max(before, StatusKiB(p->Pid(), "VmHWM"));
  const long after = StatusKiB(p->Pid(), "VmRSS");
  const long flood_kib = static_cast<long>(kMessages) * static_cast<long>(pad.size() + 30) / 1024;
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  RecordProperty("rss_after_kib", std::to_string(after));
  std::printf("flood of %ld KiB: RSS %ld KiB before, peak %ld KiB, %ld KiB after\n", flood_kib,
              before, peak, after);
  EXPECT_LT(peak - before, flood_kib / 2);
  EXPECT_EQ(status(), "ENABLED_ONLINE");
  EXPECT_EQ((*sig)->Live(), 1);
  EXPECT_EQ(p->Stop(30s), "") << LogNote(log);
}

}  // namespace
}  // namespace simcloud
