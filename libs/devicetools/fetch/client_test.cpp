/*
 * Runs the client against simulated devices on the loopback address, peers that stall or flood,
 * and a scripted transport for redirects. A typical test starts a device, points a client at it
 * with ClientFor, makes a call and then checks two sides: the result or error kind the caller
 * gets, and the requests the device recorded. The request counts carry meaning, because an
 * authenticated call costs two requests, one that is challenged and one that answers. ClientFor
 * gives each client its own transport, so these counts do not depend on earlier tests; only the
 * test with two concurrent devices goes back to the shared one.
 */
#include "devicetools/fetch/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devicetools/errors/errors.h"
#include "httpclient/devicelimits.h"
#include "testing/loopback/peer.h"
#include "testing/simdevice/simdevice.h"

namespace devicetools::fetch {
namespace {

using errkind::IsKind;

// A failed start is recorded as a test failure with the device's own message, and yields null
// instead of a device.
std::unique_ptr<simdevice::SimDevice> StartDevice(simdevice::Options o = {}) {
  auto dev = simdevice::SimDevice::Start(o);
  EXPECT_TRUE(dev) << dev.error().Message();
  return dev ? std::move(*dev) : nullptr;
}

Client ClientFor(const simdevice::SimDevice& dev, std::string user = "root",
                 std::string password = "pass") {
  Client c;
  c.BaseURL = dev.URL();
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.DefaultHeaders = {{"tarn-orig-sw", "true"}};
  // A transport of its own, so that tests do not share challenge state.
  c.Transport = std::make_shared<AuthTransport>();
  return c;
}

TEST(ClientTest, ResolvesAgainstTheBaseAndSendsDefaultAndCallHeaders) {
  auto dev = StartDevice();
  Client c = ClientFor(*dev);
  // The extra path makes the base differ from the device's root, so the request arrives at the
  // right place only if the leading slash of the reference replaces the whole base path.
  c.BaseURL = dev->URL() + "some/where/";
  // The second name differs from the default header only in case, which checks that a call's
  // header replaces the default regardless of case instead of being added beside it.
  Headers h = {{"x-extra", "1"}, {"TARN-ORIG-SW", "overridden"}};
  auto r = c.Fetch({}, "/tarn-cgi/param.cgi?action=list&group=Brand", "GET", nullptr, &h);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "root.Brand.ProdShortName=SIM Q1615\n");
  auto seen = dev->RequestsTo("/tarn-cgi/param.cgi");
  ASSERT_EQ(seen.size(), 2u);  // challenge, then the answer
  EXPECT_FALSE(seen[0].authorized);
  EXPECT_TRUE(seen[1].authorized);
  EXPECT_EQ(seen[1].target, "/tarn-cgi/param.cgi?action=list&group=Brand");
  EXPECT_EQ(seen[1].headers["tarn-orig-sw"], "overridden");
  EXPECT_EQ(seen[1].headers["x-extra"], "1");

  // Relative references keep the base's path.
  ASSERT_TRUE(ResolveReference("http://h/a/b/", "c?x=1"));
  // A relative reference is put after the last slash of the base path, one with a leading slash
  // replaces the path, and one with a scheme replaces the base altogether.
  EXPECT_EQ(*ResolveReference("http://h/a/b/", "c?x=1"), "http://h/a/b/c?x=1");
  EXPECT_EQ(*ResolveReference("http://h/a/b/", "/c"), "http://h/c");
  EXPECT_EQ(*ResolveReference("http://h/a/", "https://o/p"), "https://o/p");
}

TEST(ClientTest, ReportsEveryStatusByKind) {
  struct Case {
    int status;
    const errors::Sentinel* kind;
    std::string text;
  };
  const Case cases[] = {
      {404, &errkind::ErrUnexpectedResponse, "unexpected response, 404"},
      {400, &errkind::ErrUnexpectedResponse, "unexpected response, 400"},
      {304, &errkind::ErrUnexpectedResponse, "unexpected response, 304"},
      {403, &errkind::ErrNotAuthorized, "not authorized"},
      {500, &errkind::ErrUnavailable, "unexpected response, 500\nunavailable"},
      {503, &errkind::ErrUnavailable, "unexpected response, 503\nunavailable"},
  };
  auto dev = StartDevice();
  Client c = ClientFor(*dev);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    dev->Refuse("/tarn-cgi/x.cgi", tc.status, "refused body");
    // Declared inside the loop so that a body left from the previous case cannot satisfy the check
    // below.
    Response failed;
    auto r = c.Fetch({}, "tarn-cgi/x.cgi", "GET", nullptr, nullptr, &failed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.text);
    EXPECT_TRUE(IsKind(r.error(), *tc.kind));
    if (tc.status >= 500) {
      EXPECT_TRUE(IsKind(r.error(), errkind::ErrUnexpectedResponse));
    }
    // The exchange itself worked, so a refusal by status must not look like a network failure.
    EXPECT_FALSE(IsKind(r.error(), errkind::ErrNetwork));
    if (tc.status != 304) {
      EXPECT_EQ(failed.Body, "refused body");  // a 304 has no body
    }
  }
  dev->ClearFaults();
  // With the faults cleared, the same client must succeed, so the refusals left no lasting state
  // behind in it or in its transport.
  auto ok = c.Fetch({}, "tarn-cgi/param.cgi?action=list&group=Brand", "GET");
  EXPECT_TRUE(ok);
}

