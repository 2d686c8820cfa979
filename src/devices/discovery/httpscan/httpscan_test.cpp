// The scan against one-thread servers on 127.0.0.1 … 127.0.0.n that hold the probes' answers
// until the test releases them.
#include "devices/discovery/httpscan/httpscan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "httpclient/heldserver_test.h"
#include "testing/logcapture/logcapture.h"
#include "testing/threadcount/threadcount.h"

namespace httpscan {
namespace {

using common::DiscoveredDevice;
using http::client::heldtest::HeldServer;
using std::chrono::milliseconds;

// Spelled out here and not shared with the scan, so a change to the probe's path makes the tests
// fail.
constexpr char kProbeTarget[] = "/tarn-cgi/admin/pwdgrp.cgi?action=get";

// The last byte of the address as a serial.
std::string SerialOf(const std::string& address) {
  return fmt::format("ACCC8E0000{:02X}", std::stoi(address.substr(address.rfind('.') + 1)));
}

// Addresses with an even last byte challenge with their serial; the others refuse plainly.
std::string EvenChallenge(const std::string& address, const std::string& target) {
  if (target != kProbeTarget) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  if (std::stoi(address.substr(address.rfind('.') + 1)) % 2 != 0) {
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  }
  // Announces 50000 body bytes that are never sent. A probe that waited for the body would not
  // finish, so a hit shows that the headers were enough.
  return fmt::format(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"TARN_{}\", nonce=\"n\"\r\n"
      "Content-Length: 50000\r\n\r\n",
      SerialOf(address));
}

// Records hits without a lock, which is sound only while the scan calls back on the test's thread.
// The callback keeps a pointer to this object, so it must outlive the scan.
struct Hits {
  std::vector<DiscoveredDevice> all;
  std::vector<std::thread::id> threads;
  common::DiscoverCallback Callback() {
    return [this](const DiscoveredDevice& d) {
      all.push_back(d);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

TEST(HttpScan, ManyAddressesOnTheCallersThreadWithinTheBound) {
  testing_support::LogCapture logs(logger::LogLevel::kInfo);
  HeldServer srv(EvenChallenge, 64);
  ASSERT_TRUE(srv.ok());
  // Starts at -1 so that the later check fails if the count was never taken. The releaser thread
  // writes it, and it is read only after the join.
  int threads_held = -1;
  std::thread releaser =
      srv.ReleaseOnceHeld(16, [&] { threads_held = testing_support::ProcessThreads(); });
  // Counted once the releaser exists, so that thread is included and any thread the scan added
  // would push the later count above this one.
  const int threads_before = testing_support::ProcessThreads();
  Hits hits;
  Stats stats;
  const std::string range = fmt::format("127.0.0.1-64:{}", srv.port());
  // The 60 second time-out keeps held probes from expiring before the server releases them.
  ASSERT_TRUE(Discover({range}, hits.Callback(), Options{16, std::chrono::seconds(60)}, &stats));
  releaser.join();

  ASSERT_GT(threads_held, 0);
  EXPECT_LE(threads_held, threads_before);  // threads of earlier tests may have ended since
  EXPECT_EQ(stats.probed, 64u);
  // The bound is checked from both ends: the scan's own counter and the number of requests the
  // server held at once.
  EXPECT_EQ(stats.max_in_flight, 16u);
  EXPECT_EQ(srv.MaxHeld(), 16u);
  EXPECT_EQ(srv.Answered(), 64u);
  std::map<std::string, DiscoveredDevice> by_ip;
  for (const auto& d : hits.all) by_ip[d.IP] = d;
  // Of the addresses 1 to 64 half are even, so 32 hits. Equal sizes of map and list show that no
  // address was reported twice.
  ASSERT_EQ(by_ip.size(), 32u);
  ASSERT_EQ(hits.all.size(), 32u);
  for (const auto& [ip, d] : by_ip) {
    EXPECT_EQ(std::stoi(ip.substr(ip.rfind('.') + 1)) % 2, 0) << ip;
    EXPECT_EQ(d.Serial, SerialOf(ip));
    EXPECT_EQ(d.HTTPPort, srv.port());
    EXPECT_EQ(d.HTTPSPort, 0);
    EXPECT_EQ(d.Protocol, "HTTPScan");
    EXPECT_EQ(d.DeviceType, "TARN");
    EXPECT_EQ(d.ModelName, "");
  }
  for (auto id : hits.threads) EXPECT_EQ(id, std::this_thread::get_id());
  auto lines = logs.Messages(logger::LogLevel::kInfo);
  // One range gives one start line, and the summary is the second. The summary ends in a duration
  // that varies, so only its beginning is compared.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("Starting scan at 127.0.0.1:{}", srv.port()));
  EXPECT_EQ(lines[1].rfind(fmt::format("HTTP scanned 1 ranges in [\"{}\"] (", range), 0), 0u)
      << lines[1];
}

TEST(HttpScan, AStopEndsTheScanAtOnceWhileProbesAreHeld) {
  HeldServer srv(EvenChallenge, 64);  // never answers
  ASSERT_TRUE(srv.ok());
  std::stop_source stop;
  std::thread stopper([&] {
    // Stops only after the bound is reached, so exactly 16 probes are in flight and the counts
    // below are exact.
    srv.WaitFor([](HeldServer& s) { return s.Held() >= 16; });
    stop.request_stop();
  });
  Hits hits;
  Stats stats;
  // A stop is not an error: the scan still returns success, just with fewer addresses probed.
  ASSERT_TRUE(Discover({fmt::format("127.0.0.1-64:{}", srv.port())}, hits.Callback(),
                       Options{16, std::chrono::seconds(60)}, &stats, stop.get_token()));
  stopper.join();
  // The probes under way ended and count; no other was started.
  EXPECT_EQ(stats.probed, 16u);
  EXPECT_EQ(stats.max_in_flight, 16u);
  EXPECT_TRUE(hits.all.empty());
  // The server notices closed connections a little later than the client closes them, hence a wait
  // and not a direct comparison.
  EXPECT_TRUE(srv.WaitFor([](HeldServer& s) { return s.Dropped() == 16 && s.Held() == 0; }));
}

TEST(HttpScan, AProbeThatTimesOutCountsAsProbedWithNoHit) {
  HeldServer srv(
      [](const std::string& address, const std::string& target) {
        return address == "127.0.0.2" ? std::string() : EvenChallenge(address, target);
      },
      4);
  ASSERT_TRUE(srv.ok());
  srv.ReleaseAll();
  Hits hits;
  Stats stats;
  ASSERT_TRUE(Discover({fmt::format("127.0.0.1-4:{}", srv.port())}, hits.Callback(),
                       Options{4, milliseconds(300)}, &stats));
  // Addresses 1 and 3 refuse with 403, 2 runs into the 300 ms limit and 4 challenges. All four
  // count as probed, and only 4 is a hit.
  EXPECT_EQ(stats.probed, 4u);
  ASSERT_EQ(hits.all.size(), 1u);
  EXPECT_EQ(hits.all[0].IP, "127.0.0.4");
  EXPECT_EQ(hits.all[0].Serial, "ACCC8E000004");
}

TEST(HttpScan, ChallengeSerialReadsTheProbesChallenge) {
  HeldServer srv(EvenChallenge, 2);
  ASSERT_TRUE(srv.ok());
  // Released up front, because this test is about the answers and not about probes being held.
  srv.ReleaseAll();
  auto serial = ChallengeSerial("127.0.0.2", srv.port(), false, std::chrono::seconds(20));
  ASSERT_TRUE(serial) << serial.error().Message();
  EXPECT_EQ(*serial, "ACCC8E000002");
  // The odd address does reply, with a 403 and no challenge, so the failure comes from the missing
  // serial and not from the connection.
  EXPECT_FALSE(ChallengeSerial("127.0.0.1", srv.port(), false, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace httpscan
