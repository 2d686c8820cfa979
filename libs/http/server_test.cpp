#include "http/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "http/cors.h"
#include "http/router.h"
#include "http/websocket.h"
#include "testing/certs/certs.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;
  long local_port = 0;

  std::string Header(std::string_view name) const {
    for (const auto& l : header_lines) {
      auto colon = l.find(':');
      if (colon != std::string::npos && EqualFold(std::string_view(l).substr(0, colon), name)) {
        std::string v = l.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        return v;
      }
    }
    return "<none>";
  }
};

// One curl easy handle: consecutive Fetch calls reuse its connection.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }

  std::string ca_pem;
  std::string client_cert_pem, client_key_pem;

  Fetched Fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                std::vector<std::string> headers = {}) {
    Fetched f;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    if (method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!body.empty()) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    headers.push_back("Expect:");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    if (!ca_pem.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO_BLOB, &ca);
    curl_blob cert{const_cast<char*>(client_cert_pem.data()), client_cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(client_key_pem.data()), client_key_pem.size(), CURL_BLOB_COPY};
    if (!client_cert_pem.empty()) {
      curl_easy_setopt(h_, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h_, CURLOPT_SSLKEY_BLOB, &key);
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::vector<std::string>*>(u)->emplace_back(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &f.header_lines);
    f.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h_, CURLINFO_LOCAL_PORT, &f.local_port);
    curl_slist_free_all(list);
    return f;
  }

 private:
  CURL* h_;
};

std::string Url(const Server& s, std::string path, bool tls = false) {
  return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", s.Port(), path);
}