TEST(ClientTest, WrongPasswordIsInvalidCredentialsAfterOneRetry) {
  auto dev = StartDevice();
  Client c = ClientFor(*dev, "root", "wrong");
  Response failed;
  auto r =
      c.Fetch({}, "tarn-cgi/param.cgi?action=list&group=Brand", "GET", nullptr, nullptr, &failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid credentials");
  EXPECT_TRUE(IsKind(r.error(), errkind::ErrInvalidCredentials));
  // The refused answer reaches the caller with its headers, not just as an error kind.
  EXPECT_TRUE(failed.Header.Has("WWW-Authenticate"));
  // One request without credentials and one with the wrong ones; a third would mean that the
  // transport keeps trying a password the device has already refused.
  EXPECT_EQ(dev->Requests().size(), 2u);
}

TEST(ClientTest, ExchangeFailuresAreNetworkOrUnreachable) {
  auto dev = StartDevice();
  {
    Client c = ClientFor(*dev);
    c.Timeout = std::chrono::milliseconds(200);
    // The delay of 30 seconds is far beyond the client's 200 ms, so only the client's own time-out
    // can end this call early.
    dev->Slow("/tarn-cgi/slow.cgi", std::chrono::seconds(30));
    auto r = c.Fetch({}, "tarn-cgi/slow.cgi", "GET");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind(r.error(), errkind::ErrUnreachable)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("unreachable, Get \"http://127.0.0.1:"));
  }
  {
    Client c = ClientFor(*dev);
    dev->Drop("/tarn-cgi/dropped.cgi", 1);
    auto r = c.Fetch({}, "tarn-cgi/dropped.cgi", "GET");
    ASSERT_FALSE(r);
    // Losing the connection is not a time-out, and Send reserves ErrUnreachable for errors that
    // are ErrTimeout.
    EXPECT_TRUE(IsKind(r.error(), errkind::ErrNetwork)) << r.error().Message();
  }
  {
    // Nothing is sent for a length that is not a decimal number.
    dev->ClearRequests();
    Client c = ClientFor(*dev);
    Headers h = {{"Content-Length", "12a"}};
    auto r = c.Fetch({}, "tarn-cgi/param.cgi", "POST",
                     std::make_shared<http::client::StringReader>("x"), &h);
    ASSERT_FALSE(r);
    // The text before the comma comes from the error kind and the rest from ParseInt64, which
    // stops at the 'a'.
    EXPECT_EQ(r.error().Message(), "network, parsing \"12a\": invalid syntax");
    // The log was cleared at the start of this block, so an empty one shows that Send returned
    // before its first round trip.
    EXPECT_TRUE(dev->Requests().empty());
  }
  {
    // A stopped context ends the exchange.
    Client c = ClientFor(*dev);
    std::stop_source stop;
    // Stopped before the call begins, so the result does not depend on timing. The kind is
    // ErrNetwork, since a stop is not a time-out.
    stop.request_stop();
    auto r = c.Fetch(stop.get_token(), "tarn-cgi/param.cgi", "GET");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind(r.error(), errkind::ErrNetwork)) << r.error().Message();
  }
  {
    Client c = ClientFor(*dev);
    // This has no scheme, so ResolveReference fails and the transport is never reached.
    c.BaseURL = "not a url";
    auto r = c.Fetch({}, "x", "GET");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind(r.error(), errkind::ErrNetwork));
  }
  // The port has to be read while the device still exists. Once the device is gone the connection
  // should fail at once, which counts as ErrNetwork and not as ErrUnreachable.
  uint16_t port = dev->Port();
  dev.reset();
  {
    Client c;
    c.BaseURL = fmt::format("http://127.0.0.1:{}/", port);
    c.Transport = std::make_shared<AuthTransport>();
    auto r = c.Fetch({}, "x", "GET");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind(r.error(), errkind::ErrNetwork)) << r.error().Message();
  }
}

