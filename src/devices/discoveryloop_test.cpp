#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "devices/fakes_test.h"
#include "devices/handler.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "testing/blocked/blocked.h"
#include "testing/eventually/eventually.h"
#include "testing/netns/netns.h"
#include "testing/simdevice/lan.h"
#include "testing/simdevice/simdevice.h"
#include "types/policy.h"
#include "types/site.h"

namespace devices {
namespace {

using testing_support::Eventually;

using common::DiscoveredDevice;
using std::chrono::milliseconds;
using V = std::vector<std::string>;

// Records each job instead of running it. The handler calls it from background tasks while the
// test reads, hence the lock and the copy that Calls returns.
class FakeInspections : public InspectionStarter {
 public:
  struct Call {
    DiscoveredDevice device;
    bool force, discovered;
  };
  void StartInspectJob(const DiscoveredDevice& d, bool force, bool discovered) override {
    std::lock_guard l(mu_);
    calls_.push_back({d, force, discovered});
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Discovery sources that report what the test sets, and count their runs.
struct FakeNetwork {
  std::mutex mu;
  std::vector<DiscoveredDevice> mdns, scan;
  std::vector<V> scanned;
  int full_runs = 0;

  // The first function stands for multicast discovery and the second for the range scan. Just the
  // first counts in full_runs, which lets a test tell a full discovery from a one-time scan. The
  // lambdas hold this, so the struct must outlive the handler that uses them.
  discovery::Sources Sources() {
    return discovery::Sources{
        [this](const common::DiscoverCallback& cb, std::stop_token) -> errors::Status {
          std::vector<DiscoveredDevice> hits;
          {
            std::lock_guard l(mu);
            ++full_runs;
            hits = mdns;
          }
          // The hits are copied under the lock and reported after it is released, so the callback
          // does not run with mu held.
          for (const auto& h : hits) cb(h);
          return errors::Ok();
        },
        [this](const V& ranges, const common::DiscoverCallback& cb,
               std::stop_token) -> errors::Status {
          std::vector<DiscoveredDevice> hits;
          {
            std::lock_guard l(mu);
            scanned.push_back(ranges);
            hits = scan;
          }
          for (const auto& h : hits) cb(h);
          return errors::Ok();
        }};
  }
  int FullRuns() {
    std::lock_guard l(mu);
    return full_runs;
  }
  std::vector<V> Scanned() {
    std::lock_guard l(mu);
    return scanned;
  }
};

// The 0 is the HTTPS port. With a nonzero port given, the challenge check in StartInspections
// therefore uses plain HTTP on that port.
DiscoveredDevice Hit(std::string serial, std::string ip, int port, std::string proto) {
  return DiscoveredDevice{std::move(serial), std::move(ip), port, 0, std::move(proto), "TARN", ""};
}

class DiscoveryLoopTest : public types::testing::StoreTest {
 protected:
  // The site is stored before the handler starts, so the first timer round already finds its
  // setting. The ranges span two entries, which lets a test check that they are joined in order.
  // real_network swaps in the real sources.
  void StartHandler(bool automatic, bool real_network = false) {
    types::Site site;
    site.ID = "site-1";
    site.AutomaticDeviceDiscovery = automatic;
    site.IPRanges = std::vector<types::IPRanges>{{"r1", "office", {"10.0.0.0/24"}},
                                                 {"r2", "lab", {"10.0.1.1-9", "10.0.2.5:8080"}}};
    Put(site);
    Dependencies deps;
    deps.eventSource = store_.get();
    deps.inspections = inspections_;
    handler_ = std::make_unique<Handler>(deps, Settings{});
    handler_->SetDiscovery(std::make_shared<discovery::Handler>(
        "", handler_.get(), real_network ? discovery::NetworkSources() : network_.Sources()));
    handler_->Start();
  }
  void TearDown() override { handler_.reset(); }

  template <class T>
  void Put(const T& v) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(v);
    tx.MustCommit();
  }
  types::Device Get(const std::string& id) {
    auto tx = store_->MustBegin(false);
    types::Device d;
    tx.MustGet(id, &d);
    tx.MustRollback();
    return d;
  }
  // Waits for the expected number and then for the background tasks, so that a surplus job shows
  // up in the count too. A timeout does not fail here; the caller's check of the size does.
  std::vector<FakeInspections::Call> Started(size_t at_least) {
    Eventually([&] { return inspections_->Calls().size() >= at_least; });
    handler_->WaitForBackgroundTasks();
    return inspections_->Calls();
  }

  std::shared_ptr<FakeInspections> inspections_ = std::make_shared<FakeInspections>();
  FakeNetwork network_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(DiscoveryLoopTest, FullDiscoveryInspectsHitsAndMarksOutsideDevicesNotFound) {
  // Four devices, one for each outcome: gone is outside the site and not found, local is not found
  // but on loopback, site is not found but belongs to the site, and found is reported by the
  // network. Just the first may change its state.
  auto gone = testing::NewDevice("ACCC8E000001", "10.0.0.1");
  gone.NetworkStatus = types::NetworkStatus::kReachable;
  auto local = testing::NewDevice("ACCC8E000002", "127.0.0.1");
  local.NetworkStatus = types::NetworkStatus::kReachable;
  auto site = testing::NewDevice("ACCC8E000003", "10.0.0.3");
  site.IsPartOfSite = true;
  site.NetworkStatus = types::NetworkStatus::kReachable;
  auto found = testing::NewDevice("ACCC8E000004", "10.0.0.4");
  found.NetworkStatus = types::NetworkStatus::kReachable;
  for (const auto& d : {gone, local, site, found}) Put(d);
  // The second hit has no valid serial and must be dropped before inspection, which is why one job
  // is expected for two hits.
  network_.mdns = {Hit("ACCC8E000004", "10.0.0.4", 80, "Bonjour"),
                   Hit("not-a-serial", "10.0.0.9", 80, "Bonjour")};
  StartHandler(/*automatic=*/false);

  handler_->Discover();
  auto calls = Started(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device.Serial, "ACCC8E000004");
  EXPECT_EQ(calls[0].device.IP, "10.0.0.4");
  EXPECT_FALSE(calls[0].force);
  EXPECT_TRUE(calls[0].discovered);
  // Marking comes after the jobs are started, so it has to be polled for. All marks are committed
  // in one transaction: once this one is visible, a wrong mark on the other three would be as
  // well, and the checks below need no wait.
  ASSERT_TRUE(Eventually(
      [&] { return Get("ACCC8E000001").NetworkStatus == types::NetworkStatus::kDisconnected; }));
  EXPECT_EQ(Get("ACCC8E000002").NetworkStatus, types::NetworkStatus::kReachable);  // loopback
  EXPECT_EQ(Get("ACCC8E000003").NetworkStatus, types::NetworkStatus::kReachable);  // site device
  EXPECT_EQ(Get("ACCC8E000004").NetworkStatus, types::NetworkStatus::kReachable);  // found
  // The full discovery scanned the site's ranges, entry by entry in stored order.
  EXPECT_EQ(network_.Scanned().at(0), (V{"10.0.0.0/24", "10.0.1.1-9", "10.0.2.5:8080"}));
  EXPECT_EQ(handler_->ScanRanges(), (V{"10.0.0.0/24", "10.0.1.1-9", "10.0.2.5:8080"}));
}

TEST_F(DiscoveryLoopTest, TheTimerRunsDiscoveryOnlyWhileAutomaticDiscoveryIsOn) {
  StartHandler(/*automatic=*/true);
  EXPECT_TRUE(Eventually([&] { return network_.FullRuns() == 1; }));
  handler_.reset();
  // Reset without the lock, which is fine here because the handler that used the sources is gone.
  network_.full_runs = 0;
  StartHandler(/*automatic=*/false);
  // Waits until a timer round has finished. Without this, the check for zero runs could pass just
  // because the timer had not fired yet.
  ASSERT_TRUE(Eventually([&] { return handler_->TimerRounds() >= 1; }));
  EXPECT_EQ(network_.FullRuns(), 0);
  // A change of the site's address ranges still asks for one.
  types::Site change;
  change.ID = "site-1";
  change.IPRanges = std::vector<types::IPRanges>{{"r3", "new", {"10.5.0.0/24"}}};
  // Automatic discovery is off in this handler, so the run that follows comes from the changed
  // ranges and not from the timer.
  Put(change);
  EXPECT_TRUE(Eventually([&] { return network_.FullRuns() == 1; }));
}

TEST_F(DiscoveryLoopTest, OneTimeScansAreCheckedThenRunInTheLoop) {
  network_.scan = {Hit("ACCC8E000007", "10.7.0.7", 80, "HTTPScan")};
  StartHandler(/*automatic=*/false);
  // One bad entry refuses the whole request, although the first range is valid.
  auto bad = handler_->DiscoverOnce({"10.0.0.1", "abc"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unable to parse subrange abc: invalid sub range \"abc\", invalid range abc, range was "
            "not properly formatted");
  // A /17 holds 32,768 addresses, above the limit of 25,600. The /18 below holds 16,384 and is
  // accepted.
  auto big = handler_->DiscoverOnce({"10.0.0.0/17"});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(types::ErrIPRangeCountTooLarge));
  EXPECT_EQ(big.error().Message(), "ip range count is larger than allowed (25600)");
  EXPECT_TRUE(network_.Scanned().empty());

  ASSERT_TRUE(handler_->DiscoverOnce({"10.7.0.0/18"}));
  auto calls = Started(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device.Serial, "ACCC8E000007");
  EXPECT_TRUE(calls[0].discovered);
  // The source gets the text as it was given, and just this one request: the two refused ones were
  // not queued.
  EXPECT_EQ(network_.Scanned(), std::vector<V>{{"10.7.0.0/18"}});
  EXPECT_EQ(network_.FullRuns(), 0);  // a scan is no full discovery
}

TEST_F(DiscoveryLoopTest, AHitNeverMovesASiteDeviceToAnAddressThatNamesAnotherSerial) {
  simdevice::Options o;
  // Two simulated devices on loopback: one names a foreign serial, the other the serial of the
  // site device. Both hits in the first round point at the first one's port.
  o.serial = "ACCC8E0000FF";  // the device really at that address
  auto impostor = simdevice::SimDevice::Start(o);
  o.serial = "ACCC8E0000A1";
  auto moved = simdevice::SimDevice::Start(o);
  ASSERT_TRUE(impostor && moved);
  auto site = testing::NewDevice("ACCC8E0000A1", "10.0.0.1");
  site.IsPartOfSite = true;
  Put(site);
  auto outside = testing::NewDevice("ACCC8E0000B2", "10.0.0.2");
  Put(outside);
  // Both hits claim a serial that the device at that port does not have. The first would move a
  // site device, so it is checked and dropped. The second concerns a device outside the site,
  // which is inspected without a challenge.
  network_.mdns = {Hit("ACCC8E0000A1", "127.0.0.1", (*impostor)->Port(), "Bonjour"),
                   Hit("ACCC8E0000B2", "127.0.0.1", (*impostor)->Port(), "Bonjour")};
  StartHandler(/*automatic=*/false);
  handler_->Discover();
  auto calls = Started(1);
  ASSERT_EQ(calls.size(), 1u);  // only the device outside the site
  EXPECT_EQ(calls[0].device.Serial, "ACCC8E0000B2");

  // The same answer from the device itself is taken.
  network_.mdns = {Hit("ACCC8E0000A1", "127.0.0.1", (*moved)->Port(), "Bonjour")};
  handler_->Discover();
  // The recorded jobs add up over both discoveries, so the new one is the second entry.
  calls = Started(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].device.Serial, "ACCC8E0000A1");
}

// On a private network namespace (loopback with 10.99.0.1/24): one device answers mDNS, SSDP
// and the scan, another only the scan of the site's range; each gets one inspection job with
// what the sources found together.
TEST_F(DiscoveryLoopTest, MergedHitsFromTheNetworkStartInspectionJobs) {
  // Entered before the simulators and the handler start, because on Linux a new thread inherits
  // the network namespace of the thread that creates it.
  auto ns = netns::ScopedNetns::Enter();
  if (!ns) SC_SKIP_MISSING() << "no private network namespace: " << ns.error().Message();
  std::vector<std::unique_ptr<simdevice::SimDevice>> sims;
  std::vector<std::unique_ptr<simdevice::LanFace>> faces;
  for (const auto& [serial, address, multicast] :
       {std::tuple{"ACCC8E0000A1", "10.99.0.10", true},
        std::tuple{"ACCC8E0000B2", "10.99.0.20", false}}) {
    simdevice::Options o;
    o.serial = serial;
    auto d = simdevice::SimDevice::Start(o);
    ASSERT_TRUE(d);
    simdevice::LanOptions lo;
    lo.address = address;
    // The second device stays silent on multicast, so the range scan alone can find it.
    lo.mdns = lo.ssdp = multicast;
    auto f = simdevice::LanFace::Start(**d, lo);
    ASSERT_TRUE(f) << f.error().Message();
    sims.push_back(std::move(*d));
    faces.push_back(std::move(*f));
  }
  // With automatic discovery off the timer starts no run, so the change of ranges below is what
  // triggers the discovery.
  StartHandler(/*automatic=*/false, /*real_network=*/true);
  types::Site ranges;
  ranges.ID = "site-1";
  ranges.IPRanges = std::vector<types::IPRanges>{{"r1", "cameras", {"10.99.0.0/24"}}};
  Put(ranges);  // the change of ranges asks for a full discovery
  auto calls = Started(2);
  handler_.reset();  // no second discovery may add calls while we look
  std::map<std::string, DiscoveredDevice> by_serial;
  for (const auto& c : calls) {
    EXPECT_TRUE(c.discovered);
    EXPECT_FALSE(c.force);
    // The emplace fails for a serial that is already in the map, so a second job for the same
    // device is caught here.
    EXPECT_TRUE(by_serial.emplace(c.device.Serial, c.device).second) << c.device.Serial;
  }
  ASSERT_EQ(by_serial.size(), 2u);
  // The device was found by several sources but has one job. An SSDP description with an http
  // address leaves the HTTPS port at 0, so 443 beside the model name shows that the hits were
  // merged.
  EXPECT_EQ(by_serial["ACCC8E0000A1"].IP, "10.99.0.10");
  EXPECT_EQ(by_serial["ACCC8E0000A1"].HTTPPort, 80);
  EXPECT_EQ(by_serial["ACCC8E0000A1"].HTTPSPort, 443);
  EXPECT_EQ(by_serial["ACCC8E0000A1"].ModelName, "TARN Q1615 Mk III");
  EXPECT_EQ(by_serial["ACCC8E0000B2"].IP, "10.99.0.20");
  EXPECT_EQ(by_serial["ACCC8E0000B2"].Protocol, "HTTPScan");
}

TEST(DiscoverDone, AnOfferReachesOnlyAWaitingReader) {
  DiscoverDone done;
  done.Offer(true);  // nobody waits: dropped
  // -1 means that the reader is still waiting, 0 or 1 is the value it got, and 2 means it was
  // stopped.
  std::atomic<int> got{-1};
  std::jthread reader([&](std::stop_token st) {
    auto v = done.Wait(st);
    got = v ? static_cast<int>(*v) : 2;
  });
  // An offer made before the reader has registered is dropped, so the offer is repeated until one
  // arrives. The value is false, unlike the first offer, so a final 0 proves that the early true
  // was not kept.
  ASSERT_TRUE(Eventually([&] {
    done.Offer(false);
    return got != -1;
  }));
  reader.join();
  EXPECT_EQ(got, 0);
  // Stays 0 until the thread has stored its id. The test then waits until that thread blocks in a
  // futex call, so that the stop hits a reader already inside Wait.
  std::atomic<pid_t> tid{0};
  std::jthread stopped([&](std::stop_token st) {
    tid = testing_support::ThisThread();
    EXPECT_FALSE(done.Wait(st));
  });
  // Stopped while it waits (a stop before the wait is the token's own business).
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::FutexCalls()));
  // The jthread joins when it is destroyed, so the check inside the thread has run before the test
  // ends.
  stopped.request_stop();
}

TEST(DiscoverDone, TheLatestOfferComesWithAStreamOfEveryLaterOne) {
  DiscoverDone done;
  done.Offer(false);  // nobody waits or observes: still counted
  done.Offer(true);
  // Two offers came before, so the state says 2 and the stream starts empty: earlier offers are
  // summed up in the state and not replayed.
  auto [latest, later] = done.ObserveLatest();
  EXPECT_EQ(latest.offers, 2u);
  EXPECT_TRUE(latest.value);
  EXPECT_FALSE(later.HasNext());
  // Both offers are kept in order although nobody reads between them. The stream gives numbers 3
  // and 4, not just the newest, so an observer can see a start and its finish as separate events.
  done.Offer(false);  // nobody reads the stream: the offer does not wait
  done.Offer(true);
  ASSERT_TRUE(later.HasNext());
  const auto& third = later.Next();
  EXPECT_EQ(third.offers, 3u);
  EXPECT_FALSE(third.value);
  ASSERT_TRUE(later.HasNext());
  const auto& fourth = later.Next();
  EXPECT_EQ(fourth.offers, 4u);
  EXPECT_TRUE(fourth.value);
  EXPECT_FALSE(later.HasNext());
}

}  // namespace
}  // namespace devices
