/*
 * Runs the exchange against simulated devices and checks both sides: the reply or error that
 * DoAuth returns, and the requests the device recorded. Request counts matter as much as replies,
 * since a refused exchange must stop after the probe. The nonce count and the device limits belong
 * to the whole process, so one test compares only differences and another sets its limits through
 * a scoped object. The last tests swap in peers that never answer, send too much or stall.
 */
#include "pkg/httpnet/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>

#include "httpclient/auth.h"
#include "httpclient/devicelimits.h"
#include "pkg/httpnet/digest.h"
#include "pkg/httpnet/httpnet.h"
#include "testing/eventually/eventually.h"
#include "testing/loopback/peer.h"
#include "testing/simdevice/simdevice.h"

namespace httpnet {
namespace {

using simdevice::SimDevice;
using std::chrono::seconds;

std::unique_ptr<SimDevice> Start(simdevice::Options o = {}) {
  auto d = SimDevice::Start(o);
  EXPECT_TRUE(d) << d.error().Message();
  return std::move(*d);
}

// The device's URL ends in a slash, so path is given without a leading one. The method stays unset
// here; the Digest code counts an empty method as GET.
http::client::Request Get(const SimDevice& d, const std::string& path) {
  http::client::Request r;
  r.url = d.URL() + path;
  return r;
}

// Each row varies what the challenge offers: qop "auth", no qop at all, a qop list together with
// an opaque value, and the first form again over HTTPS. Basic is disallowed throughout, so success
// proves that the Digest answer was accepted.
TEST(AuthTest, ProbeThenDigestAcceptedByTheDevice) {
  struct Case {
    std::string qop, opaque;
    bool https;
  } cases[] = {
      {"auth", "", false}, {"", "", false}, {"auth,auth-int", "opq", false}, {"auth", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qop + "/" + c.opaque);
    simdevice::Options o;
    o.qop = c.qop;
    o.opaque = c.opaque;
    o.https = c.https;
    // A fresh device per row keeps the request log at exactly the four entries checked below.
    auto dev = Start(o);

    auto get = DoAuth(Get(*dev, "tarn-cgi/admin/param.cgi?action=list&group=Network.Bonjour"),
                      seconds(10), "root", "pass", false);
    ASSERT_TRUE(get) << get.error().Message();
    EXPECT_EQ(get->status_code, 200);
    EXPECT_EQ(get->body, "root.Network.Bonjour.Enabled=yes\n");

    http::client::Request post = Get(*dev, "tarn-cgi/pwdgrp.cgi");
    post.method = "POST";
    post.body = "action=add&user=svc&pwd=x&grp=users&sgrp=viewer";
    auto resp = DoAuth(post, seconds(10), "root", "pass", false);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    // The account exists only if the form body arrived with the authenticated POST.
    EXPECT_EQ(dev->Password("svc"), "x");

    auto seen = dev->Requests();
    ASSERT_EQ(seen.size(), 4u);  // probe, GET, probe, POST
    // Even entries are the probes: always the fixed probe path, no credentials, answered with 401.
    // The second one belongs to a POST and still carries none of its body's purpose, since the
    // path is the probe's own.
    for (int i : {0, 2}) {
      EXPECT_EQ(seen[i].target, "/tarn-cgi/admin/pwdgrp.cgi?action=get");
      EXPECT_EQ(seen[i].headers.count("authorization"), 0u);
      EXPECT_EQ(seen[i].status, 401);
    }
    // Odd entries are the real requests; auth_refusal explains a failure here.
    for (int i : {1, 3}) {
      EXPECT_TRUE(seen[i].authorized) << seen[i].auth_refusal;
      EXPECT_EQ(seen[i].auth_scheme, "Digest");
    }
    EXPECT_EQ(seen[3].method, "POST");
    EXPECT_EQ(seen[3].body, "action=add&user=svc&pwd=x&grp=users&sgrp=viewer");
  }
}

// The count belongs to the process and not to a device: calls to a, b and a again must give n, n +
// 1 and n + 2. A counter per device would give b its own sequence and fail this test.
TEST(AuthTest, NonceCountAdvancesAcrossDevices) {
  auto a = Start();
  auto b = Start();
  ASSERT_TRUE(DoAuth(Get(*a, "tarn-cgi/restart.cgi"), seconds(10), "root", "pass", false));
  ASSERT_TRUE(DoAuth(Get(*b, "tarn-cgi/restart.cgi"), seconds(10), "root", "pass", false));
  ASSERT_TRUE(DoAuth(Get(*a, "tarn-cgi/restart.cgi"), seconds(10), "root", "pass", false));
  auto na = a->RequestsTo("/tarn-cgi/restart.cgi");
  auto nb = b->RequestsTo("/tarn-cgi/restart.cgi");
  ASSERT_EQ(na.size(), 2u);
  ASSERT_EQ(nb.size(), 1u);
  // Other tests in the same process may already have advanced the counter, so the first value is
  // taken as the base instead of 1. The nc text is hexadecimal, hence base 16.
  uint64_t first = std::stoull(na[0].nc, nullptr, 16);
  EXPECT_EQ(std::stoull(nb[0].nc, nullptr, 16), first + 1);
  EXPECT_EQ(std::stoull(na[1].nc, nullptr, 16), first + 2);
  EXPECT_EQ(CurrentNonceCount(), first + 2);
}

// The same request is sent twice to a Basic device, and only the allow_basic argument differs. The
// refusal must come before any credentials are sent, which the single recorded request shows.
TEST(AuthTest, BasicOnlyWhenAllowed) {
  simdevice::Options o;
  o.scheme = simdevice::AuthScheme::kBasic;
  auto dev = Start(o);
  auto req = Get(*dev, "tarn-cgi/restart.cgi");
  auto refused = DoAuth(req, seconds(10), "root", "pass", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "[" + req.url + "] Device is using HTTP Basic, which is disabled for this request");
  ASSERT_EQ(dev->Requests().size(), 1u);  // only the probe
  EXPECT_EQ(dev->RestartCount(), 0);

  auto allowed = DoAuth(req, seconds(10), "root", "pass", true);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(allowed->status_code, 200);
  auto seen = dev->RequestsTo("/tarn-cgi/restart.cgi");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].auth_scheme, "Basic");
  EXPECT_TRUE(seen[0].authorized);
  EXPECT_EQ(seen[0].headers.at("authorization"), http::client::BasicAuthorization("root", "pass"));
}

