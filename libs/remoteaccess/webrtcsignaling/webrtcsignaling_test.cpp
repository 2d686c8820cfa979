#include "remoteaccess/webrtcsignaling/webrtcsignaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "remoteaccess/log/recorder_test.h"
#include "remoteaccess/webrtcproxy/fakes_test.h"
#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"

namespace webrtcsignaling {
namespace {

using nlohmann::json;
using webrtcproxy::PeerConnectionState;
using namespace std::chrono_literals;

// The handler's clock: the manual scheduler's, from a fixed start, plus what a test adds.
class FakeClock {
 public:
  explicit FakeClock(utils::Scheduler& s) : sched_(s) {}
  std::chrono::steady_clock::time_point Now() {
    return std::chrono::steady_clock::time_point{} + 1000h + extra +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(sched_.Elapsed());
  }
  std::chrono::milliseconds extra{0};

 private:
  utils::Scheduler& sched_;
};

// A channel whose close waits at a gate: the bridge that ends it has not yet handed over its
// bytes.
class SlowClosingChannel : public webrtcproxy::FakeDataChannel {
 public:
  SlowClosingChannel(std::string label, testing_support::Gate& gate)
      : FakeDataChannel(std::move(label)), gate_(gate) {}
  void Close() override {
    gate_.Pass();
    FakeDataChannel::Close();
  }

 private:
  testing_support::Gate& gate_;
};

class FakePC : public webrtcproxy::PeerConnection {
 public:
  void OnICECandidate(std::function<void(std::optional<webrtcproxy::ICECandidate>)> h) override {
    on_candidate = std::move(h);
  }
  void OnICEConnectionStateChange(std::function<void(std::string_view)>) override {}
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> h) override {
    on_state = std::move(h);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<webrtcproxy::DataChannel>)> h) override {
    on_channel = std::move(h);
  }
  errors::Result<std::shared_ptr<webrtcproxy::DataChannel>> CreateDataChannel(
      const std::string& label) override {
    labels.push_back(label);
    if (close_gate) return std::make_shared<SlowClosingChannel>(label, *close_gate);
    return std::make_shared<webrtcproxy::FakeDataChannel>(label);
  }
  errors::Result<std::string> CreateOfferAndSetLocal() override { return std::string("v=0 offer"); }
  errors::Status SetRemoteAnswer(const std::string& sdp) override {
    if (sdp == "bad") return errors::Fail("no media in the answer");
    remote = true;
    return {};
  }
  bool HasRemoteDescription() const override { return remote; }
  errors::Status AddICECandidate(const webrtcproxy::ICECandidateInit& c) override {
    added.push_back(c);
    return {};
  }
  webrtcproxy::StatsReport GetStats() override { return report; }
  errors::Status Close() override {
    ++closed;
    return {};
  }
  void Candidate(const std::string& address) {
    on_candidate(webrtcproxy::ICECandidate{
        .address = address,
        .init = {.candidate = "candidate:1 1 UDP 2 " + address + " 5000 typ host",
                 .sdpMLineIndex = 0,
                 .sdpMid = "0"}});
  }

  std::function<void(std::optional<webrtcproxy::ICECandidate>)> on_candidate;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(std::shared_ptr<webrtcproxy::DataChannel>)> on_channel;
  std::vector<std::string> labels;
  std::vector<webrtcproxy::ICECandidateInit> added;
  webrtcproxy::StatsReport report;
  bool remote = false;
  int closed = 0;
  testing_support::Gate* close_gate = nullptr;
  webrtcproxy::Configuration config;
  std::optional<webrtcproxy::ProxySettings> proxy;
};