TEST(ClientTest, UntrustedDeviceCertificateIsANetworkFailure) {
  simdevice::Options o;
  o.https = true;
  auto dev = StartDevice(o);
  Client c = ClientFor(*dev);
  auto r = c.Fetch({}, "tarn-cgi/param.cgi?action=list&group=Brand", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), errkind::ErrNetwork)) << r.error().Message();
  // The failure comes before any HTTP request reaches the device, so neither the query nor the
  // credentials were delivered.
  EXPECT_TRUE(dev->Requests().empty());
}

TEST(ClientTest, PostSendsTheBodyWithItsContentType) {
  auto dev = StartDevice();
  Client c = ClientFor(*dev);
  auto r = c.Post({}, "tarn-cgi/basicdeviceinfo.cgi", "application/json",
                  R"({"apiVersion":"1.0","method":"getAllProperties"})");
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = dev->RequestsTo("/tarn-cgi/basicdeviceinfo.cgi");
  ASSERT_EQ(seen.size(), 2u);
  // Both the challenged request and its repeat must carry the full body and type. This works
  // because Post keeps the body as a string, which can be sent more than once.
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.headers.at("content-type"), "application/json");
    EXPECT_EQ(s.body, R"({"apiVersion":"1.0","method":"getAllProperties"})");
  }
}

// Two devices on one host, each with its own account, used at once through the one
// process-wide transport: neither ever receives the other's user, and each exchange answers
// its own device's challenge (the repeated nonce with a rising count).
TEST(ClientTest, ConcurrentClientsOfTwoDevicesKeepTheirCredentialsApart) {
  simdevice::Options oa, ob;
  oa.serial = "ACCC8E00000A";
  oa.root_password = "alpha-pass";
  ob.serial = "ACCC8E00000B";
  ob.root_password = "beta-pass";
  auto a = StartDevice(oa);
  auto b = StartDevice(ob);
  a->SetUser("alice", "a-secret", {"admin"});
  b->SetUser("bob", "b-secret", {"admin"});
  Client ca = ClientFor(*a, "alice", "a-secret");
  Client cb = ClientFor(*b, "bob", "b-secret");
  // Undoes the private transports set by ClientFor; with a null Transport, Send falls back to
  // SharedAuthTransport().
  ca.Transport = cb.Transport = nullptr;  // the shared one

  std::atomic<int> failures{0};
  auto run = [&](const Client& c) {
    for (int i = 0; i < 25; ++i) {
      if (!c.Fetch({}, "tarn-cgi/param.cgi?action=list&group=Brand", "GET")) ++failures;
    }
  };
  // std::cref keeps std::thread from copying the clients, so each thread uses the object declared
  // above. Both threads are joined before the clients, the counter and the lambda go out of scope.
  std::thread ta(run, std::cref(ca)), tb(run, std::cref(cb));
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto* dev : {a.get(), b.get()}) {
    int challenged = 0;
    for (const auto& s : dev->Requests()) {
      // An empty refusal on each request means that the 401 answers counted next are plain
      // challenges and not rejected credentials.
      EXPECT_EQ(s.auth_refusal, "") << s.target;
      if (s.status == 401) ++challenged;
    }
    // Each exchange is challenged before credentials go out.
    EXPECT_EQ(challenged, 25);
    // 25 calls of two requests each: 25 challenged and 25 answered. Fewer would mean that a call
    // skipped the challenge, more that one had to be repeated.
    EXPECT_EQ(dev->Requests().size(), 50u);
  }
}

