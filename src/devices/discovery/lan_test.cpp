// The discovery sources against simulated devices on a private network namespace: loopback
// with 10.99.0.1/24, so every address of 10.99.0.0/24 is local (the simulated devices take
// their own) and an address where nothing listens refuses at once. Real sockets, real timers.
#include "testing/simdevice/lan.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "devices/discovery/bonjour/bonjour.h"
#include "devices/discovery/common/listen.h"
#include "devices/discovery/handler.h"
#include "devices/discovery/httpscan/httpscan.h"
#include "devices/discovery/ssdp/ssdp.h"
#include "pkg/network/interfaces.h"
#include "pkg/network/ports.h"
#include "testing/blocked/blocked.h"
#include "testing/netns/fixture.h"
#include "testing/netns/routes.h"
#include "testing/simdevice/simdevice.h"

namespace discovery {
namespace {

using common::DiscoveredDevice;
using std::chrono::milliseconds;

// Every hit, from any thread.
class Hits {
 public:
  // The callback keeps a pointer to this object, so a Hits must outlive the discovery call it is
  // handed to.
  common::DiscoverCallback Callback() {
    return [this](const DiscoveredDevice& d) {
      std::lock_guard l(mu_);
      all_.push_back(d);
    };
  }
  // Returns a copy made under the lock, so a test can walk the result without holding mu_.
  std::vector<DiscoveredDevice> All() {
    std::lock_guard l(mu_);
    return all_;
  }
  // Takes no lock of its own: All() locks mu_, and a std::mutex must not be locked twice by one
  // thread.
  std::vector<DiscoveredDevice> Of(const std::string& serial) {
    std::vector<DiscoveredDevice> out;
    for (const auto& d : All()) {
      if (d.Serial == serial) out.push_back(d);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<DiscoveredDevice> all_;
};

// A simulated device with its LAN face.
struct Sim {
  // Members are destroyed in reverse order, so the LAN face, which was started on *device, goes
  // before the device does.
  std::unique_ptr<simdevice::SimDevice> device;
  std::unique_ptr<simdevice::LanFace> lan;
};

// Returns a value, so it can only record a failure with EXPECT and hand back a partly empty Sim.
// lan is set only when both steps succeeded, which is why each test asserts on lan before it goes
// on.
Sim StartSim(const std::string& serial, simdevice::LanOptions lan, bool challenge = true) {
  simdevice::Options o;
  o.serial = serial;
  Sim s;
  auto d = simdevice::SimDevice::Start(o);
  EXPECT_TRUE(d) << d.error().Message();
  if (!d) return s;
  s.device = std::move(*d);
  // Done before the LAN face starts, so the change is in place by the time the face runs.
  if (!challenge) s.device->Open("/tarn-cgi/admin/pwdgrp.cgi");
  auto f = simdevice::LanFace::Start(*s.device, std::move(lan));
  EXPECT_TRUE(f) << f.error().Message();
  if (f) s.lan = std::move(*f);
  return s;
}

simdevice::LanOptions At(const std::string& address, int http_port = 80) {
  simdevice::LanOptions o;
  o.address = address;
  o.http_port = http_port;
  return o;
}

// A probe falls due every 50 ms and the window closes after 900 ms, so a socket sends at most 18
// probes and a test run stays around a second.
const bonjour::Timing kFastMdns{milliseconds(50), milliseconds(900)};
const ssdp::Timing kFastSsdp{milliseconds(50), milliseconds(900)};

class DiscoveryLan : public netns::NetnsTest {};

TEST_F(DiscoveryLan, MdnsFindsEachDeviceWithItsPortsAndModel) {
  Sim a = StartSim("ACCC8E0000A1", At("10.99.0.10"));
  // The second device serves HTTP on 8080, so a port that was assumed instead of read from the
  // answer would fail the test.
  Sim b = StartSim("ACCC8E0000B2", At("10.99.0.20", 8080));
  ASSERT_TRUE(a.lan && b.lan);
  Hits hits;
  auto s = bonjour::Discover(hits.Callback(), network::LocalAddresses(), kFastMdns);
  ASSERT_TRUE(s) << s.error().Message();
  for (const auto& [serial, ip, http] : {std::tuple{"ACCC8E0000A1", "10.99.0.10", 80},
                                         std::tuple{"ACCC8E0000B2", "10.99.0.20", 8080}}) {
    auto got = hits.Of(serial);
    ASSERT_FALSE(got.empty()) << serial;
    bool https_seen = false, http_seen = false;
    for (const auto& d : got) {
      EXPECT_EQ(d.IP, ip);
      EXPECT_EQ(d.Protocol, "Bonjour");
      EXPECT_EQ(d.DeviceType, "TARN");
      EXPECT_EQ(d.ModelName, "TARN Q1615 Mk III");
      // Each of the two expected hits carries one port and leaves the other 0: for the second
      // device, one hit has 443 and 0, another 0 and 8080. The flags gather over all hits because
      // their order is not fixed.
      https_seen = https_seen || (d.HTTPSPort == 443 && d.HTTPPort == 0);
      http_seen = http_seen || (d.HTTPPort == http && d.HTTPSPort == 0);
    }
    EXPECT_TRUE(https_seen) << serial;
    EXPECT_TRUE(http_seen) << serial;
  }
  // Queries came from both sockets: multicast and legacy-unicast answers both arrived.
  EXPECT_GT(a.lan->MdnsQueries(), 4);
}

TEST_F(DiscoveryLan, SsdpReadsTheDescriptionOfEachDevice) {
  Sim a = StartSim("ACCC8E0000A1", At("10.99.0.10"));
  Sim b = StartSim("ACCC8E0000B2", At("10.99.0.20", 8080));
  ASSERT_TRUE(a.lan && b.lan);
  Hits hits;
  auto s = ssdp::Discover(hits.Callback(), network::LocalAddresses(), kFastSsdp, common::Limits{});
  ASSERT_TRUE(s) << s.error().Message();
  for (const auto& [serial, ip, http] : {std::tuple{"ACCC8E0000A1", "10.99.0.10", 80},
                                         std::tuple{"ACCC8E0000B2", "10.99.0.20", 8080}}) {
    auto got = hits.Of(serial);
    ASSERT_FALSE(got.empty()) << serial;
    for (const auto& d : got) {
      EXPECT_EQ(d.IP, ip);
      // HitFromDescription falls back to port 80, so it is the device on 8080 that shows the port
      // being read from the description.
      EXPECT_EQ(d.HTTPPort, http);
      EXPECT_EQ(d.HTTPSPort, 0);
      EXPECT_EQ(d.Protocol, "SSDP");
      EXPECT_EQ(d.ModelName, "TARN Q1615 Mk III");
    }
  }
  // One fetch per device and local address: repeated answers from one sender are ignored.
  EXPECT_LE(a.lan->DescriptionFetches(), static_cast<int>(network::LocalAddresses().size()));
}

TEST_F(DiscoveryLan, SsdpFetchesOnlyFromTheSenderAndWithinTheSizeLimit) {
  simdevice::LanOptions elsewhere = At("10.99.0.10");
  elsewhere.location_host = "10.99.0.11";  // names another host
  simdevice::LanOptions huge = At("10.99.0.20");
  huge.description =
      simdevice::LanFace::DefaultDescription("ACCC8E0000B2", "TARN Q1615", "10.99.0.20", 80);
  // The XML comment of 70000 characters lifts the body over the limit of 64 * 1024 = 65536 bytes
  // and leaves the document well formed, so size alone can explain the missing hit. The default
  // description must contain "<device>": otherwise find() gives npos and insert() throws.
  huge.description.insert(huge.description.find("<device>"),
                          "<!--" + std::string(70000, 'x') + "-->");
  Sim a = StartSim("ACCC8E0000A1", elsewhere);
  Sim b = StartSim("ACCC8E0000B2", huge);
  Sim c = StartSim("ACCC8E0000C3", At("10.99.0.30"));
  ASSERT_TRUE(a.lan && b.lan && c.lan);
  Hits hits;
  common::Limits limits;
  limits.description_max_bytes = 64 * 1024;
  ASSERT_TRUE(ssdp::Discover(hits.Callback(), network::LocalAddresses(), kFastSsdp, limits));
  EXPECT_TRUE(hits.Of("ACCC8E0000A1").empty());
  EXPECT_EQ(a.lan->DescriptionFetches(), 0);
  EXPECT_TRUE(hits.Of("ACCC8E0000B2").empty());
  // A fetch was made here, unlike for the first device, so it was the body that got this answer
  // rejected.
  EXPECT_GT(b.lan->DescriptionFetches(), 0);
  EXPECT_FALSE(hits.Of("ACCC8E0000C3").empty());
}

TEST_F(DiscoveryLan, ScanOfA24FindsExactlyTheListeningDevices) {
  Sim a = StartSim("ACCC8E0000A1", At("10.99.0.10"));
  Sim b = StartSim("ACCC8E0000B2", At("10.99.0.200"));
  Sim open = StartSim("ACCC8E0000C3", At("10.99.0.30"), /*challenge=*/false);
  Sim other_port = StartSim("ACCC8E0000D4", At("10.99.0.40", 8081));
  ASSERT_TRUE(a.lan && b.lan && open.lan && other_port.lan);
  Hits hits;
  httpscan::Stats stats;
  ASSERT_TRUE(httpscan::Discover({"10.99.0.0/24"}, hits.Callback(),
                                 httpscan::Options{200, std::chrono::seconds(2)}, &stats));
  // All 256 addresses of the /24 count as probed, .0 and .255 among them, whether or not something
  // listens there.
  EXPECT_EQ(stats.probed, 256u);
  std::map<std::string, DiscoveredDevice> by_ip;
  for (const auto& d : hits.All()) by_ip[d.IP] = d;
  // Two of the four devices are left: the one started without a challenge and the one on port 8081
  // must not be reported. The map is keyed by address, so repeated hits for one address would
  // count once.
  ASSERT_EQ(by_ip.size(), 2u);
  ASSERT_TRUE(by_ip.count("10.99.0.10") && by_ip.count("10.99.0.200"));
  EXPECT_EQ(by_ip["10.99.0.10"].Serial, "ACCC8E0000A1");
  EXPECT_EQ(by_ip["10.99.0.200"].Serial, "ACCC8E0000B2");
  for (const auto& [ip, d] : by_ip) {
    EXPECT_EQ(d.HTTPPort, 80);
    EXPECT_EQ(d.HTTPSPort, 0);
    EXPECT_EQ(d.Protocol, "HTTPScan");
    EXPECT_EQ(d.DeviceType, "TARN");
    EXPECT_EQ(d.ModelName, "");
  }
  // A range with a port probes that port and reports it.
  Hits on_port;
  // The range covers .39, .40 and .41, and only .40 has a device on 8081.
  ASSERT_TRUE(httpscan::Discover({"10.99.0.39-41:8081"}, on_port.Callback(),
                                 httpscan::Options{200, std::chrono::seconds(2)}));
  ASSERT_EQ(on_port.All().size(), 1u);
  EXPECT_EQ(on_port.All()[0].Serial, "ACCC8E0000D4");
  EXPECT_EQ(on_port.All()[0].HTTPPort, 8081);
  // One bad text fails the call before any probe.
  Hits none;
  // A device listens on the valid first address, so a scan that began probing before it had parsed
  // every range could leave a hit in none.
  auto bad = httpscan::Discover({"10.99.0.10", "nonsense"}, none.Callback());
  ASSERT_FALSE(bad);
  // rfind with position 0 is a prefix test: the wording up to the colon is fixed, the cause after
  // it is left open.
  EXPECT_EQ(bad.error().Message().rfind(
                "could not get an iterator for scan ranges [\"10.99.0.10\" \"nonsense\"]: ", 0),
            0u);
  EXPECT_TRUE(none.All().empty());
}

// Silent addresses keep each probe waiting until its timeout, so the slots fill up; refused probes
// would end too soon for that. The 512 addresses of the /23 need three rounds of 200, 200 and 112
// at 400 ms each. Exactly 200 in flight shows that the bound is both reached and kept.
TEST_F(DiscoveryLan, ScanOfSilentAddressesKeepsTheProbeBound) {
  ASSERT_TRUE(netns::AddSilentRoute("10.98.0.0", 23));
  Hits hits;
  httpscan::Stats stats;
  ASSERT_TRUE(httpscan::Discover({"10.98.0.0/23"}, hits.Callback(),
                                 httpscan::Options{200, milliseconds(400)}, &stats));
  EXPECT_EQ(stats.probed, 512u);
  EXPECT_EQ(stats.max_in_flight, 200u);
  EXPECT_TRUE(hits.All().empty());
}

// The probes go out from the reading thread itself, each not before its time, and a stop
// requested during the window ends it before the next probe.
TEST_F(DiscoveryLan, ProbesGoOutOnScheduleFromTheReadingThread) {
  using std::chrono::steady_clock;
  for (const bool stopEarly : {false, true}) {
    SCOPED_TRACE(stopEarly ? "stop after the second probe" : "whole window");
    auto sock =
        network::NewDiscoverySocket("224.0.0.251", "10.99.0.1", network::GetFreeUDPV4Port());
    ASSERT_TRUE(sock) << sock.error().Message();
    // A stop_source cannot be reset, so each round makes its own.
    std::stop_source stop;
    const auto reader = std::this_thread::get_id();
    const auto start = steady_clock::now();
    std::vector<steady_clock::duration> sent;
    bool elsewhere = false;
    // The vector holds four copies of one closure, and all of them capture by reference, so they
    // append to the same unlocked vector. That relies on the probes running on this thread, which
    // elsewhere checks.
    std::vector<std::function<void()>> probes(4, [&] {
      sent.push_back(steady_clock::now() - start);
      elsewhere = elsewhere || std::this_thread::get_id() != reader;
      if (stopEarly && sent.size() == 2) stop.request_stop();
    });
    common::ProbeAndReceive(**sock, common::Timing{milliseconds(10), milliseconds(2000)},
                            stop.get_token(), probes, [](const auto&) {});
    ASSERT_EQ(sent.size(), stopEarly ? 2u : 4u);
    for (std::size_t k = 0; k < sent.size(); ++k) {
      // Probe k is due at (k + 1) * 10 ms, so the first goes out no sooner than 10 ms and the
      // fourth no sooner than 40 ms. Only the lower bound is tested, since a busy machine may send
      // late.
      EXPECT_GE(sent[k], milliseconds(10) * static_cast<int>(k + 1));
    }
    EXPECT_FALSE(elsewhere);
    if (!stopEarly) {
      // The last probe is due at 40 ms, yet the call must go on receiving until the window closes.
      EXPECT_GE(steady_clock::now() - start, milliseconds(2000));
    }
  }
}

TEST_F(DiscoveryLan, AStopRequestEndsTheWindowsAndTheScanEarly) {
  // The /16 route takes in the whole /18 scanned below, 16384 addresses, so no probe there is
  // refused early.
  ASSERT_TRUE(netns::AddSilentRoute("10.97.0.0", 16));
  struct Ranges : common::ScanRanger {
    std::vector<std::string> ScanRanges() override { return {"10.97.0.0/18"}; }  // ~4 min
  } ranges;
  Handler h("", &ranges);
  std::stop_source stop;
  // Stopped once the multicast windows wait on the caller's thread.
  const std::atomic<pid_t> discovering{testing_support::ThisThread()};
  // The thread id is read before this lambda, because ThisThread() inside it would name the
  // stopper. A failed wait is only recorded and the stop still requested, so Discover does not run
  // its full length.
  std::jthread stopper([&] {
    EXPECT_TRUE(testing_support::WaitBlocked(discovering, testing_support::PollCalls()));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  h.Discover(stop.get_token());
  // Well before the 7 s windows, let alone the scan.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(DiscoveryLan, FullDiscoveryMergesTheThreeSources) {
  Sim a = StartSim("ACCC8E0000A1", At("10.99.0.10"));
  simdevice::LanOptions quiet = At("10.99.0.20");
  quiet.mdns = quiet.ssdp = false;  // found by the scan only
  Sim b = StartSim("ACCC8E0000B2", quiet);
  ASSERT_TRUE(a.lan && b.lan);
  struct Ranges : common::ScanRanger {
    std::vector<std::string> ScanRanges() override { return {"10.99.0.0/24"}; }
  } ranges;
  Handler h("", &ranges);
  auto found = h.Discover();
  std::map<std::string, DiscoveredDevice> by_serial;
  for (const auto& d : found) by_serial[d.Serial] = d;
  ASSERT_EQ(by_serial.size(), 2u);
  const auto& da = by_serial["ACCC8E0000A1"];
  EXPECT_EQ(da.IP, "10.99.0.10");
  EXPECT_EQ(da.HTTPPort, 80);
  // A Bonjour hit carries one port, and SSDP and scan hits have HTTPSPort 0, so 80 and 443
  // together on one device show that several hits were merged.
  EXPECT_EQ(da.HTTPSPort, 443);
  EXPECT_EQ(da.ModelName, "TARN Q1615 Mk III");
  const auto& db = by_serial["ACCC8E0000B2"];
  EXPECT_EQ(db.IP, "10.99.0.20");
  EXPECT_EQ(db.Protocol, "HTTPScan");
}

}  // namespace
}  // namespace discovery
