/*
 * Checks the inspection in three layers: its pure rules, whole jobs against simulated devices on
 * the local host, and the daily network-loss counter with events built by hand. The device tests
 * store a record, start jobs through the inspection or the inventory's Handler, and then compare
 * the stored record with what the simulated device saw and now holds. Since jobs and the counter
 * work in the background, results are awaited with WaitIdle or by polling, not with fixed sleeps.
 * The counter tests mostly call it directly and move its clock by hand.
 */
#include "devices/inspection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utils/scheduler.h"
#include "devices/handler.h"
#include "devices/inspect_job.h"
#include "devicetools/ops/image.h"
#include "devicetools/ops/images_test.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/restart/restart.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "testing/eventually/eventually.h"
#include "testing/simdevice/fleet.h"
#include "types/store_test.h"

namespace devices {
namespace {

using namespace std::chrono_literals;

// ---- small rules ----

TEST(InspectionRulesTest, PauseSpreadsAPassOverEveryStartedHundred) {
  struct Case {
    std::size_t n;
    std::int64_t ns;
  };
  // Worked for 150: 150 / 100 + 1 = 2 started hundreds, so 120 s / 150 = 0.8 s. For 250 it is 180
  // s / 250 = 0.72 s. The 99 case shows that the fraction of a nanosecond is dropped.
  for (const auto& c : {Case{1, 60'000'000'000}, Case{30, 2'000'000'000}, Case{99, 606'060'606},
                        Case{100, 1'200'000'000}, Case{150, 800'000'000}, Case{250, 720'000'000}}) {
    EXPECT_EQ(InspectionPause(c.n, 60s).count(), c.ns) << c.n;
  }
}

TEST(InspectionRulesTest, HostPartAndPresentationURL) {
  EXPECT_EQ(HostPart("2001:db8::5", 443), "[2001:db8::5]:443");
  EXPECT_EQ(HostPart("10.0.0.1", 80), "10.0.0.1:80");
  struct Case {
    std::optional<types::HTTPSStatus> https;
    std::optional<std::int64_t> http_port, https_port;
    std::string url;
  };
  // HTTPS is chosen only when it is supported and its port is not zero; the second and third case
  // each break one of the two conditions. Without any port the URL carries none.
  for (const auto& c : {
           Case{types::HTTPSStatus::kSupported, 80, 8443, "https://10.0.0.1:8443/"},
           Case{types::HTTPSStatus::kSupported, 80, 0, "http://10.0.0.1:80/"},
           Case{types::HTTPSStatus::kNotSupported, 80, 443, "http://10.0.0.1:80/"},
           Case{std::nullopt, std::nullopt, std::nullopt, "http://10.0.0.1/"},
       }) {
    types::Device d;
    d.IP = "10.0.0.1";
    d.HTTPSStatus = c.https;
    d.HTTPPort = c.http_port;
    d.HTTPSPort = c.https_port;
    UpdatePresentationURI(d);
    EXPECT_EQ(d.PresentationURL, c.url);
  }
}

TEST(InspectionRulesTest, JSONPathStopsAtTheFirstNonObject) {
  auto j = nlohmann::json::parse(R"({"a": {"b": "x", "c": {"d": 1}}, "e": 5})");
  EXPECT_EQ(*FetchJSONMapVal(j, "a.b"), "x");
  // The walk ends at "e", whose value is a number, so "f" and "g" are not looked up.
  EXPECT_EQ(*FetchJSONMapVal(j, "e.f.g"), 5) << "a non-object is returned although parts remain";
  EXPECT_EQ(FetchJSONMapVal(j, "a.c"), nullptr) << "every part names an object";
  EXPECT_EQ(FetchJSONMapVal(j, "a.z"), nullptr);
}

TEST(InspectionRulesTest, ParamListLines) {
  // Five lines give three entries: the one without "=" adds none, and the second root.A replaces
  // the first. root.B is split at its first "=" only, and the spaces around root.C's value stay.
  auto m = ParseParamList("root.A=1\r\nroot.B=x=y\nno equals\nroot.A=2\nroot.C= spaced ");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["root.A"], "2");
  EXPECT_EQ(m["root.B"], "x=y");
  EXPECT_EQ(m["root.C"], " spaced ");
  // The middle line of 70 KiB is over the 64 KiB limit. What was read before it is kept; what
  // follows is lost.
  std::string huge = "root.D=1\n" + std::string(70 * 1024, 'x') + "\nroot.E=2\n";
  auto cut = ParseParamList(huge);
  EXPECT_TRUE(cut.count("root.D"));
  EXPECT_FALSE(cut.count("root.E")) << "reading ends at an over-long line";
}

TEST(InspectionRulesTest, ThumbnailOnceADayAtLocalNoon) {
  const auto offset = std::chrono::seconds(2 * 3600);
  auto local = [&](int day, int hour, int min) {
    // Date takes its fields as UTC. Taking the offset away and then showing the result at that
    // offset gives the wanted wall clock: 12:30 becomes the instant 10:30 UTC, shown as 12:30 at
    // +2 h.
    return timeutil::Time::Date(2026, 12, day, hour, min).Add(-offset).In(offset);
  };
  types::Device d;
  d.LastSnapshotTime = local(26, 12, 10);
  EXPECT_TRUE(ShouldFetchSnapshot(d, local(27, 12, 30)));
  // The last thumbnail is from the day before, so only the hour, 13 instead of 12, holds it back.
  EXPECT_FALSE(ShouldFetchSnapshot(d, local(27, 13, 0)));
  EXPECT_FALSE(ShouldFetchSnapshot(d, local(26, 12, 50))) << "already taken today";
  d.LastSnapshotTime.reset();
  EXPECT_TRUE(ShouldFetchSnapshot(d, local(27, 12, 0)));
  EXPECT_EQ(RandomString(8).size(), 8u);
  // Two equal draws out of 62^16 strings are too unlikely to make this test flaky.
  EXPECT_NE(RandomString(16), RandomString(16));
}

// ---- against simulated devices ----

std::string CameraJPEG() {
  return devicetools::ops::EncodeJPEG(devicetools::ops::Quadrants(160, 90), 90).value();
}

// A camera of the fleet as the snapshot operations need it.
void MakeCamera(simdevice::SimDevice& dev, const std::string& jpeg) {
  dev.SetParamNamesAsRequested(true);
  dev.SetParam("root.Properties.Image.Format", "jpeg,mjpeg");
  dev.SetParam("root.Properties.Image.Resolution", "160x90");
  dev.SetImage("160x90", jpeg);
}

class InspectionTest : public types::testing::StoreTest {
 protected:
  // The assertion leaves only this helper when the fleet fails to start, so fleet_ is then still
  // null in the test that called it.
  void StartFleet(std::size_t n) {
    auto f = simdevice::Fleet::Start({.count = n, .device = {}, .worker_threads = 8});
    ASSERT_TRUE(f) << f.error().Message();
    fleet_ = std::move(*f);
    std::string jpeg = CameraJPEG();
    for (std::size_t i = 0; i < n; ++i) MakeCamera(fleet_->Device(i), jpeg);
  }

  // The stored record of a fleet device: reachable once, root credentials.
  void Seed(std::size_t i, bool site = true) {
    auto& dev = fleet_->Device(i);
    types::Device d;
    d.DeviceID = dev.Serial();
    d.IP = "127.0.0.1";
    d.HTTPPort = dev.Port();
    d.HTTPSPort = 1;  // nothing listens there: HTTPS not supported
    d.PresentationURL = dev.URL();
    d.Username = "root";
    d.Password = "pass";
    d.IsPartOfSite = site;
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }

  // Builds the inspection without starting its loop or its loss counter, so that a test decides
  // itself when each job runs. A test that needs either of them calls its Start.
  void StartInspection(InspectionSettings s = Quick()) {
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
    repo_ = std::make_unique<Repository>(*store_, nullptr);
    InspectionDeps deps{store_.get(), repo_.get(), std::make_shared<users::Handler>(cgi), observer};
    inspection_ = std::make_unique<Inspection>(deps, db_, s);
  }

  // Short timings for tests: two retries make three calls of a failing step, 20 ms apart, and a
  // pass over 50 devices starts one every 2 s / 50 = 40 ms. Host name look-up is off, so no test
  // depends on the machine's name service.
  static InspectionSettings Quick() {
    InspectionSettings s;
    s.passTimePerHundred = 2s;
    s.emptyPoll = 100ms;
    s.retries = 2;
    s.retryPause = 20ms;
    s.requestTimeout = 2s;
    s.credentialTimeout = 2s;
    s.lookUpHostnames = false;
    return s;
  }

  types::Device Stored(std::size_t i) { return *repo_->GetDevice(fleet_->Device(i).Serial()); }

  // The forced start returns while the new job still runs, so the stored record may be compared
  // only after the handler is idle.
  void Refresh(std::size_t i) {
    inspection_->ForceRefreshDevices({fleet_->Device(i).Serial()});
    ASSERT_TRUE(inspection_->Jobs().WaitIdle(30s));
  }

  // The order matters: ending the inspection joins its jobs, which use the simulated devices, the
  // repository and the store. The fleet can go only after that, and the base class's store last.
  void TearDown() override {
    inspection_.reset();
    fleet_.reset();
    StoreTest::TearDown();
  }

  std::unique_ptr<simdevice::Fleet> fleet_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Inspection> inspection_;
};

TEST_F(InspectionTest, FiftyDevicesConvergeWithinOnePass) {
  constexpr std::size_t kN = 50;
  StartFleet(kN);
  for (std::size_t i = 0; i < kN; ++i) Seed(i);
  StartInspection();
  inspection_->Start();
  testing_support::Eventually([&] { return inspection_->Passes() > 0; });
  ASSERT_GE(inspection_->Passes(), 1u);
  // The loop goes on with further passes (a second a pass here), so the jobs need not ever be
  // idle on a loaded machine: wait for every device's last step instead.
  ASSERT_TRUE(testing_support::Eventually([&] {
    for (std::size_t i = 0; i < kN; ++i) {
      // The seeded records have no thumbnail yet, so each job fetches one whatever the hour, and
      // its time in the stored record shows that the job came through to its save.
      if (!Stored(i).LastSnapshotTime) return false;
    }
    return true;
  }));
  for (std::size_t i = 0; i < kN; ++i) {
    auto& dev = fleet_->Device(i);
    types::Device d = Stored(i);
    SCOPED_TRACE(d.DeviceID);
    EXPECT_EQ(d.NetworkStatus, types::NetworkStatus::kReachable);
    EXPECT_EQ(d.ModelName, "TARN Q1615 Mk III");
    EXPECT_EQ(d.FirmwareVersion, "10.12.100");
    EXPECT_EQ(d.HardwareID, "7A5");
    EXPECT_EQ(d.HTTPSStatus, types::HTTPSStatus::kNotSupported);
    EXPECT_EQ(d.IsRootPasswordNotSet, false);
    EXPECT_EQ(d.CredentialsStatus, true);
    EXPECT_EQ(d.HasDefaultPassword, false);
    // The service account took the place of root's credentials, and the device knows it.
    EXPECT_EQ(d.Username, kServiceAccount);
    EXPECT_EQ(d.HasScSpecificCredentials, true);
    // Both sides of the next comparison are optional, and two absent passwords would compare
    // equal.
    ASSERT_TRUE(d.Password);
    EXPECT_EQ(dev.Password(kServiceAccount), d.Password);
    ASSERT_TRUE(d.Users);
    std::vector<std::string> names;
    for (const auto& u : *d.Users) names.push_back(u.Username);
    // The new account in this list shows that the users were read after it had been created on the
    // device.
    EXPECT_EQ(names, (std::vector<std::string>{"TarnDeviceMgmt", "root"}));
    ASSERT_TRUE(d.Snapshot);
    auto thumb = devicetools::ops::DecodeJPEG(
        std::string_view(reinterpret_cast<const char*>(d.Snapshot->data()), d.Snapshot->size()));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->Width, 80);
    EXPECT_EQ(thumb->Height, 60);
    EXPECT_TRUE(d.LastSnapshotTime);
  }
  // At least, not exactly: further passes may have completed more jobs by now.
  EXPECT_TRUE(testing_support::Eventually([&] {
    return inspection_->Jobs().completed.Last1Minute() >= static_cast<std::int64_t>(kN);
  }));
  EXPECT_EQ(inspection_->Jobs().aborted.Last1Minute(), 0);
  // Every job here came from the loop, so the discovery counts at the start of the line are zero.
  EXPECT_TRUE(inspection_->Jobs().LogLine().starts_with("Inspections discovered:0:0:0 started:"));
}

TEST_F(InspectionTest, OfflineDeviceIsUnreachableAndCountsALoss) {
  StartFleet(2);
  Seed(0);
  Seed(1);
  StartInspection();
  // Only the loss counter is started, not the loop, so the status changes come from the Refresh
  // calls alone and in their order.
  inspection_->NetworkLoss()->Start();
  Refresh(0);
  ASSERT_EQ(Stored(0).NetworkStatus, types::NetworkStatus::kReachable);
  fleet_->Device(0).SetOffline(true);
  Refresh(0);
  EXPECT_EQ(Stored(0).NetworkStatus, types::NetworkStatus::kDisconnected);
  // The counter follows the store's changes on its own, so the count may arrive after the job has
  // ended. The check below then reports the actual value if the wait ran out.
  testing_support::Eventually([&] { return Stored(0).DailyNetworkLoss == 1; });
  EXPECT_EQ(Stored(0).DailyNetworkLoss, 1);
  EXPECT_EQ(Stored(0).Username, kServiceAccount) << "an unreachable device keeps its credentials";
  // Back on the network, and off again within the hour: still one lost hour.
  fleet_->Device(0).SetOffline(false);
  Refresh(0);
  EXPECT_EQ(Stored(0).NetworkStatus, types::NetworkStatus::kReachable);
  fleet_->Device(0).SetOffline(true);
  Refresh(0);
  // The counter handles changes in order: once the other device's loss is counted, so is
  // whatever the second loss of the first one gave.
  fleet_->Device(1).SetOffline(true);
  Refresh(1);
  ASSERT_TRUE(testing_support::Eventually([&] { return Stored(1).DailyNetworkLoss == 1; }));
  EXPECT_EQ(Stored(0).DailyNetworkLoss, 1);
}

TEST_F(InspectionTest, ForcedStartCancelsTheRunningJob) {
  StartFleet(1);
  Seed(0);
  StartInspection();
  auto& dev = fleet_->Device(0);
  // Holds the job at its parameter request, so that it is still running when the next two starts
  // arrive.
  dev.Slow("/tarn-cgi/param.cgi", 20s);
  common::DiscoveredDevice d;
  d.Serial = dev.Serial();
  inspection_->StartInspectJob(d, false, false);
  // The device's own request log tells how far the job has come; a fixed sleep would race with it.
  testing_support::Eventually(
      [&] { return dev.RequestsTo("/tarn-cgi/basicdeviceinfo.cgi").size() >= 2; });
  ASSERT_EQ(inspection_->Jobs().RunningJobs(), 1u);
  inspection_->StartInspectJob(d, false, false);  // not forced: dropped
  // The dropped start must not have disturbed the running job either.
  EXPECT_EQ(inspection_->Jobs().aborted.Last1Minute(), 0);
  dev.ClearFaults();
  auto t0 = std::chrono::steady_clock::now();
  inspection_->ForceRefreshDevices({d.Serial});
  // The limit lies below the 20 s delay, so a start that sat through the slow answer would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the slow request was cancelled";
  EXPECT_EQ(inspection_->Jobs().aborted.Last1Minute(), 1);
  // The forced start waited for the cancelled job to end, so the two never worked on the device at
  // the same time.
  EXPECT_EQ(inspection_->Jobs().MaxRunningJobs(), 1);
  ASSERT_TRUE(inspection_->Jobs().WaitIdle(30s));
  EXPECT_EQ(inspection_->Jobs().completed.Last1Minute(), 1) << "the forced job ran to its end";
  EXPECT_EQ(Stored(0).Password, dev.Password(kServiceAccount))
      << "the cancelled job's service account was stored when the device took it";
}

TEST_F(InspectionTest, FaultSwitchesGiveTheirStatuses) {
  StartFleet(4);
  for (std::size_t i = 0; i < 4; ++i) Seed(i);
  auto s = Quick();
  // Well below the 3 s delay of device 0, so its requests time out, and short enough to keep the
  // retries quick.
  s.requestTimeout = 300ms;
  s.credentialTimeout = 300ms;
  StartInspection(s);
  // 0 slow everywhere: not reachable in time.
  fleet_->Device(0).Slow("*", 3s);
  // 1 refuses both parameter sources: the job aborts, but the device counts as reachable.
  fleet_->Device(1).Refuse("/tarn-cgi/param.cgi", 500);
  fleet_->Device(1).Refuse("/tarn-cgi/basicdeviceinfo.cgi", 500);
  // 2 names another serial: no credentials are sent to it.
  fleet_->Device(2).SetChallengeSerial("ACCC8E999999");
  // 3 in factory state.
  for (std::size_t i = 0; i < 4; ++i) Refresh(i);
  fleet_->Device(0).ClearFaults();

  EXPECT_EQ(Stored(0).NetworkStatus, types::NetworkStatus::kDisconnected);
  EXPECT_EQ(Stored(0).Status(), types::DeviceStatus::kDisconnected);

  EXPECT_EQ(Stored(1).NetworkStatus, types::NetworkStatus::kReachable);
  // An aborted job does not by itself spoil the status: the device answered and its credentials
  // worked, only its parameters could not be read.
  EXPECT_EQ(Stored(1).Status(), types::DeviceStatus::kOK);
  EXPECT_EQ(Stored(1).Username, kServiceAccount) << "stored before the parameters failed";
  EXPECT_EQ(Stored(1).Password, fleet_->Device(1).Password(kServiceAccount));
  // Both sources of the firmware version were refused, and the seeded record had none.
  EXPECT_FALSE(Stored(1).FirmwareVersion);

  EXPECT_EQ(Stored(2).NetworkStatus, types::NetworkStatus::kDisconnected);
  EXPECT_EQ(Stored(2).Username, "root");
  // The stored root credentials must not reach a device that presents another serial, so every
  // request in its log is checked, not only the last one.
  for (const auto& r : fleet_->Device(2).Requests()) {
    EXPECT_TRUE(r.headers.find("authorization") == r.headers.end()) << r.target;
  }
  // One abort each for devices 0, 1 and 2. The counter belongs to the whole handler, not to a
  // device.
  EXPECT_EQ(inspection_->Jobs().aborted.Last1Minute(), 3);
}

TEST_F(InspectionTest, FactoryStateDeviceGetsNoAuthenticatedRequest) {
  // Started here and not through StartFleet, which leaves the device options at their defaults.
  // The camera image is not set up either, since the job ends before the thumbnail.
  auto f = simdevice::Fleet::Start({.count = 1, .device = [](std::size_t) {
                                      simdevice::Options o;
                                      o.root_password = "";
                                      return o;
                                    }});
  ASSERT_TRUE(f);
  fleet_ = std::move(*f);
  Seed(0);
  StartInspection();
  // The flag is set before the job so that the check below can tell a job that cleared it from one
  // that never touched it.
  types::Device flag;
  flag.DeviceID = fleet_->Device(0).Serial();
  flag.FactoryDefaulted = true;
  ASSERT_TRUE(repo_->UpdateDevice(flag));
  Refresh(0);
  auto d = Stored(0);
  EXPECT_EQ(d.IsRootPasswordNotSet, true);
  EXPECT_EQ(d.FactoryDefaulted, false);
  EXPECT_EQ(d.Status(), types::DeviceStatus::kNoRootCredentials);
  for (const auto& r : fleet_->Device(0).Requests()) {
    EXPECT_TRUE(r.headers.find("authorization") == r.headers.end()) << r.target;
  }
}

TEST_F(InspectionTest, CredentialsSetWhileAJobRunsAreKept) {
  StartFleet(1);
  Seed(0, /*site=*/false);
  StartInspection();
  auto& dev = fleet_->Device(0);
  // Long enough for another writer to store something while the job waits, yet below the 2 s
  // credential timeout, so the job's request still succeeds.
  dev.Slow("/tarn-cgi/param.cgi", 600ms);
  common::DiscoveredDevice d;
  d.Serial = dev.Serial();
  inspection_->StartInspectJob(d, false, false);
  testing_support::Eventually(
      [&] { return dev.RequestsTo("/tarn-cgi/basicdeviceinfo.cgi").size() >= 2; });
  // Carries only the serial and the changed fields; the rest of the stored record stays as it is.
  types::Device change;
  change.DeviceID = d.Serial;
  change.Username = "operator";
  change.Password = "secret";
  ASSERT_TRUE(repo_->UpdateDevice(change));
  ASSERT_TRUE(inspection_->Jobs().WaitIdle(30s));
  auto stored = Stored(0);
  // The job's working copy still held root's credentials when it saved. It had not changed them
  // itself, so the save left those fields out and the new values survived.
  EXPECT_EQ(stored.Username, "operator");
  EXPECT_EQ(stored.Password, "secret");
  EXPECT_EQ(stored.FirmwareVersion, "10.12.100") << "the job's own findings are saved";
  EXPECT_FALSE(dev.Password(kServiceAccount)) << "no service account outside the site";
}

TEST_F(InspectionTest, RecordOnlyWhenNotStoredAndNotDiscovered) {
  StartFleet(1);
  StartInspection();
  common::DiscoveredDevice d;
  d.Serial = fleet_->Device(0).Serial();
  // Forced but not discovered: forcing alone does not create a record for an unknown serial.
  inspection_->StartInspectJob(d, true, false);
  ASSERT_TRUE(inspection_->Jobs().WaitIdle(10s));
  EXPECT_FALSE(repo_->GetDevice(d.Serial));
  // A discovery hit creates the record; this device tells its model without credentials.
  fleet_->Device(0).Open("/tarn-cgi/prod_brand_info/getbrand.cgi");
  d.IP = "127.0.0.1";
  d.HTTPPort = fleet_->Device(0).Port();
  d.HTTPSPort = 1;
  d.Protocol = "HTTPScan";
  d.DeviceType = "TARN";
  // Now marked as discovered. A record without a model name is not saved, and there are no stored
  // credentials to ask with, so the opened CGI is what makes this record appear.
  inspection_->StartInspectJob(d, false, true);
  ASSERT_TRUE(inspection_->Jobs().WaitIdle(10s));
  auto stored = repo_->GetDevice(d.Serial);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ModelName, "TARN Q1615 Mk III");
  EXPECT_EQ(stored->PresentationURL, fleet_->Device(0).URL());
  EXPECT_EQ(stored->NetworkStatus, types::NetworkStatus::kReachable);
  EXPECT_EQ(inspection_->Jobs().discoveredRequests.Last1Minute(), 1);

