// Mutual TLS and server verification against the project's HTTPS server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/utils/utils.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "httpclient/devicelimits.h"
#include "httpclient/tlsservers_test.h"
#include "testing/certs/certs.h"
#include "testing/tempdir/tempdir.h"

namespace http::client {
namespace {

struct Pki {
  certs::Issued ca, server, client;
};

Pki MakePki() {
  Pki p;
  p.ca = *certs::NewCA({"Test CA", "", "", ""});
  certs::CertSpec s;
  s.subject.common_name = "127.0.0.1";
  s.ip_addresses = {"127.0.0.1"};
  p.server = *certs::NewLeaf(p.ca, s);
  certs::CertSpec c;
  c.subject.common_name = "site-controller";
  p.client = *certs::NewLeaf(p.ca, c);
  return p;
}

TEST(TLSTest, MutualTLSAndVerification) {
  Pki pki = MakePki();
  http::ServerOptions so;
  so.tls = http::TLSConfig{};
  so.tls->certificate_pem = pki.server.cert_pem;
  so.tls->private_key_pem = pki.server.key_pem;
  so.tls->client_auth = http::ClientAuth::kRequireAndVerify;
  so.tls->client_ca_pem = pki.ca.cert_pem;
  auto srv = http::Server::Listen(so, [](http::Request& req) {
    return http::Response::Text(200, req.tls && req.tls->peer_verified ? "verified" : "anonymous");
  });
  ASSERT_TRUE(srv) << srv.error().Message();
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string((*srv)->Port()) + "/";

  Options good;
  good.keep_alive = false;
  good.ca_pem = pki.ca.cert_pem;
  good.client_cert_pem = pki.client.cert_pem;
  good.client_key_pem = pki.client.key_pem;
  auto ok = Client(good).Do(req);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "verified");

  Options no_cert = good;
  no_cert.client_cert_pem.clear();
  no_cert.client_key_pem.clear();
  EXPECT_FALSE(Client(no_cert).Do(req));

  Options unknown_ca = good;
  unknown_ca.ca_pem = MakePki().ca.cert_pem;
  auto refused = Client(unknown_ca).Do(req);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("Get \"https://127.0.0.1:"));

  Options insecure = unknown_ca;
  insecure.verify_peer = false;
  auto accepted = Client(insecure).Do(req);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->body, "verified");
}

// The trust store is read once per client, and not at all without verification: a CA file
// gone after the first exchange, or one that never existed, fails nothing.
TEST(TLSTest, CAFileReadOncePerClientAndNeverWithoutVerification) {
  Pki pki = MakePki();
  http::ServerOptions so;
  so.tls = http::TLSConfig{};
  so.tls->certificate_pem = pki.server.cert_pem;
  so.tls->private_key_pem = pki.server.key_pem;
  auto srv =
      http::Server::Listen(so, [](http::Request&) { return http::Response::Text(200, "ok"); });
  ASSERT_TRUE(srv) << srv.error().Message();
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string((*srv)->Port()) + "/";

  testing_support::TempDir dir;
  auto ca_file = (dir / "ca.pem").string();
  ASSERT_TRUE(utils::WriteFile(ca_file, pki.ca.cert_pem, 0600));
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "fresh connections");
    ASSERT_TRUE(utils::WriteFile(ca_file, pki.ca.cert_pem, 0600));
    Options o;
    o.keep_alive = keep_alive;
    o.ca_file = ca_file;
    Client verifying(o);
    auto first = verifying.Do(req);
    ASSERT_TRUE(first) << first.error().Message();
    std::filesystem::remove(ca_file);
    auto second = verifying.Do(req);
    ASSERT_TRUE(second) << second.error().Message();
    // A new client has to read it and cannot.
    auto fresh = Client(o).Do(req);
    ASSERT_FALSE(fresh);
    EXPECT_THAT(fresh.error().Message(), ::testing::HasSubstr("error setting certificate file"));
  }

  Options insecure;
  insecure.keep_alive = false;
  insecure.verify_peer = false;
  insecure.ca_file = (dir / "missing.pem").string();
  Client devices(insecure);
  for (int i = 0; i < 3; ++i) {
    auto r = devices.Do(req);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // A wrong CA is still refused with the shared store.
  Options wrong;
  wrong.ca_pem = MakePki().ca.cert_pem;
  EXPECT_FALSE(Client(wrong).Do(req));
}

// Clients made per exchange to many devices resume each device's session: more devices than
// the 8 sessions curl keeps in one share, each reached again by a new client.
TEST(TLSTest, SessionsResumeWithEveryDeviceOfASite) {
  Pki pki = MakePki();
  constexpr std::size_t kDevices = 20;
  tlstest::TLSServers devices(kDevices, pki.server.cert_pem, pki.server.key_pem);
  ASSERT_TRUE(devices.ok());
  Options o;
  o.keep_alive = false;
  o.verify_peer = false;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kDevices; ++i) {
      Request req;
      req.url = devices.URL(i);
      auto r = Client(o).Do(req);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  for (std::size_t i = 0; i < kDevices; ++i) {
    EXPECT_EQ(devices.Resumed(i), (std::vector<bool>{false, true})) << "device " << i;
  }
}

// A verifying client keeps sessions of its own, for at most the limits' session peers: the one
// used least recently is the one dropped, and a client that trusts other roots resumes none
// of them.
TEST(TLSTest, VerifyingClientKeepsSessionsOfItsOwnPeers) {
  Pki pki = MakePki();
  tlstest::TLSServers servers(3, pki.server.cert_pem, pki.server.key_pem);
  ASSERT_TRUE(servers.ok());
  DeviceLimits two;
  two.tls_session_hosts = 2;
  ScopedProcessDeviceLimits limits(two);
  Options o;
  o.keep_alive = false;
  o.ca_pem = pki.ca.cert_pem;
  Client verifying(o);
  auto get = [](const Client& c, const std::string& url) {
    Request req;
    req.url = url;
    return c.Do(req);
  };
  for (std::size_t i : {0, 1, 2, 2, 0}) {
    auto r = get(verifying, servers.URL(i));
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(servers.Resumed(0), (std::vector<bool>{false, false}));  // dropped for 2
  EXPECT_EQ(servers.Resumed(2), (std::vector<bool>{false, true}));

  Options other = o;
  other.ca_pem = MakePki().ca.cert_pem;
  EXPECT_FALSE(get(Client(other), servers.URL(2)));
  EXPECT_EQ(servers.Resumed(2), (std::vector<bool>{false, true}));
}

// A client that checks no certificate offers the cheap key exchange first, whatever order the
// host's TLS configuration gives (here one that prefers P-384, as the server's does); the
// setting's list replaces it.
TEST(TLSTest, UncheckedPeersAgreeOnTheCheapGroup) {
  Pki pki = MakePki();
  tlstest::TLSServers devices(2, pki.server.cert_pem, pki.server.key_pem, "P-384:P-256:X25519");
  ASSERT_TRUE(devices.ok());
  Options o;
  o.keep_alive = false;
  o.verify_peer = false;
  auto get = [&](std::size_t i) {
    Request req;
    req.url = devices.URL(i);
    auto r = Client(o).Do(req);
    EXPECT_TRUE(r) << r.error().Message();
  };
  get(0);
  {
    DeviceLimits p384;
    p384.tls_groups = "P-384";
    ScopedProcessDeviceLimits limits(p384);
    get(1);
  }
  EXPECT_EQ(devices.Groups(0), (std::vector<std::string>{"X25519"}));
  EXPECT_EQ(devices.Groups(1), (std::vector<std::string>{"secp384r1"}));
}

}  // namespace
}  // namespace http::client
