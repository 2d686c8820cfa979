#include "http/websocket_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "http/server.h"
#include "http/websocket.h"
#include "testing/certs/certs.h"
#include "testing/connectproxy/connectproxy.h"
#include "testing/gate/gate.h"

namespace http {
namespace {

using namespace std::chrono_literals;

struct Pki {
  certs::Issued ca;
  certs::Issued leaf;
};

Pki MakePki(std::vector<std::string> dns, std::vector<std::string> ips, std::string cn = "signal") {
  Pki p;
  p.ca = *certs::NewCA({"WS Test CA", "", "", ""});
  certs::CertSpec spec;
  spec.subject.common_name = cn;
  spec.dns_names = std::move(dns);
  spec.ip_addresses = std::move(ips);
  p.leaf = *certs::NewLeaf(p.ca, spec);
  return p;
}

// A WSS server on 127.0.0.1 whose "/ws" runs session; any other path answers the raw response.
struct WssServer {
  WssServer(const Pki& pki, std::function<Response(Request&)> handler) {
    ServerOptions o;
    o.tls = TLSConfig{pki.leaf.cert_pem, pki.leaf.key_pem};
    server = *Server::Listen(std::move(o), std::move(handler));
  }
  std::string URL(const std::string& path = "/ws") const {
    return "wss://127.0.0.1:" + std::to_string(server->Port()) + path;
  }
  std::unique_ptr<Server> server;
};

Response Echo(Request& req) {
  return AcceptWebSocket(req, {}, [](std::shared_ptr<WebSocket> ws) {
    for (;;) {
      auto m = ws->Read(10s);
      if (!m) return;
      if (!ws->Write(*m)) return;
    }
  });
}

using testing_support::Gate;
using OpensAtEnd = testing_support::OpenAtEnd;

// Echoes, but holds the echo of "hold" until the gate opens.
std::function<Response(Request&)> HeldEcho(Gate& gate) {
  return [&gate](Request& req) {
    return AcceptWebSocket(req, {}, [&gate](std::shared_ptr<WebSocket> ws) {
      for (;;) {
        auto m = ws->Read(10s);
        if (!m) return;
        if (*m == "hold") gate.Pass();
        if (!ws->Write(*m)) return;
      }
    });
  };
}

WebSocketDialOptions Options(const Pki& pki, std::string url) {
  WebSocketDialOptions o;
  o.url = std::move(url);
  o.use_system_roots = false;
  o.trusted_ca_pem = pki.ca.cert_pem;
  return o;
}

TEST(WebSocketClient, ExchangesMessagesAndReportsPongs) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  WssServer srv(pki, Echo);
  std::promise<std::string> pong;
  std::atomic<bool> once{false};
  PeerCertificate seen;
  auto o = Options(pki, srv.URL());
  o.on_pong = [&](std::string_view p) {
    if (!once.exchange(true)) pong.set_value(std::string(p));
  };
  o.verify_peer = [&](const PeerCertificate& c) {
    seen = c;
    return errors::Ok();
  };
  auto ws = DialWebSocket(o);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE(seen.verified_chain);
  EXPECT_EQ(seen.common_name, "signal");
  EXPECT_EQ(seen.ip_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ((*ws)->Subprotocol(), "");

  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE((*ws)->Ping("ping"));
  ASSERT_TRUE((*ws)->Write(R"({"type":"hello"})"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, R"({"type":"hello"})");
  auto f = pong.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ping");
  (*ws)->Close();
  EXPECT_FALSE((*ws)->Write("late"));
}

TEST(WebSocketClient, RefusesPeersItCannotTrust) {
  Pki good = MakePki({}, {"127.0.0.1"});
  Pki other_host = MakePki({"signal.example"}, {});
  Pki stranger = MakePki({}, {"127.0.0.1"});
  struct Case {
    const char* name;
    const Pki* served;
    const Pki* trusted;
    bool hook_refuses;
    const char* error_part;
  } cases[] = {
      {"unknown CA", &good, &stranger, false, "tls: "},
      {"host not in the certificate", &other_host, &other_host, false, "tls: "},
      {"the hook refuses", &good, &good, true, "refused by hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WssServer srv(*c.served, Echo);
    auto o = Options(*c.trusted, srv.URL());
    if (c.hook_refuses)
      o.verify_peer = [](const PeerCertificate&) {
        return errors::Status(errors::Fail("refused by hook"));
      };
    auto ws = DialWebSocket(o);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().Message().find(c.error_part), std::string::npos) << ws.error().Message();
  }
}

TEST(WebSocketClient, ReadDeadlineEndsTheConnectionUnlessMoved) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  Gate echo;
  WssServer srv(pki, HeldEcho(echo));
  OpensAtEnd release{echo};  // before the server goes: its session may wait on the gate
  auto ws = DialWebSocket(Options(pki, srv.URL()));
  ASSERT_TRUE(ws) << ws.error().Message();
  // A deadline that has passed, moved on from another thread before the read: the read waits
  // for the held echo and gets it.
  ASSERT_TRUE((*ws)->Write("hold"));
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
  std::thread mover([&] { (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 20s); });
  mover.join();
  auto got = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  echo.Open();
  auto m = got.get();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, "hold");
}

TEST(WebSocketClient, ADeadlineSetWhileAReadWaitsEndsTheConnection) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  Gate never;
  WssServer srv(pki, HeldEcho(never));
  OpensAtEnd release{never};
  auto ws = DialWebSocket(Options(pki, srv.URL()));
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("hold"));  // its echo never comes
  // The read waits without a deadline; one set from another thread ends it, whether it comes
  // before or during the wait.
  auto got = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now());
  auto m = got.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrWebSocketDeadline)) << m.error().Message();
  EXPECT_FALSE((*ws)->Read());  // the connection is gone
}