class FakeAPI : public webrtcproxy::API {
 public:
  errors::Result<std::shared_ptr<webrtcproxy::PeerConnection>> NewPeerConnection(
      const webrtcproxy::Configuration& c,
      const std::optional<webrtcproxy::ProxySettings>& p) override {
    auto pc = std::make_shared<FakePC>();
    pc->config = c;
    pc->proxy = p;
    std::lock_guard l(mu);
    pc->close_gate = close_gate;
    made.push_back(pc);
    return pc;
  }
  std::shared_ptr<FakePC> Last() {
    std::lock_guard l(mu);
    return made.back();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<FakePC>> made;
  testing_support::Gate* close_gate = nullptr;  // for the channels of connections made next
};

class FakeWriter : public signalingservice::SignalingServiceWriter {
 public:
  errors::Status WriteJSON(const json& v) override {
    std::lock_guard l(mu);
    if (fail) return errors::Fail("websocket: close sent");
    sent.push_back(v);
    texts.push_back(v.dump());
    return {};
  }
  // As the connection writes it: the text as it was built.
  errors::Status WriteJSONText(std::string_view text) override {
    std::lock_guard l(mu);
    if (fail) return errors::Fail("websocket: close sent");
    sent.push_back(json::parse(text));
    texts.emplace_back(text);
    return {};
  }
  // The texts of the messages Of gives, in the same order.
  std::vector<std::string> TextsOf(const std::string& type, const std::string& key = "") {
    std::vector<std::string> out;
    for (const auto& j : Of(type, key)) {
      std::lock_guard l(mu);
      for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i] == j && std::find(out.begin(), out.end(), texts[i]) == out.end()) {
          out.push_back(texts[i]);
          break;
        }
    }
    return out;
  }
  std::vector<json> Of(const std::string& type, const std::string& key = "") {
    std::lock_guard l(mu);
    std::vector<json> out;
    for (auto& j : sent)
      if (j.value("type", "") == type &&
          (key.empty() || (j.contains("data") && j["data"].contains(key)) ||
           j.value("metricName", "") == key))
        out.push_back(j);
    return out;
  }
  std::mutex mu;
  std::vector<json> sent;
  std::vector<std::string> texts;
  bool fail = false;
};

webrtcproxy::StatsReport Pair(const std::string& local_type, const std::string& remote_type) {
  return {
      .pairs = {{.state = "succeeded",
                 .nominated = true,
                 .localCandidateId = "L",
                 .remoteCandidateId = "R"}},
      .candidates = {
          {.id = "L", .candidateType = local_type, .networkType = "udp4", .address = "127.0.0.1"},
          {.id = "R",
           .candidateType = remote_type,
           .networkType = "udp4",
           .address = "127.0.0.2"}}};
}

std::string Init(const std::string& session, const std::string& type = "data", json turn = nullptr,
                 json stun = nullptr) {
  json j{{"type", "initSession"},
         {"clientId", "client-1"},
         {"correlationId", "c"},
         {"data", {{"sessionId", session}, {"sessionRequest", {{"sessionType", type}}}}}};
  if (!turn.is_null()) j["turnServers"] = turn;
  if (!stun.is_null()) j["stunServers"] = stun;
  return j.dump();
}

std::string Signal(json data) {
  return json{{"type", "signaling"}, {"clientId", "client-1"}, {"data", data}}.dump();
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ralog::SetCustomLogger(log_);
    Make({});
  }
  void TearDown() override {
    handler_.reset();
    ralog::SetCustomLogger(nullptr);
  }
  void Make(Options o) {
    if (handler_) handler_->OnDisconnect();
    o.api = api_;
    o.scheduler = &sched_;
    o.now = [this] { return clock_.Now(); };
    if (o.dataProxyAddress.empty())
      o.dataProxyAddress = "127.0.0.1:1";  // nothing listens: bridges fail to dial
    if (!o.networkProxy) o.networkProxy = [this] { return proxy_; };
    handler_ = std::make_shared<MessageHandler>(std::move(o));
    ASSERT_TRUE(handler_->Setup({}, writer_, "org-1", "target-1"));
  }
  std::pair<bool, errors::Status> Handle(const std::string& m) {
    return handler_->HandleMessage(m);
  }
  bool Logged(const std::string& line) {
    std::lock_guard l(log_->mu);
    return std::find(log_->lines.begin(), log_->lines.end(), line) != log_->lines.end();
  }

  std::shared_ptr<ralog::RecordingLogger> log_ = std::make_shared<ralog::RecordingLogger>();
  utils::Scheduler sched_{{.manual = true}};
  FakeClock clock_{sched_};
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  FakeWriter writer_;
  std::string proxy_;
  std::shared_ptr<MessageHandler> handler_;
};

