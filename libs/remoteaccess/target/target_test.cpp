/*
 * Checks the token signer, and TargetConnect against an in-memory connection, without a network.
 * Fixture's dial function builds a FakeConn over a State that the test shares, so a test can push
 * messages, count reads and pings, and still look at the state after the connection is gone.
 * TargetConnect blocks, so tests that must act meanwhile run it on a thread, receive its status
 * through a promise and end it by a stop token or TargetDisconnect. The registration and the
 * custom logger belong to the whole process, so each test must end its registration before the
 * next one begins.
 */
#include "remoteaccess/target/target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64/base64.h"
#include "remoteaccess/log/log.h"
#include "remoteaccess/log/recorder_test.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"

namespace target {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Recorder = ralog::RecordingLogger;

// A connection whose peer is the test: Push delivers messages, the read deadline is honoured.
class FakeConn : public ReaderWriter {
 public:
  // Guarded by mu. cv is notified when a message is pushed or read, a ping is sent, the pong
  // handler is set or the connection is closed, so both the read loop and the test can wait on it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> inbox;
    std::vector<std::string> written;
    Clock::time_point deadline = Clock::time_point::max();
    bool closed = false;
    int pings = 0;
    bool ping_fails = false;
    // Messages taken from the inbox; a read that fails is not counted.
    int reads = 0;
    std::function<void()> pong;
  };
  explicit FakeConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  errors::Status WriteJSON(const nlohmann::json& v) override {
    std::lock_guard l(s_->mu);
    s_->written.push_back(v.dump());
    return {};
  }
  // Messages in the inbox come first, even when the connection is closed or the deadline has
  // passed; a close is reported before a time-out.
  errors::Result<std::string> ReadMessage() override {
    std::unique_lock l(s_->mu);
    for (;;) {
      if (!s_->inbox.empty()) {
        auto m = std::move(s_->inbox.front());
        s_->inbox.pop_front();
        ++s_->reads;
        s_->cv.notify_all();
        return m;
      }
      if (s_->closed) return errors::Fail(http::ErrWebSocketConnectionClosed);
      if (Clock::now() >= s_->deadline) return errors::Fail(http::ErrWebSocketDeadline);
      // SetReadDeadline does not notify cv, so the wait is cut into slices of at most 50 ms, after
      // which the deadline is read afresh. With a deadline 20 ms away it waits 20 ms, with one an
      // hour away 50 ms.
      s_->cv.wait_until(l, std::min(s_->deadline, Clock::now() + 50ms));
    }
  }
  void SetReadDeadline(Clock::time_point d) override {
    std::lock_guard l(s_->mu);
    s_->deadline = d;
  }
  errors::Status WritePing() override {
    std::lock_guard l(s_->mu);
    ++s_->pings;
    s_->cv.notify_all();
    if (s_->ping_fails) return errors::Fail("broken pipe");
    return {};
  }
  void SetPongHandler(std::function<void()> h) override {
    std::lock_guard l(s_->mu);
    s_->pong = std::move(h);
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

// Owns the messages of the type it is given once set up (before, as the real handlers, it takes
// none); blocks in HandleMessage while held.
class Handler : public MessageHandler {
 public:
  explicit Handler(std::string type, errors::Status setup = {})
      : type_(std::move(type)), setup_(std::move(setup)) {}
  std::pair<bool, errors::Status> HandleMessage(std::string_view m) override {
    // Counted before any check, so refused messages count as well; the test of MayClaim relies on
    // this.
    ++asked;
    auto j = nlohmann::json::parse(m, nullptr, false);
    // Parsing without exceptions gives a discarded value for bad input, which must be ruled out
    // before value() is called on it.
    if (!set_up || j.is_discarded() || j.value("type", "") != type_) return {false, {}};
    std::unique_lock l(mu);
    ++in_flight;
    cv.notify_all();
    max_in_flight = std::max(max_in_flight, in_flight);
    // The wait gives up mu, so other workers can enter and raise in_flight while this one is held.
    cv.wait(l, [&] { return !hold; });
    --in_flight;
    ++handled;
    cv.notify_all();
    // A "fail" member of whatever value gives an error together with handled = true, which
    // Dispatch logs without asking another handler.
    return {true,
            j.contains("fail") ? errors::Status(errors::Fail("handler failed")) : errors::Status{}};
  }
  // With only_own unset every type is let through, and HandleMessage does the refusing.
  bool MayClaim(std::string_view type) const override { return !only_own || type == type_; }
  void OnDisconnect() override { ++disconnects; }
  errors::Status Setup(std::stop_token, signalingservice::SignalingServiceWriter& w,
                       const std::string& org, const std::string& target) override {
    setups.push_back(org + "/" + target);
    writer = &w;
    // Runs while set_up is still false, so a message that arrived during the hook would be
    // refused.
    if (during_setup) during_setup();
    // A Status is true on success, so a handler built with a failing setup never takes a message.
    set_up = static_cast<bool>(setup_);
    return setup_;
  }
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  // n is the total since the handler was made, not a number of further messages: after eight,
  // WaitHandled(9) waits for one more. Gives false after 20 s instead of hanging.
  bool WaitHandled(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return handled >= n; });
  }
  std::string type_;
  errors::Status setup_;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int in_flight = 0, max_in_flight = 0, handled = 0;
  // Atomic because they change on TargetConnect's thread or on the workers and are read by the
  // test without mu.
  std::atomic<int> disconnects{0};
  std::atomic<int> asked{0};
  bool only_own = false;  // says it claims no other type
  // Not guarded: read it only after on_registered has signalled, by which time every Setup has
  // returned.
  std::vector<std::string> setups;
  signalingservice::SignalingServiceWriter* writer = nullptr;
  std::function<void()> during_setup;
  std::atomic<bool> set_up{false};
};

