#include "remoteaccess/webrtcproxy/webrtcproxy.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "remoteaccess/log/recorder_test.h"
#include "remoteaccess/webrtcproxy/bridge.h"
#include "remoteaccess/webrtcproxy/fakes_test.h"
#include "remoteaccess/webrtcproxy/gst.h"
#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"
#include "testing/memory/memory.h"
#include "testing/sanitizer/sanitizer.h"
#include "testing/tempdir/tempdir.h"
#include "testing/webrtcpeer/relays.h"
#include "testing/webrtcpeer/webrtcpeer.h"

namespace webrtcproxy {
namespace {

using nlohmann::json;
using testing_support::Eventually;

TEST(IsLocalLinkAddr, TellsLinkLocalAddressesApart) {
  struct Case {
    std::string address;
    bool link_local;
  } cases[] = {{"169.254.0.1", true},       {"169.254.255.255", true}, {"169.253.1.1", false},
               {"127.0.0.1", false},        {"10.0.0.1", false},       {"fe80::1", true},
               {"febf::1", true},           {"fec0::1", false},        {"::1", false},
               {"::ffff:169.254.3.4", true}};
  for (const auto& c : cases) {
    auto r = IsLocalLinkAddr(c.address);
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(*r, c.link_local) << c.address;
  }
  auto bad = IsLocalLinkAddr("abc.local");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unable to parse address abc.local");
}

TEST(MarshalICECandidate, WritesTheSessionAndTheCandidateInitWithDefaults) {
  ICECandidateInit c{.candidate = "candidate:1 1 UDP 2 127.0.0.1 5000 typ host"};
  auto j = MarshalICECandidate(&c, "s1");
  ASSERT_TRUE(j);
  EXPECT_EQ(
      j->dump(),
      R"({"sessionId":"s1","candidate":{"candidate":"candidate:1 1 UDP 2 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":""}})");
  auto none = MarshalICECandidate(nullptr, "s1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ICE candidate is nil");
}

TEST(MsgType, GivesTheTypeOrNothing) {
  auto log = std::make_shared<ralog::RecordingLogger>();
  ralog::SetCustomLogger(log);
  EXPECT_EQ(MsgType(R"({"type":"initSession"})"), "initSession");
  EXPECT_EQ(MsgType(R"({"data":1})"), "");
  EXPECT_EQ(MsgType("not json"), "");
  EXPECT_TRUE(log->WaitFor("WARN Failed to unmarshal baseMsg: invalid JSON"));
  ralog::SetCustomLogger(nullptr);
}

TEST(ParseProxy, TakesPlainHttpProxiesOnly) {
  auto none = ParseProxy("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto slashes = ParseProxy("//127.0.0.1:3128");
  ASSERT_TRUE(slashes && slashes->has_value());
  EXPECT_EQ((*slashes)->ip, "127.0.0.1");
  EXPECT_EQ((*slashes)->port, 3128);

  auto creds = ParseProxy("http://us%40er:p%3Ass@localhost:8080");
  ASSERT_TRUE(creds && creds->has_value());
  EXPECT_EQ((*creds)->ip, "127.0.0.1");  // resolved for the ICE agent
  EXPECT_EQ((*creds)->username, "us@er");
  EXPECT_EQ((*creds)->password, "p:ss");

  auto https = ParseProxy("https://user:secret@127.0.0.1:3128");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().Message(),
            "can't create proxy dialer: Dial via proxy: unsupported scheme https");

  EXPECT_EQ(RedactProxy("http://user:secret@host:1"), "http://***@host:1");
  EXPECT_EQ(RedactProxy("http://host:1"), "http://host:1");
}

// The offering peer against aiortc on loopback: trickle both ways, the site's own channel and
// a channel the peer opens, each bridged to an echo server.
TEST(OffererLoopback, ChannelsOfBothSidesAreBridgedThroughAConnectedSession) {
  std::string why;
  if (!webrtcpeer::Available(&why)) SC_SKIP_MISSING() << why;
  TcpServer echo(&TcpServer::Echo);
  auto api = NewGstAPI({.extraLocalAddresses = {"127.0.0.1"}});
  webrtcpeer::Peer peer;
  std::mutex mu;
  std::vector<ICECandidate> local;
  bool gathered = false;
  auto made = NewOfferer(
      *api, {},
      [&](std::optional<ICECandidate> c) {
        std::lock_guard l(mu);
        if (c)
          local.push_back(*c);
        else
          gathered = true;
      },
      "");
  ASSERT_TRUE(made) << made.error().Message();
  auto [pc, offer] = *made;
  std::atomic<PeerConnectionState> state{PeerConnectionState::kNew};
  pc->OnConnectionStateChange([&](PeerConnectionState s) { state = s; });
  Bridges bridges;
  std::stop_source session;
  auto collector = std::make_shared<CountingCollector>();
  BridgeTarget target{
      .session = session.get_token(), .localAddress = echo.Address(), .collector = collector};
  pc->OnDataChannel(GenDataChannelProxyCb(bridges, target));
  ASSERT_TRUE(CreateDataChannel(bridges, target, *pc));

  EXPECT_NE(offer.find("m=application"), std::string::npos);
  EXPECT_EQ(offer.find("m=audio"), std::string::npos);
  peer.Send({{"cmd", "offer"}, {"sdp", offer}, {"trickle", true}});
  auto answer = peer.WaitEvent("answer");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(pc->HasRemoteDescription());
  ASSERT_TRUE(pc->SetRemoteAnswer((*answer)["sdp"]));
  EXPECT_TRUE(pc->HasRemoteDescription());
  while (auto c = peer.WaitEvent("candidate", std::chrono::seconds(2))) {
    ASSERT_TRUE(pc->AddICECandidate({.candidate = (*c)["candidate"],
                                     .sdpMLineIndex = (*c)["sdpMLineIndex"].get<std::uint16_t>(),
                                     .sdpMid = (*c)["sdpMid"].get<std::string>()}));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !local.empty();
  }));
  {
    std::lock_guard l(mu);
    for (const auto& c : local) {
      EXPECT_EQ(c.address, "127.0.0.1");
      peer.Send({{"cmd", "candidate"},
                 {"candidate", c.init.candidate},
                 {"sdpMid", c.init.sdpMid.value_or("")},
                 {"sdpMLineIndex", c.init.sdpMLineIndex.value_or(0)}});
    }
  }
  ASSERT_TRUE(Eventually([&] { return state == PeerConnectionState::kConnected; }));

