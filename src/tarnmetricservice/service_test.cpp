// The adapter over a real inventory, and the host's start of the metrics service: the track
// check before the wait, the wait (a timer) ended by stop, and the start anew after a repeated
// refusal.
#include "tarnmetricservice/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "devices/handler.h"
#include "pkg/digitalsignature/digitalsignature.h"
#include "tarnmetricservice/inventory.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"
#include "types/store_test.h"

namespace tarnmetrics {
namespace {

using namespace std::chrono_literals;

// Gives each test an inventory handler reading from the store of StoreTest. Put writes devices
// into that store, and Cfg builds a configuration over the handler.
class MetricsHostTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base's SetUp only returns from that function, so without this check
    // the lines below would go on with a store that may not be there.
    if (HasFatalFailure()) return;
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    inventory_ = std::make_shared<devices::Handler>(deps, devices::Settings{});
  }
  // The handler was given a bare pointer to the store, so it goes first, while the store still
  // exists.
  void TearDown() override { inventory_.reset(); }

  // The defaults pass each check of ToMetricsDevice. The change callback then spoils one field
  // before the device is committed, so a test names only what makes its device different.
  void Put(const std::string& serial, std::function<void(types::Device&)> change = {}) {
    types::Device d;
    d.DeviceID = serial;
    d.IsPartOfSite = true;
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    d.FirmwareVersion = "10.12.1";
    d.Username = "root";
    d.Password = "Secr3t!";
    d.DeviceType = "TARN";
    if (change) change(d);
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }

  // Leaves startDelay at its five minutes, so a test that gets as far as the wait has to stop it
  // or set a shorter one. The signer and the cloud client are unset, which is enough for tests
  // where the service never runs.
  Config Cfg() {
    Config c;
    c.cloudEnv = "dev";
    c.inventory = inventory_;
    c.orgID = "org-1";
    c.siteID = "site-1";
    c.trackName = "stable";
    c.version = "9.1.0";
    c.service.base_url = "https://metrics.test";
    c.service.key_dir = keys_.str();
    return c;
  }

  testing_support::TempDir keys_;
  std::shared_ptr<devices::Handler> inventory_;
};

TEST_F(MetricsHostTest, InventoryGivesUsableSiteDevicesBySerialAndOneOnItsOwn) {
  // Written with 3 before 1, so the ascending order checked below cannot come from the order of
  // the writes.
  Put("ACCC8E000003");
  Put("ACCC8E000001");
  Put("ACCC8E000002", [](auto& d) { d.IsPartOfSite = false; });
  Put("ACCC8E000004", [](auto& d) { d.FirmwareVersion.reset(); });
  testing_support::LogCapture log;
  device inv(*inventory_);
  auto got = inv.GetDevices();
  // Two of the four are left: ...002 is not part of the site, and ...004 has no firmware version,
  // which also causes the warning checked below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].SerialNumber, "ACCC8E000001");
  EXPECT_EQ(got[1].SerialNumber, "ACCC8E000003");
  EXPECT_EQ(got[1].Password, "Secr3t!");
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn, "omq/device: FirmwareVersion is nil"));
  // The password is handed to the caller but must not show up in the log.
  EXPECT_EQ(log.All().find("Secr3t!"), std::string::npos);

  auto one = inv.GetDevice("ACCC8E000003");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Username, "root");
  EXPECT_FALSE(inv.GetDevice("ACCC8E000002"));  // not in the site
  EXPECT_FALSE(inv.GetDevice("ACCC8E000004"));  // not usable
  EXPECT_FALSE(inv.GetDevice("ACCC8E0000FF"));  // unknown
}

