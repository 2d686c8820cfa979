/*
 * Runs the device-event handler against two in-memory fakes, one standing in for the collector and
 * one for the inventory with its change stream. A test fills the inventory's rows, calls Start,
 * publishes changes and then polls the collector's records, because a change may be handled after
 * Publish has returned. The collector can also hold its starts at a gate, which shows what is
 * queued and what runs. The later tests cover the real collector against a simulated service, the
 * choice of the service address, and token reuse on a clock moved by hand.
 */
#include <gtest/gtest.h>

#include <set>

#include "httpclient/client.h"
#include "metadataevents/metadataevents.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/simcloud/metadataevents.h"

namespace metadataevents {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

// Records every call; Start refuses a registered device as the collector does and can be held
// at a gate to show what runs at once.
class FakeCollector final : public metadataCollector {
 public:
  // Read from the device when a start is accepted, so a test can tell which version of the record
  // the stream was started with.
  struct Started {
    std::string id, base, user, password;
  };
  errors::Status Start(const metadata::Device& d, std::stop_token) override {
    std::unique_lock l(mu);
    ++running;
    // Taken before the wait, so starts held at the gate count as running at once.
    maxRunning = std::max(maxRunning, running);
    // The wait gives up mu while the gate is closed, so further starts can come in and the test
    // can still call the other methods.
    cv.wait(l, [&] { return open; });
    --running;
    // A refused start returns before the push below, so Starts() lists accepted starts only.
    if (registered.count(d.id()))
      return errors::Fail(errors::Error::Of(metadata::DeviceAlreadyAddedError, "already added"));
    registered.insert(d.id());
    started.push_back({d.id(), d.dig().GetBasePath(d.id()), d.getUsername(), d.getPassword()});
    return {};
  }
  void Stop(const std::string& id) override {
    std::lock_guard l(mu);
    // An id that was not registered is recorded as a stop all the same, so a needless Stop shows
    // up in Stops().
    registered.erase(id);
    stopped.push_back(id);
  }
  void StopAll() override {
    std::lock_guard l(mu);
    registered.clear();
    ++stopAlls;
  }
  void UpdateAllSchedules() override {
    std::lock_guard l(mu);
    ++updateAlls;
  }
  errors::Status UpdateSchedules(const DeviceIdentity& id, std::stop_token) override {
    std::lock_guard l(mu);
    updates.push_back(id.ID + "/" + id.SerialNumber);
    return {};
  }
  void Open(bool o) {
    std::lock_guard l(mu);
    // Closing the gate holds only the starts that come to it afterwards; opening it must wake all
    // waiters, as several starts can be held at once.
    open = o;
    cv.notify_all();
  }
  // The getters return copies made under mu, so a test can walk through them while workers go on
  // adding.
  std::vector<Started> Starts() {
    std::lock_guard l(mu);
    return started;
  }
  std::set<std::string> Registered() {
    std::lock_guard l(mu);
    return registered;
  }
  std::vector<std::string> Stops() {
    std::lock_guard l(mu);
    return stopped;
  }

  // Public because a test reads running directly and has to hold the lock for it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int running = 0, maxRunning = 0, stopAlls = 0, updateAlls = 0;
  std::set<std::string> registered;
  std::vector<Started> started;
  std::vector<std::string> stopped, updates;
};

// With port 443 the tests expect a base address without a port; another port such as 8443 is
// written out in it.
types::Device Dev(const std::string& id, bool inSite = true, const std::string& pass = "pass") {
  types::Device d;
  d.DeviceID = id;
  d.IP = "192.0.2.10";
  d.HTTPSPort = 443;
  d.Username = "root";
  d.Password = pass;
  d.IsPartOfSite = inSite;
  return d;
}

// The tests pass 0 with only an after record, 1 with both records and 2 with only a before record.
// An absent side is left unset in the event.
eventsource::Event Change(int op, std::optional<types::Device> before,
                          std::optional<types::Device> after) {
  eventsource::Event e;
  e.EntityTypeName = "Device";
  e.EventOperation = op;
  // Names the type that before and after point to.
  e.type = typeid(types::Device);
  if (before) e.before = std::make_shared<const types::Device>(*before);
  if (after) e.after = std::make_shared<const types::Device>(*after);
  return e;
}

// The site devices and the change stream; `during` runs inside the pass (a change committed
// while Start reads).
class FakeDevices final : public deviceGetter {
 public:
  std::vector<errors::Result<types::Device>> SiteDevices() override {
    ++passes;
    // Runs before the rows are returned, so what it publishes falls inside the handler's reading
    // of the inventory.
    if (during) during();
    return rows;
  }
  eventsource::Stream<eventsource::Event> MonitorDeviceChanges() override {
    return changes.Observe();
  }
  void Publish(eventsource::Event e) { changes.Publish(std::move(e)); }

