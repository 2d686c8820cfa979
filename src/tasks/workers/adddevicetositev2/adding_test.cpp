// The three adding workers against the real inventory, its store and simulated devices.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <future>
#include <stop_token>

#include "database/sql/tasks/dispatch.h"
#include "database/sql/tasks/tasks.h"
#include "devices/fakes_test.h"
#include "devices/handler.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "tasks/engine/dispatch.h"
#include "tasks/workers/adddevicetositev1/worker.h"
#include "tasks/workers/adddevicetositev2/worker.h"
#include "tasks/workers/discoverandadddevice/worker.h"
#include "tasks/workers/removedevicefromsite/worker.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/loopback/peer.h"
#include "testing/simdevice/simdevice.h"
#include "types/store_test.h"

namespace {

using namespace std::chrono_literals;
using types::TaskEndStatus;
using V2 = types::AddDeviceV2TaskPayload;

// Puts a real devices::Handler over the store that StoreTest provides, with fakes for policies,
// warranty and refresher. The tests write records straight into the store with Put, mostly call a
// worker's Perform directly, and read the result back through the inventory and the captured log.
class AddingTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on with a store that may not be set up.
    if (HasFatalFailure()) return;
    auto observer = std::make_shared<httpnet::StaticAuthenticationObserver>(false);
    std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    deps.policies = std::make_shared<devices::testing::FakePolicies>();
    deps.warranty = warranty_;
    deps.refresher = std::make_shared<devices::testing::FakeRefresher>();
    deps.users = std::make_shared<users::Handler>(cgi);
    deps.authenticationObserver = observer;
    devices::Settings settings;
    // V1AddsWithinTheSiteMaximum fills this limit and expects its fourth add to fail with "reached
    // max number 3", so the two must change together.
    settings.maxNbrOfSiteDevices = 3;
    settings.credentialTimeout = 60s;  // longer than the stop tests wait for their end
    inventory_ = std::make_shared<devices::Handler>(deps, settings);
    inventory_->Start();
  }
  // The inventory was given store_.get(), a plain pointer, as its event source, so it is dropped
  // here while the base class still holds the store.
  void TearDown() override { inventory_.reset(); }

  // A reachable device outside the site at the simulator's address.
  types::Device Put(const std::string& id, const std::string& url, bool factory = false,
                    std::optional<types::NetworkStatus> net = types::NetworkStatus::kReachable) {
    auto d = devices::testing::NewDevice(id);
    d.PresentationURL = url;
    // Leaving net out stores a reachable device. Passing std::nullopt stores one without a network
    // status, which the "unknown" case of V2ByDeviceStatus needs.
    d.NetworkStatus = net;
    d.IsRootPasswordNotSet = factory;
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
    return d;
  }
  // False both for a device outside the site and for one that has no record, so a test that cares
  // about the difference must check GetDevice as well.
  bool InSite(const std::string& id) {
    auto d = inventory_->GetDevice(id);
    return d && d->PartOfSite();
  }
  template <class P>
  static types::DispatchedTask<P> Task(std::string target, P p) {
    // All tasks built here share one ID, which is enough because Perform is called directly and no
    // row of the task table is involved. The logged error lines show this ID.
    return {types::UUID{}, std::move(target), std::move(p)};
  }
  adddevicetositev2::Worker V2Worker() {
    // Short times keep the failing paths quick: even a 10ms pause after each of the 11 attempts
    // adds only 110ms. The stop test builds its own worker with long times instead.
    return adddevicetositev2::Worker(inventory_, {.timeout = 2s, .attempts = 11, .pause = 10ms});
  }

  std::shared_ptr<devices::testing::FakeWarranty> warranty_ =
      std::make_shared<devices::testing::FakeWarranty>();
  std::shared_ptr<devices::Handler> inventory_;
};

// The target has no record, so a lookup made first would log "unable to locate". That this text is
// absent, while the payload error is present, proves the order of the two checks.
TEST_F(AddingTest, V2PayloadCheckComesBeforeTheLookup) {
  struct Case {
    // The fields are user ID, username, password and factory password. Half a pair counts as no
    // credentials: a username without a password fails just like a password without a username.
    V2 payload;
  } cases[] = {{{"u", "", "", ""}}, {{"u", "admin", "", ""}}, {{"u", "", "secret", ""}}};
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    EXPECT_EQ(V2Worker().Perform(Task("NOSUCHDEVICE", c.payload)), TaskEndStatus::kFailed);
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError,
                             "at least one of username together with password OR "
                             "factoryDefaultPassword need to be specified"));
    EXPECT_FALSE(log.Contains(logger::LogLevel::kError, "unable to locate"));
  }
}