  // The same hit again: nothing changed, so the device outside the site is only marked
  // reachable, without an inspection.
  types::Device gone;
  // The record is set to disconnected first, as otherwise the return to reachable could not be
  // seen.
  gone.DeviceID = d.Serial;
  gone.NetworkStatus = types::NetworkStatus::kDisconnected;
  ASSERT_TRUE(repo_->UpdateDevice(gone));
  auto started = inspection_->Jobs().started.Last1Minute();
  // Emptied so that any request logged from here on belongs to the repeated hit; together with the
  // unchanged start counter it shows that the device was not contacted.
  fleet_->Device(0).ClearRequests();
  inspection_->StartInspectJob(d, false, true);
  ASSERT_TRUE(inspection_->Jobs().WaitIdle(10s));
  EXPECT_EQ(repo_->GetDevice(d.Serial)->NetworkStatus, types::NetworkStatus::kReachable);
  EXPECT_EQ(inspection_->Jobs().started.Last1Minute(), started);
  EXPECT_TRUE(fleet_->Device(0).Requests().empty());
}

TEST_F(InspectionTest, RetrierCallsAStepAtMostRetriesPlusOneTimes) {
  StartInspection();  // two retries: three calls at most
  // Made directly, with an empty device, since Retry needs only the handler's settings and none of
  // the record.
  InspectJob job(inspection_->Jobs(), {}, false, false);
  struct Case {
    int failures;
    errors::Error error;
    bool ok;
    int calls;
  };
  // Two failures leave the third call to succeed; three use up all the calls and return the last
  // error. An unsupported CGI ends the step after its first call, as asking again cannot help, and
  // an unexpected 401 after its second.
  for (const auto& c :
       {Case{2, errors::Error("refused"), true, 3}, Case{3, errors::Error("refused"), false, 3},
        Case{5, ErrUnsupportedCGI, false, 1}, Case{5, ErrUnexpected401, false, 2}}) {
    int calls = 0;
    auto err = job.Retry({}, [&]() -> errors::Status {
      // Fails on the first c.failures calls and succeeds on the next one, if there is a next one.
      return ++calls <= c.failures ? errors::Fail(c.error) : errors::Ok();
    });
    EXPECT_EQ(!err, c.ok) << c.error.Message();
    EXPECT_EQ(calls, c.calls) << c.error.Message();
  }
  // The stop is requested before Retry is entered, so the token is already set when the first call
  // would be due.
  std::stop_source cancelled;
  cancelled.request_stop();
  int calls = 0;
  EXPECT_FALSE(job.Retry(cancelled.get_token(), [&] {
    ++calls;
    return errors::Status(errors::Fail("x"));
  }));
  EXPECT_EQ(calls, 0) << "a cancelled job makes no call and reports no error";
}

// A retry's pause is a timer, not a worker that waits: while a failing step waits for its next
// call the job holds no thread, and each end of the pause (here the test's clock, moved on by
// hand) calls the step once more, until the last call has failed and the job ends.
TEST_F(InspectionTest, ARetryPauseHoldsNoWorker) {
  StartFleet(1);
  Seed(0);
  // Holds the replaced pauses as timers of its own, apart from the scheduler that the inspection
  // uses.
  utils::Scheduler timers({.threads = 1, .name = "test-pauses"});
  std::mutex mu;
  std::condition_variable cv;
  // Each entry is the length of pause the job asked for and the function that resumes it, in the
  // order the pauses began; mu guards the list.
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> pauses;
  auto s = Quick();
  s.retryPause = 1h;  // never waited through: the test ends each pause itself
  StartInspection(s);
  inspection_->Jobs().SetRetryTimer([&](std::chrono::nanoseconds d, std::function<void()> resume) {
    {
      // The lock covers the list only and is released before the test is woken and the timer is
      // started.
      std::lock_guard l(mu);
      pauses.emplace_back(d, resume);
    }
    cv.notify_all();
    // Woken (a cancel) it resumes at once, as the scheduler's timer does.
    return timers.Start(24h, [resume](std::stop_token) {
      resume();
      return utils::Scheduler::Next();
    });
  });
  // Locals are destroyed in reverse order, so this one goes before the list, the mutex and the
  // timers that the hook refers to. It also runs when a failed assertion leaves the test early.
  struct StopFirst {  // the jobs end before the test's timers go
    std::unique_ptr<Inspection>& inspection;
    ~StopFirst() { inspection.reset(); }
  } stopFirst{inspection_};
  auto& dev = fleet_->Device(0);
  // With both parameter sources refused, every call of the parameter step fails, which is what
  // brings on the pauses.
  dev.Refuse("/tarn-cgi/param.cgi", 500);
  dev.Refuse("/tarn-cgi/basicdeviceinfo.cgi", 500);
  common::DiscoveredDevice d;
  d.Serial = dev.Serial();
  inspection_->StartInspectJob(d, false, false);
  auto& jobs = inspection_->Jobs();
  for (std::size_t n = 1; n <= 3; ++n) {  // two retries: three calls, a pause after each
    SCOPED_TRACE(n);
    std::function<void()> resume;
    {
      std::unique_lock l(mu);
      // The condition is tested before waiting, so a pause recorded before the test got here is
      // not missed.
      ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return pauses.size() >= n; }));
      EXPECT_EQ(pauses[n - 1].first, 1h);
      // Copied under the lock, because a later entry may move the list's storage, and called only
      // after the lock is released, because the resumed job records its next pause under the same
      // mutex.
      resume = pauses[n - 1].second;
    }
    // A job in its pause still counts as running, although no worker is busy with it.
    EXPECT_EQ(jobs.RunningJobs(), 1u);
    // Polled, because the worker that has just recorded the pause may still be on its way out of
    // the job.
    EXPECT_TRUE(testing_support::Eventually([&] { return jobs.BusyWorkers() == 0; }))
        << "the pause holds a worker";
    resume();
  }
  ASSERT_TRUE(jobs.WaitIdle(30s));
  std::lock_guard l(mu);
  // The third call fails as well and is followed by a pause of its own; only the resume after it
  // finds the calls used up and ends the job. Hence three pauses, not two.
  EXPECT_EQ(pauses.size(), 3u);
  EXPECT_EQ(jobs.aborted.Last1Minute(), 1);
  EXPECT_EQ(jobs.completed.Last1Minute(), 0);
}

