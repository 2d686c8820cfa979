/*
 * Checks the change subscriptions inside one process, from a commit in the store or an offer of
 * the discovery signal to the JSON response a subscriber receives. The fixture starts the fan-outs
 * on a real test store and registers them in a schema served by a GraphQL service, and Client
 * subscribes there and collects the responses under its own lock. Delivery is asynchronous, so
 * tests wait for a number of responses. To show that a change produced no event, they commit a
 * marker afterwards and check that nothing extra arrived before it.
 */
#include "api/devicemanagement/subscriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "api/userauthorization/userauthorization.h"
#include "graphql/service.h"
#include "testing/eventually/eventually.h"
#include "testing/threadcount/threadcount.h"
#include "types/site.h"
#include "types/store_test.h"

namespace devicemanagement {
namespace {

using testing_support::Eventually;

using graphql::Json;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

types::DevicePolicyConnection Conn(const std::string& id,
                                   types::PolicyStatus st = types::PolicyStatus::kPending,
                                   const std::string& text = "") {
  types::DevicePolicyConnection c;
  c.DeviceID = id;
  c.Status = st;
  c.StatusText = text;
  return c;
}

using Conns = std::optional<std::vector<types::DevicePolicyConnection>>;

// Both policies exist in every event; an absent side is expressed by a nullopt connection list,
// not by a null before or after.
eventsource::Event PolicyEvent(Conns before, Conns after) {
  auto b = std::make_shared<types::Policy>();
  auto a = std::make_shared<types::Policy>();
  b->DeviceConnections = std::move(before);
  a->DeviceConnections = std::move(after);
  eventsource::Event e;
  e.EntityTypeName = "Policy";
  e.type = typeid(types::Policy);
  e.before = b;
  e.after = a;
  return e;
}

TEST(RelevantDevicesChanges, ReportsMembershipAndStatusChangesOnly) {
  using S = types::PolicyStatus;
  struct Case {
    const char* name;
    Conns before, after;
    std::set<std::string> want;
    // Set when the IDs must also come in the order of the connection list. Other cases leave the
    // order open.
    bool ordered = false;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, {}},
      {"equal lists", {{Conn("A")}}, {{Conn("A")}}, {}},
      {"connected to a policy without connections",
       std::nullopt,
       {{Conn("B"), Conn("A")}},
       {"B", "A"},
       true},
      {"policy removed", {{Conn("A"), Conn("B")}}, std::nullopt, {"A", "B"}, true},
      {"only the status text changed",
       {{Conn("A", S::kApplying, "x")}},
       {{Conn("A", S::kApplying, "y")}},
       {}},
      {"status changed",
       {{Conn("A", S::kApplying), Conn("B")}},
       {{Conn("A", S::kApplied), Conn("B")}},
       {"A"}},
      {"only the order changed", {{Conn("A"), Conn("B")}}, {{Conn("B"), Conn("A")}}, {}},
      {"one added, one removed", {{Conn("A"), Conn("B")}}, {{Conn("B"), Conn("C")}}, {"A", "C"}},
      {"empty list to absent", {{}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = relevantDevicesChanges(PolicyEvent(c.before, c.after));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want) << c.name;
    // The set comparison alone would hide a repeated ID: {"A", "A"} collapses to {"A"}, but its
    // size of 2 differs from the wanted 1.
    EXPECT_EQ(got.size(), c.want.size()) << c.name << ": each ID once";
    if (c.ordered) {
      V inOrder;
      // The ordered cases have exactly one list present: the new one for a policy that gains
      // connections, the old one for a removed policy.
      for (const auto& x : *(c.after ? c.after : c.before)) inOrder.push_back(x.DeviceID);
      EXPECT_EQ(got, inOrder) << c.name;
    }
  }
}

TEST(RandomID, SixteenCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 2000; ++i) {
    auto id = randomID();
    ASSERT_EQ(id.size(), 16u);
    for (char ch : id) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << id;
      letters.insert(ch);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The alphabet has 26 + 26 + 10 = 62 characters, so 2000 IDs of 16 give each about 516 draws on
  // average. A missing one means a biased or truncated alphabet, not bad luck.
  EXPECT_EQ(letters.size(), 62u);  // 32,000 draws reach every letter
}

constexpr char kSiteID[] = "5d1c8b0e-3a4f-4e6b-9c2d-7f8e9a0b1c2d";

// What one subscription delivers, as JSON responses; it can be made to hang in its reader.
struct Client {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;
  bool done = false;
  std::promise<void> release;
  // Initialised from release, which must therefore stay declared above it. Once the promise is
  // set, every later wait returns at once.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> stuck{false};  // read by the delivery thread
  graphql::Service::Stream stream;