// One registration's configuration, connection state and log. The dial function captures this, so
// a Fixture must stay where it was built and outlive the TargetConnect that uses it.
struct Fixture {
  Fixture() {
    key = *certs::GenerateKey(certs::KeyType::kRSA2048);
    cfg.TargetID = "site-1";
    cfg.OrgID = "org-1";
    cfg.SignalingAddr = "wss://signal.example/target";
    cfg.NetworkProxy = "http://proxy:3128";
    // The signer's clock stands still at 1000 s, so the expiry in the token is a fixed number,
    // 1300.
    cfg.Signer = *NewJwtSigner(
        key, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); });
    cfg.Dial = [this](const std::string& proxy, const std::string& url,
                      std::stop_token) -> errors::Result<std::unique_ptr<ReaderWriter>> {
      std::lock_guard l(mu);
      dials.push_back({proxy, url});
      if (dial_error) return errors::Fail(*dial_error);
      // Each dial wraps the same State, so a connection that was closed would look closed to a
      // later dial too; use a new Fixture for a new connection.
      return std::unique_ptr<ReaderWriter>(std::make_unique<FakeConn>(conn));
    };
    rec = std::make_shared<Recorder>();
    ralog::SetCustomLogger(rec);
  }
  // Takes the recorder out of the process-wide logger, so later tests do not log into it.
  ~Fixture() { ralog::SetCustomLogger(nullptr); }
  // May be called before TargetConnect; the message then waits in the inbox until the read loop
  // starts.
  void Push(std::string m) {
    std::lock_guard l(conn->mu);
    conn->inbox.push_back(std::move(m));
    conn->cv.notify_all();
  }
  std::string key;
  Config cfg;
  std::shared_ptr<FakeConn::State> conn = std::make_shared<FakeConn::State>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> dials;
  std::optional<errors::Error> dial_error;
  std::shared_ptr<Recorder> rec;
};