TEST_F(InspectionTest, AnUndecodableRowIsLeftOutOfThePass) {
  StartFleet(2);
  Seed(0);
  Seed(1);
  {
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx);
    // Written past the store, straight into the table. Only the serialized record is spoiled, so
    // the row still matches the query for site devices and fails when it is decoded.
    ASSERT_TRUE(tx->Exec("UPDATE Device SET serializedObj = x'c1c1c1' WHERE id = $1",
                         fleet_->Device(0).Serial()));
    ASSERT_TRUE(tx->Commit());
  }
  StartInspection();
  auto pass = inspection_->SiteDevicesAsDiscovered();
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0].Serial, fleet_->Device(1).Serial());
  EXPECT_EQ(pass[0].Protocol, "Internal");
  EXPECT_EQ(pass[0].HTTPPort, fleet_->Device(1).Port());
  // The seeded record has HTTPS port 1, but the loop's devices are presented with 0 whatever is
  // stored.
  EXPECT_EQ(pass[0].HTTPSPort, 0);
}

TEST_F(InspectionTest, JoiningTheSiteInspectsTheDeviceAtOnce) {
  StartFleet(1);
  Seed(0, /*site=*/false);
  auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
  std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
  // No refresher and no inspection starter are given, so the handler puts its own inspection in
  // both places, and joining the site reaches it.
  Dependencies deps;
  deps.eventSource = store_.get();
  deps.users = std::make_shared<users::Handler>(cgi);
  deps.snapshots = std::make_shared<snapshot::Handler>(cgi);
  deps.restarts = std::make_shared<zemra::restart::Handler>(cgi);
  deps.authenticationObserver = observer;
  deps.database = db_;
  Settings settings;
  settings.inspection = Quick();
  // With a single site device the pause is the whole hour, so the loop hands the device over at
  // most once during this test.
  settings.inspection->passTimePerHundred = std::chrono::hours(1);
  Handler h(std::move(deps), settings);
  h.Start();
  ASSERT_NE(h.GetInspection(), nullptr);
  const std::string id = fleet_->Device(0).Serial();
  ASSERT_TRUE(h.AddDevicesToSiteByDeviceIDs({id}, ""));
  testing_support::Eventually([&] { return h.GetDevice(id)->Username == kServiceAccount; });
  EXPECT_EQ(h.GetDevice(id)->Username, kServiceAccount);
  h.WaitForBackgroundTasks();
  ASSERT_TRUE(h.GetInspection()->Jobs().WaitIdle(30s));
  // Zero and not absent: the loss counter started by the handler has set the count, and the device
  // was never lost.
  EXPECT_EQ(h.GetDevice(id)->DailyNetworkLoss, 0);
}

