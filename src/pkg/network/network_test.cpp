/*
 * Checks the interface filter and its text form, the URI and port helpers, and the multicast
 * behaviour of DiscoverySocket. The filter and text tests use hand-built values, so the host's own
 * interfaces don't matter. The socket tests rely on their namespace holding nothing but lo, which
 * lets them expect exact addresses, indexes and log lines. There a receiver usually opens on port
 * 0, and its LocalPort is then given to a sender's Write. Waits for datagrams carry a deadline, so
 * a lost one fails the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <thread>

#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "pkg/network/socket.h"
#include "pkg/network/uri.h"
#include "testing/blocked/blocked.h"
#include "testing/logcapture/logcapture.h"
#include "testing/loopback/loopback.h"
#include "testing/netns/fixture.h"

namespace network {
namespace {

using testing_support::LogCapture;

// Matches only the start of a line, so tests can leave out the varying tail of a log message.
bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Sets the mask bit by bit from the top: a prefix of 20 fills two bytes and gives 0xf0 in the
// third. The prefix must be 0 to 32, as a larger one would write past the four mask bytes.
IPNet V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix = 24) {
  IPNet n{{a, b, c, d}, std::vector<uint8_t>(4, 0)};
  for (int i = 0; i < prefix; ++i) n.Mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return n;
}
// Takes the leading bytes and fills up with zeros; the last bit is set so that the address has a
// host part, as in fe80::1 from {0xfe, 0x80}.
IPNet V6(std::vector<uint8_t> head) {
  head.resize(16, 0);
  head[15] |= 1;
  return {head, std::vector<uint8_t>(16, 0xff)};
}

TEST(ValidInterface, FiltersByFlagsNameAndAddresses) {
  // A set of flags that passes. The filter doesn't look at IFF_BROADCAST, so the cases that leave
  // it out fail for the other flag they lack.
  const unsigned ok = IFF_UP | IFF_MULTICAST | IFF_BROADCAST;
  struct Case {
    const char* what;
    unsigned flags;
    std::string name;
    errors::Result<std::vector<IPNet>> addrs;
    bool want;
  };
  // The address cases come in pairs of a kind that fails alone and passes beside a good address,
  // which shows that one bad address doesn't condemn an interface.
  const std::vector<Case> cases = {
      {"plain LAN interface", ok, "eth0", std::vector{V4(192, 168, 1, 5)}, true},
      {"down", IFF_MULTICAST, "eth0", std::vector{V4(192, 168, 1, 5)}, false},
      {"no multicast", IFF_UP, "eth0", std::vector{V4(192, 168, 1, 5)}, false},
      {"point-to-point", ok | IFF_POINTOPOINT, "tun0", std::vector{V4(10, 8, 0, 1)}, false},
      {"docker nat, mixed case", ok, "vEthernet (DockerNAT)", std::vector{V4(10, 0, 75, 1)}, false},
      {"docker nat, lower case", ok, "x(dockernat)", std::vector{V4(10, 0, 75, 1)}, false},
      {"docker nat, upper case", ok, "X(DOCKERNAT)", std::vector{V4(10, 0, 75, 1)}, false},
      {"IPv4 link-local only", ok, "eth1", std::vector{V4(169, 254, 3, 4, 16)}, false},
      {"IPv6 link-local only", ok, "eth1", std::vector{V6({0xfe, 0x80})}, false},
      {"both link-local kinds", ok, "eth1", std::vector{V4(169, 254, 3, 4, 16), V6({0xfe, 0x80})},
       false},
      {"link-local and a LAN address", ok, "eth1", std::vector{V6({0xfe, 0x80}), V4(10, 1, 2, 3)},
       true},
      {"link-local and a global IPv6", ok, "eth1",
       std::vector{V4(169, 254, 3, 4, 16), V6({0x20, 0x01, 0x0d, 0xb8})}, true},
      {"unspecified only", ok, "eth2", std::vector{V4(0, 0, 0, 0, 0)}, false},
      {"link-local multicast only", ok, "eth2", std::vector{V4(224, 0, 0, 251, 32)}, false},
      {"no addresses", ok, "eth3", std::vector<IPNet>{}, false},
      {"addresses cannot be listed", ok, "eth4", tl::unexpected(errors::Error("netlink failure")),
       false},
  };
  for (const auto& c : cases) {
    Interface ifi;
    ifi.Name = c.name;
    ifi.Flags = c.flags;
    EXPECT_EQ(ValidInterface(ifi, c.addrs), c.want) << c.what;
  }
}

TEST(InterfaceText, FormatsHardwareNameAndIPv4Addresses) {
  Interface ifi;
  ifi.Name = "eth0";
  ifi.HardwareAddr = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
  // The IPv6 address between the two IPv4 ones must leave no trace, not even a second comma.
  EXPECT_EQ(
      InterfaceText(ifi, {V4(192, 168, 1, 5), V6({0x20, 0x01}), V4(10, 0, 0, 1, 8)}),
      "00:1A:2B:C3:D4:EF eth0            192.168.1.5/24(255.255.255.0),10.0.0.1/8(255.0.0.0)");
  Interface lo;
  lo.Name = "lo";
  // With no hardware address the line begins with the separating space.
  EXPECT_EQ(InterfaceText(lo, {V4(127, 0, 0, 1, 8)}), " lo              127.0.0.1/8(255.0.0.0)");
  Interface longname;
  longname.Name = "averyveryverylongname";  // cut to 14, padded to 15
  EXPECT_EQ(InterfaceText(longname, {}), " averyveryveryl  ");
  Interface fifteen;
  fifteen.Name = "fifteencharsxyz";
  // Fifteen characters is the longest name kept whole; only the separator follows it.
  EXPECT_EQ(InterfaceText(fifteen, {}), " fifteencharsxyz ");
  EXPECT_EQ(IPv4MaskString({255, 255, 0, 0}), "255.255.0.0");
  // A mask of IPv6 length has no dotted form.
  EXPECT_EQ(IPv4MaskString(std::vector<uint8_t>(16, 0xff)), "");
}

TEST(ParseURIHostAndPort, HostAndPortOrSchemeDefault) {
  struct Case {
    std::string uri;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"https://example.com/path", "example.com", 443}, {"HTTPS://example.com", "example.com", 443},
      {"http://10.0.0.4:8080/x", "10.0.0.4", 8080},     {"http://10.0.0.4", "10.0.0.4", 80},
      {"http://[fe80::1]:81", "fe80::1", 81},           {"http://%zz", "0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = ParseURIHostAndPort(c.uri);
    EXPECT_EQ(host, c.host) << c.uri;
    EXPECT_EQ(port, c.port) << c.uri;
  }
  EXPECT_EQ(ParseAddressHostAndPort("192.168.1.20:6801"),
            (std::pair<std::string, int>{"192.168.1.20", 6801}));
}

TEST(Ports, TCPPortProbe) {
  LogCapture logs;
  // Port 0 lets the system choose, so the port obtained differs from the one asked for and the
  // answer is false.
  EXPECT_FALSE(IsTCPPortFree(0));
  auto lines = logs.Messages();
  ASSERT_TRUE(Contains(lines, "Error: port not same 0!=")) << testing::PrintToString(lines);
  EXPECT_NE(lines.back().find(", <nil>"), std::string::npos);

  // A port held by a listener is not free; once released it is. Tests running beside this one
  // may take the released port as their own ephemeral port, so a few ports are tried.
  bool freed = false;
  // Only the check after the release may be retried; while the listener holds the port, every
  // attempt must find it taken.
  for (int attempt = 0; attempt < 5 && !freed; ++attempt) {
    auto held = testing_support::LoopbackListener::Listen();
    ASSERT_TRUE(held) << held.error().Message();
    const int port = held->port();
    EXPECT_FALSE(IsTCPPortFree(port));
    held->Close();
    freed = IsTCPPortFree(port);
  }
  EXPECT_TRUE(freed);

  EXPECT_GT(GetFreeUDPV4Port(), 0);
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others, before they can leave
// threads behind that would disturb the child process.
TEST(PortsDeathTest, UnresolvablePortIsFatal) {
  // 70000 is above the highest port, 65535, so it fails as an address before any bind is tried.
  EXPECT_DEATH(IsTCPPortFree(70000), "Panic: address 70000: invalid port");
}

// The socket tests run in a private network namespace: loopback with multicast and the
// address 10.99.0.1 is the only interface.
class SocketTest : public netns::NetnsTest {
 protected:
  static constexpr const char* kGroup = "239.255.255.21";
};

TEST_F(SocketTest, OnlyLoopbackIsUsableAndListed) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs);
  // ValidInterface doesn't exclude loopback; lo passes because it has the multicast flag here and
  // holds 10.99.0.1.
  ASSERT_EQ(ifs->size(), 1u);
  EXPECT_EQ((*ifs)[0].Name, "lo");
  EXPECT_EQ((*ifs)[0].Index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_GT((*ifs)[0].MTU, 0);
  // The kernel reports six zero bytes for lo, which AllInterfaces treats as no hardware address.
  EXPECT_TRUE((*ifs)[0].HardwareAddr.empty());
  EXPECT_EQ(LocalAddresses(), (std::vector<std::string>{"127.0.0.1", "10.99.0.1"}));
  EXPECT_EQ(InterfaceTexts(), (std::vector<std::string>{" lo              127.0.0.1/8(255.0.0.0),"
                                                        "10.99.0.1/24(255.255.255.0)"}));
  EXPECT_TRUE(InterfaceHasIP((*ifs)[0], ParseIPv4("10.99.0.1")));
  // ParseIPv4 reduces the mapped text to the same four bytes as the line before.
  EXPECT_TRUE(InterfaceHasIP((*ifs)[0], ParseIPv4("::ffff:10.99.0.1")));
  EXPECT_FALSE(InterfaceHasIP((*ifs)[0], ParseIPv4("10.99.0.2")));
}

TEST_F(SocketTest, GroupMembersShareThePortAndSeeSenderAndInterface) {
  LogCapture logs;
  auto a = DiscoverySocket::New(kGroup, "", 0);
  ASSERT_TRUE(a) << a.error().Message();
  // The system picked this port; reading it back is what lets the second member ask for the same
  // one.
  int port = (*a)->LocalPort();
  auto b = DiscoverySocket::New(kGroup, "", port);  // address reuse: same port twice
  ASSERT_TRUE(b) << b.error().Message();
  auto sender = DiscoverySocket::New(kGroup, "", 0);
  ASSERT_TRUE(sender);
  EXPECT_EQ((*a)->LocalAddress(), fmt::format("0.0.0.0:{}", port));

  ASSERT_TRUE((*sender)->Write(kGroup, port, "hello"));
  // One deadline serves all blocking reads below, so together they wait at most about five
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Multicast gives each member its own copy, so a read by the first must not use up the datagram
  // of the second.
  for (auto* s : {a->get(), b->get()}) {
    char buf[64];
    auto d = s->ReadIntoBuffer(buf, deadline);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(std::string(d->Data.data(), d->Data.size()), "hello");
    // The sender is seen under the interface's own address and the port its socket was given, not
    // under 0.0.0.0.
    EXPECT_EQ(d->Sender, fmt::format("10.99.0.1:{}", (*sender)->LocalPort()));
    EXPECT_EQ(d->InterfaceIndex, static_cast<int>(if_nametoindex("lo")));
  }
  // A datagram longer than the buffer is cut to it.
  ASSERT_TRUE((*sender)->Write(kGroup, port, "0123456789"));
  char small[4];
  auto d = (*a)->ReadIntoBuffer(small, deadline);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->Data.data(), d->Data.size()), "0123");
  // 1 is the index of lo, and 65536 its usual MTU.
  EXPECT_TRUE(
      Contains(logs.Messages(),
               "Joined multicast group on interface &{1 65536 lo  up|loopback|multicast|running}"));
}

// Group members on an ephemeral port each get a port of their own: with reuse asked for while
// binding, the kernel hands out taken ports, and about one set of 90 sockets in ten shared one.
TEST_F(SocketTest, EphemeralPortsAreNeverShared) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Keeps 64 descriptors back for the rest of the process: a limit of 1024 gives (1024 - 64) / 2 =
  // 480 sockets, and 1500 is the cap.
  const int n = static_cast<int>(std::min<rlim_t>(1500, (files.rlim_cur - 64) / 2));  // 2 fds each
  // With too few sockets a shared port could go unnoticed by chance. A descriptor limit of 864 is
  // the least that gives 400.
  ASSERT_GE(n, 400);
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs);
  std::vector<std::unique_ptr<DiscoverySocket>> socks;
  std::set<int> ports;
  for (int i = 0; i < n; ++i) {
    auto s = DiscoverySocket::NewOn(kGroup, "", 0, *ifs);
    ASSERT_TRUE(s) << s.error().Message();
    ports.insert((*s)->LocalPort());
    // Each socket must stay open to the end, since closing one would free its port for a later one
    // to take rightly.
    socks.push_back(std::move(*s));
  }
  // The set drops duplicates, so equal sizes mean that no two sockets share a port.
  EXPECT_EQ(ports.size(), socks.size());
}

TEST_F(SocketTest, CloseEndsABlockedReadAndDeadlinesExpire) {
  auto s = DiscoverySocket::New(kGroup, "", 0);
  ASSERT_TRUE(s);
  char buf[16];
  auto timed =
      (*s)->ReadIntoBuffer(buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  // With no sender about, the read can end only through its 50 ms deadline, and that has an error
  // of its own, distinct from the one for closing.
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrDeadlineExceeded)) << timed.error().Message();

  // Written by the reader and read here only after join, which orders the two accesses, so it
  // needs no lock.
  std::optional<errors::Error> got;
  // Atomic because this thread looks at it while the reader may still be storing its id.
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = testing_support::ThisThread();
    // Called without a deadline, so only Close can end this read; if Close failed to wake it, join
    // would hang.
    auto r = (*s)->ReadIntoBuffer(buf);
    if (!r) got = r.error();
  });
  // Closed while the reader waits in its read (one closed before it reads is checked below).
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::PollCalls()));
  EXPECT_TRUE((*s)->Close());
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Is(ErrClosed)) << got->Message();
  EXPECT_TRUE((*s)->Close());  // harmless twice
  // A read that starts after Close must fail at once with the same error, as nothing is left to
  // wake it.
  auto again = (*s)->ReadIntoBuffer(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosed));
  EXPECT_FALSE((*s)->Write(kGroup, 1, "x"));
}

// The form a loop over several sockets uses: poll the descriptor, then read without waiting.
TEST_F(SocketTest, TryReadNeverWaitsAndTheHandleShowsADatagram) {
  auto s = DiscoverySocket::New(kGroup, "", 0);
  auto sender = DiscoverySocket::New(kGroup, "", 0);
  ASSERT_TRUE(s && sender);
  char buf[64];
  // The result has two layers: the outer one tells whether the read failed, the inner one whether
  // a datagram was there. An empty socket is a success with nothing inside.
  auto none = (*s)->TryReadIntoBuffer(buf);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE((*sender)->Write(kGroup, (*s)->LocalPort(), "hello"));
  pollfd p{(*s)->NativeHandle(), POLLIN, 0};
  // Waits up to five seconds for the datagram to arrive, since TryReadIntoBuffer would otherwise
  // run ahead of it and find nothing.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto d = (*s)->TryReadIntoBuffer(buf);
  // The outer result is tested first, because the inner one may be looked at only on success.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(std::string((*d)->Data.data(), (*d)->Data.size()), "hello");
  EXPECT_EQ((*d)->Sender, fmt::format("10.99.0.1:{}", (*sender)->LocalPort()));
  EXPECT_EQ((*d)->InterfaceIndex, static_cast<int>(if_nametoindex("lo")));
  // The one datagram has been taken, so the socket is back to success with nothing inside.
  auto drained = (*s)->TryReadIntoBuffer(buf);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);

  EXPECT_TRUE((*s)->Close());
  auto closed = (*s)->TryReadIntoBuffer(buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed));
}

TEST_F(SocketTest, LocalAddressOfNoInterfaceJoinsNothingButStillSends) {
  LogCapture logs;
  auto s = DiscoverySocket::New(kGroup, "10.55.0.1", 0);
  ASSERT_TRUE(s) << s.error().Message();
  auto lines = logs.Messages();
  EXPECT_TRUE(
      Contains(lines, "Failed to join multicast: could not join multicast on any interface"))
      << testing::PrintToString(lines);
  EXPECT_FALSE(Contains(lines, "Joined multicast group"));

  auto listener = DiscoverySocket::New(kGroup, "", 0);
  ASSERT_TRUE(listener);
  // Sending to a group needs no membership, so the joined listener must still receive this.
  ASSERT_TRUE((*s)->Write(kGroup, (*listener)->LocalPort(), "ping"));
  char buf[16];
  EXPECT_TRUE(
      (*listener)->ReadIntoBuffer(buf, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST_F(SocketTest, UnicastReplySocketBindsItsAddress) {
  LogCapture logs;
  // A unicast address stands where the group would be. It can't be joined, which is logged, and
  // the socket is bound to that address instead of 0.0.0.0.
  auto s = DiscoverySocket::New("10.99.0.1", "10.99.0.1", 0);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->LocalAddress(), fmt::format("10.99.0.1:{}", (*s)->LocalPort()));
  EXPECT_TRUE(Contains(logs.Messages(), "Problem joining group for interface"));
}

TEST_F(SocketTest, WriteGoesOnAfterAFailingInterfaceAndReportsIt) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs);
  Interface bogus;
  // No link in the namespace has this index, so sending through it fails.
  bogus.Index = 9999;
  bogus.Name = "gone0";
  auto listener = DiscoverySocket::New(kGroup, "", 0);
  ASSERT_TRUE(listener);
  // The failing interface comes first, so a Write that stopped at the first error would never
  // reach lo.
  auto s = DiscoverySocket::NewOn(kGroup, "", 0, {bogus, (*ifs)[0]});
  ASSERT_TRUE(s);
  auto st = (*s)->Write(kGroup, (*listener)->LocalPort(), "ping");
  // The error and the delivery are both required: Write names the interface that failed, and the
  // listener still gets the datagram through lo.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("gone0"), std::string::npos) << st.error().Message();
  char buf[16];
  auto d =
      (*listener)->ReadIntoBuffer(buf, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(std::string(d->Data.data(), d->Data.size()), "ping");

  // The other order: the last interface fails, so that failure is reported too.
  auto t = DiscoverySocket::NewOn(kGroup, "", 0, {(*ifs)[0], bogus});
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)->Write(kGroup, (*listener)->LocalPort(), "ping"));
}

}  // namespace
}  // namespace network
