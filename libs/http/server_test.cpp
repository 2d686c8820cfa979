/*
 * Starts real servers on loopback and checks from the client side what they answer, refuse, time
 * out and close. MustListen gives a test its server, whose port goes into the URL or the connect
 * call. Ordinary requests then go through Client (curl), WebSocket sessions through Beast streams,
 * and half-sent or silent peers through RawConn sockets. Handlers run on the server's threads and
 * hold references to promises, gates and counters local to the test, so these are declared before
 * the server and outlive it. Order between threads comes from those promises and from polling with
 * Eventually, and the long time-outs are ceilings for a failing run.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "http/cors.h"
#include "http/router.h"
#include "http/websocket.h"
#include "testing/blocked/blocked.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/needs/needs.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What one Fetch brought back. When no response arrived, status stays 0 and code holds curl's
// reason, so tests that expect an answer look at code first. header_lines keeps the lines as curl
// delivers them, with their line ends and including the status line.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;
  // The client's own TCP port. The same value after two fetches shows that they went over one
  // connection.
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
    // A marker of its own for a missing header, so that a header present without a value is not
    // taken for one that was not sent.
    return "<none>";
  }
};

// One curl easy handle: consecutive Fetch calls reuse its connection.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }

  // PEM texts handed to curl from memory. While ca_pem is empty curl keeps its default CA store,
  // which does not know the CA made for these tests.
  std::string ca_pem;
  // Set both or neither: the key is passed on only when the certificate is there.
  std::string client_cert_pem, client_key_pem;
  std::string source_address;  // "" = the system's choice

  // Sets every option anew, performs one blocking request and collects the answer in f through the
  // two callbacks. A transport failure shows only in f.code; nothing is thrown or reported here.
  Fetched Fetch(const std::string& url, const std::string& method = "GET",
                const std::string& body = "", std::vector<std::string> headers = {}) {
    Fetched f;
    // Reset drops the options of the previous call, such as a HEAD's NOBODY, but keeps the
    // handle's open connections. Creating a new handle instead would lose the keep-alive that
    // tests check.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Clients run on several threads at once, so curl must not use signals for its time-outs.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    // The "host!" prefix makes curl take the rest as an address to bind to and not as the name of
    // a network interface.
    std::string iface = "host!" + source_address;
    if (!source_address.empty()) curl_easy_setopt(h_, CURLOPT_INTERFACE, iface.c_str());
    if (method == "HEAD") {
      // HEAD needs NOBODY: sent as a custom method, curl would wait for the body that
      // Content-Length announces and a HEAD answer does not carry.
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
      // A GET with a body comes here too, because POSTFIELDS alone would turn it into a POST.
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!body.empty()) {
      // curl does not copy POSTFIELDS; body outlives the perform call below, which is enough. The
      // explicit size lets a body contain zero bytes, where curl would otherwise measure it with
      // strlen.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // A header name with nothing behind the colon removes the header. Otherwise curl may add
    // "Expect: 100-continue" to larger bodies and hold the body back until the server reacts.
    headers.push_back("Expect:");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // CURL_BLOB_COPY makes curl take its own copy, so these blobs need to live only until setopt
    // returns. The const_cast serves the C struct; the bytes are not changed.
    curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    if (!ca_pem.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO_BLOB, &ca);
    curl_blob cert{const_cast<char*>(client_cert_pem.data()), client_cert_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(client_key_pem.data()), client_key_pem.size(), CURL_BLOB_COPY};
    if (!client_cert_pem.empty()) {
      curl_easy_setopt(h_, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h_, CURLOPT_SSLKEY_BLOB, &key);
    }
    // setopt is variadic, so the unary plus turns the lambda into a plain function pointer first.
    // The callback must return the full s * n: any other count makes curl abort the transfer with
    // a write error.
    curl_easy_setopt(
        h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(
        h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
          static_cast<std::vector<std::string>*>(u)->emplace_back(p, s * n);
          return s * n;
        });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &f.header_lines);
    // The callbacks run inside this call, on this thread, so pointing them at the local f is
    // sound. The header list must stay alive until it returns and is freed only afterwards.
    f.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h_, CURLINFO_LOCAL_PORT, &f.local_port);
    curl_slist_free_all(list);
    return f;
  }

 private:
  CURL* h_;
};

// The path is appended as it is, so it must begin with "/" and be percent-encoded already. The
// host is the literal address that the test certificate names.
std::string Url(const Server& s, std::string path, bool tls = false) {
  return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", s.Port(), path);
}

// Records a failure with the server's message and returns null when listening fails. ADD_FAILURE
// does not stop the test, so callers follow up with ASSERT_TRUE before they use the pointer.
std::unique_ptr<Server> MustListen(ServerOptions o, Handler h) {
  auto s = Server::Listen(std::move(o), std::move(h));
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A CA and one server certificate issued by it. Servers get the leaf through Config; clients that
// verify are given ca.cert_pem. The results are dereferenced without a check, so issuing must
// succeed.
struct TestPki {
  certs::Issued ca;
  certs::Issued server;
  TestPki() {
    ca = *certs::NewCA({"Test CA", "", "", ""});
    certs::CertSpec spec;
    spec.subject.common_name = "127.0.0.1";
    spec.ip_addresses = {"127.0.0.1"};
    // The key is RSA because the TLS 1.2 cases expect ECDHE-RSA suites to work, and these need an
    // RSA certificate.
    server = *certs::NewLeaf(ca, spec, certs::KeyType::kRSA2048);
  }
  // Returns a fresh config by value, so a test can swap the key or ask for client certificates
  // without touching the shared PKI.
  TLSConfig Config() const {
    TLSConfig c;
    c.certificate_pem = server.cert_pem;
    c.private_key_pem = server.key_pem;
    return c;
  }
};

// Built on first use and then shared by the tests, so the RSA key is generated once per process.
const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

TEST(Server, RoutesKeepAliveAndRequestValues) {
  Router r;
  // Puts the raw query and a decoded value side by side. For "a%20b=c%26d&x=1" raw_query keeps the
  // escapes, while the parameter is looked up as "a b" and gives "c&d".
  r.Handle("GET", "/echo", [](Request& req) {
    return Response::Text(200, fmt::format("{}|{}|{}|{}|{}", req.method, req.path, req.raw_query,
                                           req.query.Get("a b"), req.headers.Get("x-custom")));
  });
  r.Handle("POST", "/len",
           [](Request& req) { return Response::Text(200, std::to_string(req.body.size())); });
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
  // Kept to prove connection reuse: the later /peer request must come from this port, in the
  // client's view and in the server's. The 100,000-byte POST between them must therefore be
  // consumed completely, or the connection could not carry another request.
  auto first_port = f.local_port;

  f = c.Fetch(Url(*s, "/len"), "POST", std::string(100000, 'x'));
  EXPECT_EQ(f.body, "100000");
  f = c.Fetch(Url(*s, "/peer"));
  EXPECT_EQ(f.body, fmt::format("127.0.0.1:{}", first_port));
  EXPECT_EQ(f.local_port, first_port) << "the connection is kept alive";

  f = c.Fetch(Url(*s, "/nothing"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "404 page not found\n");
  // /echo is registered for GET only; HEAD must reach that route and still carry no body.
  f = c.Fetch(Url(*s, "/echo"), "HEAD");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "");
  EXPECT_TRUE(s->Shutdown());
}

// Two limits lie one above the other: the middleware allows 1,048,576 bytes and the server
// 2,097,152. A body of exactly the lower limit passes. One byte more makes ReadBody fail, so the
// handler answers 413; 2,097,153 bytes exceed the server's limit as well.
TEST(Server, BodyLimits) {
  Router r;
  r.Use(MaxBodySize(1 << 20));
  r.Handle("POST", "/", [](Request& req) {
    auto body = req.ReadBody();
    if (!body) return Response::Error(413);
    return Response::Text(200, std::to_string(body->size()));
  });
  ServerOptions o;
  o.limits.max_body_bytes = 2 << 20;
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
  // No route matches this path, so the answer shows that the middleware handles OPTIONS ahead of
  // routing, and that the CORS headers are put on that answer too.
  auto f = c.Fetch(Url(*s, "/not/routed"), "OPTIONS", "", {"Origin: http://ui.local:8080"});
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "");
  EXPECT_EQ(f.Header("Content-Length"), "0");
  EXPECT_EQ(f.Header("Access-Control-Allow-Origin"), "http://ui.local:8080");
  EXPECT_EQ(f.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(f.Header("Access-Control-Allow-Headers"), "Content-Type, X-Tarn-User-Permission");
  EXPECT_EQ(f.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(f.Header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(f.Header("Vary"), "Origin");
  f = c.Fetch(Url(*s, "/x"));
  EXPECT_EQ(f.body, "x");
  EXPECT_EQ(f.Header("Access-Control-Allow-Origin"), "");
}

// Runs the same two clients, one without and one with a certificate, against two client-auth
// modes. With kNone the certificate is not reported even if the client has one. With
// kVerifyIfGiven a client without one is still served, and one with a certificate is reported as
// verified.
TEST(Server, TLSServesAndReportsPeerCertificate) {
  // A CA separate from the server's: clients trust Pki().ca, while the server checks client
  // certificates against this one through client_ca_pem.
  auto client_ca = *certs::NewCA({"Client CA", "", "", ""});
  certs::CertSpec spec;
  spec.subject.common_name = "client-1";
  auto client = *certs::NewLeaf(client_ca, spec);

  Router r;
  r.Handle("/", [](Request& req) {
    if (!req.tls) return Response::Text(200, "plain");
    std::string cn = "none";
    if (!req.tls->peer_certificate_pem.empty())
      cn = certs::Inspect(req.tls->peer_certificate_pem)->subject.common_name;
    return Response::Text(200,
                          fmt::format("{} {} {}", req.tls->version, cn, req.tls->peer_verified));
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
    // A second Client means a new connection and a new handshake, the point at which a client
    // certificate is presented.
    Client with_cert;
    with_cert.ca_pem = Pki().ca.cert_pem;
    with_cert.client_cert_pem = client.cert_pem;
    with_cert.client_key_pem = client.key_pem;
    f = with_cert.Fetch(Url(*s, "/", true));
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.body, mode == ClientAuth::kNone ? "TLSv1.3 none false" : "TLSv1.3 client-1 true");
  }
}

// The mismatch between certificate and key must come out of Listen itself, as an ErrTLSConfig, and
// not at a client's first handshake.
TEST(Server, BadTLSConfigIsReported) {
  ServerOptions o;
  o.tls = Pki().Config();
  o.tls->private_key_pem = *certs::GenerateKey();  // does not match
  auto s = Server::Listen(o, [](Request&) { return Response{}; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTLSConfig));
}

// Handshake result of a raw OpenSSL client limited to [min, max] and these TLS 1.2 suites.
bool Handshake(uint16_t port, int min, int max, const char* ciphers = "ALL:@SECLEVEL=0") {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the client offer old versions
  SSL_CTX_set_cipher_list(ctx.native_handle(), ciphers);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), min);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max);
  // Only the negotiation of version and suite is under test, so the certificate is not verified
  // and no CA is loaded.
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  // This overload throws when the TCP connection fails. A false result therefore speaks of the TLS
  // handshake alone and cannot hide a server that is not listening.
  beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  return !ec;
}

// Each client offers a closed range of versions, so a handshake can succeed only inside it. TLS
// 1.0 to 1.1 must fail; 1.2 alone and 1.3 alone must both work.
TEST(Server, RefusesTLSBelow12) {
  ServerOptions o;
  o.tls = Pki().Config();
  auto s = MustListen(o, [](Request&) { return Response{}; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(Handshake(s->Port(), TLS1_VERSION, TLS1_1_VERSION));
  EXPECT_TRUE(Handshake(s->Port(), TLS1_2_VERSION, TLS1_2_VERSION));
  EXPECT_TRUE(Handshake(s->Port(), TLS1_3_VERSION, TLS1_3_VERSION));
}

TEST(Server, TLS12OnlyWithECDHEAndAEAD) {
  ServerOptions o;
  o.tls = Pki().Config();
  auto s = MustListen(o, [](Request&) { return Response{}; });
  ASSERT_TRUE(s);
  struct Case {
    const char* client_suites;
    bool ok;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false},  // CBC
      {"AES128-GCM-SHA256:AES256-GCM-SHA384", false},           // RSA key exchange
      {"AES128-SHA:DES-CBC3-SHA:@SECLEVEL=0", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  // Minimum and maximum are both TLS 1.2, so the outcome depends on the suites offered. If 1.3
  // were allowed, the refused cases would succeed with a 1.3 suite, which this cipher list does
  // not govern.
  for (const auto& c : cases) {
    EXPECT_EQ(Handshake(s->Port(), TLS1_2_VERSION, TLS1_2_VERSION, c.client_suites), c.ok)
        << c.client_suites;
  }
}

// Server a stays alive while b tries the same port. Listen must hand the failure back as an error
// whose text names the address.
TEST(Server, ListenErrorOnTakenPort) {
  auto a = MustListen({}, [](Request&) { return Response{}; });
  ASSERT_TRUE(a);
  ServerOptions o;
  o.port = a->Port();
  auto b = Server::Listen(o, [](Request&) { return Response{}; });
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("listen tcp 127.0.0.1:"), std::string::npos)
      << b.error().Message();
}

TEST(Server, GracefulShutdownLetsRunningRequestFinish) {
  // entered tells the test that the request is inside the handler; release lets it go on. A
  // promise can be fulfilled only once, so /slow must be requested exactly once in this test.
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

  // Runs on its own thread because the fetch blocks until the handler is released further down.
  auto slow = std::async(std::launch::async, [&] { return Client().Fetch(Url(*s, "/slow")); });
  entered.get_future().wait();
  // Shutdown blocks while the slow request runs, so it needs a thread of its own; this one goes on
  // to probe the listener and then opens the gate.
  auto shut = std::async(std::launch::async, [&] { return s->Shutdown(std::chrono::seconds(20)); });
  // The listener is closed at once: new connections are refused.
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return Client().Fetch(Url(*s, "/fast")).code == CURLE_COULDNT_CONNECT; }));
  EXPECT_EQ(Client().Fetch(Url(*s, "/fast")).code, CURLE_COULDNT_CONNECT);
  // Only now, after a new connection was refused, may the handler finish. This proves that the
  // listener closed while an accepted request was still running.
  release.set_value();
  auto f = slow.get();
  EXPECT_EQ(f.body, "finished");
  // The answer given during shutdown tells the client not to reuse the connection.
  EXPECT_EQ(f.Header("Connection"), "close");
  EXPECT_TRUE(shut.get());
  EXPECT_TRUE(s->Shutdown().error().Is(ErrServerClosed));
}

// The handler is held beyond the 200 ms deadline, so Shutdown has to give up with an error and
// close the connection under the waiting client.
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
  // Read before the handler is released: the client's failure must come from the server closing
  // the connection, since no answer exists yet.
  EXPECT_NE(slow.get().code, CURLE_OK) << "the connection was closed";
  // Must come before the reset, which joins the handler's thread; with the gate still shut that
  // join would wait forever.
  release.set_value();
  s.reset();  // joins the handler's thread
}

// ---- WebSocket ---------------------------------------------------------------------------

Handler EchoSocket(std::atomic<int>* sessions_ended) {
  // Each message goes back with the chosen subprotocol and a colon in front: "hello" becomes
  // "graphql-ws:hello", or ":hello" when none was agreed. The counter goes up once per session,
  // after its loop ends, and must outlive the server.
  return [sessions_ended](Request& req) {
    return AcceptWebSocket(req, {"graphql-transport-ws", "graphql-ws"},
                           [sessions_ended](std::shared_ptr<WebSocket> ws) {
                             for (;;) {
                               auto m = ws->Read();
                               if (!m) break;
                               if (*m == "bye") {
                                 (void)ws->Close(4400, "done");
                                 // Closing does not leave the loop. The session reads on until
                                 // Read fails, so it ends by the same path as one closed by the
                                 // peer or by the server.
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
  // The decorator is stored in the stream and runs when the upgrade request is built, so it holds
  // its own copy of protocols.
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
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
    EXPECT_EQ(Handshake(ws, s->Port(), c.offered), c.chosen) << c.offered;
    std::string proto = c.chosen == "<none>" ? "" : c.chosen;
    for (const std::string& msg : std::vector<std::string>{"hello", std::string(100000, 'z')}) {
      ws.write(asio::buffer(msg));
      // A new buffer per message, because read appends to what the buffer already holds.
      beast::flat_buffer buf;
      ws.read(buf);
      EXPECT_EQ(beast::buffers_to_string(buf.data()), proto + ":" + msg);
    }
    // A control frame between messages must not reach the session as a message; an echo of it
    // would arrive before the close expected below.
    ws.ping({});
    ws.write(asio::buffer(std::string("bye")));
    beast::flat_buffer buf;
    beast::error_code ec;
    // Beast reports the server's close frame as error::closed and leaves its code and text in
    // reason(), here the 4400 and "done" passed by EchoSocket.
    ws.read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4400);
    EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "done");
  }
  // Sessions count themselves on the server's threads, so the server goes first and the counter is
  // read afterwards. Four cases make four sessions.
  s.reset();
  EXPECT_EQ(ended.load(), 4);
}

// The session hands its WebSocket to the test through a promise, so that one thread writes while
// the session's own thread sits in Read. Further promises bring back the end of the timed read and
// the peer's close status.
TEST(WebSocket, TLSAndServerPushAndPeerClose) {
  std::promise<std::shared_ptr<WebSocket>> opened;
  std::promise<std::optional<WebSocketCloseStatus>> peer_close;
  std::promise<void> timed_read_ended;
  Router r;
  r.Handle("/ws", [&](Request& req) {
    return AcceptWebSocket(req, {"p"}, [&](std::shared_ptr<WebSocket> ws) {
      opened.set_value(ws);
      // A read that times out must leave the connection usable: the pushes and the orderly close
      // that follow go over the same socket.
      EXPECT_TRUE(ws->Read(std::chrono::milliseconds(10)).error().Is(ErrWebSocketTimeout));
      timed_read_ended.set_value();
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
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  EXPECT_EQ(Handshake(ws, s->Port(), "p"), "p");
  // Blocks until the session has started, as the client's handshake can return before the session
  // function runs.
  auto server_ws = opened.get_future().get();
  // Writes from another thread than the session's.
  std::thread pusher([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(server_ws->Write(fmt::format("push {}", i)));
    // The client handles the ping inside a later read, so it does not show up among the 50 counted
    // messages.
    ASSERT_TRUE(server_ws->Ping("x"));
  });
  for (int i = 0; i < 50; ++i) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), fmt::format("push {}", i));
  }
  pusher.join();
  // The close must not reach the server before its timed read has seen nothing come.
  timed_read_ended.get_future().wait();
  ws.close(websocket::close_reason(websocket::close_code::normal, "client leaves"));
  auto pc = peer_close.get_future().get();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->code, 1000);
  EXPECT_EQ(pc->reason, "client leaves");
  // The shared pointer keeps the object valid after the close; a write on it then has to report
  // failure.
  EXPECT_FALSE(server_ws->Write("late"));
  EXPECT_TRUE(s->Shutdown());
}

// A peer that answers the last message with a close of its own (as a GraphQL client does with a
// message it does not expect) still gets the server's close: nothing is written between the two.
TEST(WebSocket, TheCloseRightBehindALastMessageReachesAPeerThatClosesOnIt) {
  auto s = MustListen({}, [](Request& req) {
    return AcceptWebSocket(req, {}, [](std::shared_ptr<WebSocket> ws) {
      if (ws->Read()) (void)ws->WriteAndClose("last", 1000, "terminated");
    });
  });
  ASSERT_TRUE(s);
  // Repeated because the outcome depends on how the client's close and the server's two frames
  // cross on the wire; one lucky round would prove little.
  for (int i = 0; i < 20; ++i) {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
    Handshake(ws, s->Port(), "");
    ws.write(asio::buffer(std::string("go")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "last");
    beast::error_code ec;
    // Sends the client's 4004 and reads on until the server's close arrives. reason() holds what
    // the server sent, so 1000 and "terminated" show that its close was not lost to the client's.
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4004), "bad response"), ec);
    EXPECT_EQ(ws.reason().code, 1000) << i;
    EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), "terminated") << i;
  }
}

TEST(WebSocket, ShutdownClosesSessions) {
  std::atomic<int> ended{0};
  auto s = MustListen({}, EchoSocket(&ended));
  ASSERT_TRUE(s);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  Handshake(ws, s->Port(), "");
  // Shutdown waits for the close handshake, and Beast answers the server's close only inside the
  // read below. Called on this thread, it would block the very read it waits for.
  auto shut = std::async(std::launch::async, [&] { return s->Shutdown(std::chrono::seconds(20)); });
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);  // the server's close frame; Beast answers it
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1001);
  EXPECT_TRUE(shut.get());
  EXPECT_EQ(ended.load(), 1);
}

// A peer that never answers the server's close holds the shutdown for the close wait only,
// well inside the shutdown's own deadline, which is then never reached.
TEST(WebSocket, APeerThatNeverAnswersTheCloseHoldsTheShutdownForTheCloseWaitOnly) {
  std::atomic<int> ended{0};
  ServerOptions o;
  // 100 ms against the 60 s given to Shutdown: success means that the close wait ended the
  // session, since hitting the deadline would return an error.
  o.limits.websocket_close_timeout = std::chrono::milliseconds(100);
  auto s = MustListen(o, EchoSocket(&ended));
  ASSERT_TRUE(s);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  Handshake(ws, s->Port(), "");
  EXPECT_TRUE(s->Shutdown(std::chrono::seconds(60)));  // reads nothing, so never answers
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(s->Connections().open, 0u);
}

// Over TLS, a peer that answers the server's close and then waits for the server to end the
// connection (as a WebSocket client may), sending no close_notify of its own: the shutdown ends
// once the close frames are exchanged, not after the close wait.
TEST(WebSocket, OverTLSTheShutdownEndsOnceTheCloseFramesAreExchanged) {
  std::atomic<int> ended{0};
  ServerOptions o;
  o.tls = Pki().Config();
  // Deliberately longer than the 30 s given to Shutdown. If the server sat out the close wait,
  // Shutdown would reach its deadline and the test would fail.
  o.limits.websocket_close_timeout = std::chrono::seconds(60);
  auto s = MustListen(o, EchoSocket(&ended));
  ASSERT_TRUE(s);
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  Handshake(ws, s->Port(), "");
  auto shut = std::async(std::launch::async, [&] { return s->Shutdown(std::chrono::seconds(30)); });
  // The server's close frame and the answer, below the WebSocket layer (mask 0: the payload as is).
  auto& tls = ws.next_layer();
  // A frame from the server is not masked, so its header is two bytes here: 0x88 is the
  // final-fragment bit with opcode 8 (close), and the low seven bits of the second byte are the
  // length. Control frames carry at most 125 bytes, so no longer length field can follow.
  unsigned char head[2];
  asio::read(tls, asio::buffer(head));
  EXPECT_EQ(head[0], 0x88);
  std::string payload(head[1] & 0x7f, '\0');
  asio::read(tls, asio::buffer(payload));
  // The client's close frame: mask bit plus length 2, then four mask bytes. Client frames must be
  // masked, and XOR with zero leaves the payload unchanged. The two bytes appended next are the
  // server's own close code, sent back.
  std::string answer{'\x88', static_cast<char>(0x80 | 2), 0, 0, 0, 0};
  answer += payload.substr(0, 2);
  asio::write(tls, asio::buffer(answer));
  EXPECT_TRUE(shut.get());  // not "context deadline exceeded"
  EXPECT_EQ(ended.load(), 1);
}

// A GET without the upgrade headers reaches the same handler; it must get an ordinary 400, and no
// session begins.
TEST(WebSocket, PlainRequestToSocketRouteIs400) {
  std::atomic<int> ended{0};
  auto s = MustListen({}, EchoSocket(&ended));
  ASSERT_TRUE(s);
  EXPECT_EQ(Client().Fetch(Url(*s, "/ws")).status, 400);
}

// ---- Limits and time-outs ----------------------------------------------------------------

namespace limits_test {

using namespace std::chrono_literals;

// Port and address are stored in network byte order. The address must be a dotted IPv4 literal.
sockaddr_in Loopback(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A blocking loopback connection from a source address of the test's choice.
class RawConn {
 public:
  explicit RawConn(uint16_t port, const char* from = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Source port 0 lets the kernel pick a free one.
    sockaddr_in src = Loopback(from, 0), dst = Loopback("127.0.0.1", port);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~RawConn() { ::close(fd_); }
  // The object owns its descriptor; a copy would close it a second time.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }

  // Loops because send may take only part of the data. Empty data succeeds without a call, which
  // the "nothing sent" case relies on. MSG_NOSIGNAL turns a write to a closed connection into an
  // error return where SIGPIPE would end the test process.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Got {
    std::string data;
    bool closed = false;  // the server closed (or reset) the connection
  };
  // What arrives within `wait`, stopping early once `until` has arrived.
  Got Read(std::chrono::milliseconds wait, std::string_view until = {}) {
    Got g;
    // One deadline for the whole call, so data that trickles in does not extend the wait.
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Searches everything gathered so far, so a marker split over two recv calls is still found.
      if (!until.empty() && g.data.find(until) != std::string::npos) return g;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return g;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes round again; the check of the remaining time above
      // ends the loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly end and -1 usually a reset. Both count as closed, since a server that
      // drops a connection with unread input can cause either.
      if (n <= 0) {
        g.closed = true;
        return g;
      }
      g.data.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

Handler Ok() {
  return [](Request&) { return Response::Text(200, "ok"); };
}

// The peers stall at different stages: before the first byte, inside the header, after 3 of 10
// body bytes, and between requests. The fifth, on a server of its own, stalls in the TLS
// handshake. The limits are 300 ms and the reads wait up to 20 s, so a slow machine does not fail
// the test.
TEST(ServerLimits, SilentOrSlowPeersAreClosedAfterTheirTimeOut) {
  ServerOptions o;
  o.limits.header_timeout = 300ms;
  o.limits.body_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  auto s = MustListen(o, Ok());
  ASSERT_TRUE(s);
  struct Case {
    std::string name, send;
    bool answered;
  } cases[] = {
      {"nothing sent", "", false},
      {"half a header", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", false},
      {"half a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
      {"kept alive after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawConn conn(s->Port());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(c.send));
    auto got = conn.Read(20s);
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_EQ(got.data.find("200 OK") != std::string::npos, c.answered)
        << c.name << ": " << got.data;
  }

  ServerOptions t;
  t.tls = Pki().Config();
  t.limits.tls_handshake_timeout = 300ms;
  auto tls = MustListen(t, Ok());
  ASSERT_TRUE(tls);
  RawConn conn(tls->Port());
  ASSERT_TRUE(conn.Send("\x16\x03\x01"));  // the first bytes of a ClientHello, and no more
  EXPECT_TRUE(conn.Read(20s).closed) << "TLS handshake";
}

// Includes the descriptor that the directory iterator itself has open during the count.
int OpenFileDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// In a forked child: async-signal-safe calls only. Opens `count` connections spread over 20
// loopback source addresses, reports on `ready` and holds them until `done` closes.
[[noreturn]] void HoldIdleConnections(uint16_t port, int count, const int (&ready)[2],
                                      const int (&done)[2]) {
  ::close(ready[0]);
  ::close(done[1]);
  // The child inherits the lowered soft limit of 512 from its parent and raises it to the hard
  // limit, or it could not open 1,000 sockets. The parent's limit is not affected.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  char status = 'R';
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(i % 20));
    dst.sin_addr.s_addr = htonl(0x7f000001);
    dst.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      // Reports 'E' and stops at the first failure. Sockets already opened stay open until the
      // process exits, as do all of them on success.
      status = 'E';
      break;
    }
  }
  (void)!::write(ready[1], &status, 1);
  // Blocks until the last write end of the pipe is closed, which happens when the parent closes it
  // or dies. The child closed its own copy at the start; with that still open the read would not
  // return.
  char b;
  (void)!::read(done[0], &b, 1);
  ::_exit(0);
}

// The server has to live with 512 descriptors while a child holds up to twice as many connections
// against it. A separate process is needed because the limit counts per process, and the client
// side alone would exceed it.
TEST(ServerLimits, ThousandIdleConnectionsDoNotStopARealRequest) {
  constexpr rlim_t kLimit = 512;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit caps what the child can raise its soft limit to, so a low one makes the test
  // impossible and it is skipped.
  if (saved.rlim_max < 2048) SC_SKIP_MISSING() << "the idle side needs more than 1,000 descriptors";
  rlimit low = saved;
  low.rlim_cur = kLimit;
  // Lowered before the server starts, so that it runs under this limit from the beginning.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    auto s = MustListen({}, Ok());  // the default limits
    ASSERT_TRUE(s);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    // Does not return in the child, so the rest of the test runs in the parent only.
    if (pid == 0) HoldIdleConnections(s->Port(), 1000, ready, done);
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    ::close(done[0]);
    pollfd p{ready[0], POLLIN, 0};
    char status = 0;
    // The parent has closed its write end, so a child that dies early makes the read return 0 and
    // the check fails at once instead of hanging.
    bool reported = ::poll(&p, 1, 60000) == 1 && ::read(ready[0], &status, 1) == 1;
    EXPECT_TRUE(reported && status == 'R') << "the child could not open its connections";

    Client c;
    auto f = c.Fetch(Url(*s, "/"));
    EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "ok");
    EXPECT_LT(OpenFileDescriptors(), static_cast<int>(kLimit));

    ::close(done[1]);
    ::close(ready[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
  }
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Clients announce a body but send none. An answer therefore shows that the server judged by
// Content-Length alone, and the count in reached shows whether the handler or the server gave the
// 413.
TEST(ServerLimits, OversizedBodiesAre413BeforeTheyAreRead) {
  std::atomic<int> reached{0};
  Handler answer = [&reached](Request& req) {
    ++reached;
    auto body = req.ReadBody();
    if (!body) return Response::Error(413);
    return Response::Text(200, std::to_string(body->size()));
  };
  Router r;
  // Here the limit wraps a single handler instead of being used on the whole router, so /open has
  // only the server's limit of 2000.
  r.Handle("POST", "/limited", MaxBodySize(1000)(answer));
  r.Handle("POST", "/open", answer);
  ServerOptions o;
  o.limits.max_body_bytes = 2000;
  auto s = MustListen(o, r);
  ASSERT_TRUE(s);
  struct Case {
    std::string name, path, headers;
    // 1001 and 1500 exceed the route's 1000 but not the server's 2000, so the handler runs and its
    // ReadBody fails. 2001 exceeds the server's limit, so the handler is not called.
    int reached;  // the route's handler answers the limit it set itself
  } cases[] = {
      {"route limit, Expect", "/limited", "Content-Length: 1001\r\nExpect: 100-continue\r\n", 1},
      {"route limit", "/limited", "Content-Length: 1001\r\n", 1},
      {"route limit below the server's", "/limited", "Content-Length: 1500\r\n", 1},
      {"server limit, Expect", "/open", "Content-Length: 2001\r\nExpect: 100-continue\r\n", 0},
      {"server limit, huge", "/open", "Content-Length: 99999999999999\r\n", 0},
  };
  for (const auto& c : cases) {
    int before = reached.load();
    RawConn conn(s->Port());
    ASSERT_TRUE(
        conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));  // no body
    auto got = conn.Read(20s, "\r\n\r\n");
    // rfind with position 0 tests for a prefix: the 413 must be the very first thing sent, with no
    // interim answer before it.
    EXPECT_EQ(got.data.rfind("HTTP/1.1 413 ", 0), 0u) << c.name << ": " << got.data;
    EXPECT_EQ(got.data.find("100 Continue"), std::string::npos) << c.name;
    // The connection has to close, because the announced body was not read and what followed could
    // not be told from a new request.
    EXPECT_TRUE(conn.Read(20s).closed) << c.name;
    EXPECT_EQ(reached.load() - before, c.reached) << c.name;
  }

  // Within the limit, Expect still gets its 100 Continue.
  RawConn conn(s->Port());
  ASSERT_TRUE(conn.Send(
      "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  // Compared whole: before the body arrives, the interim answer must be all that the server has
  // sent.
  EXPECT_EQ(conn.Read(20s, "\r\n\r\n").data, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send(std::string(1000, 'a')));
  EXPECT_NE(conn.Read(20s, "\r\n\r\n1000").data.find("\r\n\r\n1000"), std::string::npos);

  // A chunked body stops being read at the route's limit.
  int before = reached.load();
  RawConn chunked(s->Port());
  // 600 is 258 in hex, so a chunk is "258\r\n", 600 bytes and "\r\n". One chunk fits the limit of
  // 1000 and two make 1200. The terminating chunk is left out, so a server that waited for the end
  // of the body would not answer.
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 600, std::string(600, 'c'));
  ASSERT_TRUE(chunked.Send(
      "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk));
  auto got = chunked.Read(20s, "\r\n\r\n");
  EXPECT_EQ(got.data.rfind("HTTP/1.1 413", 0), 0u) << got.data;
  EXPECT_EQ(reached.load() - before, 1);
}

TEST(ServerLimits, OverThePerAddressCapIs503) {
  ServerOptions o;
  o.limits.max_connections_per_address = 3;
  auto s = MustListen(o, Ok());
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s->Port()));
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for the answer makes sure that the server has registered this connection before the
    // next one is tried.
    ASSERT_NE(held.back()->Read(20s, "ok").data.find("ok"), std::string::npos);  // kept alive
  }
  auto f = Client().Fetch(Url(*s, "/"));
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.body, "Service Unavailable\n");
  EXPECT_EQ(f.Header("Connection"), "close");
  Client other;
  other.source_address = "127.0.0.2";
  EXPECT_EQ(other.Fetch(Url(*s, "/")).status, 200);
  // A place that is given back can be taken again.
  held.pop_back();
  long status = 0;
  // The server learns of the closed socket on its own I/O thread, so the first tries may still get
  // 503.
  EXPECT_TRUE(testing_support::Eventually([&] {
    status = Client().Fetch(Url(*s, "/")).status;
    return status == 200;
  }));
  EXPECT_EQ(status, 200);
}

// "/fast" answers at once; "/slow" waits until Release.
struct SlowRoute {
  // Must stay declared before gate, which is initialized from it.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  Router router;

  // The /slow handler captures this, so the object must stay in place and outlive the server that
  // uses its router.
  SlowRoute() {
    router.Handle("/fast", Ok());
    router.Handle("/slow", [this](Request&) {
      ++entered;
      gate.wait();
      return Response::Text(200, "slow");
    });
  }
  ~SlowRoute() { Release(); }
  void Release() {
    // The exchange makes repeated calls harmless: the destructor calls Release again, and a second
    // set_value would throw.
    if (!released.exchange(true)) release.set_value();
  }
  // Waits for at least n entries and then demands exactly n, so one request too many inside /slow
  // fails as well.
  bool WaitEntered(int n) {
    testing_support::Eventually([&] { return entered.load() >= n; });
    return entered.load() == n;
  }
  // With the `held` requests inside "/slow", a further request gets 503 and is closed; then
  // the held ones finish.
  void ExpectFullThenFinish(const Server& s, std::vector<std::future<Fetched>> held) {
    // The probe means something only once every held request is inside the handler; before that
    // there could still be a free place.
    ASSERT_TRUE(WaitEntered(static_cast<int>(held.size())));
    auto f = Client().Fetch(Url(s, "/fast"));
    EXPECT_EQ(f.status, 503);
    EXPECT_EQ(f.Header("Connection"), "close");
    // Must precede the get calls, which block until the held requests are answered.
    Release();
    for (auto& h : held) EXPECT_EQ(h.get().body, "slow");
  }
  std::atomic<bool> released{false};
};

// The path is copied into the task but the server is only referenced, so it must outlive the
// returned future.
std::future<Fetched> FetchAsync(const Server& s, std::string path) {
  return std::async(std::launch::async, [&s, path] { return Client().Fetch(Url(s, path)); });
}

TEST(ServerLimits, AtTheConnectionCapAnIdleConnectionMakesRoomElse503) {
  SlowRoute route;
  ServerOptions o;
  o.limits.max_connections = 2;
  auto s = MustListen(o, route.router);
  ASSERT_TRUE(s);
  // The server counts a connection idle from when the write of its answer has completed on
  // its I/O thread, which a client that has read the answer does not see: wait for the
  // server's count after each answer, so that a is idle longest and every earlier connection
  // is idle or gone before the next one comes.
  const auto allIdle = [&](std::size_t open) {
    return testing_support::Eventually([&] {
      auto c = s->Connections();
      return c.open == open && c.idle == open;
    });
  };
  RawConn a(s->Port()), b(s->Port());
  // Served one after the other, with the idle count awaited in between, so that a has the earlier
  // idle_since and is the one to be closed.
  for (RawConn* c : {&a, &b}) {
    ASSERT_TRUE(c->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c->Read(20s, "ok").data.find("ok"), std::string::npos);
    ASSERT_TRUE(allIdle(2));  // the answer's write has completed
  }
  // Both idle: the one idle longest gives way.
  EXPECT_EQ(Client().Fetch(Url(*s, "/fast")).status, 200);
  EXPECT_TRUE(a.Read(20s).closed);
  ASSERT_TRUE(allIdle(1));  // b alone
  // Both busy: no room.
  std::vector<std::future<Fetched>> held;
  // b still holds one of the two places. The first slow request takes the free one, and the second
  // gets in because idle b is closed for it. With both places busy, the next client finds nothing
  // to close.
  held.push_back(FetchAsync(*s, "/slow"));
  held.push_back(FetchAsync(*s, "/slow"));
  route.ExpectFullThenFinish(*s, std::move(held));
}

TEST(ServerLimits, ASlowHandlerDoesNotBlockOthersAndAFullPoolAnswers503) {
  SlowRoute route;
  ServerOptions o;
  // TakeRequestPlace allows max(1, 2) + 0 = 2 requests. With one slow request inside, the five
  // fast ones pass one at a time through the second place. A second slow request fills it, and the
  // next one is refused.
  o.limits.worker_threads = 2;
  o.limits.max_queued_requests = 0;
  auto s = MustListen(o, route.router);
  ASSERT_TRUE(s);
  std::vector<std::future<Fetched>> held;
  held.push_back(FetchAsync(*s, "/slow"));
  ASSERT_TRUE(route.WaitEntered(1));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Client().Fetch(Url(*s, "/fast")).body, "ok");
  // Every worker busy, no queue: answered at once instead of waiting.
  held.push_back(FetchAsync(*s, "/slow"));
  route.ExpectFullThenFinish(*s, std::move(held));
  EXPECT_EQ(Client().Fetch(Url(*s, "/fast")).body, "ok");
}

// Threads of this process whose name is `name` (the kernel's /proc view).
std::size_t ThreadsNamed(std::string_view name) {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    // The kernel ends comm with a newline, which getline drops, and keeps at most 15 characters of
    // a thread name. A thread that ended since the listing gives an empty string and is not
    // counted.
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

// Workers start with the requests, never beyond the bound; with every worker busy and the
// queue full a request is answered 503; an idle worker ends and the next request starts one.
TEST(ServerLimits, WorkersStartOnDemandUpToTheBoundAndEndWhenIdle) {
  // The count covers the whole process, so workers left over from another server would falsify the
  // checks below.
  ASSERT_EQ(ThreadsNamed("http-worker"), 0u) << "a server of an earlier test is still alive";
  SlowRoute route;
  ServerOptions o;
  // Three workers and two queue places give room for 3 + 2 = 5 requests. The three slow ones
  // occupy the workers and the two raw connections fill the queue.
  o.limits.worker_threads = 3;
  o.limits.max_queued_requests = 2;
  o.limits.worker_idle_timeout = std::chrono::milliseconds(100);
  auto s = MustListen(o, route.router);
  ASSERT_TRUE(s);
  EXPECT_EQ(ThreadsNamed("http-worker"), 0u) << "no worker before the first request";
  std::vector<std::future<Fetched>> held;
  for (int i = 0; i < 3; ++i) held.push_back(FetchAsync(*s, "/slow"));
  ASSERT_TRUE(route.WaitEntered(3));
  EXPECT_EQ(ThreadsNamed("http-worker"), 3u);
  // Two more wait for a worker; the sixth finds no room.
  RawConn q1(s->Port()), q2(s->Port());
  ASSERT_TRUE(q1.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(q2.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Their places are taken once the server has read them: until then a probe may still fit.
  ASSERT_TRUE(testing_support::Eventually([&] { return s->Connections().open == 5; }));
  // Five open connections with none idle means that the requests of q1 and q2 have been read, not
  // merely that the sockets were accepted.
  ASSERT_TRUE(testing_support::Eventually([&] {
    auto c = s->Connections();
    return c.idle == 0;
  }));
  route.ExpectFullThenFinish(*s, std::move(held));
  EXPECT_NE(q1.Read(20s, "ok").data.find("ok"), std::string::npos);
  EXPECT_NE(q2.Read(20s, "ok").data.find("ok"), std::string::npos);
  // An upper bound only: with a 100 ms idle time, some workers may have ended by now.
  EXPECT_LE(ThreadsNamed("http-worker"), 3u);
  EXPECT_TRUE(testing_support::Eventually([] { return ThreadsNamed("http-worker") == 0; }))
      << "idle workers end";
  // With no worker left, this answer shows that a new one is started on demand.
  EXPECT_EQ(Client().Fetch(Url(*s, "/fast")).body, "ok");
}

// Requests that wait for a worker when the shutdown begins are still answered.
TEST(ServerLimits, QueuedRequestsAreAnsweredAtShutdown) {
  SlowRoute route;
  ServerOptions o;
  // A single worker: the first slow request occupies it and the four that follow have to queue.
  // The gate stays open after Release, so they then pass through /slow one by one.
  o.limits.worker_threads = 1;
  auto s = MustListen(o, route.router);
  ASSERT_TRUE(s);
  std::vector<std::future<Fetched>> held;
  held.push_back(FetchAsync(*s, "/slow"));
  ASSERT_TRUE(route.WaitEntered(1));
  for (int i = 0; i < 4; ++i) held.push_back(FetchAsync(*s, "/slow"));
  // Shutdown may begin only when all five requests are in the server. A connection still idle then
  // would be closed without an answer.
  ASSERT_TRUE(testing_support::Eventually([&] {
    auto c = s->Connections();
    return c.open == 5 && c.idle == 0;
  }));
  auto shut = std::async(std::launch::async, [&] { return s->Shutdown(std::chrono::seconds(20)); });
  route.Release();
  for (auto& h : held) EXPECT_EQ(h.get().body, "slow");
  EXPECT_TRUE(shut.get());
}

TEST(ServerLimits, HeaderOverTheLimitIs431) {
  ServerOptions o;
  // 16 << 10 is 16,384 bytes. A value of 15,360 leaves room for the request line and the other
  // headers, while a value of 16,384 exceeds the limit with its name alone.
  o.limits.max_header_bytes = 16 << 10;
  auto s = MustListen(o, Ok());
  ASSERT_TRUE(s);
  Client c;
  EXPECT_EQ(c.Fetch(Url(*s, "/"), "GET", "", {"X-Big: " + std::string(15 << 10, 'h')}).status, 200);
  auto f = c.Fetch(Url(*s, "/"), "GET", "", {"X-Big: " + std::string(16 << 10, 'h')});
  EXPECT_EQ(f.status, 431);
  EXPECT_EQ(f.body, "Request Header Fields Too Large\n");
}

TEST(WebSocketLimits, MessageOverTheLimitClosesWith1009) {
  std::atomic<int> ended{0};
  ServerOptions o;
  o.limits.websocket_max_message_bytes = 1000;
  auto s = MustListen(o, EchoSocket(&ended));
  ASSERT_TRUE(s);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  Handshake(ws, s->Port(), "");
  // Exactly the limit is accepted. The echo is one byte longer because of the colon, 1001 bytes,
  // and still arrives: the limit applies to what the server receives.
  std::string fits(1000, 'a');
  ws.write(asio::buffer(fits));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), ":" + fits);
  ws.write(asio::buffer(std::string(1001, 'b')));
  beast::flat_buffer buf2;
  beast::error_code ec;
  ws.read(buf2, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
}

// Holds the session back so that its inbox fills, and checks that the pressure reaches the client:
// its writes must stall before all messages are gone. Once the session reads again, the messages
// must arrive complete and in order.
TEST(WebSocketLimits, ASlowSessionStopsTheServerReading) {
  constexpr int kMessages = 2000;  // 128 MiB in all
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> got{0};
  std::atomic<bool> in_order{true};
  ServerOptions o;
  o.limits.websocket_inbox_messages = 2;
  auto s = MustListen(o, [&](Request& req) {
    return AcceptWebSocket(req, {}, [&](std::shared_ptr<WebSocket> ws) {
      gate.wait();
      while (got.load() < kMessages) {
        auto m = ws->Read();
        if (!m) break;
        // The first eight characters are the running number, so message 7 must start with
        // "00000007"; a lost, repeated or swapped message breaks the match.
        if (m->substr(0, 8) != fmt::format("{:08d}", got.load())) in_order = false;
        ++got;
      }
    });
  });
  ASSERT_TRUE(s);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
  Handshake(ws, s->Port(), "");
  std::atomic<int> written{0};
  std::atomic<pid_t> writer_tid{0};
  // The writes are meant to block, so they run on a separate thread while this one watches and
  // later opens the gate.
  std::thread writer([&] {
    writer_tid = testing_support::ThisThread();
    std::string msg(64 << 10, 'm');
    for (int i = 0; i < kMessages; ++i) {
      auto id = fmt::format("{:08d}", i);
      // Overwrites the first eight bytes in place, so the message keeps its size of 64 KiB.
      std::copy(id.begin(), id.end(), msg.begin());
      beast::error_code ec;
      ws.write(asio::buffer(msg), ec);
      if (ec) return;
      ++written;
    }
  });
  // Without a bound the server would take all 128 MiB at once; with it the writer comes to
  // rest in a send (seen twice in a row with nothing written between).
  int rested_at = -1;
  // A writer caught blocked at 40 messages sets rested_at to 40; if the next look finds it blocked
  // at 40 again, it rests. A look that finds it running resets the mark to -1, so a short wait
  // between two sends does not count.
  EXPECT_TRUE(testing_support::Eventually([&] {
    const int w = written.load();
    const bool blocked = testing_support::BlockedIn(writer_tid, testing_support::PollCalls());
    const bool rests = blocked && w == rested_at;
    rested_at = blocked ? w : -1;
    return rests;
  }));
  EXPECT_LT(written.load(), kMessages);
  go.set_value();
  writer.join();
  EXPECT_EQ(written.load(), kMessages);
  beast::flat_buffer buf;
  beast::error_code ec;
  // Read only after the writer has been joined, since the stream must not be used from two threads
  // at once. The close also shows that the session function has returned, so got is final.
  ws.read(buf, ec);  // the close the server sends when the session ends
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(got.load(), kMessages);
  EXPECT_TRUE(in_order.load());
}

TEST(WebSocketLimits, APeerThatAnswersNoPingIsClosed) {
  std::atomic<int> ended{0};
  ServerOptions o;
  o.limits.websocket_idle_timeout = 400ms;
  auto s = MustListen(o, EchoSocket(&ended));
  ASSERT_TRUE(s);
  // The stream lives on the heap and is tied to the io_context passed in, which must outlive it.
  auto open = [&](asio::io_context& ioc) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->Port()));
    Handshake(*ws, s->Port(), "");
    return ws;
  };
  // A peer that reads answers the server's pings and stays.
  asio::io_context ioc;
  auto alive = open(ioc);
  beast::flat_buffer buf;
  std::optional<beast::error_code> read_done;
  // Beast answers pings only while a read is in progress, so this pending read, driven by run_for,
  // is what keeps the connection alive.
  alive->async_read(buf, [&](beast::error_code ec, std::size_t) { read_done = ec; });
  // More than three times the idle time-out of 400 ms. The read must still be pending afterwards,
  // which means that neither a message nor a close has come.
  ioc.run_for(1500ms);
  ASSERT_FALSE(read_done) << read_done->message();
  // The asynchronous write only refers to this string, so it has to live until the write is done.
  std::string x = "x";
  alive->async_write(asio::buffer(x), [](beast::error_code, std::size_t) {});
  // A context that has run out of work is stopped, and run_for would then return at once; restart
  // clears that state.
  ioc.restart();
  for (int i = 0; i < 100 && !read_done; ++i) ioc.run_for(100ms);
  ASSERT_TRUE(read_done);
  EXPECT_FALSE(*read_done) << read_done->message();
  EXPECT_EQ(beast::buffers_to_string(buf.data()), ":x");

  // A silent one is closed. Nothing reads it (a read would answer the pings): the test waits
  // for the server's end of the connection, bounded by a time only a failing server reaches.
  asio::io_context ioc2;
  auto silent = open(ioc2);
  // POLLRDHUP reports that the other side has closed without a byte being read. POLLIN would fire
  // on the first ping already.
  pollfd hangup{beast::get_lowest_layer(*silent).socket().native_handle(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&hangup, 1, 60000), 1) << "the server kept the silent peer";
  beast::flat_buffer buf2;
  beast::error_code ec;
  silent->read(buf2, ec);
  EXPECT_TRUE(ec) << "the connection is gone";
}

}  // namespace limits_test

}  // namespace
}  // namespace http