TEST(JwtSigner, TokenCarriesTheClaimsInOrderSignedRS512) {
  auto key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  auto s = *NewJwtSigner(
      key, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); });
  auto token = s->GenerateSignedToken("site-1", "org-1");
  ASSERT_TRUE(token);
  // A signed token has the form header.payload.signature, so the first and the last dot bound the
  // payload.
  auto first_dot = token->find('.'), second_dot = token->rfind('.');
  // The dump sorts the members by name, so it proves the values but not the order in which they
  // were signed; the comparison of the encoded payload does that.
  EXPECT_EQ(testjwt::Claims(*token).dump(), R"({"exp":1300,"orgId":"org-1","targetId":"site-1"})");
  // The claims' own order, as signed.
  auto payload = token->substr(first_dot + 1, second_dot - first_dot - 1);
  EXPECT_EQ(payload, base64::EncodeRawURL(R"({"exp":1300,"targetId":"site-1","orgId":"org-1"})"));
  EXPECT_EQ(token->substr(0, first_dot), base64::EncodeRawURL(R"({"alg":"RS512","typ":"JWT"})"));
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(testjwt::Sign("RS512", key, token->substr(0, second_dot)).size(), 256u);
  EXPECT_EQ(base64::EncodeRawURL(testjwt::Sign("RS512", key, token->substr(0, second_dot))),
            token->substr(second_dot + 1));  // PKCS #1 v1.5 is deterministic

  EXPECT_EQ(s->GenerateSignedToken("", "o").error().Message(), "targetID was empty");
  EXPECT_EQ(s->GenerateSignedToken("t", "").error().Message(), "orgID was empty");
  EXPECT_EQ(
      NewJwtSigner("not a key").error().Message(),
      "private key type is not supported. Only rsa.PrivateKey and ecdsa.PrivateKey is supported");
  auto ec = *NewJwtSigner(*certs::GenerateKey(certs::KeyType::kECP384));
  // The 14 bytes looked for do not fill whole groups of three, so the last base64 character also
  // holds two bits of the byte that follows. Those are 00 for a comma, the same as the padding
  // bits, so the prefix still matches.
  EXPECT_NE(ec->GenerateSignedToken("t", "o")->find(base64::EncodeRawURL(R"({"alg":"ES384")")),
            std::string::npos);
}

TEST(TargetConnect, RegistersDispatchesAndEndsOnDisconnect) {
  Fixture f;
  // The checks below may outlast the default read deadline in a slow (sanitizer) build; only
  // the disconnect may end this connection.
  f.cfg.Timing.read_timeout = std::chrono::hours(1);
  auto edge = std::make_shared<Handler>("downlinkRequest");
  auto webrtc = std::make_shared<Handler>("signaling");
  std::promise<void> registered;
  std::promise<errors::Status> done;
  std::thread t([&] {
    // A promise can be set once only, so a second call of on_registered would throw.
    done.set_value(TargetConnect(f.cfg, [&] { registered.set_value(); }, {edge, webrtc}));
  });
  ASSERT_EQ(registered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f.dials.size(), 1u);
  EXPECT_EQ(f.dials[0].first, "http://proxy:3128");
  const std::string& url = f.dials[0].second;
  EXPECT_TRUE(url.starts_with("wss://signal.example/target?targetId=site-1&orgId=org-1&token="))
      << url;
  // The 6 skips "token=". The clock stands at 1000 s and the token lives 300 s, hence 1300.
  EXPECT_EQ(testjwt::Claims(url.substr(url.find("token=") + 6))["exp"], 1300);
  EXPECT_EQ(edge->setups, std::vector<std::string>{"org-1/site-1"});
  EXPECT_EQ(webrtc->setups, std::vector<std::string>{"org-1/site-1"});

  // A second registration in the process is refused without a dial.
  auto second = TargetConnect(f.cfg, nullptr, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrTargetAlreadyRunning));
  EXPECT_EQ(f.dials.size(), 1u);

  f.Push(R"({"type":"ping"})");
  f.Push(R"({"type":"hello"})");
  f.Push(
      R"({"type":"error","clientId":"c-7","correlationId":"x","code":"E1","reason":"no session"})");
  // A number where a string is expected fails the decoding, yet the client's id was read and is
  // still logged.
  f.Push(R"({"type":"error","clientId":"c-8","reason":5})");
  f.Push(R"({"type":"error","clientId":"c-9"})");
  // Nested past any use: refused unparsed, and logged only by its beginning.
  const std::string deep(4 * 1024 * 1024, '[');
  f.Push(deep);
  f.Push(R"({"type":"signaling","fail":true})");
  f.Push(R"({"type":"downlinkRequest"})");
  // Both handlers are asked and refuse, so the whole message ends up in the log.
  f.Push(R"({"type":"unknown","a":1})");
  f.Push("not json");
  // Several workers handle the messages, so the lines may come in another order than the pushes;
  // each is waited for on its own.
  EXPECT_TRUE(f.rec->WaitFor("WARN got error: no session from client: c-7"));
  EXPECT_TRUE(f.rec->WaitFor("WARN failed to read error from client: c-8"));
  // The reason was left out and reads as empty, which leaves two spaces in a row.
  EXPECT_TRUE(f.rec->WaitFor("WARN got error:  from client: c-9"));
  // The log keeps the first 1024 of the 4194304 bytes and then states the full size.
  EXPECT_TRUE(f.rec->WaitFor("WARN Message was not handled: " + deep.substr(0, 1024) + "... (" +
                             std::to_string(deep.size()) + " bytes)"));
  EXPECT_TRUE(f.rec->WaitFor("WARN handler failed"));
  EXPECT_TRUE(f.rec->WaitFor(R"(WARN Message was not handled: {"type":"unknown","a":1})"));
  // Text that is not JSON gives two warnings, this one and the failed unmarshal below.
  EXPECT_TRUE(f.rec->WaitFor("WARN Message was not handled: not json"));
  EXPECT_TRUE(f.rec->WaitFor("WARN Failed to unmarshal baseMsg: invalid JSON"));
  EXPECT_TRUE(edge->WaitHandled(1));
  EXPECT_TRUE(webrtc->WaitHandled(1));
  // The handlers answer through the connection.
  ASSERT_TRUE(edge->writer->WriteJSON({{"type", "downlinkResponse"}}));
  EXPECT_EQ(f.conn->written, std::vector<std::string>{R"({"type":"downlinkResponse"})"});

  TargetDisconnect();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  t.join();
  EXPECT_EQ(edge->disconnects, 1);
  EXPECT_EQ(webrtc->disconnects, 1);
  EXPECT_TRUE(f.conn->closed);
  // Nothing secret in the log, and no line near the size of a message.
  for (const auto& l : f.rec->lines) {
    // The registration URL contains "token=", so this would catch the URL being logged.
    EXPECT_EQ(l.find("token"), std::string::npos) << l;
    EXPECT_LT(l.size(), 2048u);
  }
}

