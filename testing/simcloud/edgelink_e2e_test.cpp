// The built executable answers requests that the simulated cloud tunnels over its signaling
// registration: the site's own HTTPS API ("query"), a device-access stand-in ("zemra/...")
// in front of a simulated device, the schedule reload, refusals and failures.
#include <gtest/gtest.h>

#include "base/base64/base64.h"
#include "testing/devaccess/devaccess.h"
#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/signaling.h"
#include "testing/simdevice/simdevice.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "5f4e3d2c-1b0a-4f9e-8d7c-6b5a4f3e2d1c";
constexpr const char* kEnable = R"(mutation E($key: String) {
    enableSiteRemoteAccess(input: {registeredPublicKey: $key}) { publicKey } })";

// One answer as the cloud receives it: every message of one correlation ID, in order.
struct Answer {
  std::vector<json> messages;
  int status() const {
    return messages.empty() ? 0 : messages[0]["deviceResponse"].value("statusCode", 0);
  }
  json headers() const {
    return messages.empty() ? json() : messages[0]["deviceResponse"]["headers"];
  }
  std::string body() const {
    std::string out;
    for (const auto& m : messages)
      if (m["deviceResponse"]["payload"].is_string())
        out += base64::Decode(m["deviceResponse"]["payload"].get<std::string>())
                   .value_or("<bad base64>");
    return out;
  }
};

json Request(const std::string& corr, const std::string& method, const std::string& url,
             json headers, std::optional<std::string> payload = std::nullopt) {
  return {{"apiVersion", "1.0"},
          {"type", "downlinkRequest"},
          {"url", url},
          {"method", method},
          {"headers", std::move(headers)},
          {"payload", payload ? json(base64::Encode(*payload)) : json(nullptr)},
          {"seqNumber", 0},
          {"final", true},
          {"cloudSession", {{"requestId", "req-" + corr}}},
          {"correlationId", corr}};
}

// Chunk n of request id (chunk 0 carries the method, URL and headers).
json Chunk(const std::string& id, int n, bool final, std::optional<std::string> payload,
           const std::string& url = "", json headers = json::object()) {
  json c = Request(id, n == 0 ? "POST" : "", url, std::move(headers), std::move(payload));
  c["seqNumber"] = n;
  c["final"] = final;
  return c;
}

