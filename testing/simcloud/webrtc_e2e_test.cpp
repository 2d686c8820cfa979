// The built executable opens WebRTC sessions that the simulated signaling service relays from
// an aiortc client: the client's data channels carry TLS and HTTP to the site's own HTTPS API.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/signaling.h"
#include "testing/webrtcpeer/webrtcpeer.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Set up during static initialisation, before a test body runs; the test only asks whether it
// worked and skips if not.
static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "6c5b4a39-2817-4f6e-9d5c-4b3a29180f7e";
constexpr const char* kSite = "1b2c3d4e-5f60-4718-92a3-b4c5d6e7f809";
// The key is nullable: the test first sends null to obtain a public key, then sends that key back.
constexpr const char* kEnable = R"(mutation E($key: String) {
    enableSiteRemoteAccess(input: {registeredPublicKey: $key}) { publicKey } })";
constexpr const char* kStatus = "{ site { remoteAccess { status } } }";

// The client ID here has to match the one the relay sends and the one the test expects in the
// site's messages.
json InitSession(const std::string& session) {
  return {{"type", "initSession"},
          {"clientId", "client-1"},
          {"data", {{"sessionId", session}, {"sessionRequest", {{"sessionType", "data"}}}}}};
}

// Relays between the signaling service and the aiortc peer as the cloud would: the site's
// offer and candidates of one session to the peer, the peer's answer and candidates back
// (with candidates_first, the peer's candidates go before its answer).
class Relay {
 public:
  // The thread starts in the constructor's body, when the other members are ready for Run. The
  // service and the peer are held by reference and must outlive the relay.
  Relay(Signaling& sig, webrtcpeer::Peer& peer, std::string session, bool candidates_first = false)
      : sig_(sig), peer_(peer), session_(std::move(session)), candidates_first_(candidates_first) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // Returns a copy, as Run may append at any moment.
  std::vector<json> Site() {
    std::lock_guard l(mu_);
    return site_;
  }

 private:
  void Run(std::stop_token st) {
    // Received() returns the whole history on each call, so this index marks how far it has been
    // handled and keeps a message from being relayed twice.
    std::size_t seen = 0;
    bool offered = false;
    std::vector<json> held;  // candidates that came before the offer
    while (!st.stop_requested()) {
      auto received = sig_.Received();
      for (; seen < received.size(); ++seen) {
        auto j = json::parse(received[seen], nullptr, false);
        if (j.is_discarded() || j.value("type", "") != "signaling") continue;
        // Several sessions share the one signaling service. Dropping the others here is what
        // leaves the "unanswered" session without an answer.
        if (j["data"].value("sessionId", "") != session_) continue;
        {
          std::lock_guard l(mu_);
          // Recorded before the offer check below, so a repeated offer is visible to the test even
          // though the peer does not get it.
          site_.push_back(j);
        }
        auto send = [&](const json& c) {
          peer_.Send({{"cmd", "candidate"},
                      {"candidate", c["candidate"]},
                      {"sdpMid", c["sdpMid"]},
                      {"sdpMLineIndex", c["sdpMLineIndex"]}});
        };
        // Only the first offer of the session reaches the peer. When the test starts the same
        // session again, the new offer is just recorded and stays unanswered.
        if (j["data"].contains("sdpOffer") && !offered) {
          offered = true;
          peer_.Send({{"cmd", "offer"}, {"sdp", j["data"]["sdpOffer"]["sdp"]}, {"trickle", true}});
          for (const auto& c : held) send(c);
          held.clear();
        } else if (j["data"].contains("candidate")) {
          // A candidate means nothing to the peer before it has the offer, so early ones wait in
          // held and follow the offer in their order of arrival.
          if (offered)
            send(j["data"]["candidate"]);
          else
            held.push_back(j["data"]["candidate"]);
        }
      }
      auto is_signal = [](const json& e) {
        auto ev = e.value("event", "");
        return ev == "answer" || ev == "candidate";
      };
      auto to_site = [&](const json& data) {
        sig_.Send(json{{"type", "signaling"}, {"clientId", "client-1"}, {"data", data}}.dump());
      };
      std::optional<json> answer;  // held back behind the candidates
      // Takes the peer's signals until none comes within 20 ms, then goes back to the site's
      // messages. This wait also paces the outer loop, which has no other pause.
      while (auto e = peer_.WaitEvent(is_signal, 20ms)) {
        json data{{"sessionId", session_}};
        if ((*e)["event"] == "answer") {
          data["sdpAnswer"] = {{"sdp", (*e)["sdp"]}};
          if (candidates_first_) {
            // Kept until the loop has run dry, so the candidates found in the same pass overtake
            // it.
            answer = data;
            continue;
          }
        } else {
          data["candidate"] = {{"candidate", (*e)["candidate"]},
                               {"sdpMid", (*e)["sdpMid"]},
                               {"sdpMLineIndex", (*e)["sdpMLineIndex"]}};
        }
        to_site(data);
      }
      if (answer) to_site(*answer);  // the service relays in order
    }
  }
  Signaling& sig_;
  webrtcpeer::Peer& peer_;
  std::string session_;
  bool candidates_first_;
  std::mutex mu_;
  std::vector<json> site_;
  // Declared last so that it is destroyed first: the jthread asks Run to stop and joins it while
  // the mutex and the list still exist.
  std::jthread thread_;
};