TEST_F(HandlerTest, AnInitSessionIsAnsweredWithAnOfferAndTrickledCandidatesUnderOneCorrelationID) {
  auto [handled, err] = Handle(Init(
      "s1", "data",
      json::array({{{"urls", {"turn:127.0.0.1:3478?transport=udp"}},
                    {"username", "u"},
                    {"password", "p"}}}),
      json::array({{{"urls", {"stun:127.0.0.1:3478"}}, {"username", "x"}, {"password", "y"}}})));
  EXPECT_TRUE(handled);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(handler_->SessionCount(), 1);
  auto pc = api_->Last();
  ASSERT_EQ(pc->config.iceServers.size(), 2u);
  EXPECT_EQ(pc->config.iceServers[0].urls[0], "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(pc->config.iceServers[0].credential, "p");
  EXPECT_EQ(pc->config.iceServers[1].urls[0], "stun:127.0.0.1:3478");
  EXPECT_EQ(pc->config.iceServers[1].username, "");  // STUN servers by their URLs alone
  EXPECT_EQ(pc->config.iceTransportPolicy, webrtcproxy::ICETransportPolicy::kAll);
  // "first" (never bridged) and the site's UUID-labelled channel.
  ASSERT_EQ(pc->labels.size(), 2u);
  EXPECT_EQ(pc->labels[0], "first");
  EXPECT_EQ(pc->labels[1].size(), 36u);
  EXPECT_TRUE(
      log_->WaitFor("WARN Could not dial, dial tcp 127.0.0.1:1: connect: Connection refused"));

  pc->Candidate("127.0.0.1");
  pc->Candidate("169.254.10.1");
  pc->Candidate("fe80::1");
  pc->Candidate("host.local");
  pc->on_candidate(std::nullopt);  // the end of gathering sends nothing
  auto offers = writer_.Of("signaling", "sdpOffer");
  ASSERT_EQ(offers.size(), 1u);
  // Member for member in the protocol's order, not sorted.
  EXPECT_EQ(
      writer_.TextsOf("signaling", "sdpOffer"),
      std::vector<std::string>{
          R"({"type":"signaling","clientId":"client-1","data":{"sessionId":"s1","sdpOffer":{"sdp":"v=0 offer"}},"correlationId":"RAS-s1"})"});
  auto cands = writer_.Of("signaling", "candidate");
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0]["data"]["candidate"]["candidate"],
            "candidate:1 1 UDP 2 127.0.0.1 5000 typ host");
  EXPECT_EQ(cands[1]["data"]["candidate"]["candidate"],
            "candidate:1 1 UDP 2 host.local 5000 typ host");
  for (auto& c : cands) EXPECT_EQ(c["correlationId"], "RAS-s1");
  EXPECT_EQ(
      writer_.TextsOf("signaling", "candidate")[0],
      R"({"type":"signaling","clientId":"client-1","data":{"sessionId":"s1","candidate":{"candidate":"candidate:1 1 UDP 2 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"}},"correlationId":"RAS-s1"})");
  EXPECT_TRUE(
      Logged("WARN Unable to check if address 'host.local' is a local link address, err: unable to "
             "parse address host.local"));
  EXPECT_TRUE(
      Logged("DEBUG Address 169.254.10.1 was a link local address, prevented it from being sent as "
             "an ice candidate"));
}

