/*
 * Runs the publisher against local servers and checks what arrives there. The PublishData tests
 * send through a raw server that records each request, then compare method, target, headers, body
 * and token. The MTLSPublisher tests create a CA with a server and a client certificate in memory,
 * feed the client certificate to the publisher through its cloudCertificate callback, and watch
 * when a mutual-TLS client appears, survives or is swapped. Config supplies the shared settings,
 * which a test changes before it constructs a Publisher from them.
 */
#include "cloud/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/server.h"
#include "httpclient/rawserver_test.h"
#include "testing/blocked/blocked.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"

namespace {

using http::client::rawtest::RawServer;
using http::client::rawtest::Reply;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The site's MQTT key, with a certificate that carries its public key as the cloud holds it.
struct SiteKey {
  std::string key_pem, cert_pem;
  // Holds the same private key as key_pem, so a token it signs verifies against cert_pem.
  std::shared_ptr<digitalsignature::Handler> signer;
};
// Each call generates a new RSA key. A test that checks signatures must therefore keep the
// returned value and use its signer and cert_pem together.
SiteKey MakeSiteKey() {
  SiteKey k;
  k.key_pem = *certs::GenerateKey(certs::KeyType::kRSA2048);
  certs::CertSpec spec;
  spec.subject.common_name = "site-1";
  k.cert_pem = *certs::SelfSign(k.key_pem, spec);
  // The name joins the organisation and site IDs with an underscore and has to agree with orgID
  // and siteID in Config.
  k.signer = std::make_shared<digitalsignature::Handler>(
      "org-1_site-1", *digitalsignature::PrivateKey::FromPEM(k.key_pem));
  return k;
}

// A proxy lookup that succeeds and finds no proxy: the Result holds a value, and that value is an
// empty optional. This is different from a lookup that fails.
httpproxy::ProxyFunction Direct() {
  return [](std::string_view) { return errors::Result<std::optional<std::string>>(std::nullopt); };
}

// The cloudCertificate callback is left empty and no mutual-TLS roots are set, so a publisher
// built from this alone has only its TLS side. The MTLSPublisher tests fill in those two fields.
cloud::PublisherConfig Config(std::shared_ptr<digitalsignature::Handler> signer) {
  http::client::Options o;
  o.timeout = 10s;
  // The track name "experimental" is combined with "lab" and is reported as "experimental-lab",
  // which the header fixture below expects.
  return cloud::PublisherConfig{
      .trackName = "experimental",
      .experimentalTrack = "lab",
      .cloudEnv = "prod",
      .signer = std::move(signer),
      .orgID = "org-1",
      .siteID = "site-1",
      .mode = "revozoro",
      .version = "3.1.0",
      .proxyFunc = Direct(),
      .cloudCertificate = {},
      .tlsHTTPClient = std::make_shared<httpproxy::ProxiedClient>(o, Direct())};
}

// Our headers as received, in wire order, without the transport's own.
std::vector<std::string> OwnHeaders(const http::client::rawtest::RawRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is case-sensitive, so a header sent in another spelling drops out of the list and fails
    // the comparison.
    if (k.rfind("X-Tarn-", 0) == 0 || k.rfind("Content-", 0) == 0) {
      // The token and the length are left out because the caller checks them separately; a token
      // cannot be compared with a fixed text.
      if (k != "X-Tarn-Qlx-Site-Jwt" && k != "Content-Length") out.push_back(k + ": " + v);
    }
  }
  return out;
}

TEST(PublishData, DigestIsBase64OfTheSHA512) {
  EXPECT_EQ(
      cloud::BodyDigest("hello"),
      "m3HSJL1i83hdltRq0+o9czGb+8KJDKra4t/3JRlnPKcjI8PZm6XBHXx6zG4UuMXaDEZjR1wuXDre9G9zvN7AQw==");
  // Empty input still has a digest: 64 bytes make 22 base64 groups of 4 characters, 88 in all,
  // padding included. Sending no digest takes an empty Digest field, not BodyDigest("").
  EXPECT_EQ(cloud::BodyDigest("").size(), 88u);
}