TEST_F(AddingTest, V2ByDeviceStatus) {
  struct Case {
    std::string name;
    bool factory;
    std::optional<types::NetworkStatus> net;
    V2 payload;
    std::string error;
  };
  // The expected errors follow from the stored record and the payload. The last two rows cross the
  // credentials over: a factory-defaulted device is refused although a username and password are
  // given, and a device with its root password set is refused although a factory password is
  // given. Neither kind stands in for the other.
  const Case cases[] = {
      {"disconnected",
       false,
       types::NetworkStatus::kDisconnected,
       {"u", "a", "b", ""},
       "AddDevice task unable to add device ACCC8E0000A1 to site, device is disconnected"},
      {"unknown",
       false,
       std::nullopt,
       {"u", "a", "b", ""},
       "AddDevice task DeviceStatusUnknown. Cannot add device ACCC8E0000A1 to site"},
      {"factory without password",
       true,
       types::NetworkStatus::kReachable,
       {"u", "a", "b", ""},
       "unable to add device ACCC8E0000A1, device in factory default mode and no "
       "factoryDefaultPassword provided"},
      {"ok with only a factory password",
       false,
       types::NetworkStatus::kReachable,
       {"u", "", "", "fdp"},
       "unable to add device ACCC8E0000A1, no credentials provided"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own per case: a stored record is merged, never cleared.
    const std::string id = "ACCC8E0000A" + std::to_string(++n);
    Put(id, "http://127.0.0.1:9/", c.factory, c.net);
    std::string want = c.error;
    // Each expected text is written with the first case's ID, 12 characters long, and gets the ID
    // of its own case here, so the second case expects ACCC8E0000A2. A text without that ID would
    // make find return npos and replace throw.
    want.replace(want.find("ACCC8E0000A1"), 12, id);
    testing_support::LogCapture log;
    EXPECT_EQ(V2Worker().Perform(Task(id, c.payload)), TaskEndStatus::kFailed);
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError,
                             "[Perform] task \"00000000-0000-0000-0000-000000000000\" failed "
                             "with err: " +
                                 want));
    EXPECT_FALSE(InSite(id));
  }
  testing_support::LogCapture log;
  // The loop stored devices only up to ACCC8E0000A4, so this ID has no record. The payload is
  // complete, which lets the task get past the payload check to the lookup.
  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000A9", V2{"u", "a", "b", ""})),
            TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError,
                           "[addDeviceToSite] unable to locate device with ID \"ACCC8E0000A9\""));
}

TEST_F(AddingTest, V2WithCredentialsProvesTheLoginThenAdds) {
  auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E0000B1", .root_password = "pass"});
  ASSERT_TRUE(sim);
  Put("ACCC8E0000B1", (*sim)->URL());
  testing_support::LogCapture log;
  // The wrong password comes first, while the device is still outside the site. After a successful
  // add the worker would end done without trying the login.
  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000B1", V2{"user-7", "root", "wrong", ""})),
            TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError,
                           "AddDevice task unable to log in to device ACCC8E0000B1 with given "
                           "credentials: invalid supplied credentials"));
  EXPECT_FALSE(InSite("ACCC8E0000B1"));

  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000B1", V2{"user-7", "root", "pass", ""})),
            TaskEndStatus::kDone);
  auto d = inventory_->GetDevice("ACCC8E0000B1");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->PartOfSite());
  EXPECT_EQ(d->Username.value_or(""), "root");
  EXPECT_EQ(d->Password.value_or(""), "pass");
  // The warranty call is made in the background after the add, so the list of calls may be read
  // only once that work has ended.
  inventory_->WaitForBackgroundTasks();
  ASSERT_FALSE(warranty_->calls.empty());
  // The user ID of the payload reaches the warranty call; the failed attempt before used the same
  // ID, so this shows who is recorded, not which run it was.
  EXPECT_EQ(warranty_->calls.back().second, "user-7");

  // Already in the site: done without a device request.
  (*sim)->ClearRequests();
  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000B1", V2{"u", "root", "pass", ""})),
            TaskEndStatus::kDone);
  EXPECT_EQ(adddevicetositev1::Worker(inventory_)
                .Perform(Task("ACCC8E0000B1", types::AddDeviceV1TaskPayload{"u"})),
            TaskEndStatus::kDone);
  // The request list was cleared after the successful add, so an empty list shows that both
  // workers found the device in the site and returned before contacting it.
  EXPECT_TRUE((*sim)->Requests().empty());
}

