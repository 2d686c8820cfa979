/*
 * Runs the device client against a simulated device and against loopback peers that stall or send
 * too much. Most tests build a request, which probes the device, then send it and compare both the
 * result and what the simulator recorded. Between them they fix which stage an error is attributed
 * to, when credentials are sent, and that the sentinel below an error survives the added text.
 */
#include "pkg/zemranew/zemranew.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/loopback/peer.h"
#include "testing/simdevice/simdevice.h"

namespace zemranew {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Resetting dev takes the device away in the middle of a test while z and base stay usable.
struct Fixture {
  std::unique_ptr<simdevice::SimDevice> dev;
  std::unique_ptr<Zemra> z;
  std::string base;  // without the final "/"
};

// The serial is set here for every test, whatever the options passed in say.
Fixture Start(simdevice::Options o = {}) {
  o.serial = "0A1B2C3D4E5F";
  auto d = simdevice::SimDevice::Start(o);
  EXPECT_TRUE(d) << d.error().Message();
  std::string base = (*d)->URL();
  // Request paths begin with "/", so keeping the final slash would give "//tarn-cgi/restart.cgi".
  base.pop_back();
  return Fixture{std::move(*d), New(NewDeviceHTTPClient()), base};
}

TEST(ZemranewTest, SerialCheckedRequests) {
  auto f = Start();
  struct Case {
    std::string serial;
    bool ok;
  } cases[] = {{"0a1b2c3d4e5f", true}, {"0A1B2C3D4E5F", true}, {"", true}, {"0A1B2C3D4E50", false}};
  for (const auto& c : cases) {
    // Makes the request counts below hold for this case alone.
    f.dev->ClearRequests();
    auto d = f.z->Device(f.base, c.serial, "root", "pass", {10, 12, 0});
    auto req = d.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi");
    if (!c.ok) {
      ASSERT_FALSE(req);
      EXPECT_TRUE(IsAddingAuthToRequestError(req.error()));
      // The nonce is not known beforehand, so it is copied out of the actual message: nonce=\" is
      // 8 characters long in the quoted header, and the 32 after it are the nonce. Everything
      // around it is compared literally.
      EXPECT_EQ(req.error().Message(),
                "error adding auth headers to request, device serial did not match expected "
                "\"0A1B2C3D4E50\" got "
                "auth header \"Digest realm=\\\"TARN_0A1B2C3D4E5F\\\", nonce=\\\"" +
                    req.error().Message().substr(req.error().Message().find("nonce=\\\"") + 8, 32) +
                    "\\\", algorithm=MD5, qop=\\\"auth\\\"\"");
      EXPECT_EQ(f.dev->Requests().size(), 1u);  // the probe only
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    EXPECT_EQ(req->header.Get("Tarn-Orig-Sw"), "true");
    auto resp = d.Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    // Filtering by path leaves the probe out, so one entry means the request was sent once.
    auto seen = f.dev->RequestsTo("/tarn-cgi/restart.cgi");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].authorized) << seen[0].auth_refusal;
  }
}

TEST(ZemranewTest, BasicFollowsTheFactoryFlag) {
  simdevice::Options o;
  o.scheme = simdevice::AuthScheme::kBasic;
  auto f = Start(o);
  // Made while the factory still refuses Basic; it is used again at the end to show that the flag
  // was copied.
  auto before = f.z->Device(f.base, "", "root", "pass", {});
  auto refused = before.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              EndsWith("Device is using HTTP Basic, which is disabled for this request"));
  f.z->AllowBasicAuth(true);
  auto after = f.z->Device(f.base, "", "root", "pass", {});
  auto req = after.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi");
  ASSERT_TRUE(req) << req.error().Message();
  ASSERT_TRUE(after.Do(*req));
  // The refused attempt ended while its request was being built, so only the allowed one restarted
  // the device.
  EXPECT_EQ(f.dev->RestartCount(), 1);
  // A device made before the change keeps its copy.
  EXPECT_FALSE(before.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi"));
}