TEST_F(MetricsHostTest, AnInvalidTrackFailsBeforeTheWait) {
  auto c = Cfg();
  // Not a key of the track table, so validateTrack refuses it.
  c.trackName = "development";
  c.startDelay = 24h;  // never waited out
  testing_support::LogCapture log;
  // A default stop token can never be stopped: if the track were checked after the wait, this call
  // would hang for 24 hours.
  auto st = New({}, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to validate track: invalid track");
  EXPECT_EQ(log.All().find("Waiting"), std::string::npos);

  // The host logs it once and does not start again: nothing waits.
  utils::Scheduler scheduler({.threads = 1, .name = "test-metrics"});
  Host host(c, scheduler);
  // Start runs Attempt on this thread, so the error is already logged when it returns and the test
  // needs no polling.
  host.Start();
  EXPECT_EQ(log.Messages(logger::LogLevel::kError),
            std::vector<std::string>{
                "OMQ could not be started: failed to validate track: invalid track"});
  EXPECT_EQ(scheduler.Waiting(), 0u);
}

TEST_F(MetricsHostTest, TheWaitEndsOnStop) {
  std::stop_source stop;
  // Requested before New is called, so the five-minute sleep ends at once. The "Waiting" line
  // still appears because it is logged before the sleep, and the stopped wait counts as success.
  stop.request_stop();
  testing_support::LogCapture log;
  EXPECT_TRUE(New(stop.get_token(), Cfg()));
  EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo, "Waiting 5m before starting OMQ..."));
  EXPECT_FALSE(log.Contains(logger::LogLevel::kInfo, "Starting OMQ..."));
}

// The host's wait is a timer of the scheduler, not a thread; a stop in it ends it at once and
// the service never starts.
TEST_F(MetricsHostTest, TheHostWaitsAsATimerUntilStop) {
  // A scheduler of its own makes the counts below cover this host's timer alone. It is declared
  // before the host because it must outlive it.
  utils::Scheduler scheduler({.threads = 1, .name = "test-metrics"});
  testing_support::LogCapture log;
  Host host(Cfg(), scheduler);
  host.Start();
  EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo, "Waiting 5m before starting OMQ..."));
  EXPECT_EQ(scheduler.Waiting(), 1u);
  // One thread is allowed, but none has been started while the timer is only waiting.
  EXPECT_EQ(scheduler.Threads(), 0u);
  host.Stop();
  EXPECT_FALSE(log.Contains(logger::LogLevel::kInfo, "Starting OMQ..."));
}

// Follows the whole cycle: the service onboards a key, has its tokens refused until it gives up,
// and Serve logs the failure and arms the pause, after which Attempt starts over.
TEST_F(MetricsHostTest, ARepeatedRefusalStartsTheServiceAnewAfterThePause) {
  Put("ACCC8E000001");
  // The CA and the leaf serve only to get an RSA private key in PEM form for the request signer.
  auto ca = certs::NewCA({.common_name = "site CA"});
  ASSERT_TRUE(ca);
  auto leaf = certs::NewLeaf(*ca, {.subject = {.common_name = "site-1"}}, certs::KeyType::kRSA2048);
  ASSERT_TRUE(leaf);
  auto key = digitalsignature::PrivateKey::FromPEM(leaf->key_pem);
  ASSERT_TRUE(key);
  // The client lambda runs while the service is on its own thread, hence the lock around the
  // counters. They are declared before the host, whose destructor joins that thread, so the
  // captured references stay valid.
  std::mutex mu;
  int onboards = 0, refused = 0;
  auto c = Cfg();
  c.signer = std::make_shared<digitalsignature::Handler>("org-1_site-1", *key);
  // The back end takes every new key and refuses every token.
  c.cloudClient = [&](const http::client::Request& r) -> errors::Result<http::client::Response> {
    std::lock_guard l(mu);
    http::client::Response resp;
    if (r.url.ends_with("/onboard")) {
      onboards++;
      resp.status_code = 200;
    } else {
      refused++;
      resp.status_code = 401;
    }
    return resp;
  };
  // Both waits lie between two failures, so both are cut to 1 ms for a second round to come
  // quickly.
  c.startDelay = 1ms;
  c.restartPause = 1ms;
  testing_support::LogCapture log;
  Host host(c);
  host.Start();
  // Built up in layers: the prefix from LogFailure, the wrapping from RunService, then the text of
  // the error itself.
  const std::string line =
      "OMQ could not be started: failed to start OMQ: repeatedly failed to onboard";
  auto failures = [&] {
    auto m = log.Messages(logger::LogLevel::kError);
    return std::count(m.begin(), m.end(), line);
  };
  // A second failure can only come from a second start, which proves that the pause led to a new
  // attempt.
  EXPECT_TRUE(testing_support::Eventually([&] { return failures() >= 2; }));
  host.Stop();
  std::lock_guard l(mu);
  EXPECT_GE(onboards, 2);  // each start registers a key before its refusal
  EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo, "Starting OMQ again in 1ms"));
}

}  // namespace
}  // namespace tarnmetrics