TEST(PublishData, TheEnvironmentFillsTheHostOfTheTemplate) {
  auto c = Config(MakeSiteKey().signer);
  for (std::string env : {"dev", "stage", "prod"}) {
    c.cloudEnv = env;
    // A new publisher is built for each environment, after c has been changed.
    cloud::Publisher p(c);
    EXPECT_EQ(p.URLFor("https://api.%s.cloud.test/sc/entities"),
              "https://api." + env + ".cloud.test/sc/entities");
  }
  // experimentalTrack is still "lab" here, but a track other than the experimental one is reported
  // without it.
  c.trackName = "stable";
  EXPECT_EQ(cloud::Publisher(c).Track(), "stable");
}

// Every TLS operation against the same fixture: the identity and content headers, the digest,
// a token that the site's certificate verifies, fresh or cached as the operation signs.
TEST(PublishData, EveryTLSOperationSendsTheFixture) {
  auto key = MakeSiteKey();
  RawServer srv([](const auto&) { return Reply(202, "Accepted", "answer"); });
  cloud::Publisher p(Config(key.signer));
  const std::string body = "hello";  // sent as is: the fixture does not compress
  // The caller supplies the digest along with the body. The "%s" in the URL is filled with the
  // environment, so the server sees "/prod/heartbeats".
  const cloud::PublishData d{.Data = body,
                             .Digest = cloud::BodyDigest(body),
                             .URL = srv.URL("/%s/heartbeats"),
                             .HTTPRequestMethod = "POST",
                             .ContentType = "application/json",
                             .ContentEncoding = "gzip"};
  // ElementsAreArray compares order and number as well as text, so a new, missing or moved header
  // fails every case. A header added to the publisher needs its line here, at its place on the
  // wire.
  const std::vector<std::string> fixture = {
      "Content-Encoding: gzip",
      "Content-Type: application/json",
      "X-Tarn-Qlx-Digest: "
      "SHA512=m3HSJL1i83hdltRq0+o9czGb+8KJDKra4t/"
      "3JRlnPKcjI8PZm6XBHXx6zG4UuMXaDEZjR1wuXDre9G9zvN7AQw==",
      "X-Tarn-Qlx-Mode: revozoro",
      "X-Tarn-Qlx-Org-Id: org-1",
      "X-Tarn-Qlx-Site-Id: site-1",
      "X-Tarn-Qlx-Track: experimental-lab",
      "X-Tarn-Qlx-Version: 3.1.0",
  };
  auto tls = p.TLS();
  struct Case {
    const char* name;
    std::function<errors::Result<int>()> run;
    // True when the operation signs a token for this request, false when it sends the cached one.
    bool fresh;
    bool body;
  };
  // Reduces a full response to its status code, so that operations returning a body and those
  // returning only a status fit the one signature in Case. Errors pass through unchanged.
  auto status = [](auto r) -> errors::Result<int> {
    if (!r) return tl::unexpected(r.error());
    return r->status_code;
  };
  std::vector<Case> cases = {
      {"Publish", [&] { return tls.Publish(d); }, true, false},
      {"PublishAndReturnBody", [&] { return status(tls.PublishAndReturnBody(d)); }, true, true},
      {"PublishUsingCachedJWT", [&] { return tls.PublishUsingCachedJWT(d); }, false, false},
      {"PublishSignedRequestAndReturnBody",
       [&] { return status(tls.PublishSignedRequestAndReturnBody(d)); }, false, true},
  };
  // Filled by the first cached-token case and compared in the next, so the same token must serve
  // two different operations.
  std::string cached;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(*st, 202);
    // Each case sends exactly one request, so the last recorded one belongs to the current case.
    auto r = srv.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/prod/heartbeats");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Length"), "5");
    EXPECT_THAT(OwnHeaders(r), ElementsAreArray(fixture));
    const std::string token = r.Header("X-Tarn-Qlx-Site-Jwt").value_or("");
    EXPECT_TRUE(testjwt::VerifyPS512WithCertificate(token, key.cert_pem));
    auto claims = testjwt::Claims(token);
    if (c.fresh) {
      // A signed-for-this-request token lists the covered headers under "headers", each with an
      // array of values, and the digest keeps its "SHA512=" prefix there.
      EXPECT_EQ(claims["headers"]["X-Tarn-Qlx-Digest"][0], "SHA512=" + d.Digest) << claims.dump();
      EXPECT_EQ(claims["headers"]["X-Tarn-Qlx-Site-Id"][0], "site-1");
      EXPECT_FALSE(claims["headers"].contains("Host"));
    } else {
      // A cached token carries no claims at all, which is what lets it be reused for requests with
      // different bodies.
      EXPECT_EQ(claims, nlohmann::json::object());
      if (cached.empty()) cached = token;
      EXPECT_EQ(token, cached);  // the same for every request
    }
  }
  auto answer = tls.PublishAndReturnBody(d);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "answer");
  // The cap is 3 bytes and "answer" has 6, so the caller gets an error rather than a shortened
  // body.
  auto capped = tls.PublishSignedRequestAndReturnBody(d, 3);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(http::client::ErrResponseTooLarge));
}

