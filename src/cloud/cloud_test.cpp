/*
 * Checks the task-service request builder and the network check against small HTTP servers inside
 * the test process. Signer and NewPublisher supply a complete publisher, so the requests are built
 * and signed by the real code. The server records what arrives, which lets a test prove both what
 * was sent and that nothing was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "cloud/networkcheck.h"
#include "cloud/publisher.h"
#include "httpclient/rawserver_test.h"
#include "testing/certs/certs.h"
#include "testing/loopback/peer.h"

namespace {

using http::client::rawtest::RawServer;
using http::client::rawtest::Reply;
using ::testing::HasSubstr;

// withKey = false leaves the key null, which makes signing fail later, when a request is built,
// and not here.
std::shared_ptr<digitalsignature::Handler> Signer(bool withKey = true) {
  std::shared_ptr<const digitalsignature::PrivateKey> key;
  if (withKey) {
    auto pem = certs::GenerateKey(certs::KeyType::kRSA2048);
    EXPECT_TRUE(pem);
    key = *digitalsignature::PrivateKey::FromPEM(*pem);
  }
  return std::make_shared<digitalsignature::Handler>("org_site", key);
}

// The track arguments are the only identity values a test can vary; the others are fixed so that
// header checks can compare against literals.
std::shared_ptr<cloud::Publisher> NewPublisher(std::shared_ptr<digitalsignature::Handler> signer,
                                               std::string track = "stable",
                                               std::string experimental = "") {
  http::client::Options o;
  o.timeout = std::chrono::seconds(10);
  return std::make_shared<cloud::Publisher>(cloud::PublisherConfig{
      .trackName = std::move(track),
      .experimentalTrack = std::move(experimental),
      .cloudEnv = "prod",
      .signer = std::move(signer),
      .orgID = "org-1",
      .siteID = "site-1",
      .mode = "revozoro",
      .version = "3.1.0",
      .tlsHTTPClient = std::make_shared<httpproxy::ProxiedClient>(o, [](std::string_view) {
        // The callback succeeds with an empty optional, so it reports neither a value nor a
        // failure.
        return errors::Result<std::optional<std::string>>(std::nullopt);
      })});
}

TEST(TrackText, ExperimentalCarriesItsName) {
  // The second argument counts only for the track "experimental", where it is joined with a
  // hyphen; "beta" with "ignored" stays "beta".
  EXPECT_EQ(cloud::TrackText("stable", ""), "stable");
  EXPECT_EQ(cloud::TrackText("beta", "ignored"), "beta");
  EXPECT_EQ(cloud::TrackText("experimental", "lab"), "experimental-lab");
}

TEST(TaskServiceRequests, CarryTheIdentityProtobufHeadersAndTheToken) {
  cloud::Client c(NewPublisher(Signer(), "experimental", "lab"), "https://api.%s.cloud.test/tms");
  auto req = c.NewProtoRequest("c0ffee00-0000-4000-8000-000000000000", "GET", "/waiting-tasks",
                               "\x0a\x01x");
  ASSERT_TRUE(req) << req.error().what();
  // The %s of the template became the publisher's environment, "prod", and the path was appended
  // to the base path "/tms".
  EXPECT_EQ(req->url, "https://api.prod.cloud.test/tms/waiting-tasks");
  EXPECT_EQ(req->method, "GET");
  // The body is three bytes: the escape \x01 ends before the x, which is no hex digit.
  EXPECT_EQ(req->body, "\x0a\x01x");
  const auto& h = req->header;
  EXPECT_EQ(h.Get("X-Tarn-Correlation-Id"), "c0ffee00-0000-4000-8000-000000000000");
  EXPECT_EQ(h.Get("X-Tarn-Qlx-Org-Id"), "org-1");
  EXPECT_EQ(h.Get("X-Tarn-Qlx-Site-Id"), "site-1");
  EXPECT_EQ(h.Get("X-Tarn-Qlx-Version"), "3.1.0");
  EXPECT_EQ(h.Get("X-Tarn-Qlx-Track"), "experimental-lab");
  EXPECT_EQ(h.Get("X-Tarn-Qlx-Mode"), "revozoro");
  EXPECT_EQ(h.Get("Accept"), "application/x-protobuf");
  EXPECT_EQ(h.Get("Content-Type"), "application/x-protobuf");
  EXPECT_FALSE(h.Has("X-Tarn-Qlx-Digest"));
  EXPECT_FALSE(h.Get("X-Tarn-Qlx-Site-Jwt").empty());
}

TEST(TaskServiceRequests, ASignerWithoutKeyFailsBeforeAnythingIsSent) {
  RawServer srv([](const auto&) { return Reply(200, "OK", ""); });
  cloud::Client c(NewPublisher(Signer(false)), srv.URL("/tms"));
  EXPECT_FALSE(c.NewProtoRequest("id", "PUT", "/task-status", ""));
  // Signing fails inside NewProtoRequest, so the server must not have seen a request.
  EXPECT_TRUE(srv.Requests().empty());
  // The null check comes before the URL is built, so the empty base URL does not change the error.
  cloud::Client none(nullptr, "");
  EXPECT_EQ(none.NewProtoRequest("id", "PUT", "/task-status", "").error().what(),
            "[NewProtoRequest] client is nil");
}

TEST(TaskServiceRequests, AnswersAreReadUpToTheCap) {
  RawServer srv([](const auto&) { return Reply(200, "OK", std::string(5000, 'x')); });
  cloud::Client c(NewPublisher(Signer()), srv.URL("/tms"));
  auto req = c.NewProtoRequest("id", "GET", "/waiting-tasks", "");
  ASSERT_TRUE(req);
  // The limit is inclusive: the 5000-byte answer fails with a cap of 100 and passes with a cap of
  // exactly 5000.
  auto small = c.Do(*req, 100);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(http::client::ErrResponseTooLarge)) << small.error().what();
  auto whole = c.Do(*req, 5000);
  ASSERT_TRUE(whole) << whole.error().what();
  EXPECT_EQ(whole->body.size(), 5000u);
  auto got = srv.Requests();
  // The oversized answer also cost a request, and a built request can be sent more than once.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/tms/waiting-tasks");
  EXPECT_TRUE(got[0].Header("X-Tarn-Qlx-Site-Jwt"));
}

TEST(NetworkCheck, OneLinePerAddress) {
  RawServer ok([](const auto&) { return Reply(200, "OK", ""); });
  RawServer down([](const auto&) { return Reply(503, "Service Unavailable", ""); });
  // Nothing answers on this port, so the check can end only through its own limit, set to 300 ms
  // below to keep the test short.
  auto silent = testing_support::UnansweredPort::Listen();
  ASSERT_TRUE(silent);

  auto r = cloud::CheckNetworkStatus(ok.URL("/health"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(cloud::FormatLine(r[0]), ok.URL("/health") + "|true|<nil>");

  r = cloud::CheckNetworkStatus(down.URL("/health"));
  EXPECT_EQ(cloud::FormatLine(r[0]),
            down.URL("/health") + "|false|unexpected status code (503), expected (200)");

  r = cloud::CheckNetworkStatus((*silent)->URL("/health"), std::chrono::milliseconds(300));
  EXPECT_FALSE(r[0].Reachable);
  EXPECT_THAT(r[0].Err.value_or(""), HasSubstr("timed out"));

  r = cloud::CheckNetworkStatusWithProxy(ok.URL("/health"), "not a proxy");
  ASSERT_EQ(r.size(), 1u);
  // With an unusable proxy the line names the proxy text, not the address that was to be checked.
  EXPECT_EQ(cloud::FormatLine(r[0]), "not a proxy|false|invalid URL");

  // Through a proxy: the request for the health address reaches the proxy.
  r = cloud::CheckNetworkStatusWithProxy("http://cloud.invalid/health", ok.URL("/"));
  EXPECT_EQ(cloud::FormatLine(r[0]), "http://cloud.invalid/health|true|<nil>");
  // Names below .invalid are reserved and do not resolve, so success means the proxy was asked.
  // The last request is examined because the same server also answered the direct check.
  EXPECT_EQ(ok.Requests().back().target, "http://cloud.invalid/health");
}

}  // namespace