  peer.Send({{"cmd", "siteecho"}, {"data", "hello site"}});
  peer.Send({{"cmd", "echo"}, {"label", "remote-1"}, {"data", "hello remote"}});
  auto isResult = [](const std::string& what) {
    return [what](const json& j) {
      return j.value("event", "") == "result" && j.value("data", "") == what;
    };
  };
  EXPECT_TRUE(peer.WaitEvent(isResult("hello site"))) << json(peer.Events()).dump();
  EXPECT_TRUE(peer.WaitEvent(isResult("hello remote"))) << json(peer.Events()).dump();
  EXPECT_EQ(echo.accepted, 2);

  auto report = pc->GetStats();
  ASSERT_EQ(report.pairs.size(), 1u);
  EXPECT_TRUE(report.pairs[0].nominated);
  ASSERT_EQ(report.candidates.size(), 2u);
  EXPECT_EQ(report.candidates[0].candidateType, "host");
  EXPECT_EQ(report.candidates[0].networkType, "udp4");
  EXPECT_EQ(report.candidates[0].address, "127.0.0.1");

  session.request_stop();
  ASSERT_TRUE(Eventually([&] { return collector->calls == 2; }));
  EXPECT_EQ(collector->bytes, 2 * (10 + 12));
  ASSERT_TRUE(pc->Close());
}

}  // namespace
}  // namespace webrtcproxy