TEST(PublishData, FreshTokensCoverTheDigestAndEmptyFieldsSendNoHeader) {
  auto key = MakeSiteKey();
  RawServer srv([](const auto&) { return Reply(204, "No Content", ""); });
  cloud::Publisher p(Config(key.signer));
  cloud::PublishData d{.Data = "",
                       .Digest = "",
                       .URL = srv.URL("/logs"),
                       .HTTPRequestMethod = "PUT",
                       .ContentType = "",
                       .ContentEncoding = ""};
  // value_or(0) turns a failed publish into a plain mismatch with 204.
  ASSERT_EQ(p.TLS().Publish(d).value_or(0), 204);
  auto r = srv.Requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_FALSE(r.Header("X-Tarn-Qlx-Digest"));
  EXPECT_FALSE(r.Header("Content-Encoding"));
  // Content-Type differs from the digest and the encoding here: it is sent even when its field is
  // empty.
  EXPECT_EQ(r.Header("Content-Type"), "");  // present, empty

  // The body stays the same while the digest changes. Neither digest belongs to this body, and
  // both requests still go out, because the publisher sends the digest it is given.
  d.Data = "same body";
  d.Digest = cloud::BodyDigest("one");
  ASSERT_TRUE(p.TLS().Publish(d));
  d.Digest = cloud::BodyDigest("two");
  ASSERT_TRUE(p.TLS().Publish(d));
  auto got = srv.Requests();
  // Index 0 is the PUT from the first half; 1 and 2 are the requests with the two digests.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].Header("X-Tarn-Qlx-Site-Jwt"), got[2].Header("X-Tarn-Qlx-Site-Jwt"));
}

TEST(PublishData, FailuresBeforeSendingAreReturnedUnchanged) {
  RawServer srv([](const auto&) { return Reply(200, "OK", ""); });
  // A handler without a private key cannot sign, so both the fresh and the cached token fail.
  auto keyless = std::make_shared<digitalsignature::Handler>("org-1_site-1", nullptr);
  cloud::Publisher unsigned_(Config(keyless));
  cloud::PublishData d{.URL = srv.URL("/logs"), .HTTPRequestMethod = "POST"};
  EXPECT_FALSE(unsigned_.TLS().Publish(d));
  EXPECT_FALSE(unsigned_.TLS().PublishUsingCachedJWT(d));
  cloud::Publisher p(Config(MakeSiteKey().signer));
  EXPECT_FALSE(p.TLS().Publish({.URL = "not a url", .HTTPRequestMethod = "POST"}));
  EXPECT_FALSE(p.TLS().Publish({.URL = srv.URL("/logs"), .HTTPRequestMethod = "BAD METHOD"}));
  // An empty record shows that all four failures came before a request reached the server.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(std::string(errors::Error(cloud::errRequestTooLarge).what()), "request too large");
  EXPECT_EQ(std::string(errors::Error(cloud::errSiteRemoved).what()), "site removed");
}

