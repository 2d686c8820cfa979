// One trust store per set of trust options for the whole process, however many clients and
// exchanges use it; a CA file that changes is parsed again.
#include "httpclient/truststore.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/utils/utils.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "testing/certs/certs.h"
#include "testing/tempdir/tempdir.h"

namespace http::client {
namespace {

struct Served {
  certs::Issued ca;
  std::unique_ptr<http::Server> server;
  std::string url;
};

// An HTTPS server on loopback whose certificate a CA of its own signed.
Served ServeWithNewCA() {
  Served s;
  s.ca = *certs::NewCA({"Trust store test CA", "", "", ""});
  certs::CertSpec spec;
  spec.subject.common_name = "127.0.0.1";
  spec.ip_addresses = {"127.0.0.1"};
  auto leaf = *certs::NewLeaf(s.ca, spec);
  http::ServerOptions so;
  so.tls = http::TLSConfig{};
  so.tls->certificate_pem = leaf.cert_pem;
  so.tls->private_key_pem = leaf.key_pem;
  auto srv =
      http::Server::Listen(so, [](http::Request&) { return http::Response::Text(200, "ok"); });
  EXPECT_TRUE(srv) << srv.error().Message();
  if (srv) {
    s.server = std::move(*srv);
    s.url = "https://127.0.0.1:" + std::to_string(s.server->Port()) + "/";
  }
  return s;
}

// Atomic replacement, as a package update does it: a new file under the same name.
void Replace(const std::filesystem::path& file, const std::string& text) {
  auto tmp = file;
  tmp += ".new";
  ASSERT_TRUE(utils::WriteFile(tmp.string(), text, 0600));
  std::filesystem::rename(tmp, file);
}

TEST(TrustStoreTest, OneLoadPerTrustSetAcrossClientsExchangesAndThreads) {
  Served srv = ServeWithNewCA();
  ASSERT_TRUE(srv.server);
  testing_support::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  ASSERT_TRUE(utils::WriteFile(ca_file.string(), srv.ca.cert_pem, 0600));

  struct Case {
    const char* name;
    Options options;
    bool verifies;  // the server's CA is among the roots
  };
  Options pem, file, system;
  pem.ca_pem = srv.ca.cert_pem;
  file.ca_file = ca_file.string();
  std::vector<Case> cases = {
      {"PEM text", pem, true}, {"CA file", file, true}, {"system roots", system, false}};
  for (auto& c : cases) {
    c.options.keep_alive = false;  // a connection, and a TLS context, per exchange
    c.options.timeout = std::chrono::seconds(20);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = TrustStoreLoads();
    std::vector<std::thread> threads;
    std::atomic<int> verified{0}, refused{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          const Client client(c.options);  // a client per exchange, as the device paths do
          Request req;
          req.url = srv.url;
          for (int k = 0; k < 2; ++k) (client.Do(req) ? verified : refused)++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(verified.load(), c.verifies ? 80 : 0);
    EXPECT_EQ(refused.load(), c.verifies ? 0 : 80);
    // The system's store may have been parsed by an earlier test of this program already.
    if (c.verifies) {
      EXPECT_EQ(TrustStoreLoads() - before, 1u);
    } else {
      EXPECT_LE(TrustStoreLoads() - before, 1u);
    }
  }
  // All three kept: asking again parses nothing.
  const auto before = TrustStoreLoads();
  for (const auto& c : cases) ASSERT_TRUE(SharedTrustStore({c.options.ca_file, c.options.ca_pem}));
  EXPECT_EQ(TrustStoreLoads(), before);
}

TEST(TrustStoreTest, ChangedCAFileIsParsedAgainAndHoldersKeepTheirs) {
  Served first = ServeWithNewCA(), second = ServeWithNewCA();
  ASSERT_TRUE(first.server && second.server);
  testing_support::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  Replace(ca_file, first.ca.cert_pem);
  Options o;
  o.keep_alive = false;
  o.ca_file = ca_file.string();
  Request to_first, to_second;
  to_first.url = first.url;
  to_second.url = second.url;

  const Client early(o);
  ASSERT_TRUE(early.Do(to_first));
  const auto loads = TrustStoreLoads();
  ASSERT_TRUE(Client(o).Do(to_first));
  EXPECT_EQ(TrustStoreLoads(), loads);

  Replace(ca_file, second.ca.cert_pem);
  const Client late(o);
  EXPECT_TRUE(late.Do(to_second));
  EXPECT_FALSE(late.Do(to_first));
  EXPECT_EQ(TrustStoreLoads(), loads + 1);
  // The client that took the first store before the change keeps it.
  EXPECT_TRUE(early.Do(to_first));
  EXPECT_FALSE(early.Do(to_second));
}

TEST(TrustStoreTest, FailedLoadIsNotKept) {
  testing_support::TempDir dir;
  const auto ca_file = dir / "ca.pem";
  ASSERT_TRUE(utils::WriteFile(ca_file.string(), "not a certificate\n", 0600));
  auto bad = SharedTrustStore({ca_file.string(), ""});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("error setting certificate file"), std::string::npos);
  EXPECT_FALSE(SharedTrustStore({"", "no PEM block here"}));
  Replace(ca_file, (*certs::NewCA({"Late CA", "", "", ""})).cert_pem);
  EXPECT_TRUE(SharedTrustStore({ca_file.string(), ""}));
}

// A PEM text with the system's roots as well is a set of its own, holding both.
TEST(TrustStoreTest, PEMWithTheSystemRootsIsASetOfItsOwn) {
  const std::string pem = (*certs::NewCA({"Extra CA", "", "", ""})).cert_pem;
  auto alone = SharedTrustStore({.ca_pem = pem});
  auto with_system = SharedTrustStore({.ca_pem = pem, .and_system_roots = true});
  ASSERT_TRUE(alone && with_system);
  EXPECT_NE(alone->get(), with_system->get());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(alone->get())), 1);
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(with_system->get())), 1);
  }
  const auto loads = TrustStoreLoads();
  auto again = SharedTrustStore({.ca_pem = pem, .and_system_roots = true});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), with_system->get());
  EXPECT_EQ(TrustStoreLoads(), loads);
}

}  // namespace
}  // namespace http::client