TEST(WebSocketClient, MessageOverTheCapEndsTheConnection) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  WssServer srv(pki, Echo);
  auto o = Options(pki, srv.URL());
  o.max_message_bytes = 1024;
  auto ws = DialWebSocket(o);
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE((*ws)->Write(std::string(1000, 'a')));
  EXPECT_TRUE((*ws)->Read());
  ASSERT_TRUE((*ws)->Write(std::string(2000, 'a')));
  auto m = (*ws)->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrWebSocketConnectionClosed)) << m.error().Message();
}

TEST(WebSocketClient, RefusesASubprotocolItDidNotOffer) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  WssServer srv(pki, [](Request& req) {
    Response res = AcceptWebSocket(req, {}, [](std::shared_ptr<WebSocket>) {});
    if (res.websocket)  // answered though not asked for
      res.websocket =
          std::make_shared<WebSocketAccept>(WebSocketAccept{"chat", res.websocket->session});
    return res;
  });
  auto ws = DialWebSocket(Options(pki, srv.URL()));
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("not offered"), std::string::npos) << ws.error().Message();
}

TEST(WebSocketClient, TunnelsThroughAProxyWithItsCredentials) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  WssServer srv(pki, Echo);
  auto proxy = *testing_support::ConnectProxy::Start("al:s3cr%t");
  const std::string authority = "127.0.0.1:" + std::to_string(srv.server->Port());

  auto o = Options(pki, srv.URL("/ws?token=t"));
  o.proxy_url = "http://al:s3cr%25t@127.0.0.1:" + std::to_string(proxy->port());
  auto ws = DialWebSocket(o);
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE((*ws)->Write("through"));
  EXPECT_EQ((*ws)->Read().value_or(""), "through");

  o.proxy_url = proxy->URL();  // no credentials
  auto refused = DialWebSocket(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "connect via proxy failed: non-OK status: 407 Proxy Authentication Required");
  EXPECT_TRUE(errors::Is(refused.error(), ErrProxyStatus));

  auto seen = proxy->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, authority);
  EXPECT_EQ(seen[0].authorization, "Basic YWw6czNjciV0");  // al:s3cr%t
  EXPECT_EQ(seen[1].authorization, "");
}

TEST(WebSocketClient, HandshakeIsBounded) {
  // A listener that accepts (by the backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Pki pki = MakePki({}, {"127.0.0.1"});
  auto o = Options(pki, "wss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  o.handshake_timeout = 300ms;
  auto ws = DialWebSocket(o);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("tls: "), std::string::npos) << ws.error().Message();

  // A stop ends the dial long before its time-out.
  std::stop_source stop;
  stop.request_stop();
  o.handshake_timeout = 600s;
  o.stop = stop.get_token();
  ws = DialWebSocket(o);
  ::close(fd);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("dial tcp"), std::string::npos) << ws.error().Message();
}

TEST(WebSocketClient, KeepsEveryMessageAcrossInboxPauses) {
  Pki pki = MakePki({}, {"127.0.0.1"});
  std::atomic<int> written{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  WssServer srv(pki, [&](Request& req) {
    return AcceptWebSocket(req, {}, [&, released](std::shared_ptr<WebSocket> ws) {
      const std::string big(64 * 1024, 'x');
      for (int i = 0; i < 400; ++i) {
        if (!ws->Write(big)) return;
        ++written;
      }
      released.wait_for(30s);
    });
  });
  auto o = Options(pki, srv.URL());
  o.inbox_messages = 2;
  auto ws = DialWebSocket(o);
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  // 400 messages of 64 KiB overflow the two-message inbox many times over.
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  int got = 1;
  while (got < 400 && (*ws)->Read()) ++got;
  EXPECT_EQ(got, 400);
  release.set_value();
}

}  // namespace
}  // namespace http