// Redirects go through the transport hop by hop.
class RedirectingTransport : public RoundTripper {
 public:
  errors::Result<http::client::Response> RoundTrip(const Request& req) override {
    // Stores a copy, which is needed because Send changes the same Request in place for the next
    // hop.
    seen.push_back(req);
    http::client::Response r;
    r.status_code = 200;
    if (req.url == "http://h/old") {
      r.status_code = 302;
      r.header.Set("Location", "/new");
    } else if (req.url == "http://h/keep") {
      r.status_code = 307;
      r.header.Set("Location", "http://h/new");
    } else if (req.url == "http://h/loop") {
      r.status_code = 301;
      r.header.Set("Location", "/loop");
    }
    // The body names the address that answered, so a test can tell from the Response where the
    // redirects ended.
    r.body = "at " + req.url;
    return r;
  }
  std::vector<Request> seen;
};

TEST(ClientTest, FollowsRedirects) {
  auto inner = std::make_shared<RedirectingTransport>();
  Client c;
  c.BaseURL = "http://h/";
  // The scripted transport sits beneath a real AuthTransport, so each hop passes through the same
  // layer as in normal use.
  c.Transport = std::make_shared<AuthTransport>(AuthTransport::Options{false, inner});
  auto r = c.Post({}, "old", "text/plain", "data");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "at http://h/new");
  ASSERT_EQ(inner->seen.size(), 2u);
  // A 302 turns the POST into a GET without a body, whereas the 307 below repeats method and body
  // unchanged.
  EXPECT_EQ(inner->seen[1].method, "GET");
  EXPECT_FALSE(inner->seen[1].body);

  // Restarts the count, so that the size check below covers the second call alone.
  inner->seen.clear();
  r = c.Post({}, "keep", "text/plain", "data");
  ASSERT_TRUE(r);
  ASSERT_EQ(inner->seen.size(), 2u);
  EXPECT_EQ(inner->seen[1].method, "POST");
  EXPECT_EQ(inner->seen[1].body.value_or(""), "data");

  r = c.Fetch({}, "loop", "GET");
  ASSERT_FALSE(r);
  // /loop redirects to itself. Ten redirects are followed, and the eleventh answer, a redirect
  // again, ends the call with this error.
  EXPECT_EQ(r.error().Message(), "network, Get \"http://h/loop\": stopped after 10 redirects");
}

// A client without a time-out of its own is still bounded by the device limits: a device that
// never answers ends in the time-out, a reply over the size cap is an error, and the errors
// name the URL without its query.
TEST(ClientTest, DevicesThatNeverAnswerOrAnswerTooMuch) {
  using std::chrono::milliseconds;
  // The clients below leave Timeout at 0, so Send sets no deadline and these limits alone can end
  // an exchange. The values are small to keep the test short.
  const http::client::ScopedProcessDeviceLimits scoped({.connect_timeout = milliseconds(300),
                                                        .timeout = milliseconds(800),
                                                        .max_response_bytes = 4096});
  auto silent = testing_support::StallingPeer::Start();
  auto gone = testing_support::UnansweredPort::Listen();
  // The declared and sent body of 100000 bytes is well over the cap of 4096, so this peer fails by
  // size and not by time.
  auto flood = testing_support::StallingPeer::Start(
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'));
  ASSERT_TRUE(silent && gone && flood);
  struct Case {
    const char* name;
    std::string base;
    const errors::Sentinel& kind;
    std::string reason;  // ours; curl words its time-outs itself
  } cases[] = {
      {"accepts, never replies", (*silent)->URL(), errkind::ErrUnreachable, ""},
      {"never accepts", (*gone)->URL(), errkind::ErrUnreachable, ""},
      {"reply over the cap", (*flood)->URL(), errkind::ErrNetwork,
       "response body larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.BaseURL = c.base;
    client.Transport = std::make_shared<AuthTransport>();
    auto r = client.Fetch({}, "tarn-cgi/param.cgi?action=update&Root.Pwd=s3cret", "GET");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind(r.error(), c.kind)) << r.error().Message();
    // The quote directly after the path shows that the query was cut from the URL. Where reason is
    // empty, this checks only the URL and the separator after it.
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("/tarn-cgi/param.cgi\": " + c.reason));
    // The query holds a password-like value, which must not turn up anywhere in an error text that
    // may end in a log.
    EXPECT_THAT(r.error().Message(), ::testing::Not(::testing::HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace devicetools::fetch