TEST(TargetConnect, EndsWithTheFirstFailure) {
  // A case with expect set is judged by the kind of its error, and one without it by the exact
  // message in text.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::function<bool(const errors::Error&)> expect;
    std::string text;
  } cases[] = {
      {"silence", [](Fixture& f) { f.cfg.Timing.read_timeout = 100ms; },
       [](const errors::Error& e) { return errors::Is(e, http::ErrWebSocketDeadline); }, ""},
      {"ping fails",
       [](Fixture& f) {
         // Short enough for the failing ping to come long before the default read deadline of 30
         // s.
         f.cfg.Timing.ping_interval = 10ms;
         f.conn->ping_fails = true;
       },
       nullptr, "ping failed: broken pipe"},
      {"closed by the service", [](Fixture& f) { f.conn->closed = true; },
       [](const errors::Error& e) { return errors::Is(e, http::ErrWebSocketConnectionClosed); },
       ""},
      {"dial fails",
       [](Fixture& f) { f.dial_error = errors::Error("wrong host in leaf certificate: x, []"); },
       nullptr, "wrong host in leaf certificate: x, []"},
      {"no signer", [](Fixture& f) { f.cfg.Signer = nullptr; }, nullptr,
       "failed to generate JWT token: private key missing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, since a closed connection or a failing ping would carry over into
    // the next.
    Fixture f;
    c.arrange(f);
    auto h = std::make_shared<Handler>("x");
    // Called on the test's own thread: every case ends by itself, so nobody has to stop it.
    auto st = TargetConnect(f.cfg, nullptr, {h});
    ASSERT_FALSE(st);
    if (c.expect) {
      EXPECT_TRUE(c.expect(st.error())) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.text);
    }
  }
}

TEST(TargetConnect, PingsAreSentAndPongsMoveTheReadDeadline) {
  Fixture f;
  f.cfg.Timing.read_timeout = 60s;
  f.cfg.Timing.ping_interval = 10ms;
  std::stop_source stop;
  std::promise<errors::Status> done;
  std::thread t([&] { done.set_value(TargetConnect(f.cfg, nullptr, {}, stop.get_token())); });
  std::function<void()> pong;
  {
    std::unique_lock l(f.conn->mu);
    // Two pings show that the pinger goes on after the first one.
    ASSERT_TRUE(f.conn->cv.wait_for(l, 10s, [&] { return f.conn->pings >= 2 && f.conn->pong; }));
    pong = f.conn->pong;
    // Well short of the 60 s that a pong must give, so the check below fails if the pong moves
    // nothing.
    f.conn->deadline = Clock::now() + 5s;  // as if the read loop had set it long ago
  }
  const auto before = Clock::now();
  // Called without mu, since the handler calls SetReadDeadline, which locks it. It holds a raw
  // pointer to the connection, so it must run before the stop.
  pong();
  {
    std::lock_guard l(f.conn->mu);
    EXPECT_GE(f.conn->deadline, before + 60s);
  }
  stop.request_stop();
  EXPECT_TRUE(errors::Is(done.get_future().get().error(), ErrCanceled));
  t.join();
}

