/*
 * Drives the handler with fake sources that call the callback directly, so no network is involved.
 * Fake builds sources from fixed hit lists, FixedRanges supplies the scan ranges, and tests that
 * need errors or thread identities write their own lambdas. Together they pin the merge by serial,
 * the filter, the choice of ranges, error logging, callback lifetime and the thread each source
 * runs on.
 */
#include "devices/discovery/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/logcapture/logcapture.h"

namespace discovery {
namespace {

using common::DiscoveredDevice;

// A port of 0 or an empty model means the source did not learn it, which is what the merge checks
// before it overwrites a field.
DiscoveredDevice Hit(std::string serial, std::string ip, int http, int https, std::string proto,
                     std::string model = "") {
  return DiscoveredDevice{std::move(serial), std::move(ip), http, https, std::move(proto), "TARN",
                          std::move(model)};
}

struct FixedRanges : common::ScanRanger {
  std::vector<std::string> ranges;
  std::vector<std::string> ScanRanges() override { return ranges; }
};

// Sources that report the given hits: mDNS's, then SSDP's on the multicast source.
Sources Fake(std::vector<DiscoveredDevice> bonjour, std::vector<DiscoveredDevice> ssdp,
             std::vector<DiscoveredDevice> scan, std::vector<std::string>* scanned = nullptr) {
  // The hit lists are copied into the lambdas, but scanned is a plain pointer, so the vector
  // behind it must outlive every call of the source.
  return Sources{
      [bonjour, ssdp](const common::DiscoverCallback& cb, std::stop_token) -> errors::Status {
        for (const auto& h : bonjour) cb(h);
        for (const auto& h : ssdp) cb(h);
        return errors::Ok();
      },
      [scan, scanned](const std::vector<std::string>& r, const common::DiscoverCallback& cb,
                      std::stop_token) -> errors::Status {
        if (scanned) *scanned = r;
        for (const auto& h : scan) cb(h);
        return errors::Ok();
      }};
}

TEST(DiscoveryHandler, MergesBySerialWhicheverSourceComesFirst) {
  const auto mdns = Hit("ACCC8E012345", "10.0.0.5", 0, 443, "Bonjour");
  const auto ssdp = Hit("ACCC8E012345", "10.0.0.6", 80, 0, "SSDP", "TARN Q1615");
  // mDNS first, then SSDP first: ports and model merge, IP/protocol are the first hit's.
  for (bool mdns_first : {true, false}) {
    // Both hits go through the first list of Fake whatever their protocol text says, because only
    // the order of arrival matters to the merge.
    std::vector<DiscoveredDevice> order =
        mdns_first ? std::vector{mdns, ssdp} : std::vector{ssdp, mdns};
    FixedRanges r;
    Handler h("", &r, Fake(order, {}, {}));
    auto got = h.Discover();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].HTTPPort, 80);
    EXPECT_EQ(got[0].HTTPSPort, 443);
    EXPECT_EQ(got[0].ModelName, "TARN Q1615");
    // IP and protocol are never merged, so they show which hit created the entry.
    EXPECT_EQ(got[0].IP, mdns_first ? "10.0.0.5" : "10.0.0.6");
    EXPECT_EQ(got[0].Protocol, mdns_first ? "Bonjour" : "SSDP");
  }
}

TEST(DiscoveryHandler, InvalidSerialsAndPrefixAreDroppedBeforeTheyTouchTheTable) {
  // In order: lower case, 11 characters, 13 characters, colons, 12 characters with a hyphen among
  // them, and empty. The hyphen case passes the length check and fails only on the character
  // check.
  const std::vector<std::string> bad = {"accc8e012345",      "ACCC8E01234",  "ACCC8E0123456",
                                        "AC:CC:8E:01:23:45", "ACCC8E-12345", ""};
  std::vector<DiscoveredDevice> hits;
  for (const auto& s : bad) hits.push_back(Hit(s, "10.0.0.9", 1, 1, "Bonjour", "x"));
  hits.push_back(Hit("B8A44F000001", "10.0.0.2", 80, 0, "SSDP"));
  hits.push_back(Hit("ACCC8E000001", "10.0.0.1", 80, 0, "SSDP"));
  FixedRanges r;
  // Eight hits go in and only the two valid serials come out. With the prefix below, one of those
  // two is left.
  EXPECT_EQ(Handler("", &r, Fake(hits, {}, {})).Discover().size(), 2u);
  auto only = Handler("ACCC8E", &r, Fake(hits, {}, {})).Discover();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Serial, "ACCC8E000001");
}