TEST_F(HandlerTest, UnsupportedInitSessionsAreHandledWithoutASessionOrAReply) {
  for (auto [type, id] : std::vector<std::pair<std::string, std::string>>{
           {"Data", "s"}, {"", "s"}, {"video", "s"}, {"data", ""}}) {
    auto [handled, err] = Handle(Init(id, type));
    EXPECT_TRUE(handled);
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(handler_->SessionCount(), 0);
  EXPECT_TRUE(writer_.sent.empty());
  EXPECT_TRUE(Logged(
      R"(WARN Received unsupported init session data: {"sessionId":"s","sessionRequest":{"sessionType":"Data"}})"));
  auto [handled, err] = Handle(R"({"type":"initSession","data":{"sessionId":5}})");
  EXPECT_TRUE(handled);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("failed to read init session: ", 0), 0u);
  EXPECT_FALSE(Handle(R"({"type":"edge"})").first);
}

TEST_F(HandlerTest, ARepeatedSessionIDReplacesTheSessionAndTheOldOnesReportsTouchNothing) {
  ASSERT_TRUE(Handle(Init("s1")).second);
  auto old = api_->Last();
  ASSERT_TRUE(Handle(Init("s1")).second);
  auto now = api_->Last();
  EXPECT_NE(old, now);
  EXPECT_EQ(old->closed, 1);
  EXPECT_EQ(writer_.Of("signaling", "sdpOffer").size(), 2u);
  old->on_state(PeerConnectionState::kClosed);  // late report of the replaced connection
  EXPECT_EQ(handler_->SessionCount(), 1);
  EXPECT_EQ(now->closed, 0);
  now->on_state(PeerConnectionState::kFailed);
  EXPECT_EQ(handler_->SessionCount(), 0);
  EXPECT_EQ(now->closed, 1);
}

TEST_F(HandlerTest, ACandidateBeforeTheAnswerIsAddedWithItOrDroppedAfterFiveSeconds) {
  ASSERT_TRUE(Handle(Init("s1")).second);
  auto pc = api_->Last();
  json cand{{"sessionId", "s1"},
            {"candidate",
             {{"candidate", "candidate:9 1 UDP 1 127.0.0.1 9 typ host"},
              {"sdpMLineIndex", 0},
              {"sdpMid", "0"}}}};
  ASSERT_TRUE(Handle(Signal(cand)).second);
  EXPECT_TRUE(pc->added.empty());
  sched_.Advance(4900ms);
  ASSERT_TRUE(Handle(Signal({{"sessionId", "s1"},
                             {"sdpAnswer", {{"sdp", "v=0 answer"}}},
                             {"candidate", cand["candidate"]}}))
                  .second);
  ASSERT_EQ(pc->added.size(), 1u);  // the held one; the one beside the answer is not applied
  EXPECT_EQ(pc->added[0].sdpMid, "0");
  ASSERT_TRUE(Handle(Signal(cand)).second);  // after the answer: at once
  EXPECT_EQ(pc->added.size(), 2u);

  ASSERT_TRUE(Handle(Init("s2")).second);
  auto pc2 = api_->Last();
  ASSERT_TRUE(Handle(Signal({{"sessionId", "s2"}, {"candidate", cand["candidate"]}})).second);
  sched_.Advance(5s);
  EXPECT_TRUE(
      log_->WaitFor("WARN Failed to try and add ice candidate: gave up adding ice candidate"));
  ASSERT_TRUE(Handle(Signal({{"sessionId", "s2"}, {"sdpAnswer", {{"sdp", "v=0 answer"}}}})).second);
  EXPECT_TRUE(pc2->added.empty());
}