TEST(TargetConnect, SetupFailureUndoesTheEarlierHandlers) {
  Fixture f;
  auto ok = std::make_shared<Handler>("a");
  auto bad = std::make_shared<Handler>("b", errors::Fail("in use"));
  auto st = TargetConnect(f.cfg, [] { FAIL() << "registered"; }, {ok, bad});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to setup message handler: in use");
  EXPECT_EQ(ok->disconnects, 1);
  // The handler whose own Setup failed gets no OnDisconnect.
  EXPECT_EQ(bad->disconnects, 0);
  EXPECT_TRUE(f.conn->closed);
  // The process is free for the next registration.
  std::stop_source stop;
  stop.request_stop();
  // TargetConnect looks for a current target before it looks at the stop, so ErrCanceled rather
  // than ErrTargetAlreadyRunning shows that none was left behind. It also returns before dialing,
  // so the closed State does not matter.
  EXPECT_TRUE(errors::Is(TargetConnect(f.cfg, nullptr, {}, stop.get_token()).error(), ErrCanceled));
}

// The service may send as soon as the connection is open: the edge link and WebRTC handlers
// drop a message that reaches them before their set-up.
TEST(TargetConnect, AMessageThatCameBeforeTheSetUpWaitsForIt) {
  Fixture f;
  f.cfg.Timing.ping_interval = 10ms;
  f.cfg.Timing.read_timeout = 60s;
  f.Push(R"({"type":"m"})");
  auto h = std::make_shared<Handler>("m");
  int reads_in_setup = -1;
  h->during_setup = [&] {
    // Two pings: a read loop started beside the pinger has had its turn by then.
    std::unique_lock l(f.conn->mu);
    // The pinger is started before the set-up, so pings arrive while Setup is still blocked here.
    f.conn->cv.wait(l, [&] { return f.conn->pings >= 2; });
    reads_in_setup = f.conn->reads;
  };
  std::stop_source stop;
  std::promise<errors::Status> done;
  std::thread t([&] { done.set_value(TargetConnect(f.cfg, nullptr, {h}, stop.get_token())); });
  // The message was pushed before the connect, so this passes only if it was kept and read after
  // Setup.
  EXPECT_TRUE(h->WaitHandled(1));
  EXPECT_EQ(reads_in_setup, 0);
  stop.request_stop();
  EXPECT_TRUE(errors::Is(done.get_future().get().error(), ErrCanceled));
  t.join();
}

TEST(TargetConnect, StuckHandlersHoldTheReadLoopBack) {
  Fixture f;
  f.cfg.Timing.message_workers = 3;
  // Three running, five queued and one in the read loop's hand make the 9 reads expected below. At
  // 12 bytes each, the 10000 messages stay far under the default byte cap, so only the queue's
  // length can hold the loop back.
  f.cfg.Timing.message_queue = 5;
  f.cfg.Timing.read_timeout = 60s;
  auto h = std::make_shared<Handler>("m");
  // Set before the thread starts, so the very first message already gets stuck.
  h->hold = true;
  std::stop_source stop;
  std::promise<errors::Status> done;
  std::thread t([&] { done.set_value(TargetConnect(f.cfg, nullptr, {h}, stop.get_token())); });
  constexpr int kMessages = 10000;
  for (int i = 0; i < kMessages; ++i) f.Push(R"({"type":"m"})");
  {
    // Three running, five queued, one read and waiting for room.
    std::unique_lock l(f.conn->mu);
    ASSERT_TRUE(f.conn->cv.wait_for(l, 10s, [&] { return f.conn->reads >= 9; }));
  }
  {
    std::unique_lock l(h->mu);
    ASSERT_TRUE(h->cv.wait_for(l, 10s, [&] { return h->in_flight == 3; }));
  }
  {
    std::lock_guard l(f.conn->mu);
    // Checked once all three workers are busy: the loop has taken its ninth message and must not
    // take a tenth.
    EXPECT_EQ(f.conn->reads, 9);
  }
  h->Release();
  ASSERT_TRUE(h->WaitHandled(kMessages));
  // Thousands of messages later, still no more ran at once than there are workers.
  EXPECT_EQ(h->max_in_flight, 3);
  {
    std::lock_guard l(f.conn->mu);
    EXPECT_EQ(f.conn->reads, kMessages);
  }
  stop.request_stop();
  auto st = done.get_future().get();
  t.join();
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
}

