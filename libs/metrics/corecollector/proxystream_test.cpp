// The device proxy's streamed exchange: the challenge answer stays out of the sink, the
// answered request's body streams into it.
#include <gtest/gtest.h>

#include "metrics/corecollector/fakes_test.h"
#include "metrics/device/device.h"

namespace corecollector_test {
namespace {

// The fake sends its 401 through the sink it is given, headers and body, just as it does the 200.
// The proxy therefore has to hold the challenge back from the caller's sink, answer it and let the
// second response through.
TEST(ProxyStreamTest, ChallengeIsAnsweredAndOnlyTheAnswerStreams) {
  std::vector<http::client::Request> sent;
  metrics::device::StreamDoer stream =
      [&](const http::client::Request& r,
          const http::client::Sink& sink) -> errors::Result<http::client::Response> {
    sent.push_back(r);
    http::client::Response resp;
    // The Authorization header alone decides the answer, so the first request is challenged and
    // the repeated one succeeds.
    if (!r.header.Has("Authorization")) {
      resp.status_code = 401;
      resp.header.Set("WWW-Authenticate",
                      R"(Digest realm="TARN_ACCC1", nonce="abc", qop="auth", algorithm=MD5)");
      if (auto st = sink.headers(resp); !st) return errors::Fail(st.error());
      if (auto st = sink.data("401 Unauthorized\n"); !st) return errors::Fail(st.error());
      return resp;
    }
    resp.status_code = 200;
    if (auto st = sink.headers(resp); !st) return errors::Fail(st.error());
    // Two pieces, to show that the body is passed on in order across separate calls.
    if (auto st = sink.data("CO"); !st) return errors::Fail(st.error());
    if (auto st = sink.data("RE"); !st) return errors::Fail(st.error());
    return resp;
  };
  metrics::device::DeviceCredentialsCache creds(
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{
            "root", "pass", std::chrono::system_clock::now() + std::chrono::hours(1)};
      });
  // The plain doer is null because this test performs streamed requests and no others.
  metrics::device::DeviceProxyClient proxy(nullptr, creds, {}, stream);
  std::vector<int> statuses;
  std::string body;
  http::client::Sink sink{[&](const http::client::Response& r) -> errors::Status {
                            statuses.push_back(r.status_code);
                            return errors::Ok();
                          },
                          [&](std::string_view d) -> errors::Status {
                            body += d;
                            return errors::Ok();
                          }};
  // The unit's serial ACCC1 matches the realm TARN_ACCC1, which is what lets the proxy answer this
  // challenge.
  auto r = proxy.PerformStream({}, "GET", Unit("ACCC1"),
                               "http://10.0.0.5/tarn-cgi/debug/debug.tgz?listen", sink);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  // One status means that the 401 never reached the caller's header callback.
  EXPECT_EQ(statuses, std::vector<int>{200});
  EXPECT_EQ(body, "CORE");
  ASSERT_EQ(sent.size(), 2u);
  // The digest must cover the path together with its query, without scheme or host.
  EXPECT_NE(sent[1].header.Get("Authorization").find("uri=\"/tarn-cgi/debug/debug.tgz?listen\""),
            std::string::npos);
}

// The realm names a device other than ACCC1, so the proxy must not answer with this unit's
// credentials. One call is made and its 401 becomes the result.
TEST(ProxyStreamTest, ChallengeOfAnotherDeviceIsReturnedUnanswered) {
  int calls = 0;
  metrics::device::StreamDoer stream =
      [&](const http::client::Request&,
          const http::client::Sink& sink) -> errors::Result<http::client::Response> {
    calls++;
    http::client::Response resp;
    resp.status_code = 401;
    resp.header.Set("WWW-Authenticate", R"(Digest realm="TARN_OTHER", nonce="abc")");
    (void)sink.headers(resp);
    return resp;
  };
  metrics::device::DeviceCredentialsCache creds(
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{
            "root", "pass", std::chrono::system_clock::now() + std::chrono::hours(1)};
      });
  metrics::device::DeviceProxyClient proxy(nullptr, creds, {}, stream);
  int seen = 0;
  http::client::Sink sink{[&](const http::client::Response&) -> errors::Status {
                            seen++;
                            return errors::Ok();
                          },
                          [](std::string_view) -> errors::Status { return errors::Ok(); }};
  auto r = proxy.PerformStream({}, "GET", Unit("ACCC1"), "http://10.0.0.5/x", sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 401);
  EXPECT_EQ(calls, 1);
  // Even this final 401 stays out of the sink; the caller learns of it from the returned response
  // alone.
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace corecollector_test