TEST_F(AddingTest, V2FactoryDefaultedSetsRootPasswordNeverLogged) {
  auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E0000C1", .root_password = ""});
  ASSERT_TRUE(sim);
  Put("ACCC8E0000C1", (*sim)->URL(), /*factory=*/true);
  // The ampersand and the space check the query encoding: they must arrive as %26 and +. An
  // unescaped ampersand would end the pwd parameter after its first letter.
  const std::string secret = "s&cret pw";
  testing_support::LogCapture log;
  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000C1", V2{"u", "", "", secret})),
            TaskEndStatus::kDone);
  EXPECT_TRUE((*sim)->HasRootPassword());
  EXPECT_EQ((*sim)->Password("root").value_or(""), secret);
  auto sets = (*sim)->RequestsTo("/tarn-cgi/pwdgrp.cgi");
  // One request means that the first attempt succeeded and the retry loop did not set the password
  // a second time.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].method, "GET");
  EXPECT_EQ(sets[0].headers["tarn-orig-sw"], "true");
  EXPECT_NE(sets[0].target.find(
                "action=add&user=root&pwd=s%26cret+pw&grp=root&sgrp=admin:operator:viewer:ptz"),
            std::string::npos)
      << sets[0].target;
  EXPECT_TRUE(InSite("ACCC8E0000C1"));
  // The payload named no user, so the stored credentials must come from the factory path, which
  // sets up the root account.
  EXPECT_EQ(inventory_->GetDevice("ACCC8E0000C1")->Username.value_or(""), "root");
  // "cret" is part of both the plain password and its encoded form s%26cret+pw, so one search
  // covers a logged password and a logged request URL.
  EXPECT_EQ(log.All().find("cret"), std::string::npos);
}

TEST_F(AddingTest, V2FactoryDefaultedAnswering401FailsAtTheLogin) {
  // The record will say factory default while the simulator already has a root password, as when
  // the stored state is out of date. "newroot" differs from "other", so the login check has to
  // fail.
  auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E0000C2", .root_password = "other"});
  ASSERT_TRUE(sim);
  (*sim)->Refuse("/tarn-cgi/pwdgrp.cgi", 401);
  Put("ACCC8E0000C2", (*sim)->URL(), /*factory=*/true);
  testing_support::LogCapture log;
  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000C2", V2{"u", "", "", "newroot"})),
            TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kDebug, "RETRY_DEVICE_OPERATION: making call nbr: 1"));
  // A 401 is an answer from the device, so the worker does not repeat the call as it does for a
  // silent one. It goes on to the login check, whose error is the one reported.
  EXPECT_FALSE(log.Contains(logger::LogLevel::kDebug, "making call nbr: 2"));
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError,
                           "AddDevice task unable to log in to device ACCC8E0000C2 with given "
                           "credentials"));
  EXPECT_FALSE(InSite("ACCC8E0000C2"));
}

TEST_F(AddingTest, V2FactoryDefaultedSilentTriesElevenTimes) {
  // A port nobody listens on: every attempt is refused.
  Put("ACCC8E0000C3", "http://127.0.0.1:1/", /*factory=*/true);
  testing_support::LogCapture log;
  EXPECT_EQ(V2Worker().Perform(Task("ACCC8E0000C3", V2{"u", "", "", "topsecret"})),
            TaskEndStatus::kFailed);
  int calls = 0, retries = 0;
  for (const auto& m : log.Messages(logger::LogLevel::kDebug)) {
    // rfind with position 0 matches only at the start of the message, and the bool adds 0 or 1.
    // Each attempt logs one "making call" line and, when it fails, one "Retry(" line. The last
    // attempt logs its Retry line too, so both counts are 11.
    calls += m.rfind("RETRY_DEVICE_OPERATION: making call nbr: ", 0) == 0;
    retries += m.rfind("RETRY_DEVICE_OPERATION: Retry(", 0) == 0;
  }
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(retries, 11);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kDebug, "making call nbr: 11"));
  // The error must name the address that could not be reached but not the whole request URL, since
  // that carries the password in its pwd parameter. The search for "topsecret" below covers that.
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "127.0.0.1:1"));
  EXPECT_EQ(log.All().find("topsecret"), std::string::npos);
  EXPECT_FALSE(InSite("ACCC8E0000C3"));
}