TEST(DiscoveryHandler, ScanGetsTheRangesOfTheMomentAndOnceScanKeepsTheFirstAnswer) {
  FixedRanges r;
  r.ranges = {"10.0.0.0/30", "10.0.1.1-3:8080"};
  std::vector<std::string> scanned;
  // Same serial at two addresses and no model in either, so the second hit does not replace the
  // first in DiscoverIPRangeOnce.
  const std::vector<DiscoveredDevice> scan = {Hit("ACCC8E000001", "10.0.0.1", 80, 0, "HTTPScan"),
                                              Hit("ACCC8E000001", "10.0.1.2", 8080, 0, "HTTPScan")};
  Handler h("", &r, Fake({}, {}, scan, &scanned));
  h.Discover();
  // The ranges are not empty, so the fake scan wrote scanned on another thread. Discover has
  // joined that thread before it returns, which makes this plain read sound.
  EXPECT_EQ(scanned, r.ranges);
  auto once = h.DiscoverIPRangeOnce({"10.9.0.0/24"});
  // The configured ranges are still set, so this shows that the one-off scan uses its argument and
  // does not ask the ranger.
  EXPECT_EQ(scanned, std::vector<std::string>{"10.9.0.0/24"});
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].IP, "10.0.0.1");
}

TEST(DiscoveryHandler, FailingSourcesLogOneLineAndKeepTheOtherHits) {
  testing_support::LogCapture logs;
  FixedRanges r;
  Sources s{[](const common::DiscoverCallback&, std::stop_token) -> errors::Status {
              return errors::Fail("no ssdp socket");
            },
            [](const std::vector<std::string>&, const common::DiscoverCallback& cb,
               std::stop_token) -> errors::Status {
              cb(Hit("ACCC8E000001", "10.0.0.1", 80, 0, "HTTPScan"));
              return errors::Fail("scan refused");
            }};
  // With no ranges the scan runs and fails first, on this thread. The multicast error is still the
  // one logged, since the handler checks results in a fixed order.
  auto got = Handler("", &r, s).Discover();
  // The scan reported its hit before it failed, and a source's error does not discard what it
  // already delivered.
  EXPECT_EQ(got.size(), 1u);
  std::vector<std::string> warned;
  for (const auto& m : logs.Messages(logger::LogLevel::kWarn)) {
    if (m.rfind("Error in discovery: ", 0) == 0) warned.push_back(m);
  }
  EXPECT_EQ(warned, std::vector<std::string>{"Error in discovery: no ssdp socket"});
}

// Passes by not crashing: the copied callback has to keep the table and the prefix alive by
// itself.
TEST(DiscoveryHandler, LateHitsAfterTheCallReturnedAreHarmless) {
  common::DiscoverCallback kept;
  FixedRanges r;
  {
    Sources s = Fake({}, {}, {});
    s.multicast = [&](const common::DiscoverCallback& cb, std::stop_token) -> errors::Status {
      kept = cb;  // as a description fetch that outlives the source
      cb(Hit("ACCC8E000001", "10.0.0.1", 80, 0, "SSDP"));
      return errors::Ok();
    };
    Handler h("", &r, s);
    EXPECT_EQ(h.Discover().size(), 1u);
  }  // the handler is gone too
  // Declared after kept, so these threads join before the callback they use is destroyed.
  std::vector<std::jthread> late;
  for (int i = 0; i < 8; ++i) {
    // Eight threads hit the same table at once with serials ACCC8E000000 to ACCC8E000007. The one
    // for i = 1 meets the stored entry and takes the merge path, the others insert.
    late.emplace_back(
        [&, i] { kept(Hit("ACCC8E00000" + std::to_string(i), "10.0.0.2", 80, 0, "SSDP")); });
  }
}

// mDNS and SSDP run together on the caller's thread; the scan runs beside them only when it
// has ranges.
TEST(DiscoveryHandler, TheMulticastSourceRunsOnTheCallersThread) {
  testing_support::LogCapture logs;
  for (const bool with_ranges : {false, true}) {
    SCOPED_TRACE(with_ranges ? "with ranges" : "no ranges");
    FixedRanges r;
    if (with_ranges) r.ranges = {"10.0.0.0/30"};
    // Written inside the sources and read after Discover has returned, by which time a scan thread
    // has been joined.
    std::thread::id multicast_on, scan_on;
    Sources s;
    s.multicast = [&](const common::DiscoverCallback& cb, std::stop_token) -> errors::Status {
      multicast_on = std::this_thread::get_id();
      cb(Hit("ACCC8E000001", "10.0.0.1", 0, 443, "Bonjour"));
      return errors::Fail("no ssdp socket");
    };
    s.httpscan = [&](const std::vector<std::string>&, const common::DiscoverCallback& cb,
                     std::stop_token) -> errors::Status {
      scan_on = std::this_thread::get_id();
      cb(Hit("ACCC8E000002", "10.0.0.2", 80, 0, "HTTPScan"));
      return errors::Ok();
    };
    // The serials differ, so nothing merges and both hits must arrive, also when the two sources
    // report from different threads.
    EXPECT_EQ(Handler("", &r, s).Discover().size(), 2u);
    EXPECT_EQ(multicast_on, std::this_thread::get_id());
    // Without ranges both ids are the caller's. With ranges the scan's id must differ, and the
    // caller's id cannot be reused because its thread is still running.
    EXPECT_EQ(scan_on == std::this_thread::get_id(), !with_ranges);
  }
  // One warning for each of the two rounds; the scan succeeds in both and adds none.
  EXPECT_EQ(logs.Messages(logger::LogLevel::kWarn),
            (std::vector<std::string>(2, "Error in discovery: no ssdp socket")));
}

}  // namespace
}  // namespace discovery
