/*
 * Runs cgi::Handler against a simulated device and checks the requests that arrive, the bodies
 * that come back and the exact error texts. Most tests follow one pattern: start a device, set a
 * fault on a path, make a call and inspect the error or the device's record. The tests keep three
 * outcomes apart: a reply with a status, an exchange that failed (status 0), and a request that
 * could not be built (no status at all). ParseSerial is tested on hand-made responses and on a
 * real challenge from the simulator.
 */
#include "pkg/zemra/cgi/cgi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/httpnet/httpnet.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simdevice/simdevice.h"

namespace cgi {
namespace {

using simdevice::SimDevice;
using ::testing::StartsWith;
// Shorter than the 30 second delay the slow-device tests set.
constexpr Duration kTimeout = std::chrono::seconds(10);

// The caller owns the device and must keep it alive while requests go to it.
std::unique_ptr<SimDevice> Start(simdevice::Options o = {}) {
  auto d = SimDevice::Start(o);
  EXPECT_TRUE(d) << d.error().Message();
  return std::move(*d);
}

// No accessor is passed, so the calls use HTTPClientProd and go over HTTP to the simulated device.
// Basic is refused unless a test asks for it.
Handler NewHandler(bool allow_basic = false) {
  return Handler(std::make_shared<httpnet::StaticAuthenticationObserver>(allow_basic));
}

TEST(CgiTest, GetAndPostCarryTheOriginHeaderAndReturnTheBody) {
  auto dev = Start();
  auto h = NewHandler();
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  auto got = h.GetTextRequest({}, kTimeout, device,
                              "tarn-cgi/admin/param.cgi?action=list&group=Image.I0.Enabled");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "root.Image.I0.Enabled=yes\n");
  auto posted = h.PostTextRequest({}, kTimeout, device, "tarn-cgi/pwdgrp.cgi", "action=get");
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_THAT(*posted, StartsWith("root=\"root\"\n"));
  auto seen = dev->Requests();
  // Each call makes two requests: 0 and 2 are the probes, 1 and 3 the authenticated ones that
  // follow them.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].headers.count("tarn-orig-sw"), 0u);  // the probe is unmarked
  EXPECT_EQ(seen[1].headers.at("tarn-orig-sw"), "true");
  EXPECT_EQ(seen[3].headers.at("tarn-orig-sw"), "true");
  EXPECT_EQ(seen[3].headers.count("content-type"), 0u);
  // "action=get" is 10 bytes long.
  EXPECT_EQ(seen[3].headers.at("content-length"), "10");
}

// Pins the message of each kind of failure. For device errors the text runs: status, what failed,
// then the device's URL at the end. Since base ends in a slash, the paths here begin without one.
TEST(CgiTest, ErrorTexts) {
  auto dev = Start();
  auto h = NewHandler();
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  const std::string base = dev->URL();

  dev->Refuse("/tarn-cgi/x.cgi", 500, "bad \"thing\"");
  auto get = h.GetTextRequest({}, kTimeout, device, "tarn-cgi/x.cgi");
  ASSERT_FALSE(get);
  EXPECT_EQ(zemra::StatusCodeOf(get.error()), 500);
  // The reply's status and body are quoted, so the quotation marks inside the body appear with
  // backslashes.
  EXPECT_EQ(get.error().Message(),
            "status 500, failed to GET: " + base +
                "tarn-cgi/x.cgi\"500 Internal Server Error\"\n\"bad \\\"thing\\\"\", " + base);

  auto post = h.PostTextRequest({}, kTimeout, device, "tarn-cgi/nothing.cgi", "a=b");
  ASSERT_FALSE(post);
  EXPECT_TRUE(zemra::IsNoFoundError(post.error()));
  EXPECT_EQ(post.error().Message(),
            "status 404, failed to POST to '" + base +
                "tarn-cgi/nothing.cgi'. Got response \"404 Not Found\":\n\"404 Not "
                "Found\\n\", " +
                base);

  // A wrong password still yields a reply, so the error carries status 401 and is not a connection
  // error.
  auto wrong = zemra::NewDevice(dev->URL(), "root", "nope");
  auto unauth = h.GetTextRequest({}, kTimeout, wrong, "tarn-cgi/restart.cgi");
  ASSERT_FALSE(unauth);
  EXPECT_THAT(unauth.error().Message(),
              StartsWith("status 401 unauthorized, failed to GET: " + base +
                         "tarn-cgi/restart.cgi\"401 Unauthorized\"\n"));

  // A dropped connection gives no HTTP status. The error then has status 0, which
  // IsHTTPConnectionError recognises, and includes the client's own text with the request's URL.
  dev->Drop("/tarn-cgi/restart.cgi", 1);
  auto dropped = h.GetTextRequest({}, kTimeout, device, "tarn-cgi/restart.cgi");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(dropped.error()));
  EXPECT_THAT(dropped.error().Message(),
              StartsWith("status 0, failed to contact " + base + ", Get \"" + base +
                         "tarn-cgi/restart.cgi\": "));