std::unique_ptr<Server> MustListen(ServerOptions o, Handler h) {
  auto s = Server::Listen(std::move(o), std::move(h));
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

struct TestPki {
  certs::Issued ca;
  certs::Issued server;
  TestPki() {
    ca = *certs::NewCA({"Test CA", "", "", ""});
    certs::CertSpec spec;
    spec.subject.common_name = "127.0.0.1";
    spec.ip_addresses = {"127.0.0.1"};
    server = *certs::NewLeaf(ca, spec, certs::KeyType::kRSA2048);
  }
  TLSConfig Config() const {
    TLSConfig c;
    c.certificate_pem = server.cert_pem;
    c.private_key_pem = server.key_pem;
    return c;
  }
};

const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

TEST(Server, RoutesKeepAliveAndRequestValues) {
  Router r;
  r.Handle("GET", "/echo", [](Request& req) {
    return Response::Text(200, fmt::format("{}|{}|{}|{}|{}", req.method, req.path, req.raw_query,
                                           req.query.Get("a b"), req.headers.Get("x-custom")));
  });
  r.Handle("POST", "/len", [](Request& req) { return Response::Text(200, std::to_string(req.body.size())); });
  r.Handle("GET", "/peer", [](Request& req) {
    return Response::Text(200, fmt::format("{}:{}", req.remote_address, req.remote_port));
  });
  auto s = MustListen({}, r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Address(), fmt::format("127.0.0.1:{}", s->Port()));
  Client c;
  auto f = c.Fetch(Url(*s, "/echo?a%20b=c%26d&x=1"), "GET", "", {"X-Custom: v1"});
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "GET|/echo|a%20b=c%26d&x=1|c&d|v1");
  EXPECT_EQ(f.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(f.Header("Date"), "<none>");
  auto first_port = f.local_port;

  f = c.Fetch(Url(*s, "/len"), "POST", std::string(100000, 'x'));
  EXPECT_EQ(f.body, "100000");
  f = c.Fetch(Url(*s, "/peer"));
  EXPECT_EQ(f.body, fmt::format("127.0.0.1:{}", first_port));
  EXPECT_EQ(f.local_port, first_port) << "the connection is kept alive";

  f = c.Fetch(Url(*s, "/nothing"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "404 page not found\n");
  f = c.Fetch(Url(*s, "/echo"), "HEAD");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "");
  EXPECT_TRUE(s->Shutdown());
}

TEST(Server, BodyLimits) {
  Router r;
  r.Use(MaxBodySize(1 << 20));
  r.Handle("POST", "/", [](Request& req) {
    auto body = req.ReadBody();
    if (!body) return Response::Error(413);
    return Response::Text(200, std::to_string(body->size()));
  });
  ServerOptions o;
  o.max_body_bytes = 2 << 20;
  auto s = MustListen(o, r);
  ASSERT_TRUE(s);
  Client c;
  struct Case {
    std::size_t size;
    long status;
    std::string body;
  } cases[] = {
      {1 << 20, 200, "1048576"},
      {(1 << 20) + 1, 413, "Request Entity Too Large\n"},  // the handler's answer
      {(2 << 20) + 1, 413, "Request Entity Too Large\n"},  // the server's own limit
  };
  for (const auto& k : cases) {
    auto f = c.Fetch(Url(*s, "/"), "POST", std::string(k.size, 'b'));
    ASSERT_EQ(f.code, CURLE_OK) << k.size;
    EXPECT_EQ(f.status, k.status) << k.size;
    EXPECT_EQ(f.body, k.body) << k.size;
  }
}

TEST(Server, CorsAndOptionsOnTheWire) {
  Router r;
  r.Use(Cors);
  r.Use(Options);
  r.Handle("GET", "/x", [](Request&) { return Response::Text(200, "x"); });
  auto s = MustListen({}, r);
  ASSERT_TRUE(s);
  Client c;
  auto f = c.Fetch(Url(*s, "/not/routed"), "OPTIONS", "", {"Origin: http://ui.local:8080"});
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "");
  EXPECT_EQ(f.Header("Content-Length"), "0");
  EXPECT_EQ(f.Header("Access-Control-Allow-Origin"), "http://ui.local:8080");
  EXPECT_EQ(f.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(f.Header("Access-Control-Allow-Headers"), "Content-Type, X-Tarn-User-Permission");
  EXPECT_EQ(f.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(f.Header("Access-Control-Max-Age"), "86400");
  f = c.Fetch(Url(*s, "/x"));
  EXPECT_EQ(f.body, "x");
  EXPECT_EQ(f.Header("Access-Control-Allow-Origin"), "");
}

TEST(Server, TLSServesAndReportsPeerCertificate) {
  auto client_ca = *certs::NewCA({"Client CA", "", "", ""});
  certs::CertSpec spec;
  spec.subject.common_name = "client-1";
  auto client = *certs::NewLeaf(client_ca, spec);

  Router r;
  r.Handle("/", [](Request& req) {
    if (!req.tls) return Response::Text(200, "plain");
    std::string cn = "none";
    if (!req.tls->peer_certificate_pem.empty()) cn = certs::Inspect(req.tls->peer_certificate_pem)->subject.common_name;
    return Response::Text(200, fmt::format("{} {} {}", req.tls->version, cn, req.tls->peer_verified));
  });
  for (auto mode : {ClientAuth::kNone, ClientAuth::kVerifyIfGiven}) {
    ServerOptions o;
    o.tls = Pki().Config();
    o.tls->client_auth = mode;
    o.tls->client_ca_pem = client_ca.cert_pem;
    auto s = MustListen(o, r);
    ASSERT_TRUE(s);
    Client c;
    c.ca_pem = Pki().ca.cert_pem;
    auto f = c.Fetch(Url(*s, "/", true));
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.body, "TLSv1.3 none false");
    Client with_cert;
    with_cert.ca_pem = Pki().ca.cert_pem;
    with_cert.client_cert_pem = client.cert_pem;
    with_cert.client_key_pem = client.key_pem;
    f = with_cert.Fetch(Url(*s, "/", true));
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.body, mode == ClientAuth::kNone ? "TLSv1.3 none false" : "TLSv1.3 client-1 true");
  }
}

TEST(Server, BadTLSConfigIsReported) {
  ServerOptions o;
  o.tls = Pki().Config();
  o.tls->private_key_pem = *certs::GenerateKey();  // does not match
  auto s = Server::Listen(o, [](Request&) { return Response{}; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTLSConfig));
}