  void Start(const graphql::Service& svc, const std::string& query, V ops = {"qiv_viewer"}) {
    graphql::Request r;
    r.query = query;
    // Both callbacks capture this, so the Client must stay where it is and outlive the
    // subscription; the destructor cancels it for that reason.
    stream = svc.Subscribe(
        r, std::any(userauthorization::WithCaller({}, "user-1", std::move(ops))),
        [this](Json j) {
          // Waits before taking mu. With the lock held here, a stuck reader would also block the
          // test's own calls to Count, First and All.
          if (stuck) gate.wait();
          std::lock_guard lk(mu);
          got.push_back(std::move(j));
          cv.notify_all();
        },
        [this] {
          std::lock_guard lk(mu);
          done = true;
          cv.notify_all();
        });
  }
  // The first n responses (waits for them).
  std::vector<Json> First(std::size_t n) {
    std::unique_lock lk(mu);
    // After 60 seconds the wait gives up and the min below returns what has arrived, so a missing
    // event shows up as a failed comparison instead of a hang.
    cv.wait_for(lk, 60s, [&] { return got.size() >= n; });
    return std::vector<Json>(got.begin(),
                             got.begin() + static_cast<std::ptrdiff_t>(std::min(n, got.size())));
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<Json> All() {
    std::lock_guard lk(mu);
    return got;
  }
  bool WaitDone() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return done; });
  }
  ~Client() {
    // Opens the gate before cancelling, so that a reader blocked on it can return. A test that has
    // set the promise itself must clear stuck first: a second set_value throws, and here that
    // would end the process.
    if (stuck) release.set_value();
    if (stream.subscription) stream.subscription->Cancel();
  }
};

Json DeviceEvent(const std::string& id) {
  return Json{{"data", {{"deviceChangeEvent", {{"deviceId", id}}}}}};
}
Json SiteEvent(const std::string& id) {
  return Json{{"data", {{"siteChangeEvent", {{"siteId", id}}}}}};
}
Json Scanning(bool s) { return Json{{"data", {{"deviceDiscoveryResult", {{"scanning", s}}}}}}; }

class SubscriptionsTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
    // checked before store_ is used.
    if (HasFatalFailure()) return;
    Make({});
  }
  void Make(SubscriptionOptions o) {
    // May be called again within a test to change the options. The service goes first because its
    // schema was handed a share of the old subscriptions, which could otherwise live on beside the
    // new ones.
    service_.reset();
    subs_.reset();
    subs_ = std::make_shared<Subscriptions>(*store_, done_, kSiteID, o);
    subs_->Start();
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    RegisterSubscriptionResolvers(*schema, subs_);
    service_ = NewGQLServer(schema, {});
  }
  void TearDown() override {
    service_.reset();
    subs_.reset();
  }
  template <class T>
  void Put(const T& v) {
    // Each call commits a transaction of its own, so two calls give two separate changes in the
    // stream.
    auto tx = store_->MustBegin(true);
    tx.MustPut(v);
    tx.MustCommit();
  }
  void PutDevice(const std::string& id, const std::string& name) {
    types::Device d;
    d.DeviceID = id;
    d.Name = name;
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    Put(d);
  }
  // The connection list is present but empty, so a later list with entries is compared with an
  // empty one rather than an absent one.
  types::Policy NewPolicy(const std::string& id) {
    types::Policy p;
    p.ID = id;
    p.Name = "p";
    p.Settings = types::TarnSettings{};
    p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
    return p;
  }

  // Declared before subs_ and thus destroyed after it, because Subscriptions keeps a reference to
  // this object.
  devices::DiscoverDone done_;
  std::shared_ptr<Subscriptions> subs_;
  std::shared_ptr<graphql::Service> service_;
};

constexpr char kDeviceSub[] = "subscription { deviceChangeEvent { deviceId } }";
constexpr char kSiteSub[] = "subscription { siteChangeEvent { siteId } }";
constexpr char kDiscoverySub[] = "subscription { deviceDiscoveryResult { scanning } }";