// A handler that says it never claims a type is not asked about it; the next one is, and a
// message nobody claims is logged as such.
TEST(TargetConnect, HandlersAreAskedOnlyAboutTypesTheyMayClaim) {
  Fixture f;
  auto picky = std::make_shared<Handler>("a");
  picky->only_own = true;
  auto other = std::make_shared<Handler>("b");
  std::stop_source stop;
  std::promise<errors::Status> done;
  std::thread t([&] {
    done.set_value(TargetConnect(f.cfg, nullptr, {picky, other}, stop.get_token()));
  });
  f.Push(R"({"type":"b"})");
  f.Push(R"({"type":"a"})");
  f.Push(R"({"type":"c"})");
  ASSERT_TRUE(other->WaitHandled(1));
  ASSERT_TRUE(picky->WaitHandled(1));
  // Waited for before the counts are checked, because "c" must have been offered to every handler
  // first.
  ASSERT_TRUE(f.rec->WaitFor(R"(WARN Message was not handled: {"type":"c"})"));
  EXPECT_EQ(picky->asked, 1);  // "a" alone
  // "a" never gets to this one, since picky stands first and handles it.
  EXPECT_EQ(other->asked, 2);  // "b" and "c"
  stop.request_stop();
  (void)done.get_future().get();
  t.join();
}

TEST(TargetConnect, MessagesNotYetHandledHoldAtMostTheByteCap) {
  Fixture f;
  f.cfg.Timing.message_workers = 1;
  // Far more room than the eight messages need, so here the byte cap is what holds the loop back.
  f.cfg.Timing.message_queue = 64;
  f.cfg.Timing.message_queue_bytes = 1000;
  f.cfg.Timing.read_timeout = 60s;
  auto h = std::make_shared<Handler>("m");
  h->hold = true;
  std::stop_source stop;
  std::promise<errors::Status> done;
  std::thread t([&] { done.set_value(TargetConnect(f.cfg, nullptr, {h}, stop.get_token())); });
  auto sized = [](std::size_t n) {
    std::string m = R"({"type":"m","pad":")";
    // The 2 leaves room for the closing quote and brace. For n = 300 the opening takes 19 bytes,
    // so 279 are filled: 19 + 279 + 2 = 300. n must be at least 21, or the unsigned subtraction
    // wraps.
    m += std::string(n - m.size() - 2, 'x');
    return m + "\"}";
  };
  // Three of 300 bytes fit (the one being handled among them); the fourth is read and waits.
  for (int i = 0; i < 8; ++i) f.Push(sized(300));
  {
    std::unique_lock l(h->mu);
    ASSERT_TRUE(h->cv.wait_for(l, 10s, [&] { return h->in_flight == 1; }));
  }
  {
    std::unique_lock l(f.conn->mu);
    ASSERT_TRUE(f.conn->cv.wait_for(l, 10s, [&] { return f.conn->reads >= 4; }));
  }
  {
    std::lock_guard l(f.conn->mu);
    // Three messages hold 900 of the 1000 bytes; the fourth would make 1200, so it is read but not
    // queued, and no fifth read follows.
    EXPECT_EQ(f.conn->reads, 4);
  }
  h->Release();
  ASSERT_TRUE(h->WaitHandled(8));
  // One larger than the whole cap passes once nothing else is held.
  f.Push(sized(5000));
  // 5000 bytes never fit under 1000, so this one gets through only because the budget is empty
  // once the eight are done.
  ASSERT_TRUE(h->WaitHandled(9));
  stop.request_stop();
  auto st = done.get_future().get();
  t.join();
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
}

}  // namespace
}  // namespace target