  // The missing "]" makes the URL unparsable, so the call fails before any exchange and
  // StatusCodeOf finds no status. The slash before "x.cgi" in the expected text was added by
  // NewDevice.
  auto bad = h.GetTextRequest({}, kTimeout, zemra::NewDevice("http://[::1", "", ""), "x.cgi");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(zemra::StatusCodeOf(bad.error()));
  EXPECT_THAT(bad.error().Message(),
              StartsWith("could not create request: parse \"http://[::1/x.cgi\": "));
}

// Queries and bodies can carry credentials ("pwd="): neither error texts nor log lines show
// them.
TEST(CgiTest, ErrorTextsAndLogLinesLeaveOutTheQuery) {
  // Declared before the device and the handler so that it spans all the requests below.
  testing_support::LogCapture log;
  auto dev = Start();
  auto h = NewHandler();
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  const std::string base = dev->URL();
  // The same secret is used in the query and in the POST body, so one search for "s3cret" covers
  // both.
  const std::string query = "?action=update&user=svc&pwd=s3cret";
  dev->Refuse("/tarn-cgi/x.cgi", 500, "no");
  auto get = h.GetTextRequest({}, kTimeout, device, "tarn-cgi/x.cgi" + query);
  ASSERT_FALSE(get);
  EXPECT_THAT(get.error().Message(), StartsWith("status 500, failed to GET: " + base +
                                                "tarn-cgi/x.cgi\"500 Internal Server Error\""));
  auto post = h.PostTextRequest({}, kTimeout, device, "tarn-cgi/x.cgi" + query, "pwd=s3cret");
  ASSERT_FALSE(post);
  EXPECT_THAT(post.error().Message(),
              StartsWith("status 500, failed to POST to '" + base + "tarn-cgi/x.cgi'. "));
  dev->Drop("/tarn-cgi/x.cgi", 1);
  auto dropped = h.GetTextRequest({}, kTimeout, device, "tarn-cgi/x.cgi" + query);
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().Message(), StartsWith("status 0, failed to contact " + base +
                                                    ", Get \"" + base + "tarn-cgi/x.cgi\": "));
  // Covers the three ways an error text is built: a GET status, a POST status and a failed
  // exchange.
  for (const auto& e : {get.error(), post.error(), dropped.error()}) {
    EXPECT_THAT(e.Message(), ::testing::Not(::testing::HasSubstr("s3cret")));
  }
  // A device that asks for no credentials: the exchange logs the request's URL.
  dev->Open("*");
  ASSERT_TRUE(h.PostTextRequest({}, kTimeout, device, "tarn-cgi/pwdgrp.cgi" + query, "pwd=s3cret"));
  // The line must be present without its query. Without this check, the search for the secret
  // below would also pass on an empty log.
  EXPECT_TRUE(log.Contains(logger::LogLevel::kDebug, "[" + base + "tarn-cgi/pwdgrp.cgi] "));
  EXPECT_THAT(log.All(), ::testing::Not(::testing::HasSubstr("s3cret")));
}

// Both a timeout and a device with the wrong serial must look like a device that can't be reached:
// status 0, not an HTTP status.
TEST(CgiTest, SlowDeviceAndWrongSerialAreNotAvailable) {
  auto dev = Start();
  auto h = NewHandler();
  dev->Slow("/tarn-cgi/restart.cgi", std::chrono::seconds(30));
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  // 300 ms against a 30 second delay, so the timeout is what ends the call.
  auto slow = h.GetTextRequest({}, std::chrono::milliseconds(300), device, "tarn-cgi/restart.cgi");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(slow.error()));
  EXPECT_THAT(slow.error().Message(),
              StartsWith("status 0, failed to contact " + dev->URL() + ", "));

  dev->ClearFaults();
  // The device now names a serial in its challenge other than the one the zemra::Device below
  // expects.
  dev->SetChallengeSerial("ACCC8E000000");
  auto other = zemra::NewDevice(dev->URL(), "root", "pass", dev->Serial());
  auto mismatch = h.GetTextRequest({}, kTimeout, other, "tarn-cgi/restart.cgi");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(mismatch.error()));
  EXPECT_THAT(
      mismatch.error().Message(),
      StartsWith("status 0, failed to contact " + dev->URL() +
                 ", device serial did not match expected \"ACCC8E012345\" got auth header "));
  // The mismatch must stop the exchange before the authenticated request, so no restart may have
  // been carried out.
  EXPECT_EQ(dev->RestartCount(), 0);
  dev->ClearFaults();
  // The same device value succeeds once the faults are cleared, which shows that the challenge
  // serial alone caused the refusal.
  EXPECT_TRUE(h.GetTextRequest({}, kTimeout, other, "tarn-cgi/restart.cgi"));
  EXPECT_EQ(dev->RestartCount(), 1);
}