namespace webrtcproxy {
namespace {

// Relay-only: the site's only candidates are relayed by coturn, reached over TCP through
// tinyproxy; the selected pair's local candidate is a relay candidate.
TEST(OffererLoopback, RelayOnlyGoesThroughTurnOverTcpViaTheHttpProxy) {
  std::string why;
  if (!webrtcpeer::Available(&why) || !webrtcpeer::RelaysAvailable(&why)) SC_SKIP_MISSING() << why;
  testing_support::TempDir dir;
  auto turn = webrtcpeer::Turn::Start(dir.path(), "site", "turn-secret");
  ASSERT_TRUE(turn);
  auto proxy = webrtcpeer::Proxy::Start(dir.path());
  ASSERT_TRUE(proxy);
  TcpServer echo(&TcpServer::Echo);
  auto api = NewGstAPI({.extraLocalAddresses = {"127.0.0.1"}});
  webrtcpeer::Peer peer;
  std::mutex mu;
  std::vector<ICECandidate> local;
  Configuration config{
      .iceServers = {{.urls = {fmt::format("turn:127.0.0.1:{}?transport=tcp", turn->port)},
                      .username = "site",
                      .credential = "turn-secret"}},
      .iceTransportPolicy = ICETransportPolicy::kRelay};
  auto made = NewOfferer(
      *api, config,
      [&](std::optional<ICECandidate> c) {
        std::lock_guard l(mu);
        if (c) local.push_back(*c);
      },
      proxy->URL());
  ASSERT_TRUE(made) << made.error().Message();
  auto [pc, offer] = *made;
  std::atomic<PeerConnectionState> state{PeerConnectionState::kNew};
  pc->OnConnectionStateChange([&](PeerConnectionState s) { state = s; });
  Bridges bridges;
  std::stop_source session;
  BridgeTarget target{.session = session.get_token(), .localAddress = echo.Address()};
  ASSERT_TRUE(CreateDataChannel(bridges, target, *pc));
  peer.Send({{"cmd", "offer"}, {"sdp", offer}, {"trickle", true}});
  auto answer = peer.WaitEvent("answer");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pc->SetRemoteAnswer((*answer)["sdp"]));
  while (auto c = peer.WaitEvent("candidate", std::chrono::seconds(2)))
    ASSERT_TRUE(pc->AddICECandidate({.candidate = (*c)["candidate"],
                                     .sdpMLineIndex = 0,
                                     .sdpMid = (*c)["sdpMid"].get<std::string>()}));
  std::size_t sent = 0;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    for (; sent < local.size(); ++sent) {
      EXPECT_NE(local[sent].init.candidate.find(" typ relay"), std::string::npos)
          << local[sent].init.candidate;
      peer.Send({{"cmd", "candidate"},
                 {"candidate", local[sent].init.candidate},
                 {"sdpMid", local[sent].init.sdpMid.value_or("")},
                 {"sdpMLineIndex", 0}});
    }
    return state == PeerConnectionState::kConnected || state == PeerConnectionState::kFailed;
  }));
  ASSERT_EQ(state, PeerConnectionState::kConnected) << testing_support::ReadWholeFile(turn->log);
  peer.Send({{"cmd", "siteecho"}, {"data", "through the relay"}});
  EXPECT_TRUE(
      peer.WaitEvent([](const json& j) { return j.value("data", "") == "through the relay"; }));
  auto report = pc->GetStats();
  ASSERT_FALSE(report.candidates.empty());
  EXPECT_EQ(report.candidates[0].candidateType, "relay");
  EXPECT_NE(testing_support::ReadWholeFile(proxy->log).find("CONNECT"), std::string::npos);
  session.request_stop();
  ASSERT_TRUE(pc->Close());
}

}  // namespace
}  // namespace webrtcproxy