// The stop ends the root-password sequence at once, in an attempt that the device holds and in
// the pause after a failed one, and the login check that the device holds: the task is broken
// off (it stays for the next start), not failed, and no further attempt is made.
TEST_F(AddingTest, V2TheStopBreaksOffTheRootPasswordSequence) {
  auto holding = testing_support::StallingPeer::Start();
  // Each held case has a peer of its own because underWay waits for exactly one accepted
  // connection. With a shared peer, the connection of the first case would already satisfy the
  // check of the third.
  auto holdingLogin = testing_support::StallingPeer::Start();
  ASSERT_TRUE(holding && holdingLogin);
  struct Case {
    std::string name;
    std::string id, url;
    bool factory;
    V2 payload;
    // Tells when the worker has reached the step that the case wants to interrupt. A stop asked
    // earlier could end the task before that step and leave it untested.
    std::function<bool(testing_support::LogCapture&)> underWay;
    std::string message;
  };
  const std::string sequence = "setting the root password broken off by the stop";
  const Case cases[] = {
      {"attempt held", "ACCC8E0000J1", (*holding)->URL(), true, V2{"u", "", "", "topsecret"},
       [&](auto&) { return (*holding)->Accepted() == 1; }, sequence},
      {"pause after a refused attempt", "ACCC8E0000J2", "http://127.0.0.1:1/", true,
       V2{"u", "", "", "topsecret"},
       [](auto& log) {
         // This line is logged once the first attempt has failed, so the worker is then in, or
         // about to enter, its 60s pause.
         return log.Contains(logger::LogLevel::kDebug, "RETRY_DEVICE_OPERATION: Retry(1)");
       },
       sequence},
      {"login check held", "ACCC8E0000J3", (*holdingLogin)->URL(), false,
       V2{"u", "root", "topsecret", ""}, [&](auto&) { return (*holdingLogin)->Accepted() == 1; },
       "the login check on device ACCC8E0000J3 broken off by the stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.id, c.url, c.factory);
    testing_support::LogCapture log;
    std::stop_source stop;
    // Without the stop, each case would wait a minute or more (the login check too).
    adddevicetositev2::Worker w(inventory_, {.timeout = 60s, .attempts = 2, .pause = 60s},
                                stop.get_token());
    // Perform blocks until the stop, so it runs on a thread of its own. The worker, the stop
    // source and the log are declared before the future, whose destructor waits for that thread,
    // so they outlive it.
    auto run = std::async(std::launch::async, [&] { return w.Perform(Task(c.id, c.payload)); });
    ASSERT_TRUE(testing_support::Eventually([&] { return c.underWay(log); }));
    stop.request_stop();
    // The 30s limit lies below the 60s of the request timeout, the pause and the inventory's
    // credential timeout. A result within it must therefore come from the stop and not from one of
    // those running out.
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get(), types::TaskOutcome::Interrupted());
    // The worker was allowed two attempts, so a missing second call shows that the stop ended the
    // sequence and not that the attempts were used up.
    EXPECT_FALSE(log.Contains(logger::LogLevel::kDebug, "making call nbr: 2"));
    EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo, c.message)) << log.All();
    // Being broken off is logged at info level. An error line would mean that the task was treated
    // as failed, and the dispatcher would then store an end status instead of leaving the task for
    // the next start.
    EXPECT_TRUE(log.Messages(logger::LogLevel::kError).empty()) << log.All();
    EXPECT_EQ(log.All().find("topsecret"), std::string::npos);
    EXPECT_FALSE(InSite(c.id));
  }
}

TEST_F(AddingTest, V1AddsWithinTheSiteMaximum) {
  // All four devices get a record, so the refusal of the fourth comes from the site limit and not
  // from the lookup. V1 adds without a login, so it does not matter that the address may not
  // answer.
  for (int i = 1; i <= 4; ++i) Put("ACCC8E0000D" + std::to_string(i), "http://127.0.0.1:9/");
  adddevicetositev1::Worker w(inventory_);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(
        w.Perform(Task("ACCC8E0000D" + std::to_string(i), types::AddDeviceV1TaskPayload{"u"})),
        TaskEndStatus::kDone);
  }
  testing_support::LogCapture log;
  EXPECT_EQ(w.Perform(Task("ACCC8E0000D4", types::AddDeviceV1TaskPayload{"u"})),
            TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(
      logger::LogLevel::kError,
      "[addDeviceToSite] unable to add devices using V1 deviceAdd: reached max number 3"));
  EXPECT_EQ(w.Perform(Task("NOSUCH", types::AddDeviceV1TaskPayload{"u"})), TaskEndStatus::kFailed);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kError, "unable to locate device with ID \"NOSUCH\""));
}