// ---- the daily network-loss counter ----

class NetworkLossTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<Repository>(*store_, nullptr);
    // The clock reads now_ at each call, so a test moves the counter to another day by assigning
    // it. The counter is not started here: most tests call its methods themselves, without waiting
    // for its intervals.
    loss_ = std::make_unique<DailyNetworkLoss>(
        db_, *repo_, DailyNetworkLoss::Options{1h, 24h, [this] { return now_; }});
    types::Device d;
    d.DeviceID = "ACCC8E000001";
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    d.IsPartOfSite = true;
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }

  // Builds the event that a status change would give, without storing anything: both sides are
  // copies of the stored record, with the status replaced in each and the site flag in the later
  // one. Its timestamp, not the test clock, gives the hour of the loss.
  eventsource::Event Change(std::optional<types::NetworkStatus> from,
                            std::optional<types::NetworkStatus> to, timeutil::Time at,
                            bool site = true) {
    auto before = std::make_shared<types::Device>(*repo_->GetDevice("ACCC8E000001"));
    auto after = std::make_shared<types::Device>(*before);
    before->NetworkStatus = from;
    after->NetworkStatus = to;
    after->IsPartOfSite = site;
    eventsource::Event e;
    e.EventOperation = eventsource::kOperationUpdate;
    e.Timestamp = at;
    e.type = typeid(types::Device);
    e.before = before;
    e.after = after;
    return e;
  }

  std::optional<std::int64_t> Stored() {
    return repo_->GetDevice("ACCC8E000001")->DailyNetworkLoss;
  }

  timeutil::Time now_ = timeutil::Time::Date(2026, 12, 27, 10, 30);
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<DailyNetworkLoss> loss_;
};