TEST(ZemranewTest, Reachable) {
  auto f = Start();
  auto d = f.z->Device(f.base, "0A1B2C3D4E5F", "root", "pass", {});
  // Comparing the result with true fails for an error as well as for false.
  EXPECT_EQ(d.Reachable({}), true);
  // Wrong password: the device answers (401), so it is reachable.
  auto wrong = f.z->Device(f.base, "0A1B2C3D4E5F", "root", "nope", {});
  EXPECT_EQ(wrong.Reachable({}), true);
  // A device that does not challenge is refused.
  f.dev->Open("*");
  auto open = d.Reachable({});
  ASSERT_FALSE(open);
  EXPECT_TRUE(IsAddingAuthToRequestError(open.error()));
  EXPECT_THAT(open.error().Message(), EndsWith("unauth request was successful"));
  f.dev->ClearFaults();

  std::string gone_base = f.base;
  f.dev.reset();
  auto gone = f.z->Device(gone_base, "", "root", "pass", {}).Reachable({});
  ASSERT_FALSE(gone);  // the probe itself fails: the request cannot be built
  EXPECT_TRUE(IsAddingAuthToRequestError(gone.error()));
}

// Shows the two ways a request can fail once its probe has succeeded: stopped before sending, and
// sent to a device that is gone.
TEST(ZemranewTest, ReachableFalseWhenTheRequestFails) {
  auto f = Start();
  auto d = f.z->Device(f.base, "", "root", "pass", {});
  std::stop_source stop;
  stop.request_stop();  // the probe is not bound to it, the request is
  // The probe succeeds, then Do sees the stop and fails, which Reachable turns into the value
  // false and not into an error.
  auto r = d.Reachable(stop.get_token());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);

  // Built while the device still answers, so the failure below can only come from sending.
  auto req = d.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi");
  ASSERT_TRUE(req);
  f.dev.reset();  // gone between building and sending
  auto sent = d.Do(*req);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(IsDoError(sent.error()));
  EXPECT_THAT(sent.error().Message(), StartsWith("error performing the request, Get \""));
}

TEST(ZemranewTest, StoppedContextIsReturnedAsItIs) {
  auto f = Start();
  auto d = f.z->Device(f.base, "", "root", "pass", {});
  std::stop_source stop;
  // The request keeps the token, so a stop requested after it was built is still seen by Do.
  auto req = d.NewRequestWithContext(stop.get_token(), "GET", "/tarn-cgi/restart.cgi");
  ASSERT_TRUE(req);
  stop.request_stop();
  auto r = d.Do(*req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::client::ErrCanceled));
  // The cancellation has no stage prefix, so callers must test for the sentinel and not for
  // IsDoError.
  EXPECT_FALSE(IsDoError(r.error()));
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(f.dev->RestartCount(), 0);
}

TEST(ZemranewTest, FetchSerialAndUpdateAuth) {
  auto f = Start();
  // The wrong password does not disturb FetchSerial, which sends none; it matters only for the
  // request built later.
  auto d = f.z->Device(f.base, "", "root", "bad", {});
  EXPECT_EQ(d.FetchSerial(), "0A1B2C3D4E5F");
  auto seen = f.dev->Requests();
  EXPECT_EQ(seen.back().headers.count("authorization"), 0u);
  EXPECT_EQ(seen.back().headers.at("tarn-orig-sw"), "true");

  std::string good = "pass";
  // The null user name keeps "root", so only the password changes. The 200 below shows that the
  // same Device object picks it up.
  d.UpdateHandlerAuth(nullptr, &good);
  auto req = d.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi");
  ASSERT_TRUE(req);
  ASSERT_EQ(d.Do(*req)->status_code, 200);

  // The realm lacks the expected prefix. The error quotes the header in upper case, since it is
  // converted before parsing.
  f.dev->SetChallenges({"Digest realm=\"NOBRAND_0A1B2C3D4E5F\", nonce=\"n\""});
  auto missing = d.FetchSerial();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "the expected prefix was not found in the auth header. If TARN is missing from the "
            "header, this likely\n"
            "means BRAND has not been set in HW and one alternative is to replace the device.\n"
            "Header has the value: DIGEST REALM=\"NOBRAND_0A1B2C3D4E5F\", NONCE=\"N\"");
  // A 401 whose challenge is neither Digest nor Basic: the probe gets its answer, but no method is
  // found to authenticate with.
  f.dev->SetChallenges({"Negotiate x"});
  auto other = f.z->Device(f.base, "", "root", "pass", {}).NewRequestWithContext({}, "GET", "/x");
  ASSERT_FALSE(other);
  EXPECT_THAT(
      other.error().Message(),
      EndsWith("could not read device's authentication method from url \"" + f.base + "/x\""));
}