  eventsource::Property<eventsource::Event> changes;
  std::vector<errors::Result<types::Device>> rows;
  std::function<void()> during;
  int passes = 0;
};

// The fakes stay reachable here after the handler has been given them. The handler is declared
// last and so let go first, while both fakes are still held.
struct Rig {
  std::shared_ptr<FakeCollector> mec = std::make_shared<FakeCollector>();
  std::shared_ptr<FakeDevices> dg = std::make_shared<FakeDevices>();
  std::shared_ptr<Handler> h;
  explicit Rig(StartOptions o = {}) { h = NewHandler(mec, dg, o); }
};

// One readable row, one failed row and two changes published during the pass must end in exactly
// two streams: A from the rows and B from its change. The failed row must not keep the others from
// starting.
TEST(Adapter, JoinDuringStartIsSeenAndSecondStartsAreIgnored) {
  Rig rig;
  rig.dg->rows = {Dev("AAAAAAAAAAAA"), errors::Fail("wrong type when casting device")};
  rig.dg->during = [&] {
    rig.dg->Publish(
        Change(eventsource::kOperationUpdate, Dev("BBBBBBBBBBBB", false), Dev("BBBBBBBBBBBB")));
    // Already in the pass's rows: its start is not made twice.
    rig.dg->Publish(
        Change(eventsource::kOperationUpdate, Dev("AAAAAAAAAAAA", false), Dev("AAAAAAAAAAAA")));
  };
  rig.h->Start();
  rig.h->Start();  // a second Start does nothing
  EXPECT_EQ(rig.dg->passes, 1);
  ASSERT_TRUE(Eventually([&] { return rig.mec->Registered().size() == 2; }));
  auto s = rig.mec->Starts();
  ASSERT_EQ(s.size(), 2u);
  // Both devices have the same address and user, so these checks hold whichever of them started
  // first.
  EXPECT_EQ(s[0].base, "https://192.0.2.10");
  EXPECT_EQ(s[0].user, "root");
  rig.h->Stop();
  EXPECT_EQ(rig.mec->stopAlls, 1);
  // The collector's streams were already ended by the first Stop; a second one must not reach
  // StopAll again.
  rig.h->Stop();
  EXPECT_EQ(rig.mec->stopAlls, 1);
}

// Each case applies one change to a device that already has a stream, and counts the accepted
// starts and the stops that follow.
TEST(Adapter, ChangesStartStopAndRestartStreams) {
  auto https = [](int port) {
    auto d = Dev("AAAAAAAAAAAA");
    d.HTTPSPort = port;
    return d;
  };
  auto withIP = [](std::string ip) {
    auto d = Dev("AAAAAAAAAAAA");
    d.IP = ip;
    return d;
  };
  auto noHTTPS = [] {
    auto d = Dev("AAAAAAAAAAAA");
    d.HTTPSStatus = types::HTTPSStatus::kNotSupported;
    return d;
  };
  auto named = [] {
    auto d = Dev("AAAAAAAAAAAA");
    d.Name = "door";
    return d;
  };
  auto user = [] {
    auto d = Dev("AAAAAAAAAAAA");
    d.Username = "operator";
    return d;
  };
  // The starts include the device's first one: a restart gives 2 starts and 1 stop, a change that
  // does not matter to the stream 1 and 0, and a departure 1 and 1.
  struct Case {
    std::string name;
    eventsource::Event e;
    int starts;  // after the device's first start
    int stops;
  } cases[] = {
      {"password", Change(1, Dev("AAAAAAAAAAAA"), Dev("AAAAAAAAAAAA", true, "new")), 2, 1},
      {"user name", Change(1, Dev("AAAAAAAAAAAA"), user()), 2, 1},
      {"IP", Change(1, Dev("AAAAAAAAAAAA"), withIP("192.0.2.11")), 2, 1},
      {"HTTPS port", Change(1, Dev("AAAAAAAAAAAA"), https(8443)), 2, 1},
      {"scheme", Change(1, Dev("AAAAAAAAAAAA"), noHTTPS()), 2, 1},
      {"name only", Change(1, Dev("AAAAAAAAAAAA"), named()), 1, 0},
      {"leaves", Change(1, Dev("AAAAAAAAAAAA"), Dev("AAAAAAAAAAAA", false)), 1, 1},
      {"deleted", Change(2, Dev("AAAAAAAAAAAA"), std::nullopt), 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.dg->rows = {Dev("AAAAAAAAAAAA")};
    rig.h->Start();
    // Checked without polling: the gate is open, and Start waits for the first starts up to its
    // time limit.
    ASSERT_EQ(rig.mec->Starts().size(), 1u);
    rig.dg->Publish(c.e);
    // A marker change after it: once it is seen, the case's change was handled.
    rig.dg->Publish(Change(0, std::nullopt, Dev("MARKER000000")));
    ASSERT_TRUE(Eventually([&] { return rig.mec->Registered().count("MARKER000000") == 1; }));
    auto starts = rig.mec->Starts();
    EXPECT_EQ(static_cast<int>(starts.size()) - 1, c.starts);  // less the marker
    EXPECT_EQ(static_cast<int>(rig.mec->Stops().size()), c.stops);
    // Index 0 is the first start and the marker comes last, so index 1 is the restart.
    if (c.name == "HTTPS port") EXPECT_EQ(starts[1].base, "https://192.0.2.10:8443");
    if (c.name == "password") EXPECT_EQ(starts[1].password, "new");
  }
}

// Neither the deletion of an outside device nor its new password may reach the collector. The
// inventory's rows are empty, so the single start counted at the end is the marker's.
TEST(Adapter, DeviceOutsideTheSiteChangesNothing) {
  Rig rig;
  rig.h->Start();
  rig.dg->Publish(Change(2, Dev("AAAAAAAAAAAA", false), std::nullopt));
  rig.dg->Publish(Change(1, Dev("BBBBBBBBBBBB", false), Dev("BBBBBBBBBBBB", false, "x")));
  rig.dg->Publish(Change(0, std::nullopt, Dev("MARKER000000")));
  ASSERT_TRUE(Eventually([&] { return rig.mec->Registered().count("MARKER000000") == 1; }));
  EXPECT_EQ(rig.mec->Starts().size(), 1u);
  EXPECT_TRUE(rig.mec->Stops().empty());
}

// With the gate closed no start can end, so Start has to give up after 50 ms. Four of the 20
// devices can be at the gate by then, while the other 16 wait for a worker.
TEST(Adapter, StartIsBoundedAndTheFirstStartsGoOnBehindIt) {
  Rig rig({.wait = 50ms, .workers = 4});
  for (int i = 0; i < 20; ++i) rig.dg->rows.push_back(Dev(fmt::format("ACCC8E{:06X}", i)));
  rig.mec->Open(false);
  rig.h->Start();  // returns although no start has ended
  EXPECT_GT(rig.h->PendingFirstStarts(), 0u);
  rig.mec->Open(true);
  ASSERT_TRUE(Eventually([&] { return rig.mec->Registered().size() == 20; }));
  ASSERT_TRUE(Eventually([&] { return rig.h->PendingFirstStarts() == 0; }));
  // An upper limit only, since how many starts really overlap depends on thread timing.
  EXPECT_LE(rig.mec->maxRunning, 4);
}

TEST(Adapter, ChangeOfAQueuedFirstStartTakesItsPlace) {
  Rig rig({.wait = 10ms, .workers = 1});
  rig.dg->rows = {Dev("AAAAAAAAAAAA"), Dev("BBBBBBBBBBBB"), Dev("CCCCCCCCCCCC")};
  rig.mec->Open(false);
  rig.h->Start();
  // A holds the one worker; B leaves and C changes its password before their turn.
  ASSERT_TRUE(Eventually([&] {
    // Start changes running under this lock, so the poll takes it too.
    std::lock_guard l(rig.mec->mu);
    return rig.mec->running == 1;
  }));
  rig.dg->Publish(Change(1, Dev("BBBBBBBBBBBB"), Dev("BBBBBBBBBBBB", false)));
  rig.dg->Publish(Change(1, Dev("CCCCCCCCCCCC"), Dev("CCCCCCCCCCCC", true, "new")));
  // The count falling from 3 to 1 proves that both changes were taken up while A still held the
  // worker. If the gate opened sooner, the worker could reach the old B or C first.
  ASSERT_TRUE(Eventually([&] { return rig.h->PendingFirstStarts() == 1; }));  // A only
  rig.mec->Open(true);
  ASSERT_TRUE(Eventually([&] { return rig.h->PendingFirstStarts() == 0; }));
  // C's start now belongs to its change and is no longer in the pending count, so its registration
  // is waited for separately.
  ASSERT_TRUE(Eventually([&] { return rig.mec->Registered().size() == 2; }));
  EXPECT_EQ(rig.mec->Registered(), (std::set<std::string>{"AAAAAAAAAAAA", "CCCCCCCCCCCC"}));
  for (const auto& s : rig.mec->Starts())
    if (s.id == "CCCCCCCCCCCC") EXPECT_EQ(s.password, "new");
  // One start for A and one for C; B left before its turn and was never started.
  EXPECT_EQ(rig.mec->Starts().size(), 2u);
}

// Both calls go straight through to the collector, so they need no Start before them and no
// polling after them.
TEST(Adapter, ReloadsGoToTheCollectorAndNopAcceptsThem) {
  Rig rig;
  ASSERT_TRUE(rig.h->UpdateSchedules({"AAAAAAAAAAAA", "SN"}));
  rig.h->UpdateAllSchedules();
  EXPECT_EQ(rig.mec->updates, (std::vector<std::string>{"AAAAAAAAAAAA/SN"}));
  EXPECT_EQ(rig.mec->updateAlls, 1);
  Nop nop;
  EXPECT_TRUE(nop.UpdateSchedules({"A", "B"}));
  nop.UpdateAllSchedules();
}

// The real collector against a service that takes every request and never answers: Stop
// ends the first start's fetch and a reload's fetch under way (canceled, not timed out).
TEST(Adapter, StopEndsTheFetchesUnderWay) {
  auto mes = simcloud::MetadataEventService::Start("");
  ASSERT_TRUE(mes) << mes.error().Message();
  (*mes)->SetSilent(true);
  // Being static, the key is made once and can be used by the key getter below without a capture.
  static const std::string key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  http::client::Options o;
  // The client has to accept the simulated service's own certificate authority for the TLS
  // connection to succeed.
  o.ca_pem = (*mes)->CACertPEM();
  const std::string base = (*mes)->BaseURL();
  auto mec = NewMetadataCollector(
      [] { return errors::Result<std::string>(key); }, "prod", "org", "site",
      std::make_shared<metadata::ClientDoer>(std::make_shared<const http::client::Client>(o)),
      [&](const char* n) {
        // Only the production setting yields the simulated service's address, which matches the
        // "prod" environment passed above.
        return std::string(n) == "TARN_SC_METADATA_EVENTS_URL_PROD" ? base : std::string();
      });
  ASSERT_TRUE(mec) << mec.error().Message();
  auto dg = std::make_shared<FakeDevices>();
  types::Device d = Dev("AAAAAAAAAAAA");
  d.IP = "127.0.0.1";
  dg->rows = {d};
  // With no waiting time Start returns while the first fetch hangs; the default would hold the
  // test for up to 60 s.
  auto h = NewHandler(*mec, dg, StartOptions{.wait = 0ms});
  h->Start();
  ASSERT_TRUE((*mes)->WaitFor([](const auto& s) { return s.Silenced() == 1; }, 20s))
      << "the first start's fetch is held";
  std::optional<errors::Status> reload;
  // The reload blocks until its fetch ends, so it needs a thread of its own. Its result is read
  // only after the join.
  std::jthread reloader([&] { reload = h->UpdateSchedules({"AAAAAAAAAAAA", "AAAAAAAAAAAA"}); });
  ASSERT_TRUE((*mes)->WaitFor([](const auto& s) { return s.Silenced() == 2; }, 20s))
      << "the reload's fetch is held too";
  h->Stop();
  reloader.join();
  ASSERT_TRUE(reload.has_value());
  ASSERT_FALSE(*reload);
  // The error kind tells an end caused by Stop from a fetch that ran into its time limit.
  EXPECT_TRUE(reload->error().Is(http::client::ErrCanceled)) << reload->error().Message();
  EXPECT_EQ(h->PendingFirstStarts(), 0u);
}

TEST(Adapter, CollectorNeedsTheKeyAndPicksTheServiceByEnvironment) {
  auto failed = NewMetadataCollector(
      [] { return errors::Result<std::string>(errors::Fail("value not found")); }, "prod", "org",
      "site", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "value not found");
  // Only the stage address is set, and its trailing slash must be dropped. The other environments
  // fall back to built-in addresses, and an unknown name gets the same one as "prod".
  std::map<std::string, std::string> env = {
      {"TARN_SC_METADATA_EVENTS_URL_STAGE", "https://s.example/"}};
  utils::SettingLookup lookup = [&](const char* n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(BaseURLFor("stage", lookup), "https://s.example");
  EXPECT_EQ(BaseURLFor("dev", lookup), "https://metadata-events.dev.tarn.com");
  EXPECT_EQ(BaseURLFor("prod", lookup), "https://metadata-events.tarn.com");
  EXPECT_EQ(BaseURLFor("nightly", lookup), "https://metadata-events.tarn.com");
}

TEST(Adapter, SiteTokensAreReusedForAWhile) {
  struct Counting final : metadata::Signer {
    int n = 0;
    errors::Result<std::string> GenerateSignedToken(const std::string& s,
                                                    const std::string& o) override {
      return fmt::format("{}-{}-{}", s, o, ++n);
    }
  };
  auto inner = std::make_shared<Counting>();
  // An hour past the clock's epoch, so a signer that has made no token yet cannot take its zero
  // creation time for a recent one.
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  cachingSigner signer(inner, 60s, [&] { return t; });
  EXPECT_EQ(*signer.GenerateSignedToken("s", "o"), "s-o-1");
  // At 59 s the token is still within its 60 s and the inner signer is not asked again.
  t += 59s;
  EXPECT_EQ(*signer.GenerateSignedToken("s", "o"), "s-o-1");
  EXPECT_EQ(*signer.GenerateSignedToken("s2", "o"), "s2-o-2");  // another site: its own token
  // Exactly 60 s after the second token was made: the limit itself already calls for a new one.
  t += 60s;
  EXPECT_EQ(*signer.GenerateSignedToken("s2", "o"), "s2-o-3");
}

}  // namespace
}  // namespace metadataevents