namespace webrtcproxy {
namespace {

// The bound of every wait on the loopback session. Under ThreadSanitizer the site moves a
// channel's bytes about a hundred times slower (every report that the uninstrumented libraries'
// synchronisation raises is symbolised to be matched against the suppressions): the stalled
// upload needs minutes there to fill the sockets and the queue.
constexpr std::chrono::seconds kLoopWait =
    testing_support::kUnderSanitizer ? std::chrono::minutes(15) : std::chrono::seconds(60);

// One connected session against aiortc whose channels are bridged to address.
struct LoopSession {
  explicit LoopSession(const std::string& address, BridgeLimits limits = {})
      : bridges(limits), target{.session = session.get_token(), .localAddress = address} {}
  ::testing::AssertionResult Connect() {
    auto made = NewOfferer(
        *api, {},
        [this](std::optional<ICECandidate> c) {
          std::lock_guard l(mu);
          if (c) local.push_back(*c);
        },
        "");
    if (!made) return ::testing::AssertionFailure() << made.error().Message();
    pc = made->first;
    pc->OnConnectionStateChange([this](PeerConnectionState s) { state = s; });
    pc->OnDataChannel(GenDataChannelProxyCb(bridges, target));
    peer.Send({{"cmd", "offer"}, {"sdp", made->second}});
    auto answer = peer.WaitEvent("answer", kLoopWait);
    if (!answer || !pc->SetRemoteAnswer((*answer)["sdp"]))
      return ::testing::AssertionFailure() << "no answer";
    std::size_t sent = 0;
    bool up = Eventually(
        [&] {
          std::lock_guard l(mu);
          for (; sent < local.size(); ++sent)
            peer.Send({{"cmd", "candidate"},
                       {"candidate", local[sent].init.candidate},
                       {"sdpMid", local[sent].init.sdpMid.value_or("")},
                       {"sdpMLineIndex", 0}});
          return state == PeerConnectionState::kConnected;
        },
        kLoopWait);
    return up ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not connected";
  }
  ~LoopSession() {
    session.request_stop();
    if (pc) (void)pc->Close();
  }
  std::shared_ptr<API> api = NewGstAPI({.extraLocalAddresses = {"127.0.0.1"}});
  webrtcpeer::Peer peer;
  std::shared_ptr<PeerConnection> pc;
  Bridges bridges;
  std::stop_source session;
  BridgeTarget target;
  std::mutex mu;
  std::vector<ICECandidate> local;
  std::atomic<PeerConnectionState> state{PeerConnectionState::kNew};
};

// The peer stops reading (stopped by SIGSTOP): the site buffers about 10 MB in the channel,
// the bridge stops reading the API, and the site's memory stays flat.
TEST(BridgeLoopback, AClientThatStopsReadingHoldsTheDownloadAtTheHighWaterMark) {
  std::string why;
  if (!webrtcpeer::Available(&why)) SC_SKIP_MISSING() << why;
  auto log = std::make_shared<ralog::RecordingLogger>();
  ralog::SetCustomLogger(log);
  std::atomic<std::int64_t> written{0};
  constexpr std::int64_t kTotal = 100'000'000;
  TcpServer api([&](int fd) {
    char go[2];
    if (::recv(fd, go, 2, MSG_WAITALL) != 2) return;
    std::string block(64 * 1024, 'd');
    while (written < kTotal) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      written += n;
    }
  });
  LoopSession s(api.Address());
  ASSERT_TRUE(s.Connect());
  // The resident set, or under a sanitizer (whose shadow memory it counts) the heap in use.
  const auto before = static_cast<long long>(testing_support::MemoryInUse());
  s.peer.Send({{"cmd", "rawread"}, {"label", "download"}, {"send", "go"}, {"bytes", 1'000'000}});
  ASSERT_TRUE(s.peer.WaitEvent("result", kLoopWait));  // the first MB arrived
  ::kill(s.peer.Pid(), SIGSTOP);
  ASSERT_TRUE(log->WaitFor("INFO block", kLoopWait));
  const auto at_block = written.load();
  EXPECT_LT(at_block, 40'000'000);  // 10 MB buffered, the peer's window, the sockets' buffers
  EXPECT_LT(static_cast<long long>(testing_support::MemoryInUse()) - before, 40ll << 20);
  ::kill(s.peer.Pid(), SIGCONT);
  ralog::SetCustomLogger(nullptr);
}

// The API does not read while the peer sends: that channel's queue overflows and it alone is
// closed; another channel of the session still works.
TEST(BridgeLoopback, AStalledAPIClosesTheSendingChannelOnly) {
  std::string why;
  if (!webrtcpeer::Available(&why)) SC_SKIP_MISSING() << why;
  TcpServer api([](int fd) {
    char first[4];
    if (::recv(fd, first, 4, MSG_WAITALL | MSG_PEEK) != 4) return;
    if (std::string_view(first, 4) == "echo") {
      TcpServer::Echo(fd);
      return;
    }
    pollfd p{fd, 0, 0};  // "xxxx...": read nothing more
    ::poll(&p, 1, -1);
  });
  LoopSession s(api.Address(), {.inboundQueueBytes = 1 << 20});
  ASSERT_TRUE(s.Connect());
  s.peer.Send(
      {{"cmd", "upload"}, {"label", "up"}, {"bytes", 64 << 20}, {"wait", kLoopWait.count()}});
  auto up =
      s.peer.WaitEvent([](const json& j) { return j.value("cmd", "") == "upload"; }, kLoopWait);
  ASSERT_TRUE(up) << json(s.peer.Events()).dump();
  EXPECT_EQ((*up)["closed"], true) << up->dump();
  s.peer.Send({{"cmd", "echo"}, {"label", "other"}, {"data", "echo still"}});
  EXPECT_TRUE(s.peer.WaitEvent([](const json& j) { return j.value("data", "") == "echo still"; },
                               kLoopWait))
      << json(s.peer.Events()).dump();
}

// The peer writes on a new channel at once; its bytes reach the site before the channel is
// handed to the bridge (the loop thread is held here until the site has acknowledged them).
// They are held and passed on, first, when the bridge installs its handler.
TEST(BridgeLoopback, BytesThatComeBeforeTheChannelIsBridgedAreNotLost) {
  std::string why;
  if (!webrtcpeer::Available(&why)) SC_SKIP_MISSING() << why;
  TcpServer echo(&TcpServer::Echo);
  LoopSession s(echo.Address());
  ASSERT_TRUE(s.Connect());
  s.pc->OnDataChannel([&](std::shared_ptr<DataChannel> dc) {
    if (dc->Label() == "early") {
      EXPECT_TRUE(s.peer.WaitEvent("sent", kLoopWait));
    }
    (void)s.bridges.ProxyLocalConn(s.target, std::move(dc));
  });
  s.peer.Send({{"cmd", "early"}, {"label", "early"}, {"data", "written at once"}});
  EXPECT_TRUE(s.peer.WaitEvent(
      [](const json& j) {
        return j.value("event", "") == "result" && j.value("data", "") == "written at once";
      },
      kLoopWait))
      << json(s.peer.Events()).dump();
}

}  // namespace
}  // namespace webrtcproxy