// Picks the statistics messages of one metric out of everything received, in order of arrival, so
// index 0 is the oldest report.
std::vector<json> IceStats(Signaling& sig, const std::string& metric) {
  std::vector<json> out;
  for (const auto& m : sig.Received()) {
    auto j = json::parse(m, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "icestats" &&
        j.value("metricName", "") == metric)
      out.push_back(j);
  }
  return out;
}

// One process serves the whole test and the steps build on each other: later checks count offers
// and reports that earlier sessions left behind, so moving a step changes the expected numbers.
TEST(WebRTCEndToEnd, AClientsTwoChannelsRunGraphQLQueriesOverTLSThroughOneSession) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  std::string why;
  if (!webrtcpeer::Available(&why)) SC_SKIP_MISSING() << why;
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.orgName = "Org WebRTC", .api = false});
  if (HasFatalFailure()) return;
  auto sig = Signaling::Start(kOrg);
  ASSERT_TRUE(sig) << sig.error().Message();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the executable is given its path.
  std::ofstream(site.dir / "signaling-ca.pem") << (*sig)->CACertPEM();
  const int port = APIPort(site.dir.path());
  const auto log = site.Log();
  auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1",
                           {{"TARN_SC_SIGNALING_HOST_PROD", (*sig)->Host()},
                            {"TARN_SC_SIGNALING_HOST_STAGING", (*sig)->Host()},
                            {"TARN_SC_SIGNALING_CA_FILE", (site.dir / "signaling-ca.pem").string()},
                            {"TARN_SC_WEBRTC_LOCAL_ADDRESSES", "127.0.0.1"}});
  // The API client below needs the port to be served, and the log line is the sign of that.
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
      << LogNote(log);
  APIClient api(*site.cloud, port);
  // The null key asks the site for its public key. The signaling service must know that key before
  // the second call, after which the test expects the site to connect.
  json r = api.Admin(kEnable, {{"key", nullptr}});
  const std::string pub = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
  ASSERT_FALSE(pub.empty()) << r.dump();
  (*sig)->RegisterTarget(kSite, pub);
  r = api.Admin(kEnable, {{"key", pub}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE((*sig)->WaitLive(1, 60s)) << LogNote(log);

  // An offer nobody answers is removed after 30 s (checked at the end).
  (*sig)->Send(InitSession("unanswered").dump());
  // A bad answer removes its session.
  (*sig)->Send(InitSession("bad-answer").dump());

  // Declared before the relay that refers to it, so it is destroyed only after the relay's thread
  // has been joined.
  webrtcpeer::Peer peer;
  Relay relay(**sig, peer, "sess-1");
  (*sig)->Send(InitSession("sess-1").dump());
  auto state = peer.WaitEvent(
      [](const json& e) {
        return e.value("event", "") == "state" && e.value("state", "") == "connected";
      },
      60s);
  ASSERT_TRUE(state) << json(peer.Events()).dump() << LogNote(log);

  // Signed with the key of the simulated cloud's organisation CA and issued for the same
  // organisation as the site. The later query on the second peer uses it again.
  const std::string token = testjwt::Mint("RS256", site.cloud->OrgCA().key_pem,
                                          {{"iss", "JWTSigner"},
                                           {"organizationId", kOrg},
                                           {"operations", {"qiv_viewer"}},
                                           {"sub", "user-7"}});
  // Both queries are sent before either answer is awaited, so the two channels are in use within
  // the same session.
  for (const char* label : {"query-1", "query-2"})
    peer.Send({{"cmd", "query"},
               {"label", label},
               {"path", "/query"},
               {"headers", {{"X-Tarn-User-Permission", token}}},
               {"query", kStatus}});
  // The answers may come in either order, so labels are collected in a set; the same label twice
  // would leave its size at 1.
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto res = peer.WaitEvent(
        [](const json& e) {
          // Errors match too, so a failed query ends the wait at once and shows its text instead
          // of running into the timeout.
          auto ev = e.value("event", "");
          return (ev == "result" || ev == "error") && e.value("cmd", "") == "query";
        },
        60s);
    ASSERT_TRUE(res) << json(peer.Events()).dump() << LogNote(log);
    ASSERT_EQ((*res)["event"], "result") << res->dump();
    EXPECT_EQ((*res)["status"], 200) << res->dump();
    auto body = json::parse((*res)["body"].get<std::string>(), nullptr, false);
    EXPECT_EQ(body["data"]["site"]["remoteAccess"]["status"], "ENABLED_ONLINE") << res->dump();
    answered.insert((*res)["label"]);
  }
  EXPECT_EQ(answered.size(), 2u);

  // The session's own messages all carry its correlation ID; no link-local candidate went out.
  for (const auto& m : relay.Site()) {
    // The ID is the session ID with a prefix: "sess-1" gives "RAS-sess-1".
    EXPECT_EQ(m["correlationId"], "RAS-sess-1");
    EXPECT_EQ(m["clientId"], "client-1");
    if (m["data"].contains("candidate")) {
      EXPECT_EQ(m["data"]["candidate"]["candidate"].get<std::string>().find(" 169.254."),
                std::string::npos);
    }
  }
  // The report arrives on its own time, and indexing an empty list would be undefined, so its
  // arrival is awaited first.
  ASSERT_TRUE(Eventually([&] { return !IceStats(**sig, "ConnectionSetupDuration").empty(); }, 30s));
  auto setup = IceStats(**sig, "ConnectionSetupDuration")[0];
  EXPECT_EQ(setup["connType"], "p2p");
  EXPECT_GT(setup["connectionSetupDuration"].get<int>(), 0);
  EXPECT_LT(setup["connectionSetupDuration"].get<int>(), 30000);
  EXPECT_EQ(setup["orgId"], kOrg);
  EXPECT_EQ(setup["targetId"], kSite);

  // The bad answer of the other session.
  (*sig)->Send(json{{"type", "signaling"},
                    {"clientId", "client-1"},
                    {"data", {{"sessionId", "bad-answer"}, {"sdpAnswer", {{"sdp", "not an sdp"}}}}}}
                   .dump());
  // The log is the evidence here, since the relay follows only "sess-1" and sees nothing of this
  // session.
  EXPECT_TRUE(testing_support::WaitForText(
      log, "Failed to handle answer, removing session: failed to set answer", 30s))
      << LogNote(log);

  // The same session ID again: the old connection is closed, a new offer goes out.
  const auto offers = [&] {
    // Each comparison adds 0 or 1, and the relay has kept the messages of this session alone.
    int n = 0;
    for (const auto& m : relay.Site()) n += m["data"].contains("sdpOffer");
    return n;
  };
  (*sig)->Send(InitSession("sess-1").dump());
  // One offer dates from the first start of the session and one from the restart.
  ASSERT_TRUE(Eventually([&] { return offers() == 2; }, 30s)) << LogNote(log);
  // The replaced session reports its bytes as it ends.
  ASSERT_TRUE(Eventually([&] { return !IceStats(**sig, "Connection").empty(); }, 30s))
      << LogNote(log);
  auto conn = IceStats(**sig, "Connection")[0];
  EXPECT_EQ(conn["connType"], "p2p");
  EXPECT_EQ(conn["localConnType"], "host");
  EXPECT_EQ(conn["first"], true);
  EXPECT_GT(conn["bytes"].get<double>(), 0.0);
  // The report tells the kind of connection but must not carry the local address.
  EXPECT_FALSE(conn.contains("localIp"));
  EXPECT_TRUE(
      testing_support::WaitForText(log, "ICESTAT: Summary conn type: p2p total bytes: ", 30s));

  // This session's time ran alongside the steps above, so usually little of the wait is left.
  EXPECT_TRUE(testing_support::WaitForText(
      log, "Connection was not established, removing session: unanswered", 60s))
      << LogNote(log);

  // The client's candidates come before its answer: the site holds them and adds them with
  // the answer, so the selected pair's remote end is the client's host candidate (not one
  // learnt from its checks).
  webrtcpeer::Peer early_peer;
  // The first relay is still running, but it drops messages of "sess-2", so the two do not mix.
  Relay early_relay(**sig, early_peer, "sess-2", /*candidates_first=*/true);
  (*sig)->Send(InitSession("sess-2").dump());
  ASSERT_TRUE(early_peer.WaitEvent(
      [](const json& e) {
        return e.value("event", "") == "state" && e.value("state", "") == "connected";
      },
      60s))
      << json(early_peer.Events()).dump() << LogNote(log);
  early_peer.Send({{"cmd", "query"},
                   {"label", "query-3"},
                   {"path", "/query"},
                   {"headers", {{"X-Tarn-User-Permission", token}}},
                   {"query", kStatus}});
  // Takes the first event about the query, be it a result or an error; the status check below
  // tells them apart.
  auto res = early_peer.WaitEvent([](const json& e) { return e.value("cmd", "") == "query"; }, 60s);
  ASSERT_TRUE(res) << json(early_peer.Events()).dump() << LogNote(log);
  EXPECT_EQ((*res)["status"], 200) << res->dump();
  // Filters by type so that a report of another kind cannot shift the index used below.
  const auto p2p = [&] {
    std::vector<json> out;
    for (auto& c : IceStats(**sig, "Connection"))
      if (c.value("connType", "") == "p2p") out.push_back(c);
    return out;
  };
  (*sig)->Send(InitSession("sess-2").dump());  // replaced: its report comes
  ASSERT_TRUE(Eventually([&] { return p2p().size() == 2; }, 30s)) << LogNote(log);
  // The report of "sess-1" was awaited earlier, so index 1 belongs to "sess-2".
  EXPECT_EQ(p2p()[1]["remoteConnType"], "host") << p2p()[1].dump();

  // A signaling drop closes every session: the site comes back with none of them.
  const std::size_t attempts = (*sig)->Attempts().size();
  (*sig)->CloseAll();
  // The count was read before the connections were closed, so one more attempt proves a new
  // connection. Waiting for a live one alone could be met by the old connection.
  ASSERT_TRUE((*sig)->WaitAttempts(attempts + 1, 60s)) << LogNote(log);
  ASSERT_TRUE((*sig)->WaitLive(1, 60s)) << LogNote(log);
  (*sig)->Send(json{{"type", "signaling"},
                    {"clientId", "client-1"},
                    {"data",
                     {{"sessionId", "sess-2"},
                      {"candidate",
                       {{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"},
                        {"sdpMid", "0"},
                        {"sdpMLineIndex", 0}}}}}}
                   .dump());
  // The session was running before the drop, so this line shows that it was removed and not merely
  // cut off from signaling.
  EXPECT_TRUE(testing_support::WaitForText(
      log, "Received ice candidate for a non-existing session: sess-2", 30s))
      << LogNote(log);
  EXPECT_EQ(p->Stop(30s), "") << LogNote(log);
}

}  // namespace
}  // namespace simcloud