// One CA issues both leaves, so its certificate serves as the root on either side of the
// connection.
struct Pki {
  certs::Issued ca, server, client;
};
Pki MakePki() {
  Pki p;
  p.ca = *certs::NewCA({"Cloud CA", "", "", ""});
  certs::CertSpec s;
  s.subject.common_name = "127.0.0.1";
  // The tests connect to an IP address, and the client matches that against the certificate's IP
  // entries.
  s.ip_addresses = {"127.0.0.1"};
  p.server = *certs::NewLeaf(p.ca, s);
  certs::CertSpec c;
  c.subject.common_name = "site-1";
  p.client = *certs::NewLeaf(p.ca, c);
  return p;
}

// A mutual-TLS server that answers with the verified client's presence; gate holds requests.
struct MTLSServer {
  explicit MTLSServer(const Pki& pki, std::function<void()> gate = {}) {
    http::ServerOptions so;
    so.tls = http::TLSConfig{};
    so.tls->certificate_pem = pki.server.cert_pem;
    so.tls->private_key_pem = pki.server.key_pem;
    so.tls->client_auth = http::ClientAuth::kRequireAndVerify;
    so.tls->client_ca_pem = pki.ca.cert_pem;
    auto s = http::Server::Listen(so, [this, gate](http::Request& req) {
      // Counted before the gate, so a request that is being held is already included.
      ++requests;
      if (gate) gate();
      return http::Response::Text(200,
                                  req.tls && req.tls->peer_verified ? "verified" : "anonymous");
    });
    // A constructor cannot use ASSERT_TRUE, which returns from the function, hence the EXPECT.
    EXPECT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(srv->Port()) + path;
  }
  // Declared before srv and so destroyed after it: the handler, which increments this through the
  // captured this, is gone first.
  std::atomic<int> requests{0};
  std::unique_ptr<http::Server> srv;
};

TEST(MTLSPublisher, NoClientUntilTheCloudCertificateIsStoredThenRenewBringsIt) {
  Pki pki = MakePki();
  MTLSServer srv(pki);
  std::optional<cloud::ClientCertificate> stored;  // no provisioning info yet
  auto c = Config(MakeSiteKey().signer);
  c.mtlsRootsPEM = pki.ca.cert_pem;
  // Captures stored by reference, so each later assignment to it is what the next renewal sees.
  c.cloudCertificate = [&] { return stored; };
  cloud::Publisher p(c);
  const cloud::PublishData d{
      .URL = srv.URL("/renew"), .HTTPRequestMethod = "POST", .ContentType = "application/json"};

  // Taken before any client exists and used again after the renewal below: the handle follows the
  // publisher's current client instead of keeping the one from this moment.
  auto m = p.MTLS();
  for (auto r : {m.PublishAndReturnBody(d), m.PublishGeneratedJWTAndReturnBody(d),
                 m.PublishCachedJWTAndReturnBody(d)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().what()), "no mtlsHTTPClient in publisher");
  }
  EXPECT_EQ(srv.requests, 0);

  // Two different gaps: no provisioning information at all, then information whose certificate is
  // empty.
  EXPECT_EQ(std::string(p.RenewMTLSPublisher().error().what()), "no certs present");
  stored = cloud::ClientCertificate{};
  EXPECT_EQ(std::string(p.RenewMTLSPublisher().error().what()), "no cloud cert present");
  stored = cloud::ClientCertificate{pki.client.cert_pem, pki.client.key_pem};
  ASSERT_TRUE(p.RenewMTLSPublisher());
  for (auto r : {m.PublishAndReturnBody(d), m.PublishGeneratedJWTAndReturnBody(d),
                 m.PublishCachedJWTAndReturnBody(d)}) {
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status_code, 200);
    // The server answers "verified" only when it has checked a client certificate, so this proves
    // the stored one was presented.
    EXPECT_EQ(r->body, "verified");
  }
  // A renewal that finds no certificate keeps the working client.
  stored = cloud::ClientCertificate{};
  EXPECT_FALSE(p.RenewMTLSPublisher());
  EXPECT_TRUE(m.PublishAndReturnBody(d));

  // Built while a certificate is stored: the client is there from the start.
  stored = cloud::ClientCertificate{pki.client.cert_pem, pki.client.key_pem};
  cloud::Publisher ready(c);
  EXPECT_TRUE(ready.MTLS().PublishAndReturnBody(d));
}