// Each row is a challenge that cannot be answered, with the exact error expected. In the second
// row a usable Digest value follows "Negotiate", but only the first value selects the scheme. In
// the last row upper-case "DIGEST" passes that selection, yet the component reader matches
// "Digest" exactly and skips the value, so the nonce is reported as not found.
TEST(AuthTest, ChallengeErrorsSendNothingFurther) {
  auto dev = Start();
  auto req = Get(*dev, "tarn-cgi/restart.cgi");
  const std::string u = "[" + req.url + "] ";
  struct Case {
    std::vector<std::string> challenges;
    std::string error;
  } cases[] = {
      {{}, u + "Could not read device's authentication method"},
      {{"Negotiate abc", R"(Digest realm="TARN_ACCC8E012345", nonce="n")"},
       u + "Could not read device's authentication method"},
      {{R"(Digest realm="TARN_ACCC8E012345")"},
       u + "Failed to create digest request: could not find nonce in digest authentication header"},
      {{R"(Digest nonce="n")"},
       u + "Failed to create digest request: could not find realm in digest authentication header"},
      {{R"(Digest realm="TARN_ACCC8E012345", nonce)"},
       u + "Failed to create digest request: digest header malformed"},
      {{R"(DIGEST realm="TARN_ACCC8E012345", nonce="n")"},
       u + "Failed to create digest request: could not find nonce in digest authentication header"},
  };
  for (const auto& c : cases) {
    // Without clearing, the probes of earlier rows would add to the count of one checked below.
    dev->ClearRequests();
    dev->SetChallenges(c.challenges);
    // Basic is allowed here, so none of the errors can come from the refusal of Basic.
    auto r = DoAuth(req, seconds(10), "root", "pass", true);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(dev->Requests().size(), 1u) << c.error;
  }
}