// Handshake result of a raw OpenSSL client limited to [min, max].
bool Handshake(uint16_t port, int min, int max) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the client offer old versions
  SSL_CTX_set_cipher_list(ctx.native_handle(), "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx.native_handle(), min);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

TEST(Server, RefusesTLSBelow12) {
  ServerOptions o;
  o.tls = Pki().Config();
  auto s = MustListen(o, [](Request&) { return Response{}; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(Handshake(s->Port(), TLS1_VERSION, TLS1_1_VERSION));
  EXPECT_TRUE(Handshake(s->Port(), TLS1_2_VERSION, TLS1_2_VERSION));
  EXPECT_TRUE(Handshake(s->Port(), TLS1_3_VERSION, TLS1_3_VERSION));
}

TEST(Server, ListenErrorOnTakenPort) {
  auto a = MustListen({}, [](Request&) { return Response{}; });
  ASSERT_TRUE(a);
  ServerOptions o;
  o.port = a->Port();
  auto b = Server::Listen(o, [](Request&) { return Response{}; });
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("listen tcp 127.0.0.1:"), std::string::npos) << b.error().Message();
}

TEST(Server, GracefulShutdownLetsRunningRequestFinish) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  Router r;
  r.Handle("/slow", [&](Request&) {
    entered.set_value();
    release_f.wait();
    return Response::Text(200, "finished");
  });
  r.Handle("/fast", [](Request&) { return Response::Text(200, "fast"); });
  auto s = MustListen({}, r);
  ASSERT_TRUE(s);
  // An idle keep-alive connection must not hold the shutdown up.
  Client idle;
  ASSERT_EQ(idle.Fetch(Url(*s, "/fast")).body, "fast");

  auto slow = std::async(std::launch::async, [&] { return Client().Fetch(Url(*s, "/slow")); });
  entered.get_future().wait();
  auto shut = std::async(std::launch::async, [&] { return s->Shutdown(std::chrono::seconds(20)); });
  // The listener is closed at once: new connections are refused.
  for (int i = 0; i < 200; ++i) {
    if (Client().Fetch(Url(*s, "/fast")).code == CURLE_COULDNT_CONNECT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Client().Fetch(Url(*s, "/fast")).code, CURLE_COULDNT_CONNECT);
  release.set_value();
  auto f = slow.get();
  EXPECT_EQ(f.body, "finished");
  EXPECT_EQ(f.Header("Connection"), "close");
  EXPECT_TRUE(shut.get());
  EXPECT_TRUE(s->Shutdown().error().Is(ErrServerClosed));
}

TEST(Server, ShutdownDeadline) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  auto s = MustListen({}, [&](Request&) {
    entered.set_value();
    release_f.wait();
    return Response{};
  });
  ASSERT_TRUE(s);
  auto slow = std::async(std::launch::async, [&] { return Client().Fetch(Url(*s, "/")); });
  entered.get_future().wait();
  auto st = s->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_NE(slow.get().code, CURLE_OK) << "the connection was closed";
  release.set_value();
  s.reset();  // joins the handler's thread
}

// ---- WebSocket ---------------------------------------------------------------------------

Handler EchoSocket(std::atomic<int>* sessions_ended) {
  return [sessions_ended](Request& req) {
    return AcceptWebSocket(req, {"graphql-transport-ws", "graphql-ws"}, [sessions_ended](std::shared_ptr<WebSocket> ws) {
      for (;;) {
        auto m = ws->Read();
        if (!m) break;
        if (*m == "bye") {
          (void)ws->Close(4400, "done");
          continue;
        }
        if (!ws->Write(ws->Subprotocol() + ":" + *m)) break;
      }
      ++*sessions_ended;
    });
  };
}

template <class Stream>
std::string Handshake(websocket::stream<Stream>& ws, uint16_t port, const std::string& protocols) {
  std::string chosen = "<none>";
  ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
    if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
  }));
  websocket::response_type res;
  ws.handshake(res, fmt::format("127.0.0.1:{}", port), "/ws");
  if (res.count(beast::http::field::sec_websocket_protocol)) {
    chosen = std::string(res[beast::http::field::sec_websocket_protocol]);
  }
  return chosen;
}

