/*
 * Runs the entity publisher on a real test store with a fake cloud, a fake connection flag and a
 * timer that moves only when the test says so. Most tests call publishDeltaEntities directly and
 * compare three things: the requests the fake recorded, the returned outcome and the mark in the
 * database. A second cycle then shows what the first one left to be sent again. The last test
 * instead drives the publisher through Start, connection changes and Stop, and steps each wait by
 * hand.
 */
#include "cloud/entitypublisher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cloud/steppedtimer_test.h"
#include "testing/logcapture/logcapture.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/site.h"
#include "types/store_test.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeConnection final : public cloud::connection {
 public:
  bool Connected() const override {
    auto s = prop_.Observe();
    // Before the first Set the property holds no value, which counts as disconnected.
    return s.Value() && *s.Value();
  }
  eventsource::Stream<bool> StatusStream() const override { return prop_.Observe(); }
  void Set(bool v) { prop_.Publish(v); }

 private:
  mutable eventsource::Property<bool> prop_;
};

// Records every request; answer decides each status from the request's number (from 1) and
// its entity IDs.
class FakeCloud final : public cloud::entityPublisher {
 public:
  struct Request {
    cloud::PublishData data;
    std::vector<std::string> ids;
    int status = 0;
  };
  std::function<int(int n, const std::vector<std::string>& ids)> answer = [](int, auto&) {
    return 200;
  };
  std::function<void()> onRequest;

