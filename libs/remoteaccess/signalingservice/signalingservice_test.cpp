#include "remoteaccess/signalingservice/signalingservice.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/server.h"
#include "http/websocket.h"
#include "remoteaccess/signalingservice/dialer.h"
#include "remoteaccess/signalingservice/roots.h"
#include "testing/certs/certs.h"
#include "testing/connectproxy/connectproxy.h"

namespace signalingservice {
namespace {

using namespace std::chrono_literals;

// Each case gives a host, a leaf (common name, DNS names, IP addresses, chain verified) and the
// exact error text. The failing cases pin down that a wildcard and a difference in case do not
// match, and that a matching name does not make up for an unverified chain.
TEST(LeafHost, OnlyExactNamesAndAddressesPass) {
  struct Case {
    const char* host;
    http::PeerCertificate leaf;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"signal.example", {"signal.example", {}, {}, true}, nullptr},
      {"signal.example", {"other", {"a.example", "signal.example"}, {}, true}, nullptr},
      {"127.0.0.1", {"other", {}, {"127.0.0.1"}, true}, nullptr},
      {"signal.example",
       {"other", {"*.example"}, {}, true},
       "wrong host in leaf certificate: other, [*.example]"},
      {"signal.example",
       {"Signal.example", {"SIGNAL.EXAMPLE"}, {}, true},
       "wrong host in leaf certificate: Signal.example, [SIGNAL.EXAMPLE]"},
      {"127.0.0.1",
       {"", {"a", "b"}, {"127.0.0.2"}, true},
       "wrong host in leaf certificate: , [a b]"},
      {"signal.example", {"signal.example", {}, {}, false}, "no verified chains"},
  };
  for (const auto& c : cases) {
    auto ok = CheckLeafHost(c.host, c.leaf);
    if (!c.error) {
      // gtest evaluates the streamed operands only on failure, so error() is not called on a
      // success.
      EXPECT_TRUE(ok) << c.host << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok) << c.host;
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

TEST(PublicRoots, FiveCertificatesInOrder) {
  auto split = *certs::SplitPem(PublicRootsPEM());
  // ASSERT rather than EXPECT, as the loop below indexes split up to 4.
  ASSERT_EQ(split.size(), 5u);
  const char* names[] = {"Amazon Root CA 1", "Amazon Root CA 2", "Amazon Root CA 3",
                         "Amazon Root CA 4", "Starfield Services Root Certificate Authority - G2"};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(certs::Inspect(split[i])->subject.common_name, names[i]);
}

// A TLS WebSocket server that echoes each message until a read yields none. Each instance creates
// its own CA, so trusting one fixture does not extend to another.
struct Signaling {
  Signaling() {
    ca = *certs::NewCA({"Signal CA", "", "", ""});
    certs::CertSpec spec;
    // Differs from the host in URL() on purpose: the leaf check can then pass only through the IP
    // address below.
    spec.subject.common_name = "signal";
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = *certs::NewLeaf(ca, spec);
    http::ServerOptions o;
    o.tls = http::TLSConfig{leaf.cert_pem, leaf.key_pem};
    server = *http::Server::Listen(std::move(o), [](http::Request& req) {
      return http::AcceptWebSocket(req, {}, [](std::shared_ptr<http::WebSocket> ws) {
        while (auto m = ws->Read(10s)) (void)ws->Write(*m);
      });
    });
  }
  std::string URL() const {
    return "wss://127.0.0.1:" + std::to_string(server->Port()) + "/target?targetId=t";
  }
  certs::Issued ca;
  std::unique_ptr<http::Server> server;
};

// tunnels_after is a running total over one proxy, so the order of the cases matters: the first
// dial brings it to 1, the two direct dials leave it there and the last raises it to 2.
TEST(SignalingDial, ProxyTextsAreUsedAsTheyShouldBe) {
  Signaling s;
  auto proxy = *testing_support::ConnectProxy::Start();
  DialSettings settings{.extra_ca_pem = s.ca.cert_pem};
  struct Case {
    std::string proxy;
    std::size_t tunnels_after;
  } cases[] = {
      {"//127.0.0.1:" + std::to_string(proxy->port()), 1},  // "http:" put in front
      {"", 1},                                              // direct, after a proxied dial
      {"http://[bad", 1},                                   // does not parse: direct
      {proxy->URL(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto conn = Dial(c.proxy, s.URL(), settings);
    ASSERT_TRUE(conn) << conn.error().Message();
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    // The nested braces make an object: nlohmann reads a list of pairs with string keys that way.
    ASSERT_TRUE((*conn)->WriteJSON({{"type", "hello"}}));
    // value_or turns a failed read into a plain mismatch. The expected text is also the compact
    // form that WriteJSON sends.
    EXPECT_EQ((*conn)->ReadMessage().value_or(""), R"({"type":"hello"})");
    EXPECT_EQ(proxy->Requests().size(), c.tunnels_after);
  }
}

TEST(SignalingDial, PongsReachTheHandler) {
  Signaling s;
  auto conn = Dial("", s.URL(), {.extra_ca_pem = s.ca.cert_pem});
  ASSERT_TRUE(conn) << conn.error().Message();
  std::promise<void> pong;
  // A second set_value would throw, so only the first pong fulfils the promise.
  std::atomic<bool> once{false};
  (*conn)->SetPongHandler([&] {
    if (!once.exchange(true)) pong.set_value();
  });
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  // The server only echoes and no message is sent, so this read stays pending while the ping goes
  // out and the pong comes back.
  std::thread reader([&] { (void)(*conn)->ReadMessage(); });  // pongs are seen while reading
  ASSERT_TRUE((*conn)->WritePing());
  EXPECT_EQ(pong.get_future().wait_for(10s), std::future_status::ready);
  (*conn)->Close();
  // The thread must be joined before its std::thread is destroyed, which would otherwise terminate
  // the process. Close comes first so that the pending read need not wait for the deadline.
  reader.join();
}

// The fixture is the one the successful dials use; only extra_ca_pem is left out, so the missing
// trust is what makes the dial fail.
TEST(SignalingDial, UntrustedServerFails) {
  Signaling s;
  auto conn = Dial("", s.URL());  // the test CA is not among the roots
  ASSERT_FALSE(conn);
}

// Runs through an open tunnel, a refusal with 407, a proxy that stays silent and an unsupported
// scheme. No TLS is spoken here: the dialer's work ends with the tunnelled socket, which the
// caller closes.
TEST(ProxyDialer, TunnelsRefusalsAndSilence) {
  auto open = *testing_support::ConnectProxy::Start();
  auto locked = *testing_support::ConnectProxy::Start("u:p");
  Signaling s;
  const std::string target = "127.0.0.1:" + std::to_string(s.server->Port());

  auto d = NewDialer(open->URL(), DirectDialer());
  ASSERT_TRUE(d);
  auto fd = (*d)->Dial("tcp", target);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
  EXPECT_EQ(open->Requests().at(0).target, target);

  d = NewDialer(locked->URL(), DirectDialer());
  fd = (*d)->Dial("tcp", target);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(),
            "connect via proxy failed: non-OK status: 407 Proxy Authentication Required");

  // A proxy that accepts and never answers.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the kernel picks a free one and getsockname writes it back for the URL
  // below. Nothing calls accept: the listen backlog completes the TCP connection, so the connect
  // succeeds and only the answer is missing.
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(l, 4);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // 200 ms replaces the default of 30 s, which would hold up the test.
  d = NewDialer("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), DirectDialer(), 200ms);
  fd = (*d)->Dial("tcp", target);
  ::close(l);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "connecting via proxy timed out: no connection to \"http://" +
                                      target + "\" after 200ms");

  // The scheme is refused by NewDialer itself, so nothing has to listen on this port.
  auto bad = NewDialer("socks5://127.0.0.1:1080", DirectDialer());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Dial via proxy: unsupported scheme socks5");
}

}  // namespace
}  // namespace signalingservice