TEST_F(HandlerTest, SignalingMessagesThatFailOrMissTheirSession) {
  ASSERT_TRUE(Handle(Init("s1")).second);
  auto bad = Handle(Signal({{"sessionId", "s1"}, {"sdpAnswer", {{"sdp", "bad"}}}}));
  EXPECT_TRUE(bad.first);
  ASSERT_FALSE(bad.second);
  EXPECT_EQ(bad.second.error().Message(), "failed to set answer: no media in the answer");
  EXPECT_EQ(handler_->SessionCount(), 0);  // a bad answer removes its session
  EXPECT_EQ(api_->Last()->closed, 1);

  EXPECT_TRUE(Handle(Signal({{"sessionId", "zz"}, {"sdpAnswer", {{"sdp", "v=0"}}}})).second);
  EXPECT_TRUE(Logged("INFO Received answer for a non-existing session: zz"));
  EXPECT_TRUE(Handle(Signal({{"sessionId", "zz"}, {"candidate", {{"candidate", "c"}}}})).second);
  EXPECT_TRUE(Logged("INFO Received ice candidate for a non-existing session: zz"));
  EXPECT_TRUE(Handle(Signal({{"sessionId", "zz"}})).second);
  EXPECT_TRUE(Logged(R"(INFO Received unsupported signal data: {"sessionId":"zz"})"));
  auto nodata = Handle(R"({"type":"signaling"})");
  EXPECT_TRUE(nodata.first);
  ASSERT_FALSE(nodata.second);
  EXPECT_EQ(nodata.second.error().Message().rfind("failed to read signaling data: ", 0), 0u);
}

TEST_F(HandlerTest, AnUnansweredSessionIsRemovedAfterThirtySecondsAnAnsweredOneStays) {
  ASSERT_TRUE(Handle(Init("s1")).second);
  ASSERT_TRUE(Handle(Init("s2")).second);
  ASSERT_TRUE(Handle(Signal({{"sessionId", "s2"}, {"sdpAnswer", {{"sdp", "v=0 answer"}}}})).second);
  sched_.Advance(29999ms);
  EXPECT_EQ(handler_->SessionCount(), 2);
  sched_.Advance(1ms);
  EXPECT_EQ(handler_->SessionCount(), 1);
  EXPECT_TRUE(Logged("INFO Connection was not established, removing session: s1"));
  sched_.Advance(1h);
  EXPECT_EQ(handler_->SessionCount(), 1);
}

TEST_F(HandlerTest, AtMostThirtyTwoSessionsLiveAndAFurtherOneIsRefused) {
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(Handle(Init("s" + std::to_string(i))).second);
  auto [handled, err] = Handle(Init("s32"));
  EXPECT_TRUE(handled);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "signaling routine failed to add session: failed to add new session: at most 32 "
            "sessions may be live");
  EXPECT_TRUE(Logged("WARN Refused session s32: 32 sessions are live"));
  EXPECT_TRUE(Handle(Init("s5")).second);  // a replacement is no new session
  EXPECT_EQ(handler_->SessionCount(), 32);
}

