/*
 * Checks how device limits are read from settings, merged into a caller's options and enforced by
 * a client. The first two tests compare plain values, with a map in place of the environment. The
 * last sends requests to loopback peers that stall at different stages and expects each to end in
 * a time-out.
 */
#include "httpclient/devicelimits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/loopback/peer.h"

namespace http::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DeviceLimitsTest, SettingsChangeTheDefaults) {
  const DeviceLimits defaults;
  EXPECT_EQ(defaults.connect_timeout, seconds(10));
  EXPECT_EQ(defaults.timeout, seconds(60));
  EXPECT_EQ(defaults.max_response_bytes, size_t{16} << 20);
  EXPECT_EQ(defaults.max_header_bytes, size_t{64} << 10);
  EXPECT_EQ(defaults.tls_groups, "X25519:P-256:P-384:P-521");

  std::map<std::string, std::string> env = {
      {"TARN_SC_DEVICE_CONNECT_TIMEOUT", "2s"},      {"TARN_SC_DEVICE_TIMEOUT", "1m30s"},
      {"TARN_SC_DEVICE_MAX_RESPONSE_BYTES", "1024"}, {"TARN_SC_DEVICE_MAX_HEADER_BYTES", "512"},
      {"TARN_SC_DEVICE_TLS_SESSION_HOSTS", "20"},    {"TARN_SC_DEVICE_TLS_GROUPS", "P-256"}};
  // Captures env by reference, so assigning a new map below changes what this same lookup returns.
  // A name missing from the map gives "", which means not set.
  auto lookup = [&](const char* name) { return env.count(name) ? env.at(name) : std::string(); };
  DeviceLimits set = DeviceLimitsFromSettings(lookup);
  EXPECT_EQ(set.connect_timeout, seconds(2));
  EXPECT_EQ(set.timeout, seconds(90));
  EXPECT_EQ(set.max_response_bytes, 1024u);
  EXPECT_EQ(set.max_header_bytes, 512u);
  EXPECT_EQ(set.tls_session_hosts, 20u);
  EXPECT_EQ(set.tls_groups, "P-256");
  env = {{"TARN_SC_DEVICE_TLS_GROUPS", "system"}};
  EXPECT_EQ(DeviceLimitsFromSettings(lookup).tls_groups, "");  // the TLS library's own list

  // Values that are no positive duration or size keep the default.
  env = {{"TARN_SC_DEVICE_CONNECT_TIMEOUT", "0s"},
         {"TARN_SC_DEVICE_TIMEOUT", "10"},
         {"TARN_SC_DEVICE_MAX_RESPONSE_BYTES", "-5"},
         {"TARN_SC_DEVICE_MAX_HEADER_BYTES", "1k"},
         {"TARN_SC_DEVICE_TLS_SESSION_HOSTS", "0"}};
  // The values fail in different ways: a zero duration, a number without a unit, a negative size,
  // a size with a suffix and a zero count.
  DeviceLimits bad = DeviceLimitsFromSettings(lookup);
  EXPECT_EQ(bad.connect_timeout, defaults.connect_timeout);
  EXPECT_EQ(bad.timeout, defaults.timeout);
  EXPECT_EQ(bad.max_response_bytes, defaults.max_response_bytes);
  EXPECT_EQ(bad.max_header_bytes, defaults.max_header_bytes);
  EXPECT_EQ(bad.tls_session_hosts, defaults.tls_session_hosts);
}

// The body cap is left unset in own and so comes from the limits, while 5s under 10s and 16384
// under 65536 are tighter and stay.
TEST(DeviceLimitsTest, TighterValuesOfTheCallerStay) {
  DeviceLimits l;
  Options own;
  own.connect_timeout = seconds(5);
  own.timeout = seconds(600);
  own.max_response_header_bytes = 16384;
  Options o = WithDeviceLimits(own, l);
  EXPECT_EQ(o.connect_timeout, seconds(5));
  EXPECT_EQ(o.timeout, seconds(600));  // the caller's time-out, also when longer
  EXPECT_EQ(o.max_response_header_bytes, 16384u);
  EXPECT_EQ(o.max_response_body_bytes, l.max_response_bytes);
  Options none = WithDeviceLimits(Options{}, l);
  EXPECT_EQ(none.connect_timeout, l.connect_timeout);
  EXPECT_EQ(none.timeout, l.timeout);
  EXPECT_EQ(none.max_response_header_bytes, l.max_header_bytes);
}

// A device that never answers ends every exchange in a time-out: one that accepts and then
// says nothing, one that stops after the reply's head, and one that never accepts.
TEST(DeviceLimitsTest, DeviceThatNeverAnswersEndsInTheTimeout) {
  const DeviceLimits l{.connect_timeout = milliseconds(300), .timeout = milliseconds(800)};
  auto silent = testing_support::StallingPeer::Start();
  // The head promises 10 body bytes but none follow it, so the client is left waiting in the
  // middle of a reply.
  auto half = testing_support::StallingPeer::Start("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  auto gone = testing_support::UnansweredPort::Listen();
  // The cases below dereference all three, so a peer that did not start must end the test here.
  ASSERT_TRUE(silent && half && gone);
  struct Case {
    const char* name;
    std::string url;
    DeviceLimits limits;
  } cases[] = {
      {"accepts, never replies", (*silent)->URL("/x"), l},
      {"stops after the head", (*half)->URL("/x"), l},
      // The overall time-out is far away: only the connect time-out can end this one.
      {"never accepts", (*gone)->URL("/x"), DeviceLimits{milliseconds(300), seconds(120)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.keep_alive = false;
    // The options carry no time-outs of their own, so those of the case apply unchanged.
    Client client(WithDeviceLimits(o, c.limits));
    Request req;
    req.url = c.url;
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrTimeout)) << resp.error().Message();
    // Generous for a slow machine, yet below the 120s overall time-out of the last case, so ending
    // by that one would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
  }
  // A client that tried again on a new connection after the time-out would push this above 1.
  EXPECT_EQ((*silent)->Accepted(), 1);
}

}  // namespace
}  // namespace http::client