TEST_F(NetworkLossTest, OneCountPerLostHour) {
  using NS = types::NetworkStatus;
  loss_->UpdateDevices();
  EXPECT_EQ(Stored(), 0) << "the first pass sets an absent count";
  auto at = timeutil::Time::Date(2026, 12, 27, 9, 5);
  ASSERT_TRUE(loss_->Handle(Change(std::nullopt, NS::kDisconnected, at)));  // absent -> 1 counts
  ASSERT_TRUE(loss_->Handle(Change(NS::kDisconnected, NS::kReachable, at.Add(1min))));
  // A second loss at 09:07, in the hour 09 that is already counted. The event after it goes from
  // disconnected to disconnected and so is no new loss.
  ASSERT_TRUE(loss_->Handle(Change(NS::kReachable, NS::kDisconnected, at.Add(2min))));
  ASSERT_TRUE(loss_->Handle(Change(NS::kDisconnected, NS::kDisconnected, at.Add(3min))));
  EXPECT_EQ(Stored(), 1) << "three losses in one hour";
  // 10:05 falls into the next hour, so this loss adds to the count.
  ASSERT_TRUE(loss_->Handle(Change(NS::kReachable, NS::kDisconnected, at.Add(1h))));
  EXPECT_EQ(Stored(), 2);
  ASSERT_TRUE(loss_->Handle(Change(NS::kReachable, NS::kDisconnected, at.Add(2h), false)));
  EXPECT_EQ(loss_->Count("ACCC8E000001"), 2) << "a device outside the site is not recorded";
  // A day later the 09 and 10 hours leave the window one after the other.
  now_ = timeutil::Time::Date(2026, 12, 28, 9, 30);
  // At 09:30 the next day the hour 09 of the 27th has left the window while its hour 10 still
  // counts, so one is left.
  loss_->UpdateDevices();
  EXPECT_EQ(Stored(), 1);
  // By 11:30 the hour 10 has left as well.
  now_ = timeutil::Time::Date(2026, 12, 28, 11, 30);
  loss_->UpdateDevices();
  EXPECT_EQ(Stored(), 0);
  loss_->DeleteOldRecords();
  auto tx = db_->Begin(false);
  // The table is read directly, since a count of zero would not tell whether the old rows are
  // gone.
  auto rows = tx->Query("select time from projection_deviceDailyNetworkLoss");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(NetworkLossTest, HandledChangesAreNotKeptAlive) {
  // Watches the event's lifetime without prolonging it.
  std::weak_ptr<const eventsource::Event> first;
  {
    // A watch of the test's own, opened before the change so that it receives the same event. It
    // lives in this block only; if it went on, its reference would keep the event alive and the
    // check below could not succeed.
    auto watch = store_->ObserveRealtime<types::Device>();
    loss_->Start();
    types::Device change;
    change.DeviceID = "ACCC8E000001";
    change.NetworkStatus = types::NetworkStatus::kDisconnected;
    ASSERT_TRUE(repo_->UpdateDevice(change));
    ASSERT_TRUE(watch.Wait(std::stop_token{}));
    watch.Next();
    first = watch.SharedValue();
  }
  // A second change moves the counter's routine past the first event, so that it has no more
  // reason to hold it. It is a recovery and leaves the count at one.
  types::Device change;
  change.DeviceID = "ACCC8E000001";
  change.NetworkStatus = types::NetworkStatus::kReachable;
  ASSERT_TRUE(repo_->UpdateDevice(change));
  // The count shows that the first event was handled and the expired pointer that it was then
  // released; either may come a little later than the update.
  EXPECT_TRUE(testing_support::Eventually([&] { return Stored() == 1 && first.expired(); }))
      << "a change the routine has passed is still held";
  loss_->Stop();
}

TEST_F(NetworkLossTest, HourKeysAreUTCWhateverTheOffset) {
  // At +5 h this instant reads 04:15 on the 28th, so a key made from the local fields would differ
  // in both day and hour.
  auto at = timeutil::Time::Date(2026, 12, 27, 23, 15).In(std::chrono::hours(5));
  EXPECT_EQ(HourKey(at), "2026122723");
}

}  // namespace
}  // namespace devices