TEST_F(HandlerTest, EachSessionTakesTheProxyOfItsTimeAndAnHttpsProxyFailsWithTheWholeChain) {
  proxy_ = "//127.0.0.1:3128";
  ASSERT_TRUE(Handle(Init("s1")).second);
  ASSERT_TRUE(api_->Last()->proxy.has_value());
  EXPECT_EQ(api_->Last()->proxy->port, 3128);
  proxy_ = "https://user:secret@127.0.0.1:3128";
  auto [handled, err] = Handle(Init("s2"));
  EXPECT_TRUE(handled);
  ASSERT_FALSE(err);
  EXPECT_EQ(
      err.error().Message(),
      "signaling routine failed to add session: failed to add new session: failed to create "
      "session "
      "connection: failed to create peer connection: can't create proxy dialer: Dial via proxy: "
      "unsupported scheme https");
  proxy_ = "";
  ASSERT_TRUE(Handle(Init("s3")).second);
  EXPECT_FALSE(api_->Last()->proxy.has_value());
  std::lock_guard l(log_->mu);
  for (const auto& line : log_->lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(HandlerTest, ADisconnectClosesEverySessionAndTheNextSetupSucceeds) {
  FakeWriter other;
  EXPECT_EQ(handler_->Setup({}, other, "o", "t").error().Message(),
            "webrtc message handler is already in use");
  ASSERT_TRUE(Handle(Init("s1")).second);
  ASSERT_TRUE(Handle(Init("s2")).second);
  auto pc = api_->Last();
  handler_->OnDisconnect();
  EXPECT_EQ(handler_->SessionCount(), 0);
  EXPECT_EQ(pc->closed, 1);
  const auto sent = writer_.sent.size();
  pc->Candidate("127.0.0.1");  // a late candidate of a removed session goes nowhere
  EXPECT_EQ(writer_.sent.size(), sent);
  ASSERT_TRUE(handler_->Setup({}, other, "o", "t"));
  ASSERT_TRUE(Handle(Init("s3")).second);
  EXPECT_EQ(other.Of("signaling", "sdpOffer").size(), 1u);
}

TEST_F(HandlerTest, AConnectedSessionReportsItsSetUpTimeSamplesAndReportsAtItsEnd) {
  ASSERT_TRUE(Handle(Init("s1")).second);
  auto pc = api_->Last();
  ASSERT_TRUE(Handle(Signal({{"sessionId", "s1"}, {"sdpAnswer", {{"sdp", "v=0 answer"}}}})).second);
  clock_.extra += 1234ms;
  pc->report = Pair("host", "host");
  pc->on_state(PeerConnectionState::kConnected);
  auto setup = writer_.Of("icestats", "ConnectionSetupDuration");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(
      writer_.TextsOf("icestats", "ConnectionSetupDuration"),
      std::vector<std::string>{
          R"({"type":"icestats","targetId":"target-1","orgId":"org-1","metricName":"ConnectionSetupDuration","connType":"p2p","localConnType":"","localInterface":"","remoteConnType":"","remoteInterface":"","bytes":0,"first":false,"connectionSetupDuration":1234})"});
  EXPECT_TRUE(Logged("DEBUG Logging ice connection status every: 1h0m0s"));
  sched_.Advance(10s);  // sampled
  pc->report = {};      // the stack lists no pair any more: the sample stays
  sched_.Advance(2h);
  pc->on_state(PeerConnectionState::kDisconnected);
  sched_.Advance(0ms);  // the end's report is a timer that is due at once
  auto conn = writer_.Of("icestats", "Connection");
  ASSERT_EQ(conn.size(), 1u);
  EXPECT_EQ(conn[0]["connType"], "p2p");
  EXPECT_EQ(conn[0]["first"], true);
  EXPECT_EQ(conn[0]["localInterface"], "udp4");
  EXPECT_FALSE(conn[0].contains("localIp"));
  EXPECT_TRUE(
      Logged("INFO ICESTAT: Local candidate type: host, interface: udp4, ip: 127.0.0.1, Remote "
             "candidate host, interface: udp4, ip: 127.0.0.2"));
  EXPECT_TRUE(Logged("INFO ICESTAT: Summary conn type: p2p total bytes: 0.000000"));
  EXPECT_EQ(handler_->SessionCount(), 0);
}

// The report of an ended session waits (at most 2 s of the injected clock) for its bridges to
// hand over their bytes; the wait is a timer, so the thread that ended the session is free at
// once.
TEST_F(HandlerTest, TheEndOfSessionReportWaitsForTheBridgesOnATimerAndNotOnTheCaller) {
  webrtcproxy::TcpServer local_api(&webrtcproxy::TcpServer::Echo);
  testing_support::Gate stuck, slow;
  testing_support::OpenAtEnd open_stuck{stuck}, open_slow{slow};
  Options o;
  o.dataProxyAddress = local_api.Address();
  Make(o);
  auto connected = [&](const std::string& id, testing_support::Gate& gate) {
    api_->close_gate = &gate;
    EXPECT_TRUE(Handle(Init(id)).second);
    auto pc = api_->Last();
    EXPECT_TRUE(Handle(Signal({{"sessionId", id}, {"sdpAnswer", {{"sdp", "v=0 answer"}}}})).second);
    pc->report = Pair("host", "host");
    pc->on_state(PeerConnectionState::kConnected);
    return pc;
  };
  auto reports = [&] { return writer_.Of("icestats", "Connection").size(); };

  // A bridge that does not end: reported at the deadline.
  auto pc1 = connected("s1", stuck);
  ASSERT_EQ(handler_->LiveBridges(), 1);
  pc1->on_state(PeerConnectionState::kDisconnected);
  ASSERT_TRUE(stuck.WaitArrived(1));  // the bridge is ending and holds its bytes
  EXPECT_EQ(reports(), 0u);
  sched_.Advance(1999ms);
  EXPECT_EQ(reports(), 0u);
  sched_.Advance(1ms);
  EXPECT_EQ(reports(), 1u);
  stuck.Open();
  ASSERT_TRUE(testing_support::Eventually([&] { return handler_->LiveBridges() == 0; }));

  // A bridge that ends soon: reported at the next look after it has ended.
  auto pc2 = connected("s2", slow);
  pc2->on_state(PeerConnectionState::kFailed);
  ASSERT_TRUE(slow.WaitArrived(1));
  sched_.Advance(500ms);
  EXPECT_EQ(reports(), 1u);
  slow.Open();
  ASSERT_TRUE(testing_support::Eventually([&] { return handler_->LiveBridges() == 0; }));
  sched_.Advance(5ms);
  EXPECT_EQ(reports(), 2u);
  EXPECT_EQ(handler_->SessionCount(), 0);
}

TEST(PeerConnectionLogger, ReportsEveryPairOnceWithOneFirstAndTheBytesInMiB) {
  webrtcproxy::StatsReport two = Pair("relay", "host");
  two.pairs.push_back({.state = "succeeded",
                       .nominated = true,
                       .localCandidateId = "L2",
                       .remoteCandidateId = "R"});
  two.pairs.push_back({.state = "in-progress",
                       .nominated = true,
                       .localCandidateId = "L",
                       .remoteCandidateId = "R"});
  two.candidates.push_back(
      {.id = "L2", .candidateType = "host", .networkType = "tcp6", .address = "::1"});
  std::vector<stats::LogItem> cloud, local;
  stats::PeerConnectionLogger l([&] { return std::optional(two); },
                                {[&](const stats::LogItem& i) { cloud.push_back(i); },
                                 [&](const stats::LogItem& i) { local.push_back(i); }});
  l.CollectBytes(1'000'000);
  l.CollectBytes(572'864);
  EXPECT_EQ(*l.GetConnType(), "relay");
  l.Log();
  ASSERT_EQ(cloud.size(), 2u);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(cloud[0].First + cloud[1].First, 1);
  EXPECT_FALSE(local[0].First || local[1].First);
  EXPECT_DOUBLE_EQ(cloud[0].Bytes, 1.5);
  std::map<std::string, std::string> types;
  for (auto& i : cloud) types[i.ID] = i.ConnType + "/" + i.LocalInterface;
  EXPECT_EQ(types["L_R"], "relay/udp4");
  EXPECT_EQ(types["L2_R"], "p2p/tcp6");
  l.Log();  // again: no bytes, no first
  EXPECT_DOUBLE_EQ(cloud[2].Bytes, 0);
  EXPECT_FALSE(cloud[2].First || cloud[3].First);

  stats::PeerConnectionLogger none([] { return std::optional(Pair("host", "relay")); }, {});
  EXPECT_EQ(*none.GetConnType(), "p2p");  // a remote relay with a local host candidate
  stats::PeerConnectionLogger empty([] { return std::optional<webrtcproxy::StatsReport>(); }, {});
  EXPECT_EQ(empty.GetConnType().error().Message(), "failed to getConnType");
}

}  // namespace
}  // namespace webrtcsignaling