TEST(MTLSPublisher, ASeparatePublisherProvesAGivenCertificate) {
  Pki pki = MakePki();
  MTLSServer srv(pki);
  auto c = Config(MakeSiteKey().signer);
  c.mtlsRootsPEM = pki.ca.cert_pem;
  cloud::Publisher p(c);
  // The new publisher takes identity and roots from p but uses the given certificate, without
  // touching cloudCertificate.
  auto proving = p.newMTLSPublisher({pki.client.cert_pem, pki.client.key_pem});
  EXPECT_EQ(proving->SiteID(), "site-1");
  EXPECT_EQ(proving->Track(), "experimental-lab");
  auto r = proving->MTLS().PublishCachedJWTAndReturnBody(
      {.URL = srv.URL("/renew"), .HTTPRequestMethod = "POST"});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "verified");
  EXPECT_FALSE(p.HasMTLSClient());  // the original is not touched

  // A certificate of another CA is refused by the server.
  Pki other = MakePki();
  auto stranger = p.newMTLSPublisher({other.client.cert_pem, other.client.key_pem});
  EXPECT_FALSE(stranger->MTLS().PublishAndReturnBody(
      {.URL = srv.URL("/renew"), .HTTPRequestMethod = "POST"}));
}

TEST(MTLSPublisher, ASwapWaitsForTheRequestInFlight) {
  Pki pki = MakePki();
  std::promise<void> inHandler, release;
  auto released = release.get_future().share();
  // Only the first request is held. A second set_value on the promise would throw, and the request
  // at the end of the test must pass straight through.
  std::atomic<bool> first{true};
  MTLSServer srv(pki, [&] {
    if (first.exchange(false)) {
      inHandler.set_value();
      released.wait();
    }
  });
  auto c = Config(MakeSiteKey().signer);
  c.mtlsRootsPEM = pki.ca.cert_pem;
  c.cloudCertificate = [&] {
    return std::optional(cloud::ClientCertificate{pki.client.cert_pem, pki.client.key_pem});
  };
  cloud::Publisher p(c);
  const cloud::PublishData d{.URL = srv.URL("/audit"), .HTTPRequestMethod = "POST"};

  // launch::async forces a separate thread; a deferred call would not start until get, and the
  // wait on the next line would never end.
  auto inFlight = std::async(std::launch::async, [&] { return p.MTLS().PublishAndReturnBody(d); });
  // Renewal may start only once the request is inside the handler, otherwise there would be
  // nothing in flight for it to wait for.
  inHandler.get_future().wait();
  std::atomic<bool> swapped{false};
  std::atomic<pid_t> renewer{0};
  auto renew = std::async(std::launch::async, [&] {
    renewer = testing_support::ThisThread();
    auto st = p.RenewMTLSPublisher();
    swapped = true;
    return st;
  });
  // The swap cannot happen while the reply's headers are outstanding: it waits for them.
  EXPECT_TRUE(testing_support::WaitBlocked(renewer, testing_support::FutexCalls()));
  // These checks before the release are EXPECTs for a reason: an early return would block in the
  // destructors of the async futures while the handler is still held.
  EXPECT_EQ(renew.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(swapped);
  // Lets the handler answer; the request then completes and the waiting swap can go ahead.
  release.set_value();
  auto r = inFlight.get();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->body, "verified");
  EXPECT_TRUE(renew.get());
  EXPECT_TRUE(p.MTLS().PublishAndReturnBody(d));  // and the new client works
}

}  // namespace
