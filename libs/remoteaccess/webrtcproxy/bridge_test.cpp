/*
 * Runs real Bridges between fake data channels and TCP servers on the loopback. A test plays the
 * stack by calling Receive or Fire on the fake, then checks what came out of Sent, the byte
 * collector and the recorded log. The bridge works on its own threads, so results that arrive
 * later are polled with Eventually or WaitFor, while refusals and failed dials are known when
 * ProxyLocalConn returns. Two cases count the process's threads or fill a listen queue, and use
 * plain sockets for that.
 */
#include "remoteaccess/webrtcproxy/bridge.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "remoteaccess/log/recorder_test.h"
#include "remoteaccess/webrtcproxy/fakes_test.h"
#include "testing/eventually/eventually.h"

namespace webrtcproxy {
namespace {

using testing_support::Eventually;

// Blocks until the connection is shut down, reading nothing.
void Stall(int fd) {
  // With no events requested, poll still reports hang-up and errors. Arriving data does not wake
  // it and stays in the socket's buffer, which is what fills up the sender.
  pollfd p{fd, 0, 0};
  ::poll(&p, 1, -1);
}

// The logger is set for the whole process, so TearDown takes it out again before the next test.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<ralog::RecordingLogger>();
    ralog::SetCustomLogger(log_);
  }
  void TearDown() override { ralog::SetCustomLogger(nullptr); }
  // Makes a new stop source, so stop_ ends the bridges of the latest Target alone. channels is
  // left at its default, a fresh counter; a test of the session's limit must therefore reuse one
  // target.
  BridgeTarget Target(const std::string& addr) {
    stop_ = std::make_unique<std::stop_source>();
    return BridgeTarget{
        .session = stop_->get_token(), .localAddress = addr, .collector = collector_};
  }
  bool Logged(const std::string& prefix) {
    // The loop's threads may be logging while the lines are searched.
    std::lock_guard l(log_->mu);
    for (auto& s : log_->lines)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::shared_ptr<ralog::RecordingLogger> log_;
  std::shared_ptr<CountingCollector> collector_ = std::make_shared<CountingCollector>();
  std::unique_ptr<std::stop_source> stop_;
};

TEST_F(BridgeTest, BytesPassBothWaysInBlocksOfAtMost32KiBAndAreCountedAtTheEnd) {
  TcpServer api(&TcpServer::Echo);
  Bridges bridges;
  auto dc = std::make_shared<FakeDataChannel>("remote-1");
  ASSERT_TRUE(bridges.ProxyLocalConn(Target(api.Address()), dc));
  // Set while ProxyLocalConn runs, so it can be checked without waiting.
  EXPECT_EQ(dc->threshold, 10'240u);
  std::string big(200'000, 'a');
  // Four messages of 50,000 bytes, 200,000 in all, which stay far below the default queue of 4 MiB
  // even if nothing is written in between.
  for (std::size_t i = 0; i < big.size(); i += 50'000)
    dc->Receive(std::string_view(big).substr(i, 50'000));
  ASSERT_TRUE(Eventually([&] { return dc->Sent().size() == big.size(); }));
  EXPECT_EQ(dc->Sent(), big);
  EXPECT_LE(dc->max_send, 32u * 1024);
  EXPECT_EQ(collector_->calls, 0);  // still running
  stop_->request_stop();            // the session ends
  // The bytes are counted, then the channel is released: both, in that order, on its thread.
  ASSERT_TRUE(Eventually([&] { return collector_->calls == 1 && dc->IsClosed(); }));
  // Both directions count: 200,000 bytes to the API and the same 200,000 echoed back.
  EXPECT_EQ(collector_->bytes, 400'000);
}

TEST_F(BridgeTest, TwoChannelsGetTwoConnectionsAndTheLabelSelectsNothing) {
  TcpServer api(&TcpServer::Echo);
  Bridges bridges;
  auto a = std::make_shared<FakeDataChannel>("same");
  auto b = std::make_shared<FakeDataChannel>("same");
  // One target for both channels, so they share session, address and counter and differ in nothing
  // but the channel object.
  auto t = Target(api.Address());
  ASSERT_TRUE(bridges.ProxyLocalConn(t, a));
  ASSERT_TRUE(bridges.ProxyLocalConn(t, b));
  a->Receive("one");
  b->Receive("two");
  ASSERT_TRUE(Eventually([&] { return a->Sent() == "one" && b->Sent() == "two"; }));
  EXPECT_EQ(api.accepted, 2);
}

TEST_F(BridgeTest, AFailedDialIsWarnedAboutAndClosesTheChannel) {
  int port = 0;
  {
    TcpServer gone(&TcpServer::Echo);
    port = std::stoi(gone.Address().substr(10));
  }
  Bridges bridges;
  auto dc = std::make_shared<FakeDataChannel>("c");
  auto st = bridges.ProxyLocalConn(Target("127.0.0.1:" + std::to_string(port)), dc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Logged("WARN Could not dial, "));
  EXPECT_TRUE(dc->IsClosed());
}

TEST_F(BridgeTest, ASendWaitsAboveTheHighWaterMarkUntilTheLowEvent) {
  // The two sides of the limit: one byte above it blocks, exactly at it passes, since the
  // comparison is strict.
  for (std::uint64_t buffered : {10'240'001ull, 10'240'000ull}) {
    SCOPED_TRACE(buffered);
    // No bridge is running here: the previous round's Bridges was destroyed with its scope and
    // joined its threads. Without clearing, WaitFor could match an old line.
    log_->lines.clear();
    TcpServer api([](int fd) {
      (void)!::send(fd, "hello", 5, MSG_NOSIGNAL);
      // Holds the connection open after the greeting; a close would reach the bridge as end of
      // stream and end it.
      Stall(fd);
    });
    Bridges bridges;
    auto dc = std::make_shared<FakeDataChannel>("c");
    dc->buffered = buffered;
    ASSERT_TRUE(bridges.ProxyLocalConn(Target(api.Address()), dc));
    if (buffered > 10'240'000) {
      ASSERT_TRUE(log_->WaitFor("INFO block"));
      EXPECT_EQ(dc->Sent(), "");  // nothing read from the API while blocked
      // Must be lowered before the event is fired, because the resumed read checks the amount
      // again and would block once more.
      dc->buffered = 10'240;
      dc->Fire(&FakeDataChannel::on_low);
      ASSERT_TRUE(log_->WaitFor("INFO start write again"));
    }
    ASSERT_TRUE(Eventually([&] { return dc->Sent() == "hello"; }));
    stop_->request_stop();
  }
}

TEST_F(BridgeTest, AWriterWaitingForTheLowEventIsReleasedWhenTheChannelCloses) {
  TcpServer api([](int fd) {
    (void)!::send(fd, "hello", 5, MSG_NOSIGNAL);
    Stall(fd);
  });
  Bridges bridges;
  auto dc = std::make_shared<FakeDataChannel>("c");
  // Well above the high mark, so the first read attempt blocks and the greeting stays unread in
  // the socket.
  dc->buffered = 20'000'000;
  ASSERT_TRUE(bridges.ProxyLocalConn(Target(api.Address()), dc));
  ASSERT_TRUE(log_->WaitFor("INFO block"));
  // Closing takes another way than the low event: it posts Pump, which finds nothing queued and
  // ends the bridge although reading is still blocked.
  dc->Fire(&FakeDataChannel::on_close);                          // no low event ever comes
  // End reports the bytes before it lowers the count, so the collector can be checked right after
  // this.
  ASSERT_TRUE(Eventually([&] { return bridges.Live() == 0; }));  // bytes counted before
  EXPECT_EQ(collector_->calls, 1);
}

TEST_F(BridgeTest, AStalledAPIClosesOnlyItsChannelAndTheNetworkThreadNeverWaits) {
  TcpServer stalled(&Stall);
  TcpServer echo(&TcpServer::Echo);
  // 1 MiB holds 16 blocks of 64 KiB; once the write to the stalled server hangs, the 17th waiting
  // block overflows the queue.
  Bridges bridges({.inboundQueueBytes = 1 << 20});
  auto a = std::make_shared<FakeDataChannel>("stalled");
  auto b = std::make_shared<FakeDataChannel>("echo");
  auto t = Target(stalled.Address());
  ASSERT_TRUE(bridges.ProxyLocalConn(t, a));
  // The copy keeps the session and the counter, so both channels belong to one session and differ
  // in the address.
  auto t2 = t;
  t2.localAddress = echo.Address();
  ASSERT_TRUE(bridges.ProxyLocalConn(t2, b));
  // Far more than the socket buffers and the queue hold; every Receive returns.
  std::string block(64 * 1024, 'x');
  // Up to 1024 blocks, 64 MiB in all, ending early once the channel is closed. The loop runs on
  // the test's thread, so a Receive that waited for the API would hang here.
  for (int i = 0; i < 1024 && !a->IsClosed(); ++i) a->Receive(block);
  ASSERT_TRUE(Eventually([&] { return a->IsClosed(); }));
  EXPECT_TRUE(Logged("WARN stalled err: inbound queue full"));
  // The other channel has its own queue and socket, so it must still carry bytes after the first
  // one was closed.
  b->Receive("still here");
  ASSERT_TRUE(Eventually([&] { return b->Sent() == "still here"; }));
  EXPECT_FALSE(b->IsClosed());
}

TEST_F(BridgeTest, AChannelThatOpensLaterIsBridgedOnceOpen) {
  TcpServer api([](int fd) {
    (void)!::send(fd, "greeting", 8, MSG_NOSIGNAL);
    TcpServer::Echo(fd);
  });
  Bridges bridges;
  // The false makes the fake start unopened, so the bridge's own check finds it closed to sending
  // and the open event must start the reading.
  auto dc = std::make_shared<FakeDataChannel>("late", false);
  ASSERT_TRUE(bridges.ProxyLocalConn(Target(api.Address()), dc));
  // The greeting may already be sent by now; it waits in the socket until the channel opens.
  ASSERT_TRUE(Eventually([&] { return api.accepted == 1; }));  // dialled at once
  dc->open_ = true;
  dc->Fire(&FakeDataChannel::on_open);
  ASSERT_TRUE(Eventually([&] { return dc->Sent() == "greeting"; }));
}

TEST_F(BridgeTest, AChannelBeyondTheSessionsLimitIsClosed) {
  TcpServer api(&TcpServer::Echo);
  Bridges bridges({.maxChannels = 2});
  // All three channels use this target: the counter goes to 2, and the third call is refused
  // before it dials.
  auto t = Target(api.Address());
  std::vector<std::shared_ptr<FakeDataChannel>> dcs;
  for (int i = 0; i < 3; ++i) dcs.push_back(std::make_shared<FakeDataChannel>(std::to_string(i)));
  EXPECT_TRUE(bridges.ProxyLocalConn(t, dcs[0]));
  EXPECT_TRUE(bridges.ProxyLocalConn(t, dcs[1]));
  EXPECT_FALSE(bridges.ProxyLocalConn(t, dcs[2]));
  EXPECT_TRUE(dcs[2]->IsClosed());
  EXPECT_FALSE(dcs[0]->IsClosed());
}

// Counts the process's threads: Linux lists one directory per thread here, besides the two dot
// entries that are skipped.
int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The API side without a thread of its own: a listening socket whose connections the test
// accepts itself.
struct Listener {
  // Binding to port 0 lets the system choose a free port, which getsockname reads back. The
  // backlog is large because a test may make many connections before it accepts the first.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 256);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() {
    for (int c : accepted) ::close(c);
    ::close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1, port = 0;
  std::vector<int> accepted;
};

// Channels hold no thread: 4 sessions of 16 channels each run on the loop's fixed threads, and
// every one of them carries bytes both ways.
TEST_F(BridgeTest, ManyChannelsOfManySessionsShareTheLoopsFixedThreads) {
  // 16 is the default limit of one session. Each session builds its own target and so its own
  // counter, which is why 64 channels fit in one Bridges.
  constexpr int kSessions = 4, kChannels = 16;
  Listener api;
  Bridges bridges;
  std::vector<std::stop_source> sessions(kSessions);
  std::vector<std::shared_ptr<FakeDataChannel>> dcs;
  int before = 0;
  for (auto& session : sessions) {
    BridgeTarget t{
        .session = session.get_token(), .localAddress = api.Address(), .collector = collector_};
    for (int i = 0; i < kChannels; ++i) {
      dcs.push_back(std::make_shared<FakeDataChannel>("c" + std::to_string(dcs.size())));
      ASSERT_TRUE(bridges.ProxyLocalConn(t, dcs.back()));
      // Counted once the first channel runs (the library's log writer starts with its first
      // line).
      if (dcs.size() == 1) before = Threads();
    }
  }
  EXPECT_EQ(bridges.Live(), kSessions * kChannels);
  // The 63 channels added after the count was taken must not have started a thread.
  EXPECT_EQ(Threads(), before);
  // Dialled one after another, so accepted in the same order.
  for (std::size_t i = 0; i < dcs.size(); ++i) {
    // The connection was completed by the system's listen queue, so each dial could succeed before
    // this call.
    int c = ::accept4(api.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    api.accepted.push_back(c);
    const std::string down = "down " + std::to_string(i);
    ASSERT_EQ(::send(c, down.data(), down.size(), MSG_NOSIGNAL), ssize_t(down.size()));
    dcs[i]->Receive("up " + std::to_string(i));
  }
  for (std::size_t i = 0; i < dcs.size(); ++i) {
    const std::string up = "up " + std::to_string(i);
    std::string got(up.size(), '\0');
    // TCP may deliver the text in pieces; MSG_WAITALL waits until the whole length is there.
    ASSERT_EQ(::recv(api.accepted[i], got.data(), got.size(), MSG_WAITALL), ssize_t(up.size()));
    EXPECT_EQ(got, up);
    ASSERT_TRUE(Eventually([&] { return dcs[i]->Sent() == "down " + std::to_string(i); }))
        << dcs[i]->Sent();
  }
  EXPECT_EQ(Threads(), before);
  for (auto& session : sessions) session.request_stop();
  ASSERT_TRUE(Eventually([&] { return bridges.Live() == 0; }));  // bytes counted before
  // One report per bridge: 4 times 16 gives 64 calls.
  EXPECT_EQ(collector_->calls, kSessions * kChannels);
  for (auto& dc : dcs) EXPECT_TRUE(dc->IsClosed());
}

TEST(GetUUID, IsAVersion4UUIDInItsTextForm) {
  auto a = GetUUID(), b = GetUUID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  // The version digit opens the third group: 8 digits, a dash, 4 digits and a dash put it at index
  // 14.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace webrtcproxy

namespace webrtcproxy {
namespace {

// An API whose listen queue is full drops the SYN: the dial must end at its time-out instead
// of holding the caller for the system's whole retry time.
TEST(BridgeDial, AnAPIThatNeverAcceptsEndsTheDialAtItsTimeOut) {
  // This test stands outside the fixture, so it installs and removes the logger itself.
  auto log = std::make_shared<ralog::RecordingLogger>();
  ralog::SetCustomLogger(log);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The smallest backlog, so that few connections are needed to fill the queue.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<int> fillers;  // never accepted: the queue stays full
  // Eight attempts are more than the queue takes. They are non-blocking, since those left without
  // a place would otherwise hold up the test itself.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  BridgeLimits limits;
  // Short enough for a test, and far below the system's own retry time, so an end by time-out must
  // come from the bridge's poll.
  limits.connectTimeout = std::chrono::milliseconds(300);
  Bridges bridges(limits);
  std::stop_source stop;
  auto dc = std::make_shared<FakeDataChannel>("c");
  auto st = bridges.ProxyLocalConn(BridgeTarget{.session = stop.get_token(),
                                                .localAddress = addr,
                                                .collector = std::make_shared<CountingCollector>()},
                                   dc);
  ASSERT_FALSE(st);
  // The text comes from strerror for ETIMEDOUT, which Dial sets when poll returns 0; a refused
  // connection would read differently.
  EXPECT_NE(st.error().Message().find("timed out"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(dc->IsClosed());
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  ralog::SetCustomLogger(nullptr);
}

}  // namespace
}  // namespace webrtcproxy