// An opened device answers the probe without a 401. The probe's reply must not be mistaken for the
// answer, so the POST still has to go out, without an Authorization header.
TEST(AuthTest, ProbeNotChallengedSendsTheRealRequest) {
  auto dev = Start();
  dev->Open("*");
  http::client::Request post = Get(*dev, "tarn-cgi/pwdgrp.cgi");
  post.method = "POST";
  post.body = "action=remove&user=nobody";
  auto r = DoAuth(post, seconds(10), "root", "pass", false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "Error: account nobody does not exist\n");  // the POST's own answer
  auto seen = dev->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);  // no challenge, no credentials
}

TEST(AuthTest, CredentialsOnlyForTheExpectedSerial) {
  auto dev = Start();
  auto req = Get(*dev, "tarn-cgi/restart.cgi");
  // The expected serial is given in lower case on purpose: the comparison ignores case.
  ASSERT_TRUE(DoAuth(req, seconds(10), "root", "pass", false, "accc8e012345"));
  EXPECT_EQ(dev->RestartCount(), 1);

  // From here the device names another serial, so the next call must fail after its probe.
  dev->SetChallengeSerial("ACCC8E999999");
  dev->ClearRequests();
  auto r = DoAuth(req, seconds(10), "root", "pass", false, "ACCC8E012345");
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the rest of the challenge follows the realm. The inner
  // quotes appear escaped, since the error quotes the whole header value.
  EXPECT_THAT(
      r.error().Message(),
      ::testing::StartsWith("device serial did not match expected \"ACCC8E012345\" got auth header "
                            "\"Digest realm=\\\"TARN_ACCC8E999999\\\""));
  EXPECT_EQ(dev->Requests().size(), 1u);
  // Unknown serial: any device is answered.
  EXPECT_TRUE(DoAuth(req, seconds(10), "root", "pass", false, ""));
  // The first and third calls restarted the device; the mismatched one in between did not.
  EXPECT_EQ(dev->RestartCount(), 2);
}

TEST(AuthTest, FailuresToReachTheDevice) {
  auto dev = Start();
  // Only the real request's path is slowed, so the probe passes and the 300 ms time-out strikes in
  // the second step.
  dev->Slow("/tarn-cgi/restart.cgi", std::chrono::seconds(30));
  auto slow = DoAuth(Get(*dev, "tarn-cgi/restart.cgi"), std::chrono::milliseconds(300), "root",
                     "pass", false);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(http::client::ErrTimeout)) << slow.error().Message();

  // The slow fault is removed so that the next failure can come only from the dropped probe.
  dev->ClearFaults();
  dev->Drop("/tarn-cgi/admin/pwdgrp.cgi", 1);
  auto dropped = DoAuth(Get(*dev, "tarn-cgi/restart.cgi"), seconds(10), "root", "pass", false);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dev->RestartCount(), 0);
}