class EdgeLinkEndToEnd : public ::testing::Test {
 protected:
  void Start(const std::string& site_id, std::map<std::string, std::string> env = {}) {
    site.SetUp(kOrg, site_id, {.orgName = "Org Edge", .api = false});
    if (HasFatalFailure()) return;
    auto s = Signaling::Start(kOrg);
    ASSERT_TRUE(s) << s.error().Message();
    sig = std::move(*s);
    auto d = simdevice::SimDevice::Start();
    ASSERT_TRUE(d);
    device = std::move(*d);
    device->Open("*");
    // Started after the executable (on a port chosen now), so that the child holds none of
    // its sockets and a stopped stand-in refuses connections.
    const int access_port = testing_support::FreePort();
    std::ofstream(site.dir / "signaling-ca.pem") << sig->CACertPEM();
    env.insert({{"TARN_SC_SIGNALING_HOST_PROD", sig->Host()},
                {"TARN_SC_SIGNALING_HOST_STAGING", sig->Host()},
                {"TARN_SC_SIGNALING_CA_FILE", (site.dir / "signaling-ca.pem").string()},
                {"TARN_SC_DEVICE_ACCESS_URL", fmt::format("http://127.0.0.1:{}", access_port)}});
    port = APIPort(site.dir.path());
    proc = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", env);
    auto a = devaccess::StandIn::Start(device->URL(), static_cast<uint16_t>(access_port));
    ASSERT_TRUE(a) << a.error().Message();
    access = std::move(*a);
    ASSERT_TRUE(
        testing_support::WaitForText(site.Log(), fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(site.Log());
    api.emplace(*site.cloud, port);
    json r = api->Admin(kEnable, {{"key", nullptr}});
    const std::string pub = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
    ASSERT_FALSE(pub.empty()) << r.dump();
    sig->RegisterTarget(site_id, pub);
    r = api->Admin(kEnable, {{"key", pub}});
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    ASSERT_TRUE(sig->WaitLive(1, 60s)) << LogNote(site.Log());
    // The edge link is set up before the registration counts as live on the site's side.
    ASSERT_TRUE(testing_support::WaitForText(site.Log(), "connected", 30s)) << LogNote(site.Log());
  }

  std::string Token(const std::vector<std::string>& ops) {
    return testjwt::Mint(
        "RS256", site.cloud->OrgCA().key_pem,
        {{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", ops}, {"sub", "user-9"}});
  }

  static std::vector<json> Of(const std::vector<std::string>& received, const std::string& corr) {
    std::vector<json> out;
    for (const auto& text : received) {
      auto m = json::parse(text, nullptr, false);
      if (m.is_object() && m.value("type", "") == "downlinkResponse" &&
          m.value("correlationId", "") == corr)
        out.push_back(std::move(m));
    }
    return out;
  }
  // The answer to corr, once its final message came.
  Answer Await(const std::string& corr, std::chrono::milliseconds timeout = 30s) {
    Answer a;
    bool done = sig->WaitReceived(
        [&](const std::vector<std::string>& got) {
          auto ms = Of(got, corr);
          return !ms.empty() && ms.back().value("final", false);
        },
        timeout);
    EXPECT_TRUE(done) << "no answer to " << corr;
    a.messages = Of(sig->Received(), corr);
    return a;
  }
  Answer Exchange(const json& request, std::chrono::milliseconds timeout = 30s) {
    sig->Send(request.dump());
    return Await(request["correlationId"], timeout);
  }

  ProvisionedSite site;
  std::unique_ptr<Signaling> sig;
  std::unique_ptr<simdevice::SimDevice> device;
  std::unique_ptr<devaccess::StandIn> access;
  std::unique_ptr<testing_support::Process> proc;
  std::optional<APIClient> api;
  int port = 0;
};

TEST_F(EdgeLinkEndToEnd, SingleMessagesReachTheAPIAndTheDevicesAndComeBack) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  // One worker: requests run one after the other, so "nothing was answered" can be seen.
  Start("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d", {{"TARN_SC_EDGELINK_WORKERS", "1"}});
  if (HasFatalFailure()) return;

  // "query" is the site's own GraphQL API, with the cloud's permission token.
  json headers{{"x-tarn-user-permission", {Token({"qiv_viewer"})}},
               {"content-type", {"application/json"}}};
  auto a = Exchange(
      Request("c-query", "POST", "query", headers, json{{"query", "{ site { name } }"}}.dump()));
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Success"], json::array({"200"}))
      << a.messages[0].dump();
  EXPECT_EQ(json::parse(a.body())["data"]["site"]["name"], "E2E") << a.body();
  // The members in the protocol's order.
  EXPECT_EQ(a.messages[0]["cloudSession"]["requestId"], "req-c-query");
  EXPECT_EQ(a.messages[0]["seqNumber"], 0);
  EXPECT_EQ(a.messages[0]["final"], true);
  {
    auto raw = sig->Received();
    auto it = std::find_if(raw.begin(), raw.end(), [](const std::string& t) {
      return t.find("c-query") != std::string::npos;
    });
    ASSERT_NE(it, raw.end());
    EXPECT_TRUE(it->starts_with(
        R"({"apiVersion":"1.0","type":"downlinkResponse","deviceResponse":{"headers":)"))
        << *it;
  }

  // Without headers: refused before anything is sent.
  a = Exchange(Request("c-nohdr", "POST", "query", json::object(), "{}"));
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(a.body(), "request failed");
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Error"], json::array({"unexpected"}));

  // A device path goes to the device-access service with the prefix removed, in any case.
  a = Exchange(
      Request("c-dev", "GET", "ZEMRA/tarn-cgi/param.cgi?action=list", {{"x-cloud", {"v"}}}));
  EXPECT_EQ(a.status(), 200) << a.body();
  auto seen = access->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/tarn-cgi/param.cgi?action=list");
  EXPECT_EQ(seen.back().headers["x-cloud"], "v");

  // Media paths, tricks included, never reach it.
  const std::size_t before = access->Requests().size();
  int n = 0;
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"zemra/axis-cgi/mjpg/video.cgi?resolution=640x480", "axis-cgi/mjpg/video.cgi"},
           {"zemra/axis-cgi/media.amp?x=/y", "axis-cgi/media.amp"},
           {"zemra/a/%2e%2e/video.cgi", "a/%2e%2e/video.cgi"},
           {"zemra/a/VIDEO.MJPG", "a/VIDEO.MJPG"},
           {"zemra/../param.cgi", "../param.cgi"}}) {
    a = Exchange(Request("c-r" + std::to_string(++n), "GET", url, {{"x", {"1"}}}));
    EXPECT_EQ(a.status(), 403) << url;
    EXPECT_EQ(a.body(), fmt::format("Request {} is restricted", shown)) << url;
    EXPECT_TRUE(a.headers().is_object() && a.headers().empty()) << a.headers().dump();
  }
  EXPECT_EQ(access->Requests().size(), before);

  // 100,000 bytes go back in three messages: 92,160, 7,840, then an empty final one.
  a = Exchange(Request("c-big", "GET", "zemra/__size/100000", {{"x", {"1"}}}));
  ASSERT_EQ(a.messages.size(), 3u);
  EXPECT_EQ(base64::Decode(a.messages[0]["deviceResponse"]["payload"].get<std::string>())->size(),
            92160u);
  EXPECT_EQ(base64::Decode(a.messages[1]["deviceResponse"]["payload"].get<std::string>())->size(),
            7840u);
  EXPECT_TRUE(a.messages[2]["deviceResponse"]["payload"].is_null());
  EXPECT_EQ(a.messages[1]["deviceResponse"]["statusCode"], 0);
  EXPECT_TRUE(a.messages[1]["deviceResponse"]["headers"].is_null());
  EXPECT_FALSE(a.messages[1]["final"].get<bool>());
  EXPECT_TRUE(a.messages[2]["final"].get<bool>());
  EXPECT_EQ(a.messages[2]["seqNumber"], 2);
  EXPECT_EQ(a.body(), std::string(100000, 'x'));

  // One byte over 10,240,000 is not relayed.
  a = Exchange(Request("c-huge", "GET", "zemra/__size/10240001", {{"x", {"1"}}}));
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Error"], json::array({"unexpected"}));
  a = Exchange(Request("c-max", "GET", "zemra/__size/10240000", {{"x", {"1"}}}), 60s);
  EXPECT_EQ(a.body().size(), 10240000u);

  // The video management system is refused.
  a = Exchange(Request("c-kvx", "GET", "kvx/cameras", {{"x", {"1"}}}));
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Error"], json::array({"unexpected"}));

  // The schedule reload of a device the site streams nothing for: 500 with the collector's
  // error (the 204 of a site device: MetadataEventsEndToEnd); a reload naming nothing: 500.
  a = Exchange(Request("c-reload", "POST", "metadata-events/reload", {{"x", {"1"}}},
                       json{{"deviceId", "d-1"}, {"serialNumber", "S1"}}.dump()));
  EXPECT_EQ(a.status(), 500);
  EXPECT_EQ(a.body(),
            "failed to update metadata schedules: device S1 has not been started. Use the Start "
            "method to start the metadata subscription, corrId: c-reload");
  a = Exchange(Request("c-reload0", "POST", "metadata-events/reload", {{"x", {"1"}}},
                       json{{"deviceId", ""}, {"serialNumber", ""}}.dump()));
  EXPECT_EQ(a.status(), 500);
  EXPECT_EQ(a.body(), "missing deviceId and serialNumber in metadata schedule, corrId: c-reload0");

  // skipResponse: the request is made, nothing is answered. The next request (one worker)
  // runs after it.
  json skip = Request("c-skip", "GET", "zemra/__echo", {{"x", {"1"}}}, "skipped");
  skip["skipResponse"] = true;
  sig->Send(skip.dump());
  ASSERT_TRUE(Eventually([&] { return access->Requests().back().body == "skipped"; }, 30s));
  a = Exchange(Request("c-after", "GET", "zemra/__echo", {{"x", {"1"}}}, "after"));
  EXPECT_EQ(a.body(), "after");
  EXPECT_TRUE(Of(sig->Received(), "c-skip").empty());
  // A failing skipResponse request is still answered.
  skip = Request("c-skipfail", "GET", "zemra/video.cgi", {{"x", {"1"}}});
  skip["skipResponse"] = true;
  a = Exchange(skip);
  EXPECT_EQ(a.status(), 403);

  // Chunks in the order 2, 1, 0, 3: the body is put back in order and streamed.
  sig->Send(Chunk("c-ch", 2, false, "cc").dump());
  sig->Send(Chunk("c-ch", 1, false, "bb").dump());
  sig->Send(Chunk("c-ch", 0, false, "aa", "zemra/__echo", {{"x", {"1"}}}).dump());
  sig->Send(Chunk("c-ch", 3, true, "dd").dump());
  a = Await("c-ch");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.body(), "aabbccdd");
  EXPECT_EQ(access->Requests().back().headers["transfer-encoding"], "chunked");
  // A final chunk without payload ends the body after chunk 0's.
  sig->Send(Chunk("c-ch2", 0, false, "only", "zemra/__echo", {{"x", {"1"}}}).dump());
  sig->Send(Chunk("c-ch2", 1, true, std::nullopt).dump());
  EXPECT_EQ(Await("c-ch2").body(), "only");
  // A chunked request to the video management system is refused.
  sig->Send(Chunk("c-ch3", 0, false, "x", "kvx/upload", {{"x", {"1"}}}).dump());
  a = Await("c-ch3");
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Error"], json::array({"unexpected"}));