// The factory's client bounds every exchange, although the caller sets no time-out: a device
// that never answers ends in the time-out, a reply over the size cap is an error.
TEST(ZemranewTest, DevicesThatNeverAnswerOrAnswerTooMuch) {
  // Small limits keep the test short: the silent peer costs up to 800 ms for each of the three
  // exchanges below, about 2.4 s in all.
  auto z = New(NewDeviceHTTPClient({.connect_timeout = milliseconds(300),
                                    .timeout = milliseconds(800),
                                    .max_response_bytes = 4096}));
  auto silent = testing_support::StallingPeer::Start();
  auto gone = testing_support::UnansweredPort::Listen();
  // The challenge is well formed and names the right serial, so only the size can make it fail: a
  // body of 100000 bytes against a cap of 4096.
  auto flood = testing_support::StallingPeer::Start(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"TARN_0A1B2C3D4E5F\", "
      "nonce=\"n\"\r\nContent-Length: 100000\r\n\r\n" +
      std::string(100000, 'x'));
  ASSERT_TRUE(silent && gone && flood);
  struct Case {
    const char* name;
    std::string base;
    const errors::Sentinel& cause;
  } cases[] = {
      {"accepts, never replies", (*silent)->URL(""), http::client::ErrTimeout},
      {"never accepts", (*gone)->URL(""), http::client::ErrTimeout},
      {"reply over the cap", (*flood)->URL(""), http::client::ErrResponseTooLarge},
  };
  // Each peer meets the three paths to the client: FetchSerial, the probe inside
  // NewRequestWithContext, and a direct Do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = z->Device(c.base, "0A1B2C3D4E5F", "root", "pass", {10, 12, 0});
    auto serial = d.FetchSerial();
    ASSERT_FALSE(serial);
    EXPECT_TRUE(serial.error().Is(c.cause)) << serial.error().Message();
    auto req = d.NewRequestWithContext({}, "GET", "/tarn-cgi/restart.cgi");
    ASSERT_FALSE(req);
    EXPECT_TRUE(IsAddingAuthToRequestError(req.error()));
    // The cause is found beneath the authentication prefix, so a caller can tell a time-out from
    // an oversized reply without reading the text.
    EXPECT_TRUE(req.error().Is(c.cause)) << req.error().Message();
    // A request built by the caller: its query, which can carry credentials, is not shown.
    http::client::Request own;
    own.url = c.base + "/tarn-cgi/pwdgrp.cgi?action=add&user=root&pwd=s3cret";
    // Do adds no credentials and does not probe, so a request made by hand reaches the client as
    // it is.
    auto resp = d.Do(own);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(IsDoError(resp.error()));
    EXPECT_TRUE(resp.error().Is(c.cause)) << resp.error().Message();
    // The quote straight after ".cgi" shows that the URL ends there, with the query cut off.
    EXPECT_THAT(resp.error().Message(), HasSubstr("/tarn-cgi/pwdgrp.cgi\""));
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace zemranew