TEST_F(AddingTest, DiscoverAndAddRecords) {
  using P = types::DiscoverAddDeviceTaskPayload;
  struct Case {
    std::string name;
    P payload;
    std::string url;
    std::int64_t http, https;
  };
  // The expected URL and ports follow from the payload. Without a port the URL is plain http and
  // the ports are stored as 80 and 443. An http port of 8080 is appended and https stays 443. An
  // https port of 8443 alone switches the scheme to https while http stays 80. IPv6 addresses are
  // given without brackets and get them in the URL.
  const Case cases[] = {
      {"ipv4 bare",
       {"ACCC8E0000E1", "192.168.1.10", "u", "root", "pw", {}, {}, {}},
       "http://192.168.1.10",
       80,
       443},
      {"ipv4 http port",
       {"ACCC8E0000E2", "192.168.1.11", "u", "", "", 8080, {}, "Gate"},
       "http://192.168.1.11:8080",
       8080,
       443},
      {"ipv6 https 8443",
       {"ACCC8E0000E3", "fd00::5", "u", "root", "pw", {}, 8443, {}},
       "https://[fd00::5]:8443",
       80,
       8443},
      {"ipv6 bare",
       {"ACCC8E0000E4", "fd00::6", "u", "root", "pw", {}, {}, {}},
       "http://[fd00::6]",
       80,
       443},
  };
  // The fixture allows three site devices, yet four are added here and each is expected to end
  // done and in the site. The limit that stops the V1 worker is thus not expected to stop this
  // one.
  discoverandadddevice::Worker w(inventory_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is empty because the device has no record yet; the worker takes the serial number
    // from the payload.
    EXPECT_EQ(w.Perform(Task("", c.payload)), TaskEndStatus::kDone);
    auto d = inventory_->GetDevice(c.payload.SerialNumber);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->PresentationURL.value_or(""), c.url);
    EXPECT_EQ(d->HTTPPort.value_or(0), c.http);
    EXPECT_EQ(d->HTTPSPort.value_or(0), c.https);
    EXPECT_EQ(d->IP.value_or(""), c.payload.IP);
    EXPECT_EQ(d->Name, c.payload.NiceName);
    // The fallback "-" tells an absent username from an empty one: the second case gives none, and
    // the record must hold an empty string.
    EXPECT_EQ(d->Username.value_or("-"), c.payload.Username);
    EXPECT_EQ(d->DeviceType.value_or(""), "TARN");
    EXPECT_TRUE(d->PartOfSite());
  }
}

TEST_F(AddingTest, DiscoverAndAddRefusesUnsafePayloads) {
  using P = types::DiscoverAddDeviceTaskPayload;
  struct Case {
    std::string name;
    P payload;
    std::string error;
  };
  // The host name, the URL text and the bracketed address would all alter the URL that is built
  // from the ip field, so only a bare address may pass; fd00::1 is refused merely for its
  // brackets. Ports 0 and 65536 lie just outside the range at either end.
  const Case cases[] = {
      {"host name",
       {"ACCC8E0000F1", "evil.example.com", "u", "root", "pw", {}, {}, {}},
       "invalid ip \"evil.example.com\": must be an IPv4 or IPv6 address"},
      {"url text", {"ACCC8E0000F1", "10.0.0.1/x?y", "u", "root", "pw", {}, {}, {}}, "invalid ip"},
      {"bracketed", {"ACCC8E0000F1", "[fd00::1]", "u", "root", "pw", {}, {}, {}}, "invalid ip"},
      {"empty ip", {"ACCC8E0000F1", "", "u", "root", "pw", {}, {}, {}}, "invalid ip"},
      {"port 0",
       {"ACCC8E0000F1", "10.0.0.1", "u", "", "", 0, {}, {}},
       "invalid httpPort 0: must be between 1-65535"},
      {"port 65536",
       {"ACCC8E0000F1", "10.0.0.1", "u", "", "", {}, 65536, {}},
       "invalid httpsPort 65536: must be between 1-65535"},
      {"no serial", {"", "10.0.0.1", "u", "", "", {}, {}, {}}, "serial number must be set"},
  };
  discoverandadddevice::Worker w(inventory_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    EXPECT_EQ(w.Perform(Task("", c.payload)), TaskEndStatus::kFailed);
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError, c.error)) << log.All();
    // The rows with a username also carry the password "pw", which must not show up in the logged
    // error. No other log text in this test may contain these two letters.
    EXPECT_EQ(log.All().find("pw"), std::string::npos);
  }
  // The checks must come before anything is stored: after all cases there is neither a device in
  // the site nor a record for the serial number that the cases share.
  EXPECT_TRUE(inventory_->GetAllSiteDeviceIDs().empty());
  EXPECT_FALSE(inventory_->GetDevice("ACCC8E0000F1"));
}