  // Nothing listening: connection refused.
  access->Stop();
  a = Exchange(Request("c-refused", "GET", "zemra/param.cgi", {{"x", {"1"}}}));
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Error"], json::array({"connection-refused"}))
      << LogNote(site.Log());

  EXPECT_EQ(proc->Stop(30s), "") << LogNote(site.Log());
}

TEST_F(EdgeLinkEndToEnd, AChunkedRequestWithAMissingChunkTimesOutAfterThirtySeconds) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  Start("7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e");
  if (HasFatalFailure()) return;
  sig->Send(Chunk("c-gap", 0, false, "aa", "zemra/__echo", {{"x", {"1"}}}).dump());
  const auto sent = std::chrono::steady_clock::now();
  sig->Send(Chunk("c-gap", 2, true, "cc").dump());
  auto a = Await("c-gap", 60s);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(a.body(), "request failed");
  EXPECT_EQ(a.headers()["X-Tarn-Remote-Access-Error"], json::array({"request-timeout"}));
  EXPECT_GE(took, 29s);  // the limit counts from chunk 0's arrival, just before `sent`
  // The chunk that came too late is dropped: nothing more is answered.
  sig->Send(Chunk("c-gap", 1, false, "bb").dump());
  sig->Send(Request("c-next", "GET", "zemra/__echo", {{"x", {"1"}}}, "n").dump());
  EXPECT_EQ(Await("c-next").body(), "n");
  EXPECT_EQ(Of(sig->Received(), "c-gap").size(), 1u);
  EXPECT_EQ(proc->Stop(30s), "") << LogNote(site.Log());
}

}  // namespace
}  // namespace simcloud