// The request's stop ends the challenge probe too: a stop asked for before or during the
// exchange never waits for a device that is slow to answer it.
TEST(AuthTest, TheStopEndsTheProbe) {
  auto dev = Start();
  dev->Slow("/tarn-cgi/admin/pwdgrp.cgi", std::chrono::seconds(60));
  std::stop_source stop;
  // The stop is already requested before the exchange begins, so not even the probe may reach the
  // device.
  stop.request_stop();
  http::client::Request req = Get(*dev, "tarn-cgi/restart.cgi");
  req.stop = stop.get_token();
  auto before = DoAuth(req, seconds(30), "root", "pass", false);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(http::client::ErrCanceled)) << before.error().Message();
  EXPECT_TRUE(dev->Requests().empty());

  // A requested stop cannot be taken back, so the second half needs a new source.
  std::stop_source during;
  req.stop = during.get_token();
  std::optional<errors::Result<http::client::Response>> answer;
  std::thread t([&] { answer = DoAuth(req, seconds(30), "root", "pass", false); });
  // Waits until the device is holding the probe, so that the stop falls in the middle of the
  // exchange and not before it.
  ASSERT_TRUE(testing_support::Eventually([&] { return dev->Held() > 0; }, seconds(10)));
  during.request_stop();
  // The join must come before answer is read, because the other thread writes it.
  t.join();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_TRUE(answer->error().Is(http::client::ErrCanceled)) << answer->error().Message();
  EXPECT_EQ(dev->RestartCount(), 0);
}

// The process's device limits bound what the caller's time-out leaves open: the connection
// set-up, the size of a reply, and the whole of a fetch that has no time-out of its own.
TEST(AuthTest, DeviceLimitsBoundEveryExchange) {
  using std::chrono::milliseconds;
  // The limits are far below the time-outs passed by the calls that follow, so whichever limit
  // ends an exchange can be told from the caller's own time-out. The scoped object confines them
  // to this test.
  const http::client::ScopedProcessDeviceLimits scoped({.connect_timeout = milliseconds(300),
                                                        .timeout = milliseconds(800),
                                                        .max_response_bytes = 4096});
  auto gone = testing_support::UnansweredPort::Listen();
  auto flood = testing_support::StallingPeer::Start(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
      "Content-Length: 100000\r\n\r\n" +
      std::string(100000, 'x'));
  auto half = testing_support::StallingPeer::Start("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  ASSERT_TRUE(gone && flood && half);

  http::client::Request req;
  req.url = (*gone)->URL("/tarn-cgi/pwdgrp.cgi?action=add&user=root&pwd=s3cret");
  // The caller allows 120 seconds; the 300 ms connection limit has to end the attempt. The URL's
  // query holds a password, which must not show up in the error.
  auto never = DoAuth(req, seconds(120), "root", "pass", false);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(http::client::ErrTimeout)) << never.error().Message();
  EXPECT_THAT(never.error().Message(), ::testing::Not(::testing::HasSubstr("s3cret")));

  req.url = (*flood)->URL("/tarn-cgi/restart.cgi");
  // The probe's 401 announces a body of 100000 bytes against a limit of 4096, so the exchange ends
  // before any challenge is answered.
  auto big = DoAuth(req, seconds(10), "root", "pass", false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(http::client::ErrResponseTooLarge)) << big.error().Message();

  req.url = (*half)->URL("/description.xml");
  // The peer promises 10 bytes and sends none. This plain fetch is given no time-out, so the 800
  // ms limit on the whole exchange must end it.
  auto stalled = NoProxyShortKeepAliveClient()->Do(req);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(http::client::ErrTimeout)) << stalled.error().Message();
}

// The refusal names the request's URL, whose query here holds a password; the expected text ends
// the URL at the path.
TEST(AuthTest, ChallengeErrorsLeaveOutTheQuery) {
  auto dev = Start();
  dev->SetChallenges({R"(Basic realm="TARN_ACCC8E012345")"});
  auto req = Get(*dev, "tarn-cgi/pwdgrp.cgi?action=add&user=svc&pwd=s3cret");
  auto r = DoAuth(req, seconds(10), "root", "pass", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "[" + dev->URL() +
                                     "tarn-cgi/pwdgrp.cgi] Device is using HTTP Basic, which is "
                                     "disabled for this request");
}

}  // namespace
}  // namespace httpnet