// Stored tasks of type 10 run through the real dispatcher and task table.
TEST_F(AddingTest, V2ThroughTheDispatcher) {
  auto sim = simdevice::SimDevice::Start({.serial = "ACCC8E0000G1", .root_password = "pass"});
  ASSERT_TRUE(sim);
  Put("ACCC8E0000G1", (*sim)->URL());
  Put("ACCC8E0000G2", "http://127.0.0.1:9/", false, types::NetworkStatus::kDisconnected);
  sql::TaskService tasks(db_);
  auto stored = tasks.AddLocalTasks({{"ACCC8E0000G1", V2{"u", "root", "pass", ""}},
                                     {"ACCC8E0000G2", V2{"u", "root", "pass", ""}}});
  ASSERT_TRUE(stored) << stored.error().what();

  // Atomic because the dispatcher calls the pause outside the test's thread. It is declared before
  // the dispatcher, which keeps a reference to it until its destructor has run.
  std::atomic<int> polls{0};
  {
    // The pause ignores the 10s interval and returns at once. It returns true for the counts 0 and
    // 1 and false for 2, so there are two polls. The limit of 100 lets the first one fetch both
    // tasks.
    engine::Dispatch<V2> d(std::make_shared<adddevicetositev2::Worker>(V2Worker()),
                           std::make_shared<sql::DispatchTaskService<V2>>(db_), 100, 10s, 5,
                           [&](std::stop_token, std::chrono::nanoseconds) { return polls++ < 2; });
    d.Start();
  }  // the pause ends the loop after its rounds; the destructor waits for that
  // Reads the status column directly, after the dispatcher is gone and both ends are stored. A
  // missing row or a value that is not an integer gives -1.
  auto status = [&](const types::UUID& id) {
    auto tx = db_->MustBegin(false);
    auto v =
        tx.QueryRow("SELECT task_status_id FROM task WHERE id = ?", boost::uuids::to_string(id));
    return v && v->Int() ? *v->Int() : -1;
  };
  EXPECT_EQ(status((*stored)[0]->ID), static_cast<int>(types::TaskStatus::kDone));
  EXPECT_EQ(status((*stored)[1]->ID), static_cast<int>(types::TaskStatus::kFailed));
  EXPECT_TRUE(InSite("ACCC8E0000G1"));
  EXPECT_FALSE(InSite("ACCC8E0000G2"));
}

// The removal worker as start-up builds it, over the same inventory: added, removed, and a
// second removal of the same device done without a change.
TEST_F(AddingTest, AddThenRemoveThroughTheInventory) {
  Put("ACCC8E0000H1", "http://127.0.0.1:9/");
  ASSERT_EQ(adddevicetositev1::Worker(inventory_)
                .Perform(Task("ACCC8E0000H1", types::AddDeviceV1TaskPayload{"u"})),
            TaskEndStatus::kDone);
  ASSERT_TRUE(InSite("ACCC8E0000H1"));
  auto remove = removedevicefromsite::NewWorker(inventory_, types::Site{});
  // The second round runs on a device that is already outside the site and must still end done, so
  // a task that is run again does no harm.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(remove->Perform(Task("ACCC8E0000H1", types::RemoveDeviceFromSiteTaskPayload{})),
              TaskEndStatus::kDone);
    EXPECT_FALSE(InSite("ACCC8E0000H1"));
    // InSite is also false for a device without a record, so this check is what shows that the
    // removal changed only the membership.
    EXPECT_TRUE(inventory_->GetDevice("ACCC8E0000H1")) << "the record stays";
  }
}

}  // namespace