namespace webrtcproxy {
namespace {

using namespace std::chrono_literals;

// webrtcbin runs its steps one after another on a thread of its own. A hook on a signal it
// emits there holds that thread at the gate: the stack then never answers the steps behind.
// The gate opens once the step's time-out has been logged (before the connection is closed,
// which waits for that thread), or when the test leaves.
class HeldStackThread {
 public:
  HeldStackThread(const char* signal, std::string opens_on,
                  std::shared_ptr<ralog::RecordingLogger> log)
      : log_(std::move(log)), opens_on_(std::move(opens_on)) {
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(f)));
    type_ = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    gst_object_unref(f);
    class_ = g_type_class_ref(type_);
    signal_ = g_signal_lookup(signal, type_);
    if (signal_ != 0) hook_ = g_signal_add_emission_hook(signal_, 0, &Hook, this, nullptr);
    opener_ = std::jthread([this] {
      std::unique_lock l(log_->mu);
      log_->cv.wait(l, [&] {
        return done_ ||
               std::find(log_->lines.begin(), log_->lines.end(), opens_on_) != log_->lines.end();
      });
      l.unlock();
      gate.Open();
    });
  }
  ~HeldStackThread() {
    Done();
    opener_.join();
    if (hook_ != 0) g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  bool Hooked() const { return hook_ != 0; }
  void Done() {
    std::lock_guard l(log_->mu);
    done_ = true;
    log_->cv.notify_all();
  }
  testing_support::Gate gate;

 private:
  static gboolean Hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
    auto* self = static_cast<HeldStackThread*>(data);
    if (n > 0 && G_VALUE_HOLDS_OBJECT(&params[0]) &&
        G_TYPE_CHECK_INSTANCE_TYPE(g_value_get_object(&params[0]), self->type_))
      self->gate.Pass();
    return TRUE;
  }
  std::shared_ptr<ralog::RecordingLogger> log_;
  std::string opens_on_;
  bool done_ = false;  // under log_->mu
  GType type_ = 0;
  gpointer class_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
  std::jthread opener_;
};