// Send leaves the judgement of a status to its caller, so a 404 is a result here, where
// GetTextRequest would fail.
TEST(CgiTest, SendReturnsAnyStatusAndFailsWithStatusZero) {
  auto dev = Start();
  auto h = NewHandler();
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  http::client::Request req;
  req.url = dev->URL() + "tarn-cgi/missing.cgi";
  // req is copied into the call and can be sent again below.
  auto r = h.Send(req, kTimeout, device);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 404);
  EXPECT_EQ(r->body, "404 Not Found\n");

  dev->Drop("/tarn-cgi/missing.cgi", 1);
  auto failed = h.Send(req, kTimeout, device);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(failed.error()));
  // Send passes the client's error on without the "failed to contact" words that the text methods
  // add.
  EXPECT_THAT(failed.error().Message(), StartsWith("status 0, Get \"" + req.url + "\": "));
}

TEST(CgiTest, BasicFollowsTheObserver) {
  simdevice::Options o;
  o.scheme = simdevice::AuthScheme::kBasic;
  auto dev = Start(o);
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  auto observer = std::make_shared<httpnet::AuthenticationObserver>(false);
  // The handler shares the observer, so the change made below reaches it without building a new
  // one.
  Handler h(observer);
  auto refused = h.GetTextRequest({}, kTimeout, device, "tarn-cgi/restart.cgi");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(refused.error()));
  EXPECT_THAT(refused.error().Message(),
              ::testing::HasSubstr("Device is using HTTP Basic, which is disabled"));
  // Nothing else changes between the refused call and the accepted one, so the flag must be read
  // for each request.
  observer->OnSiteChange({std::nullopt, true});
  EXPECT_TRUE(h.GetTextRequest({}, kTimeout, device, "tarn-cgi/restart.cgi"));
  EXPECT_EQ(dev->RestartCount(), 1);
}

// The stop is requested before the call. The device would answer only after 30 seconds and the
// timeout is 10, so the "context canceled" text is what tells a stop from a timeout.
TEST(CgiTest, StopTokenEndsTheRequest) {
  auto dev = Start();
  dev->Slow("/tarn-cgi/restart.cgi", std::chrono::seconds(30));
  auto h = NewHandler();
  std::stop_source stop;
  stop.request_stop();  // the probe is not bound to it; the request itself is
  auto r = h.GetTextRequest(stop.get_token(), kTimeout,
                            zemra::NewDevice(dev->URL(), "root", "pass"), "tarn-cgi/restart.cgi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(r.error()));
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("context canceled"));
}

// Each value becomes a header entry of its own, in the order given; one case below depends on
// which comes first.
http::client::Response WithChallenge(int status, std::vector<std::string> values) {
  http::client::Response r;
  r.status_code = status;
  for (auto& v : values) r.header.Add("WWW-Authenticate", v);
  return r;
}

// The prefix is accepted in either letter case and the serial comes back in upper case. The realm
// must be the first parameter of the challenge, and the status must be 401 or 403 even when the
// header is well formed.
TEST(CgiTest, ParseSerial) {
  struct Case {
    int status;
    std::vector<std::string> values;
    std::string serial;  // "" when it fails
    // Compared as the whole message; an empty text marks a case that must succeed.
    std::string error;
  } cases[] = {
      {401, {R"(Digest realm="TARN_accc8e0a1b2c", nonce="n")"}, "ACCC8E0A1B2C", ""},
      {403, {R"(Basic realm="tarn_ACCC8E0A1B2C")"}, "ACCC8E0A1B2C", ""},
      {401, {"Negotiate x", R"(Digest realm="TARN_AC:CC:8E:0A:")"}, "AC:CC:8E:0A:", ""},
      {200, {R"(Digest realm="TARN_ACCC8E0A1B2C")"}, "", "response does not contain serial number"},
      {401, {}, "", "could not parse serial number"},
      {401,
       {R"(Digest nonce="n", realm="TARN_ACCC8E0A1B2C")"},
       "",
       "could not parse serial number"},
      {401,
       {R"(Digest realm="OTHER_ACCC8E0A1B2C")"},
       "",
       "the expected prefix was not found in the auth header"},
      {401, {R"(Digest realm="TARN_ACCC8E0A")"}, "", "not a valid serial number"},
      {401, {R"(Digest realm="TARN_ACCC8E0A1B2G")"}, "", "not a valid serial number"},
      // The first value beginning with a realm decides.
      {401,
       {R"(Digest realm="x")", R"(Digest realm="TARN_ACCC8E0A1B2C")"},
       "",
       "the expected prefix was not found in the auth header"},
  };
  for (const auto& c : cases) {
    auto r = ParseSerial(WithChallenge(c.status, c.values));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.serial);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(CgiTest, ParseSerialFromTheSimulatedDevice) {
  auto dev = Start();
  // A plain client without credentials, so the device replies with its challenge. That reply is
  // still a successful Do, since only a failed transfer is an error there.
  http::client::Client client(httpnet::NoProxyShortKeepAliveOptionsWithHTTPS(kTimeout));
  http::client::Request probe;
  probe.url = dev->URL() + "tarn-cgi/admin/pwdgrp.cgi?action=get";
  auto r = client.Do(probe);
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseSerial(*r), dev->Serial());
}

}  // namespace
}  // namespace cgi