TEST(WebSocket, EchoWithSubprotocolSelection) {
  std::atomic<int> ended{0};
  Router r;
  r.Handle("/ws", EchoSocket(&ended));
  auto s = MustListen({}, r);
  ASSERT_TRUE(s);
  struct Case {
    std::string offered, chosen;
  } cases[] = {
      {"graphql-ws, graphql-transport-ws", "graphql-ws"},  // the client's order decides
      {"foo,graphql-transport-ws", "graphql-transport-ws"},
      {"foo", "<none>"},
      {"", "<none>"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
    EXPECT_EQ(Handshake(ws, s->Port(), c.offered), c.chosen) << c.offered;
    std::string proto = c.chosen == "<none>" ? "" : c.chosen;
    for (const std::string& msg : std::vector<std::string>{"hello", std::string(100000, 'z')}) {
      ws.write(asio::buffer(msg));
      beast::flat_buffer buf;
      ws.read(buf);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), proto + ":" + msg);
    }
    ws.ping({});
    ws.write(asio::buffer(std::string("bye")));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4400);
    EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "done");
  }
  s.reset();
  EXPECT_EQ(ended.load(), 4);
}

TEST(WebSocket, TLSAndServerPushAndPeerClose) {
  std::promise<std::shared_ptr<WebSocket>> opened;
  std::promise<std::optional<WebSocketCloseStatus>> peer_close;
  Router r;
  r.Handle("/ws", [&](Request& req) {
    return AcceptWebSocket(req, {"p"}, [&](std::shared_ptr<WebSocket> ws) {
      opened.set_value(ws);
      EXPECT_TRUE(ws->Read(std::chrono::milliseconds(10)).error().Is(ErrWebSocketTimeout));
      auto m = ws->Read();
      EXPECT_TRUE(m.error().Is(ErrWebSocketClosed));
      peer_close.set_value(ws->PeerClose());
    });
  });
  ServerOptions o;
  o.tls = Pki().Config();
  auto s = MustListen(o, r);
  ASSERT_TRUE(s);

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(Pki().ca.cert_pem));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  EXPECT_EQ(Handshake(ws, s->Port(), "p"), "p");
  auto server_ws = opened.get_future().get();
  // Writes from another thread than the session's.
  std::thread pusher([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(server_ws->Write(fmt::format("push {}", i)));
    ASSERT_TRUE(server_ws->Ping("x"));
  });
  for (int i = 0; i < 50; ++i) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), fmt::format("push {}", i));
  }
  pusher.join();
  ws.close(websocket::close_reason(websocket::close_code::normal, "client leaves"));
  auto pc = peer_close.get_future().get();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->code, 1000);
  EXPECT_EQ(pc->reason, "client leaves");
  EXPECT_FALSE(server_ws->Write("late"));
  EXPECT_TRUE(s->Shutdown());
}

TEST(WebSocket, ShutdownClosesSessions) {
  std::atomic<int> ended{0};
  auto s = MustListen({}, EchoSocket(&ended));
  ASSERT_TRUE(s);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  Handshake(ws, s->Port(), "");
  auto shut = std::async(std::launch::async, [&] { return s->Shutdown(std::chrono::seconds(20)); });
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);  // the server's close frame; Beast answers it
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1001);
  EXPECT_TRUE(shut.get());
  EXPECT_EQ(ended.load(), 1);
}

TEST(WebSocket, PlainRequestToSocketRouteIs400) {
  std::atomic<int> ended{0};
  auto s = MustListen({}, EchoSocket(&ended));
  ASSERT_TRUE(s);
  EXPECT_EQ(Client().Fetch(Url(*s, "/ws")).status, 400);
}

}  // namespace
}  // namespace http