struct LogTo {
  explicit LogTo(std::shared_ptr<ralog::RecordingLogger> l) { ralog::SetCustomLogger(l); }
  ~LogTo() { ralog::SetCustomLogger(nullptr); }
};

// Held at the negotiation-needed report that the offer's data channel queues before the offer.
TEST(OffererStack, AnOfferTheStackNeverMakesFailsAtTheStepTimeOut) {
  auto log = std::make_shared<ralog::RecordingLogger>();
  LogTo to(log);
  auto api = NewGstAPI({.extraLocalAddresses = {"127.0.0.1"}, .stepTimeout = 1s});
  HeldStackThread held("on-negotiation-needed",
                       "WARN webrtcbin did not answer create-offer within 1s", log);
  ASSERT_TRUE(held.Hooked());
  auto made = NewOfferer(
      *api, {}, [](std::optional<ICECandidate>) {}, "");
  held.Done();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(),
            "failed to create offer: webrtcbin did not answer create-offer within 1s");
  EXPECT_GE(held.gate.Arrived(), 1);  // the stack's thread was held, not merely slow
}

// Held at the first local candidate, which the stack reports after the local description.
TEST(OffererStack, AnAnswerTheStackNeverAppliesFailsAtTheStepTimeOut) {
  std::string why;
  if (!webrtcpeer::Available(&why)) SC_SKIP_MISSING() << why;
  auto log = std::make_shared<ralog::RecordingLogger>();
  LogTo to(log);
  auto api = NewGstAPI({.extraLocalAddresses = {"127.0.0.1"}, .stepTimeout = 3s});
  webrtcpeer::Peer peer;
  HeldStackThread held("on-ice-candidate",
                       "WARN webrtcbin did not answer set-remote-description within 3s", log);
  ASSERT_TRUE(held.Hooked());
  auto made = NewOfferer(
      *api, {}, [](std::optional<ICECandidate>) {}, "");
  ASSERT_TRUE(made) << made.error().Message();
  auto pc = made->first;
  peer.Send({{"cmd", "offer"}, {"sdp", made->second}});
  auto answer = peer.WaitEvent("answer");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(held.gate.WaitArrived(1));
  auto st = pc->SetRemoteAnswer((*answer)["sdp"]);
  held.Done();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "webrtcbin did not answer set-remote-description within 3s");
  EXPECT_TRUE(pc->Close());
}

}  // namespace
}  // namespace webrtcproxy