TEST_F(SubscriptionsTest, DeviceEventsForRecordsAndPolicyMemberships) {
  Client c;
  c.Start(*service_, kDeviceSub);
  ASSERT_FALSE(c.stream.errors) << c.stream.errors->dump();
  PutDevice("ACCC8E000001", "Lobby");
  PutDevice("ACCC8E000001", "Hall");
  // Record and policy changes come from streams of their own: no order between the two.
  EXPECT_EQ(c.First(2),
            (std::vector<Json>{DeviceEvent("ACCC8E000001"), DeviceEvent("ACCC8E000001")}));
  auto p = NewPolicy("0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01");
  Put(p);  // no connections: nothing
  p.DeviceConnections = std::vector{Conn("ACCC8E00000A"), Conn("ACCC8E00000B")};
  Put(p);
  p.DeviceConnections = std::vector{Conn("ACCC8E00000A", types::PolicyStatus::kPending, "waiting"),
                                    Conn("ACCC8E00000B", types::PolicyStatus::kApplied)};
  Put(p);
  {
    auto tx = store_->MustBegin(true);
    tx.MustRemove(p);
    tx.MustCommit();
  }
  // Two record changes give 01 twice. Filling the empty list gives 0A and 0B; the next commit
  // changes only the text of 0A but the status of 0B, so only 0B follows; removing the policy
  // reports 0A and 0B once more. That makes seven.
  std::vector<Json> want = {DeviceEvent("ACCC8E000001"), DeviceEvent("ACCC8E000001"),
                            DeviceEvent("ACCC8E00000A"), DeviceEvent("ACCC8E00000B"),
                            DeviceEvent("ACCC8E00000B"), DeviceEvent("ACCC8E00000A"),
                            DeviceEvent("ACCC8E00000B")};
  EXPECT_EQ(c.First(want.size()), want);
  // A marker down each stream: anything more the changes above gave would come before them.
  PutDevice("ACCC8E0000FF", "marker");
  auto m = NewPolicy("0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0aff");
  m.DeviceConnections = std::vector{Conn("ACCC8E0000EE")};
  Put(m);
  auto all = c.First(want.size() + 2);
  ASSERT_EQ(all.size(), want.size() + 2);
  // The two markers travel in different streams and may arrive either way round, so they are
  // compared as a multiset.
  EXPECT_EQ(std::multiset<std::string>({all[want.size()].dump(), all[want.size() + 1].dump()}),
            std::multiset<std::string>(
                {DeviceEvent("ACCC8E0000FF").dump(), DeviceEvent("ACCC8E0000EE").dump()}));
}

TEST_F(SubscriptionsTest, SiteEventsForTheRecordAndSiteConnectionsOnly) {
  Client c;
  c.Start(*service_, kSiteSub);
  ASSERT_FALSE(c.stream.errors);
  types::Site site;
  site.ID = kSiteID;
  site.Name = "HQ";
  Put(site);
  auto p = NewPolicy("0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a02");
  Put(p);  // not on the site: nothing
  p.SiteConnection = types::SitePolicyConnection{};
  Put(p);  // connected: one event
  p.Tags = std::vector<std::string>{"t"};
  Put(p);  // stays connected: nothing
  std::vector<Json> want = {SiteEvent(kSiteID), SiteEvent(kSiteID)};
  EXPECT_EQ(c.First(want.size()), want);
  // Markers: another site record, and one more policy put on the site; anything more the
  // changes above gave would come before them.
  types::Site other;
  other.ID = "marker-site";
  Put(other);
  auto m = NewPolicy("0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0aff");
  m.SiteConnection = types::SitePolicyConnection{};
  Put(m);
  // The policy marker carries the same site ID as the earlier events and cannot be told apart from
  // them. Only the total shows it: two wanted events plus two markers make four, and a fifth would
  // be a surplus event.
  ASSERT_TRUE(Eventually([&] {
    auto all = c.All();
    return c.Count() >= want.size() + 2 &&
           std::count(all.begin(), all.end(), SiteEvent("marker-site")) == 1;
  }));
  EXPECT_EQ(c.Count(), want.size() + 2);
}

TEST_F(SubscriptionsTest, DiscoveryStartsWithTheCurrentStateAndKeepsTheLatest) {
  Client first;
  first.Start(*service_, kDiscoverySub);
  EXPECT_EQ(first.First(1), std::vector<Json>{Scanning(false)});
  done_.Offer(false);  // a run starts
  // The offered value is the opposite of scanning: false means a run is going on. If the second
  // response never came, back() would still be the initial false and the comparison would fail.
  EXPECT_EQ(first.First(2).back(), Scanning(true));
  Client late;
  late.Start(*service_, kDiscoverySub);
  EXPECT_EQ(late.First(1), std::vector<Json>{Scanning(true)});
  done_.Offer(true);  // and ends
  EXPECT_EQ(first.First(3).back(), Scanning(false));
  EXPECT_EQ(late.First(2).back(), Scanning(false));
}