  errors::Result<int> PublishUsingCachedJWT(const cloud::PublishData& d) override {
    // The hook runs before the mutex is taken, so it may block or look at the recorded requests
    // without deadlock.
    if (onRequest) onRequest();
    std::lock_guard l(mu_);
    Request r{d, {}, 0};
    // The IDs are read from the body as sent, not from the publisher's own structures, so
    // malformed JSON would show up here as an exception.
    const auto body = nlohmann::json::parse(d.Data);
    for (const auto& e : body.at("Entities")) {
      r.ids.push_back(e.at("EntityID").get<std::string>());
    }
    // The request is stored after it is answered, so the count plus one is its number, starting
    // from 1.
    r.status = answer(static_cast<int>(requests_.size()) + 1, r.ids);
    requests_.push_back(r);
    return r.status;
  }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // IDs of the accepted requests from the index on.
  std::set<std::string> Accepted(std::size_t from = 0) {
    std::lock_guard l(mu_);
    std::set<std::string> out;
    for (std::size_t i = from; i < requests_.size(); ++i) {
      // Only status 200 counts as accepted here, although the publisher also takes 202 and 204. A
      // test that answers with those has to look at Requests instead.
      if (requests_[i].status == 200) out.insert(requests_[i].ids.begin(), requests_[i].ids.end());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The number is written as six hex digits: 3 gives ACCC8E000003 and 99 gives ACCC8E000063.
std::string DeviceID(int i) { return fmt::format("ACCC8E{:06X}", i); }

types::Device NewDevice(int i) {
  types::Device d;
  d.DeviceID = DeviceID(i);
  d.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
  d.PresentationURL = "http://" + *d.IP + "/";
  d.Name = "cam " + std::to_string(i);
  return d;
}

// Provides a fresh store per test together with the fakes. Make hands the current cloud_ to the
// publisher, so a test that replaces the fake must do so before calling Make.
class EntityPublisherTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base class only leaves the base SetUp, so it has to be checked here
    // before store_ is used.
    if (HasFatalFailure()) return;
    // The deleter does nothing because store_ keeps ownership; the shared pointer only satisfies
    // the constructor's parameter.
    events_ = std::shared_ptr<eventsource::Handler>(store_.get(), [](eventsource::Handler*) {});
  }
  std::unique_ptr<cloud::EntityPublisher> Make(std::size_t batch = 1000) {
    return std::make_unique<cloud::EntityPublisher>(
        db_, events_, cloud_, conn_,
        cloud::EntityPublisherOptions{.url = "https://api.%s.example/sc/entities",
                                      .maxBatchSize = batch,
                                      .timer = timers_.Start()});
  }
  void PutDevices(int from, int to) {
    // One transaction holds the whole range, which includes from and excludes to, so the devices
    // become visible together.
    auto tx = store_->MustBegin(true);
    for (int i = from; i < to; ++i) tx.MustPut(NewDevice(i));
    tx.MustCommit();
  }
  std::set<std::string> DeviceIDs(int from, int to) {
    std::set<std::string> out;
    for (int i = from; i < to; ++i) out.insert(DeviceID(i));
    return out;
  }
  // Empties the record tables and the bucket between the cases of one test.
  void Reset() {
    auto tx = db_->MustBegin(true);
    // Clearing "bucket" also removes the stored mark, so each case begins from the default mark.
    for (const char* t : {"Site", "Device", "Policy", "DevicePolicyConnectionSending", "bucket"}) {
      ASSERT_TRUE(tx.Exec(fmt::format("DELETE FROM \"{}\"", t)));
    }
    ASSERT_TRUE(tx.Commit());
  }
  std::optional<timeutil::Time> StoredMark() {
    auto tx = db_->Begin(false);
    auto v = tx->GetValue(cloud::kEntityDeltaMarkKey);
    // No value means that no cycle has stored a mark yet, which the tests use to prove that it did
    // not move.
    if (!v) return std::nullopt;
    EXPECT_EQ(v->size(), 8u);
    return cloud::DecodeEntityDeltaMark(*v);
  }

  std::shared_ptr<eventsource::Handler> events_;
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeConnection> conn_ = std::make_shared<FakeConnection>();
  cloudtest::SteppedTimers timers_;
  testing_support::SteppedSleep& sleep_ = timers_.clock;
};

TEST(EntityDeltaMark, EightBytesBigEndianNanosecondsAndNothingElse) {
  auto t = timeutil::Time::FromUnixNano(0x0102030405060708);
  const std::string enc = cloud::EncodeEntityDeltaMark(t);
  // The length is given explicitly so that the comparison covers exactly eight bytes.
  EXPECT_EQ(enc, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  auto back = cloud::DecodeEntityDeltaMark(sql::AsBytes(enc));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UnixNano(), t.UnixNano());
  EXPECT_FALSE(cloud::DecodeEntityDeltaMark(sql::AsBytes(std::string_view("\x01\x02\x03", 3))));
}

// Batching and the mark: what each cycle sends, in which request sizes, and whether the
// mark moves so that nothing changed before it is lost.
TEST_F(EntityPublisherTest, BatchingAndTheMark) {
  struct Case {
    std::string name;
    std::size_t batch;
    int devices;
    std::function<int(int, const std::vector<std::string>&)> answer;
    // Runs after the devices are stored and before the first cycle; may start a writer that
    // stays open across it (released by the first request).
    std::function<void()> before;
    std::vector<std::size_t> sizes;     // request sizes of the first cycle; empty: not checked
    std::set<std::string> notAccepted;  // first cycle
    std::size_t skipped;
    bool markMoves;
    std::set<std::string> secondCycle;  // accepted in the second cycle
  };
  const std::string refused = DeviceID(3);
  std::jthread writer;
  std::mutex mu;
  std::condition_variable cv;
  bool writerPut = false, release = false;

  // In the first case 2500 devices are cut into 1000, 1000 and 500. The second request is refused
  // and its devices go again as 500 and 500 before the last 500 follow, which gives the five sizes
  // listed.
  std::vector<Case> cases = {
      {"2,500 changed, the second chunk too large",
       1000,
       2500,
       [](int n, auto&) { return n == 2 ? 413 : 200; },
       nullptr,
       {1000, 1000, 500, 500, 500},
       {},
       0,
       true,
       {}},
      {"one entity too large even alone",
       4,
       10,
       [refused](int, const std::vector<std::string>& ids) {
         // Ten devices in batches of 4: devices 0 to 3 are refused, 0 and 1 pass, 2 and 3 are
         // refused, 2 passes alone and 3 is refused alone and skipped. Then 4 to 7 and 8 to 9
         // pass, hence 4, 2, 2, 1, 1, 4, 2.
         return std::find(ids.begin(), ids.end(), refused) != ids.end() ? 413 : 200;
       },
       nullptr,
       {4, 2, 2, 1, 1, 4, 2},
       {refused},
       1,
       true,
       {}},
      {"a type that cannot be read",
       1000,
       5,
       [](int, auto&) { return 200; },
       [this] {
         // A valid policy is stored first so that the table has a changed row that the cycle will
         // try to read.
         auto tx = store_->MustBegin(true);
         types::Policy p;
         p.ID = "p1";
         p.Name = "broken";
         p.Settings = types::TarnSettings{};
         p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
         tx.MustPut(p);
         tx.MustCommit();
         auto raw = db_->MustBegin(true);
         // The stored object is replaced by one byte that cannot be read as a policy, so fetching
         // this type fails. The five devices still go out, but the mark must stay.
         ASSERT_TRUE(raw.Exec("UPDATE \"Policy\" SET serializedObj = x'c1'"));
         ASSERT_TRUE(raw.Commit());
       },
       {5},
       {},
       0,
       false,
       {}},
      {"a writer open across the cycle",
       1000,
       5,
       [](int, auto&) { return 200; },
       [&] {
         // The thread keeps a write transaction open with device 99 put but not committed, so the
         // first cycle cannot see that row.
         writer = std::jthread([&, store = store_.get()] {
           auto tx = store->MustBegin(true);
           tx.MustPut(NewDevice(99));
           std::unique_lock l(mu);
           writerPut = true;
           cv.notify_all();
           // The wait gives up the mutex, which lets the main thread see writerPut and the request
           // hook set release.
           cv.wait(l, [&] { return release; });
           l.unlock();
           tx.MustCommit();
         });
         std::unique_lock l(mu);
         // The cycle must not begin before the row is put, or the writer might not yet be open
         // when the next mark is chosen.
         cv.wait(l, [&] { return writerPut; });
         // The first request comes after the rows were fetched, so the commit is too late for this
         // cycle and its row must turn up in the second one.
         cloud_->onRequest = [&] {
           std::lock_guard g(mu);
           release = true;
           cv.notify_all();
         };
       },
       {5},
       {},
       0,
       true,
       {DeviceID(99)}},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    cloud_ = std::make_shared<FakeCloud>();
    // The answer and the hook belong to the new fake, so it is replaced before the case's own
    // preparation runs, which may set the hook on it.
    cloud_->answer = c.answer;
    PutDevices(0, c.devices);
    if (c.before) c.before();
    testing_support::LogCapture logs;
    auto ep = Make(c.batch);

    auto first = ep->publishDeltaEntities();
    // Joining makes sure that the late row is committed before the second cycle looks for it.
    if (writer.joinable()) writer.join();
    cloud_->onRequest = nullptr;
    std::vector<std::size_t> sizes;
    for (const auto& r : cloud_->Requests()) sizes.push_back(r.ids.size());
    if (!c.sizes.empty()) EXPECT_THAT(sizes, ElementsAreArray(c.sizes));
    auto expected = DeviceIDs(0, c.devices);
    // A refused entity is missing from the accepted set, yet the cycle still counts as published,
    // because skipping is not a failure.
    for (const auto& id : c.notAccepted) expected.erase(id);
    EXPECT_EQ(cloud_->Accepted(), expected);
    EXPECT_TRUE(first.published);
    EXPECT_EQ(first.skipped, c.skipped);
    EXPECT_EQ(first.newMark.has_value(), c.markMoves);
    EXPECT_EQ(StoredMark().has_value(), c.markMoves);

    // The second cycle sends what the first could not vouch for, and nothing else.
    const std::size_t before = cloud_->Requests().size();
    auto second = ep->publishDeltaEntities();
    // With the mark unmoved all devices go again. Otherwise only the late commit is expected, and
    // a device skipped as too large is not retried.
    std::set<std::string> again = c.markMoves ? c.secondCycle : DeviceIDs(0, c.devices);
    EXPECT_EQ(cloud_->Accepted(before), again);
    // An empty cycle must send no request at all, not one with an empty list.
    if (again.empty()) EXPECT_EQ(cloud_->Requests().size(), before);
  }
}

TEST_F(EntityPublisherTest, PackagingLeavesOutLocalAndPersonalDataAndHiddenPolicies) {
  {
    auto tx = store_->MustBegin(true);
    types::Site site;
    site.ID = "site-1";
    site.Name = "Lobby site";
    tx.MustPut(site);
    auto d = NewDevice(1);
    d.Password = "device-secret-1";
    d.Snapshot = std::vector<std::uint8_t>{'s', 'n', 'a', 'p', 'x', 'y', 'z'};
    d.LastSnapshotTime = timeutil::Time::FromUnix(1700000000, 0);
    types::LeaseAccount lease;
    lease.Username = "lessee";
    lease.Password = types::PasswordString("lease-secret-2");
    d.LeasedAccounts = std::vector<types::LeaseAccount>{lease};
    tx.MustPut(d);
    // The three policies cover the combinations that matter: not hidden, hidden, and hidden but
    // sent anyway. Each carries a password and a connection to the same device.
    auto policy = [](std::string id, std::optional<bool> hidden, std::optional<bool> despite) {
      types::Policy p;
      p.ID = id;
      p.Name = "policy " + id;
      p.Hidden = hidden;
      p.SendToCloudDespiteHidden = despite;
      p.Settings = types::TarnSettings{};
      p.Settings->RootPassword = "root-secret-3";
      p.DeviceConnections =
          std::vector<types::DevicePolicyConnection>{types::NewDevicePolicyConnection(DeviceID(1))};
      return p;
    };
    tx.MustPut(policy("shown", std::nullopt, std::nullopt));
    tx.MustPut(policy("hidden", true, std::nullopt));
    tx.MustPut(policy("despite", true, true));
    tx.MustCommit();
  }
  {
    // The connection leaves the shown policy: reported deleted.
    auto tx = store_->MustBegin(true);
    types::Policy p;
    p.ID = "shown";
    p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
    tx.MustPut(p);
    tx.MustCommit();
  }
  auto ep = Make();
  auto out = ep->publishDeltaEntities();
  ASSERT_TRUE(out.published);
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& d = reqs[0].data;
  EXPECT_EQ(d.HTTPRequestMethod, "POST");
  EXPECT_EQ(d.ContentType, "application/json");
  EXPECT_EQ(d.ContentEncoding, "");
  EXPECT_EQ(d.URL, "https://api.%s.example/sc/entities");
  // The digest must match the body exactly as it was handed over.
  EXPECT_EQ(d.Digest, cloud::BodyDigest(d.Data));
  for (const char* secret :
       {"device-secret-1", "lease-secret-2", "root-secret-3", "c25hcHh5eg==" /* the snapshot */}) {
    // The whole body is searched, so a secret is found wherever it might appear, not just in the
    // field it was stored in.
    EXPECT_THAT(d.Data, Not(HasSubstr(secret)));
  }

  std::map<std::string, nlohmann::json> byID;
  const auto body = nlohmann::json::parse(d.Data);
  for (const auto& e : body.at("Entities")) {
    // The map sorts by type and ID, so the expected list is alphabetical and does not depend on
    // the sending order.
    byID[e.at("EntityType").get<std::string>() + "/" + e.at("EntityID").get<std::string>()] = e;
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : byID) keys.push_back(k);
  // Neither the policy "hidden" nor a connection of it is in the list, while "despite" appears
  // with both.
  EXPECT_THAT(keys, ElementsAreArray(std::vector<std::string>{
                        "Device/" + DeviceID(1), "DevicePolicyConnection/despite_" + DeviceID(1),
                        "DevicePolicyConnection/shown_" + DeviceID(1), "Policy/despite",
                        "Policy/shown", "Site/site-1"}));
  const auto& dev = byID["Device/" + DeviceID(1)];
  EXPECT_EQ(dev.at("Version"), 1);
  EXPECT_FALSE(dev.contains("Deleted"));
  // A blanked field is present with the value null; it is not removed from the object.
  EXPECT_TRUE(dev.at("Data").at("LastSnapshotTime").is_null());
  EXPECT_EQ(dev.at("Data").at("Name"), "cam 1");
  EXPECT_TRUE(byID["Policy/shown"].at("Data").at("DeviceConnections").is_null());
  const auto& removed = byID["DevicePolicyConnection/shown_" + DeviceID(1)];
  // The connection that was taken away is sent with Deleted set, so the receiver learns of the
  // removal; the remaining one has no such member.
  EXPECT_EQ(removed.at("Deleted"), true);
  EXPECT_FALSE(byID["DevicePolicyConnection/despite_" + DeviceID(1)].contains("Deleted"));
  // Members in their order.
  std::vector<std::string> members;
  // Parsed again with the ordered type, since the plain one would sort the names and hide a wrong
  // order.
  const auto ordered = nlohmann::ordered_json::parse(reqs[0].data.Data);
  for (const auto& [k, v] : ordered["Entities"][0].items()) {
    members.push_back(k);
  }
  EXPECT_THAT(members, ElementsAreArray(
                           std::vector<std::string>{"EntityType", "EntityID", "Version", "Data"}));

  // Nothing changed: no request, and the mark stays.
  auto mark = StoredMark();
  ASSERT_TRUE(mark);
  auto again = ep->publishDeltaEntities();
  // The mark now lies after the rows that were sent, so the search finds nothing.
  EXPECT_EQ(again.collected, 0u);
  EXPECT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(StoredMark()->UnixNano(), mark->UnixNano());
}

TEST_F(EntityPublisherTest, FailuresKeepTheMarkAndTheRecordsGoAgain) {
  PutDevices(0, 3);
  testing_support::LogCapture logs;
  auto ep = Make();
  struct Case {
    int status;
    std::string log;
  } cases[] = {{500, "could not publish entity, status code : 500 returned"},
               {401, "could not publish entity, status code : 401 returned"}};
  for (const auto& c : cases) {
    // The lambda refers to the current case, so it is replaced after the loop before another cycle
    // runs.
    cloud_->answer = [&](int, auto&) { return c.status; };
    auto out = ep->publishDeltaEntities();
    EXPECT_FALSE(out.published);
    // No mark was ever stored here, so each failed cycle leaves the next one to collect from the
    // default.
    EXPECT_FALSE(StoredMark());
    EXPECT_TRUE(logs.Contains(logger::LogLevel::kWarn, c.log)) << logs.All();
  }
  // 202 is a success for the publisher as well, and the mark is stored.
  cloud_->answer = [](int, auto&) { return 202; };
  auto out = ep->publishDeltaEntities();
  EXPECT_TRUE(out.published);
  EXPECT_TRUE(StoredMark());
  // All three devices are in the accepted request, although two cycles had already sent them in
  // vain.
  EXPECT_EQ(cloud_->Requests().back().ids.size(), 3u);
}

// The publishing task runs only while connected and waits a full interval after connecting.
TEST_F(EntityPublisherTest, PublishesOnlyWhileConnected) {
  PutDevices(0, 2);
  auto ep = Make();
  ep->Start(50ms);
  // Nothing runs while disconnected: a cycle comes only after a wait, and the first wait
  // begins once connected.
  conn_->Set(true);
  // Reaching the first wait proves that the timer was started; the request list must still be
  // empty at that point.
  ASSERT_TRUE(sleep_.WaitCalls(1));
  EXPECT_TRUE(cloud_->Requests().empty());
  // Lets one wait end without real time passing, which triggers exactly one cycle.
  sleep_.Pass();
  ASSERT_TRUE(sleep_.WaitCalls(2));  // the cycle has ended
  ASSERT_EQ(cloud_->Requests().size(), 1u);
  conn_->Set(false);
  // Waiting for the stop keeps the next change from being stored while the old timer might still
  // publish it.
  ASSERT_TRUE(sleep_.WaitStopped(1));  // the routine ends with the connection
  PutDevices(2, 3);
  conn_->Set(true);
  ASSERT_TRUE(sleep_.WaitCalls(3));
  EXPECT_EQ(cloud_->Requests().size(), 1u);  // nothing went out while disconnected
  sleep_.Pass();
  ASSERT_TRUE(sleep_.WaitCalls(4));
  ASSERT_EQ(cloud_->Requests().size(), 2u);
  // Only the device added while disconnected goes out, because the first cycle had moved the mark
  // past the other two.
  EXPECT_THAT(cloud_->Requests()[1].ids, ElementsAreArray(std::vector<std::string>{DeviceID(2)}));
  // The wait after reconnecting is a full interval too, not the remainder of the interrupted one.
  EXPECT_THAT(sleep_.Lengths(), ::testing::Each(50ms));
  ep->Stop();
}

}  // namespace
