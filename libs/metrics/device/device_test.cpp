/*
 * Tests the device list, address cleaning, work-unit translation, the credentials cache and the
 * digest exchange without any network. Fetchers, lookups and senders are lambdas, and FakeDevice
 * plays the device by checking Digest answers itself. Clocks that the tests move by hand make
 * expiry and time-outs exact, and call counters show whether the cache was used or read anew.
 * LogCapture lets the tests check what was logged and that passwords were not.
 */
#include "metrics/device/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpclient/auth.h"
#include "metrics/qellogger/capture_test.h"

namespace metrics::device {
namespace {

using namespace std::chrono_literals;
using http::client::Request;
using http::client::Response;

using qellogger::LogCapture;

TEST(Eligibility, ByTypeAndSemanticVersion) {
  struct Case {
    std::string fw, type;
    bool kept;
    bool logged;
  };
  // "10.12.3" is kept because parts compare as numbers; as text it would sort below "6.50.1".
  // "garbage" is logged even for ONVIF, since the version is read before the type is looked at.
  const std::vector<Case> cases = {
      {"6.50.0", "TARN", false, false}, {"6.50.1", "TARN", true, false},
      {"10.12.3", "TARN", true, false}, {"6.50.1-beta", "TARN", false, false},
      {"11.1", "TARN", true, false},    {"10.12.3", "ONVIF", false, false},
      {"garbage", "TARN", false, true}, {"garbage", "ONVIF", false, true},
      {"", "TARN", false, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    DeviceCredsClient client(
        [&] {
          return std::vector<Device>{
              {"ACCC8E000001", "http://10.0.0.1/", "UNKNOWN", c.fw, "root", "s3cret", c.type}};
        },
        nullptr);
    auto got = client.GetDevices();
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.fw << " " << c.type;
    if (c.kept) {
      EXPECT_EQ(got[0].Status, "OK");
      EXPECT_EQ(got[0].Address, "http://10.0.0.1/");
    }
    auto all = log.w->All();
    EXPECT_EQ(all.find("could not be parsed for device ACCC8E000001") != std::string::npos,
              c.logged)
        << c.fw << all;
    // The log line about an unreadable version must not carry the device's password.
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
  }
}

TEST(Address, Forms) {
  struct Case {
    std::string uri, want;  // "" = fails
  };
  // Host names fail because only IP literals are accepted. "99999" has an allowed length but
  // exceeds 65535, and "10.0.0" has only three groups.
  const std::vector<Case> cases = {
      {"http://10.0.0.5/", "10.0.0.5"},
      {"http://10.0.0.5:8080/axis", "10.0.0.5:8080"},
      {"https://192.168.1.20:443", "192.168.1.20:443"},
      {"10.0.0.7", "10.0.0.7"},
      {"http://[fe80::1]:8443/x", "[fe80::1]:8443"},
      {"http://[2001:db8::5]/", "[2001:db8::5]"},
      {"http://user:pw@10.1.2.3:81/", "10.1.2.3:81"},
      {"http://camera.local/", ""},
      {"http://10.0.0.5:99999/", ""},
      {"http://10.0.0/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = scmodels::CleanDeviceAddress(c.uri);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.uri;
    } else {
      ASSERT_TRUE(got) << c.uri << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A2 is dropped for its Status. A3 has both a host name and an unknown HTTPS status, yet still
// gives a unit, with an empty address and plain HTTP, and each problem leaves its own log line.
TEST(Translator, SkipsNotOkAndKeepsBadAddress) {
  LogCapture log;
  std::vector<scmodels::Device> in = {
      {"A1", "http://10.0.0.1:8080/", "OK", "SUPPORTED", "6.50.1", "u", "p", "TARN"},
      {"A2", "http://10.0.0.2/", "GONE", "", "6.50.1", "u", "p", "TARN"},
      {"A3", "http://cam/", "OK", "WEIRD", "7.0", "u", "p", "TARN"},
  };
  auto units = scmodels::ScDeviceToWorkUnit("site", "org", "ep", {"c1"}, in,
                                            deploymenttrack::Track("stable"));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].GetAddress(), "10.0.0.1:8080");
  EXPECT_TRUE(units[0].IsHttps());
  EXPECT_EQ(units[0].GetCorrelationID(), "site-A1");
  EXPECT_EQ(units[1].GetAddress(), "");
  EXPECT_FALSE(units[1].IsHttps());
  auto all = log.w->All();
  EXPECT_NE(all.find("failed to clean device address"), std::string::npos);
  EXPECT_NE(all.find("Invalid https status: WEIRD"), std::string::npos);
}

TEST(Credentials, CachedSixDaysLessTenMinutesAndLookupReadsOneDevice) {
  // The clock starts well after the epoch, so the epoch-dated credentials of an unlisted device
  // count as expired. Client and cache share this clock, so moving now moves both.
  auto now = std::chrono::system_clock::time_point() + 1000h;
  Now clock = [&] { return now; };
  int lookups = 0;
  std::string password = "one";
  DeviceCredsClient client([] { return std::vector<Device>{}; },
                           [&](const std::string& serial) -> std::optional<Device> {
                             lookups++;
                             if (serial != "S1") return std::nullopt;
                             return Device{"S1", "", "", "", "root", password, "TARN"};
                           },
                           clock);
  DeviceCredentialsCache cache(
      [&](const std::string& s) -> errors::Result<DeviceCredentials> {
        return client.GetDeviceCredentials(s);
      },
      clock);
  EXPECT_EQ(cache.GetCredentials("S1")->Password, "one");
  password = "two";
  // Stops one second short of the entry's end, so the old password still comes from the cache and
  // no lookup is added.
  now += 6 * 24h - 10min - 1s;
  EXPECT_EQ(cache.GetCredentials("S1")->Password, "one");
  EXPECT_EQ(lookups, 1);
  // Now the clock equals ValidUntil exactly. The cache wants now to be strictly earlier, so this
  // call reads again and sees the changed password.
  now += 1s;
  EXPECT_EQ(cache.GetCredentials("S1")->Password, "two");
  EXPECT_EQ(lookups, 2);
  // An unlisted device gets empty credentials, asked anew every time.
  EXPECT_EQ(cache.GetCredentials("S2")->Username, "");
  EXPECT_EQ(cache.GetCredentials("S2")->Username, "");
  // Both calls for S2 reached the lookup, taking the count from 2 to 4.
  EXPECT_EQ(lookups, 4);
  // S1's entry is still valid here, so the fifth lookup can only come from Drop.
  cache.Drop("S1");
  cache.GetCredentials("S1");
  EXPECT_EQ(lookups, 5);
}

// A device that checks Digest answers: realm, user and password are its own.
struct FakeDevice {
  std::string realm = "TARN_ACCC8E000001";
  std::string user = "root", password = "pass";
  int requests = 0, answered = 0;
  bool always_401 = false;
  // A request without Authorization gets the challenge; one with it is checked by computing the
  // expected response from the device's own user, password and realm.
  errors::Result<Response> operator()(const Request& r) {
    requests++;
    Response resp;
    auto auth = r.header.Get("Authorization");
    // always_401 refuses even a correct answer, and answered does not count such requests.
    if (auth.empty() || always_401) {
      resp.status_code = 401;
      resp.status = "401 Unauthorized";
      resp.header.Add("WWW-Authenticate",
                      "Digest realm=\"" + realm + "\", nonce=\"abc\", qop=\"auth\"");
      return resp;
    }
    answered++;
    // Skips the seven characters of "Digest " to leave the bare parameters.
    auto p = http::client::ParseAuthParams(std::string_view(auth).substr(7));
    // Takes uri, qop, nc and cnonce from the client's header, since the hash covers them, but
    // never the password. A client with another password thus arrives at a different response and
    // gets a 401.
    http::client::DigestAnswer a{user, password, realm, "abc", r.method, (*p)["uri"]};
    a.qop = (*p)["qop"];
    a.nc = (*p)["nc"];
    a.cnonce = (*p)["cnonce"];
    bool ok = (*p)["username"] == user && (*p)["response"] == a.Response();
    resp.status_code = ok ? 200 : 401;
    resp.status = ok ? "200 OK" : "401 Unauthorized";
    resp.body = ok ? "data" : "";
    // Recorded only for answered requests, so its indexes count answers and not requests.
    uris.push_back((*p)["uri"]);
    return resp;
  }
  std::vector<std::string> uris;
};

// The address is only filler here: Perform takes the URL as an argument and reads just the serial
// and the HTTPS flag from the unit.
workunit::WorkUnit Unit(std::string serial, bool https = false) {
  workunit::Fields f;
  f.serialNumber = std::move(serial);
  f.address = "127.0.0.1:8080";
  f.isHttps = https;
  return workunit::WorkUnit(f);
}

// Each row makes one request and checks its status and how many sends it took, then makes a second
// request only to see whether the credentials were fetched again.
TEST(Perform, DigestExchangeTable) {
  struct Case {
    std::string name, realm, unit_serial, cached_password;
    bool always_401;
    int want_status, want_requests;
    bool creds_dropped;
  };
  // A foreign realm ends after one request and keeps the credentials, because nothing was sent
  // that the device could refuse. Two requests ending in 401 mean that the answer itself was
  // refused, which drops them.
  const std::vector<Case> cases = {
      {"answered", "TARN_ACCC8E000001", "ACCC8E000001", "pass", false, 200, 2, false},
      {"realm case-insensitive", "tarn_accc8e000001", "ACCC8E000001", "pass", false, 200, 2, false},
      {"wrong realm not answered", "TARN_ACCC8E000099", "ACCC8E000001", "pass", false, 401, 1,
       false},
      {"wrong password drops creds", "TARN_ACCC8E000001", "ACCC8E000001", "old", false, 401, 2,
       true},
      {"always 401", "TARN_ACCC8E000001", "ACCC8E000001", "pass", true, 401, 2, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeDevice dev;
    dev.realm = c.realm;
    dev.always_401 = c.always_401;
    int fetches = 0;
    // The credentials last 24 hours, so within the test a second fetch can only follow from a
    // drop.
    DeviceCredentialsCache cache([&](const std::string&) -> errors::Result<DeviceCredentials> {
      fetches++;
      return DeviceCredentials{"root", c.cached_password, std::chrono::system_clock::now() + 24h};
    });
    // The lambda refers to dev; passing dev itself would store a copy, and the counters checked
    // below would stay at 0.
    DeviceProxyClient perf([&](const Request& r) { return dev(r); }, cache);
    auto r = perf.Perform({}, "GET", Unit(c.unit_serial), "",
                          "127.0.0.1:8080/local/orvilex/getdata.cgi?track=sp-stable", std::nullopt);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status_code, c.want_status) << c.name;
    EXPECT_EQ(dev.requests, c.want_requests) << c.name;
    perf.Perform({}, "GET", Unit(c.unit_serial), "", "http://127.0.0.1:8080/", std::nullopt);
    // Two fetches mean that the first Perform dropped the entry; one means that the second Perform
    // found it in the cache.
    EXPECT_EQ(fetches, c.creds_dropped ? 2 : 1) << c.name;
    EXPECT_EQ(log.w->All().find(c.cached_password), std::string::npos) << c.name;
  }
}

TEST(Perform, FreshExchangePerRequestAndSchemeAndUri) {
  FakeDevice dev;
  DeviceCredentialsCache cache([](const std::string&) -> errors::Result<DeviceCredentials> {
    return DeviceCredentials{"root", "pass", std::chrono::system_clock::now() + 24h};
  });
  std::vector<std::string> urls;
  DeviceProxyClient perf(
      [&](const Request& r) {
        urls.push_back(r.url);
        return dev(r);
      },
      cache);
  ASSERT_EQ(perf.Perform({}, "GET", Unit("ACCC8E000001", true), "", "10.0.0.1/a?b=c", std::nullopt)
                ->status_code,
            200);
  ASSERT_EQ(perf.Perform({}, "POST", Unit("ACCC8E000001"), "application/json", "http://10.0.0.1/p",
                         std::string("{}"))
                ->status_code,
            200);
  EXPECT_EQ(dev.requests, 4);  // each request probes anew
  EXPECT_EQ(urls[0], "https://10.0.0.1/a?b=c");
  // The digest uri carries the path and the query, without scheme or host.
  EXPECT_EQ(dev.uris[0], "/a?b=c");
}

// The time-out bounds the digest exchange as a whole: the answer to the challenge gets what
// the first request left of it.
TEST(Perform, TimeoutCoversBothRequestsOfTheExchange) {
  FakeDevice dev;
  DeviceCredentialsCache cache([](const std::string&) -> errors::Result<DeviceCredentials> {
    return DeviceCredentials{"root", "pass", std::chrono::system_clock::now() + 24h};
  });
  std::vector<std::chrono::milliseconds> timeouts;
  // Only the sender below moves this clock, so the remaining time comes out exact and the test
  // never waits.
  auto now = std::chrono::steady_clock::time_point{};
  DeviceProxyClient perf(
      [&](const Request& r) {
        timeouts.push_back(r.timeout);
        // Only the first send takes time: of the 2 s, 300 ms are gone, which leaves 1700 ms for
        // the answer.
        if (timeouts.size() == 1) now += 300ms;  // a slow first answer
        return dev(r);
      },
      cache, {}, nullptr, [&] { return now; });
  auto r = perf.Perform({}, "GET", Unit("ACCC8E000001"), "", "10.0.0.1/a", std::nullopt, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 200);
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0], 2s);
  EXPECT_EQ(timeouts[1], 1700ms);
}

TEST(Perform, TransportErrorLoggedUnlessMuted) {
  // Static so that the captureless lambda below can name it, and so that its address stays valid
  // for the muted list.
  static const errors::Sentinel kGone{"gone"};
  // These credentials are empty and already expired, but a freshly read result is returned without
  // a check of its date, so the exchange still reaches the failing send.
  DeviceCredentialsCache cache(
      [](const std::string&) -> errors::Result<DeviceCredentials> { return DeviceCredentials{}; });
  auto failing = [](const Request&) -> errors::Result<Response> { return errors::Fail(kGone); };
  {
    LogCapture log;
    DeviceProxyClient perf(failing, cache);
    EXPECT_FALSE(perf.Perform({}, "GET", Unit("S"), "", "http://x/", std::nullopt));
    EXPECT_NE(log.w->All().find("Failed to get data response: gone"), std::string::npos);
  }
  {
    LogCapture log;
    // With kGone muted the call fails just as before, but the log must stay empty.
    DeviceProxyClient perf(failing, cache, {&kGone});
    EXPECT_FALSE(perf.Perform({}, "GET", Unit("S"), "", "http://x/", std::nullopt));
    EXPECT_EQ(log.w->All(), "");
  }
}

// Pins the fixed options and checks that the given time-out is passed through.
TEST(ClientOptions, NoProxyNoKeepAlive) {
  auto o = DeviceClientOptions(120s);
  EXPECT_EQ(o.proxy, "");
  EXPECT_FALSE(o.keep_alive);
  EXPECT_EQ(o.tcp_keepalive, 30s);
  EXPECT_FALSE(o.verify_peer);
  EXPECT_EQ(o.timeout, 120s);
}

}  // namespace
}  // namespace metrics::device