TEST_F(SubscriptionsTest, AWholeRunMissedWhileBusyIsStillReported) {
  // The fan-out is not yet running: the run below starts and ends before it looks.
  subs_ = std::make_shared<Subscriptions>(*store_, done_, kSiteID);
  auto schema = MustLoadSchema();
  RegisterPermissionDirective(*schema);
  RegisterSubscriptionResolvers(*schema, subs_);
  service_ = NewGQLServer(schema, {});
  Client c;
  c.Start(*service_, kDiscoverySub);
  done_.Offer(false);
  done_.Offer(true);
  subs_->Start();
  // The first false is the state queued on subscribing; the run offered before Start then yields
  // true and false. Comparing only the states before and after would find no change and lose the
  // run.
  EXPECT_EQ(c.First(3), (std::vector<Json>{Scanning(false), Scanning(true), Scanning(false)}));
}

TEST_F(SubscriptionsTest, TheFanOutsHoldNoThreadWhileNothingComes) {
  const int before = testing_support::ProcessThreads();
  Subscriptions more(*store_, done_, kSiteID);
  more.Start();
  // The count covers the whole process, where other threads may end in the meantime, so fewer
  // threads are accepted and only an increase fails.
  EXPECT_LE(testing_support::ProcessThreads(), before);
  more.Stop();
}

TEST_F(SubscriptionsTest, AStuckSubscriberIsDroppedWhileAnotherSeesEveryEvent) {
  Make({.subscriberQueue = 4});
  Client stuck, live;
  // Must be set before Start, or the first event could pass the reader without being held.
  stuck.stuck = true;
  stuck.Start(*service_, kDeviceSub);
  live.Start(*service_, kDeviceSub);
  ASSERT_EQ(subs_->DeviceSubscribers(), 2u);
  // One at a time, so that the live reader keeps up; the stuck one holds one event and
  // overflows its queue of four with the sixth.
  constexpr int kUpdates = 12;
  for (int i = 0; i < kUpdates; ++i) {
    PutDevice("ACCC8E000001", "n" + std::to_string(i));
    ASSERT_EQ(live.First(static_cast<std::size_t>(i) + 1).size(), static_cast<std::size_t>(i) + 1);
  }
  EXPECT_EQ(subs_->DeviceSubscribers(), 1u);
  auto got = live.First(kUpdates);
  for (const auto& j : got) EXPECT_EQ(j, DeviceEvent("ACCC8E000001"));
  EXPECT_TRUE(Eventually([&] { return subs_->DeviceSubscribers() == 1; }));
  // The promise is set first, so the waiting reader and any later wait go through. Clearing stuck
  // then keeps the Client's destructor from setting the promise a second time.
  stuck.release.set_value();
  stuck.stuck = false;
  ASSERT_TRUE(stuck.WaitDone());
  auto all = stuck.First(100);
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.size(), static_cast<std::size_t>(kUpdates));
  // The error is the last response, after whatever events were still delivered, so the client
  // learns why its subscription ended.
  EXPECT_EQ(all.back()["errors"][0]["message"],
            "subscription dropped: the client does not keep up with its events");
}

TEST_F(SubscriptionsTest, AnEndedSubscriptionLeavesItsRegistry) {
  Client a, b, forbidden;
  a.Start(*service_, kDeviceSub);
  b.Start(*service_, kDiscoverySub);
  // With no operations granted, the request is refused before a subscriber is registered, which is
  // why the site registry stays empty below.
  forbidden.Start(*service_, kSiteSub, {});
  ASSERT_TRUE(forbidden.stream.errors);
  EXPECT_EQ((*forbidden.stream.errors)[0]["extensions"]["code"], "FORBIDDEN");
  EXPECT_EQ(subs_->SiteSubscribers(), 0u);
  EXPECT_EQ(subs_->DeviceSubscribers(), 1u);
  EXPECT_EQ(subs_->DiscoverySubscribers(), 1u);
  a.stream.subscription->Cancel();
  b.stream.subscription->Cancel();
  // Checked without waiting: Cancel has to take the subscriber out of its registry before it
  // returns.
  EXPECT_EQ(subs_->DeviceSubscribers(), 0u);
  EXPECT_EQ(subs_->DiscoverySubscribers(), 0u);
  PutDevice("ACCC8E000001", "after");  // nobody listens: consumed and dropped
  // A later subscriber's first event, a marker, shows the change above has been handled.
  Client later;
  later.Start(*service_, kDeviceSub);
  PutDevice("ACCC8E0000FF", "marker");
  ASSERT_TRUE(Eventually([&] {
    auto got = later.All();
    return std::find(got.begin(), got.end(), DeviceEvent("ACCC8E0000FF")) != got.end();
  }));
  // Both puts go through the device stream in order, so once the marker has arrived the earlier
  // change has been handled, and the cancelled client received nothing from it.
  EXPECT_EQ(a.Count(), 0u);
}

}  // namespace
}  // namespace devicemanagement
