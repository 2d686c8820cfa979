/*
 * Drives the warranty handler with a scripted publisher in place of the cloud and checks the
 * requests it sends, the waits it asks for and the warranty records it leaves in the store. A test
 * puts devices in the store, scripts the replies and then either runs one exchange on its own
 * thread with registerDevicesRequest or starts it in the background through RegisterDevices or a
 * log entry. The sleeper that Make installs records the wait and returns at once, so day-long
 * pauses cost no time. Background tests wait for the request, then call Stop, before they read the
 * store.
 */
#include "warranty/warranty.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "testing/logcapture/logcapture.h"
#include "testing/threadcount/threadcount.h"
#include "types/logentry.h"
#include "types/store_test.h"

namespace warranty {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Waits = std::vector<std::chrono::nanoseconds>;

// Answers each request with the next scripted reply (the last one repeats) and records what
// it was asked.
class FakePublisher : public TLSPublisher {
 public:
  // The request is recorded before the hold is looked at, so WaitForRequests also sees one that is
  // still held. With no hold, recording a request and taking its reply happen under one lock, so
  // once a test sees the request its reply has been taken.
  errors::Result<PublishResponse> PublishSignedRequestAndReturnBody(const PublishData& d) override {
    std::unique_lock l(mu_);
    seen_.push_back(d);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    if (replies_.empty()) return PublishResponse{200, R"({"devices":[]})"};
    auto r = replies_.size() > 1 ? replies_.front() : replies_.back();
    if (replies_.size() > 1) replies_.erase(replies_.begin());
    return r;
  }
  void Script(std::vector<errors::Result<PublishResponse>> r) {
    std::lock_guard l(mu_);
    replies_ = std::move(r);
  }
  std::vector<PublishData> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // While held, requests wait for the release.
  void Hold(bool held) {
    std::lock_guard l(mu_);
    held_ = held;
    cv_.notify_all();
  }
  bool WaitForRequests(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  // Shared by held requests and by WaitForRequests, hence notify_all: notify_one could wake the
  // wrong kind of waiter.
  std::condition_variable cv_;
  std::vector<errors::Result<PublishResponse>> replies_;
  std::vector<PublishData> seen_;
  bool held_ = false;
};

PublishResponse Answer(const std::vector<std::string>& serials, std::int64_t estimate,
                       const std::string& start = "2024-01-01",
                       const std::string& end = "2027-01-01") {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& s : serials) {
    devices.push_back(
        {{"serial", s},
         {"warranty",
          {{"warrantyYears", 3}, {"infoMissing", false}, {"startDate", start}, {"endDate", end}}}});
  }
  return {200, nlohmann::json{{"devices", devices},
                              {"estimatedSecondsUntilRegistrationIsReady", estimate}}
                   .dump()};
}

class WarrantyTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check
    // Make would go on to use a store that may not be there.
    if (HasFatalFailure()) return;
    Make();
  }
  // The handler's threads may still call the sleeper, which uses mu_ and waits_. Those are
  // declared after handler_ and so would be destroyed before it; ending the handler here keeps
  // them alive until its threads are joined.
  void TearDown() override { handler_.reset(); }
  // Replaces the handler by one with these settings, whose sleeper is overwritten whatever the
  // caller set. The old handler goes first, so its tasks are over before the new one uses the same
  // store and publisher.
  void Make(Settings s = {}) {
    handler_.reset();
    s.sleep = [this](std::stop_token, std::chrono::nanoseconds d) {
      std::lock_guard l(mu_);
      waits_.push_back(d);
      // True tells the exchange that the wait ran its full length; false would mean that a stop
      // came first.
      return true;
    };
    handler_ = std::make_unique<Handler>(*store_, "https://api.example/deviceSoftwareDeploy",
                                         "site-1", "org-1", "4.2.0", s);
    handler_->SetTLSPublisher(publisher_);
  }
  // Without registered the device gets no warranty record at all, which is not the same as a
  // record saying false: a user attaching selects only the latter.
  void AddDevice(const std::string& id, bool site, std::optional<bool> registered = std::nullopt) {
    types::Device d;
    d.DeviceID = id;
    d.IP = "10.0.0.1";
    d.PresentationURL = "http://10.0.0.1/";
    d.IsPartOfSite = site;
    d.ModelName = "Q1615 Mk III";
    d.FirmwareVersion = "10.12.100";
    if (registered) {
      d.Warranty = types::Warranty{};
      d.Warranty->Registered = *registered;
    }
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  std::optional<types::Warranty> StoredWarranty(const std::string& id) {
    types::Device d;
    auto tx = store_->MustBegin(false);
    tx.MustGet(id, &d);
    return d.Warranty;
  }
  std::vector<types::Device> Devices(const std::vector<std::string>& ids) {
    std::vector<types::Device> out;
    for (const auto& id : ids) {
      types::Device d;
      auto tx = store_->MustBegin(false);
      tx.MustGet(id, &d);
      out.push_back(d);
    }
    return out;
  }
  Waits TakeWaits() {
    std::lock_guard l(mu_);
    return std::exchange(waits_, {});
  }

  std::shared_ptr<FakePublisher> publisher_ = std::make_shared<FakePublisher>();
  std::unique_ptr<Handler> handler_;
  std::mutex mu_;
  Waits waits_;
};

TEST_F(WarrantyTest, RequestBodyAndDigest) {
  AddDevice("ACCC8E000001", true);
  AddDevice("ACCC8E000002", true);
  publisher_->Script({Answer({"ACCC8E000001", "ACCC8E000002"}, 0)});
  // The empty stop token has no stop source behind it, so nothing can end this exchange early.
  ASSERT_TRUE(
      handler_->registerDevicesRequest({}, "user-7", Devices({"ACCC8E000001", "ACCC8E000002"})));
  auto seen = publisher_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].URL, "https://api.example/deviceSoftwareDeploy/warranty-register-device-v1");
  EXPECT_EQ(seen[0].HTTPRequestMethod, "POST");
  EXPECT_EQ(seen[0].ContentType, "");
  EXPECT_EQ(seen[0].ContentEncoding, "");
  EXPECT_EQ(
      seen[0].Data,
      R"({"devices":[{"serial":"ACCC8E000001","model":"Q1615 Mk III","firmware":"10.12.100"},)"
      R"({"serial":"ACCC8E000002","model":"Q1615 Mk III","firmware":"10.12.100"}],)"
      R"("hid":"user-7","orgId":"org-1","scVersion":"4.2.0"})");
  // This only ties the digest to the body that was sent; the known value for "abc" checks the
  // function itself.
  EXPECT_EQ(seen[0].Digest, Digest(seen[0].Data));
  // SHA-512 of "abc", standard base64 with padding.
  EXPECT_EQ(
      Digest("abc"),
      "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
  EXPECT_TRUE(TakeWaits().empty()) << "a first answer covering all with estimate 0 ends at once";

  // Unset model and firmware are sent as empty texts.
  types::Device bare;
  bare.DeviceID = "ACCC8E000003";
  EXPECT_EQ(
      MarshalRegisterBody({bare}, "", "", ""),
      R"({"devices":[{"serial":"ACCC8E000003","model":"","firmware":""}],"hid":"","orgId":"","scVersion":""})");
}

TEST_F(WarrantyTest, StoredStateFollowsTheDates) {
  struct Case {
    std::string start, end;
    types::WarrantyState state;
  };
  for (const Case& c : {Case{"2024-01-01", "2027-01-01", types::WarrantyState::kSuccess},
                        Case{"2024-01-01", "", types::WarrantyState::kErrorIncompleteInformation},
                        Case{"", "", types::WarrantyState::kErrorNoInformation}}) {
    AddDevice("ACCC8E000001", true);
    publisher_->Script({Answer({"ACCC8E000001"}, 0, c.start, c.end)});
    ASSERT_TRUE(handler_->registerDevicesRequest({}, "u", Devices({"ACCC8E000001"})));
    auto w = StoredWarranty("ACCC8E000001");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->State, c.state);
    // An answer from the cloud counts as registered even when its dates are missing; only State
    // tells the cases apart.
    EXPECT_TRUE(w->Registered);
    EXPECT_EQ(w->WarrantyStartDate, c.start);
    EXPECT_EQ(w->WarrantyDate, c.end);
    EXPECT_EQ(w->WarrantyYears, 3);
  }
}

TEST_F(WarrantyTest, RetryAndBackOffSequence) {
  AddDevice("ACCC8E000001", true);
  AddDevice("ACCC8E000002", true);
  auto both = Devices({"ACCC8E000001", "ACCC8E000002"});

  // Nothing answered, estimate 5: the second request 5 s after the first, later ones at
  // least 20 s apart; after the eleventh request in a row a day's pause, then counting anew.
  Make({.maxRequests = 13});
  publisher_->Script({Answer({}, 5)});
  ASSERT_TRUE(handler_->registerDevicesRequest({}, "u", both));
  EXPECT_EQ(publisher_->Seen().size(), 13u);
  Waits want = {5s, 20s, 20s, 20s, 20s, 20s, 20s, 20s, 20s, 20s, 24h, 5s, 20s};
  // The waits pair with the thirteen requests: 5 s after the first, 20 s after the second to the
  // tenth because the estimate of 5 s is below the floor, a day after the eleventh, 5 s after the
  // twelfth as the first of a new row, and 20 s after the thirteenth. So the last allowed request
  // is followed by a wait too.
  EXPECT_EQ(TakeWaits(), want);

  // Part answered: only the rest is asked again; a lower-case serial is no answer.
  Make();
  publisher_->Script({Answer({"ACCC8E000001", "accc8e000002"}, 30), Answer({"ACCC8E000002"}, 0)});
  // The publisher outlives the handler that Make replaced and Script does not clear its list, so
  // the thirteen earlier requests are still counted.
  auto before = publisher_->Seen().size();
  ASSERT_TRUE(handler_->registerDevicesRequest({}, "u", both));
  auto seen = publisher_->Seen();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_THAT(seen.back().Data, ::testing::HasSubstr(R"("devices":[{"serial":"ACCC8E000002")"));
  EXPECT_THAT(seen.back().Data, ::testing::Not(::testing::HasSubstr("ACCC8E000001")));
  // A later answer that covers all still waits its 20 s before the exchange ends.
  EXPECT_EQ(TakeWaits(), (Waits{30s, 20s}));
  EXPECT_TRUE(StoredWarranty("ACCC8E000002")->Registered);

  // The cloud cannot make the exchange wait beyond the longest wait.
  Make({.maxRequests = 2, .maxWait = 1h});
  // 2^60 seconds do not fit in 64-bit nanoseconds, so the limit has to be applied before the
  // estimate is converted. Both waits come out as 1 h, the second because that is already above
  // the 20 s floor.
  publisher_->Script({Answer({}, std::int64_t{1} << 60)});
  ASSERT_TRUE(handler_->registerDevicesRequest({}, "u", both));
  EXPECT_EQ(TakeWaits(), (Waits{1h, 1h}));
}

TEST_F(WarrantyTest, Failures) {
  AddDevice("ACCC8E000001", true);
  auto one = Devices({"ACCC8E000001"});
  struct Case {
    const char* name;
    errors::Result<PublishResponse> reply;
    std::string error;
  };
  // 2 MiB, twice what the error may quote: the message is expected to end after the first 1048576
  // bytes of the body.
  const std::string big(2 << 20, 'x');
  for (const Case& c : std::vector<Case>{
           {"send", errors::Fail("connection refused"), "failed to do request: connection refused"},
           {"status", PublishResponse{500, big},
            "got non-200 status: 500, error: " + big.substr(0, 1048576)},
           {"decode", PublishResponse{200, "{not json"}, "failed to decode response body: "},
           {"types", PublishResponse{200, R"({"devices":[{"serial":5}]})"},
            "failed to decode response body: "},
       }) {
    SCOPED_TRACE(c.name);
    publisher_->Script({c.reply});
    auto s = handler_->registerDevicesRequest({}, "u", one);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().substr(0, c.error.size()), c.error);
    // The length must match here as well, or a message quoting the whole body would pass on its
    // prefix alone. The decode cases list only the start of their text.
    if (std::string(c.name) == "status") {
      EXPECT_EQ(s.error().Message().size(), c.error.size());
    }
  }
  EXPECT_FALSE(StoredWarranty("ACCC8E000001"));

  handler_->SetTLSPublisher(nullptr);
  auto s = handler_->registerDevicesRequest({}, "u", one);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unable to register warranty. tlsPublisher is nil");
}

TEST_F(WarrantyTest, RegisterDevicesInTheBackground) {
  AddDevice("ACCC8E000001", true);
  AddDevice("ACCC8E000002", true);
  publisher_->Script({Answer({"ACCC8E000001"}, 0)});
  handler_->RegisterDevices({"ACCC8E000001", "ACCC8E0000FF"}, "");  // no user: nothing
  // The reply covers the one known device. Were the unknown ID kept, it would stay unanswered and
  // the exchange would ask again, so more than one request would be seen.
  handler_->RegisterDevices({"ACCC8E000001", "ACCC8E0000FF"}, "u");
  ASSERT_TRUE(publisher_->WaitForRequests(1));
  // A request that was seen may not have its answer stored yet; Stop joins the task, so the count
  // and the records below are final.
  handler_->Stop();
  auto seen = publisher_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(seen[0].Data)["devices"].size(), 1u) << "unknown IDs dropped";
  EXPECT_TRUE(StoredWarranty("ACCC8E000001")->Registered);
  EXPECT_FALSE(StoredWarranty("ACCC8E000002"));
}

TEST_F(WarrantyTest, UserAttachingRegistersUnregisteredSiteDevices) {
  AddDevice("ACCC8E000001", true, false);   // stored as not registered: asked for
  AddDevice("ACCC8E000002", true);          // never registered, no record: not selected
  AddDevice("ACCC8E000003", true, true);    // registered already
  AddDevice("ACCC8E000004", false, false);  // not a site device
  publisher_->Script({Answer({"ACCC8E000001"}, 0)});
  handler_->Start();

  auto log = [&](std::int64_t why, std::string user) {
    types::LogEntry e;
    e.Level = types::LogLevel::kInfo;
    e.Why = static_cast<types::LogEntryWhy>(why);
    e.Who = types::LogEntryWho{std::move(user), false, ""};
    auto tx = store_->MustBegin(true);
    tx.MustPut(e);
    tx.MustCommit();
  };
  log(18, "user-1");  // detached: nothing
  log(19, "");        // attached without a user: nothing
  // The entry that must trigger comes last, so the count of one request below also speaks for the
  // two entries before it.
  log(19, "user-1");
  ASSERT_TRUE(publisher_->WaitForRequests(1));
  handler_->Stop();
  auto seen = publisher_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  auto body = nlohmann::json::parse(seen[0].Data);
  EXPECT_EQ(body["hid"], "user-1");
  ASSERT_EQ(body["devices"].size(), 1u);
  EXPECT_EQ(body["devices"][0]["serial"], "ACCC8E000001");
  EXPECT_TRUE(StoredWarranty("ACCC8E000001")->Registered);
}

TEST_F(WarrantyTest, StopEndsAWaitingExchangeAndFreesTheLock) {
  // A real sleep: the exchange waits a day after the first answer.
  handler_ = std::make_unique<Handler>(*store_, "https://x/deviceSoftwareDeploy", "s", "o", "v");
  handler_->SetTLSPublisher(publisher_);
  AddDevice("ACCC8E000001", true);
  AddDevice("ACCC8E000002", true);
  // The first exchange takes the first reply and waits 86400 s, exactly the default maxWait of 24
  // h, so the estimate is not cut. The second reply is meant for the second exchange, which is why
  // the test waits for request one before starting it.
  publisher_->Script({Answer({}, 86400), Answer({"ACCC8E000002"}, 0)});
  handler_->RegisterDevices({"ACCC8E000001"}, "u");
  ASSERT_TRUE(publisher_->WaitForRequests(1));
  // Another exchange is not held up by the first one's wait.
  handler_->RegisterDevices({"ACCC8E000002"}, "u");
  // Were the exchanges' lock held across the wait, this request could not be made for a day and
  // WaitForRequests would give up after 10 s.
  ASSERT_TRUE(publisher_->WaitForRequests(2));
  handler_->Stop();  // returns although the first exchange had a day to wait
  EXPECT_TRUE(StoredWarranty("ACCC8E000002")->Registered);
  EXPECT_FALSE(StoredWarranty("ACCC8E000001"));
}

// Devices added one task each make one registration each: they wait for the bounded pool,
// not on a thread apiece, and still all register.
TEST_F(WarrantyTest, RegistrationsRunOnABoundedPool) {
  Settings s;
  s.workers = 2;
  Make(s);
  std::vector<std::string> ids;
  for (int i = 1; i <= 8; ++i) {
    ids.push_back(fmt::format("ACCC8E00000{}", i));
    AddDevice(ids.back(), true);
  }
  publisher_->Script({Answer(ids, 0)});
  const int before = testing_support::ProcessThreads();
  publisher_->Hold(true);
  for (const auto& id : ids) handler_->RegisterDevices({id}, "u");
  // Kept in a variable and asserted only after the release: returning from the test here would
  // leave the requests held and the handler's teardown waiting for them without end.
  const bool first = publisher_->WaitForRequests(1);
  const int threads = testing_support::ProcessThreads() - before;
  publisher_->Hold(false);
  ASSERT_TRUE(first);
  // While requests are held, at most two of the eight tasks occupy a worker and the others queue;
  // a thread per registration could show eight.
  EXPECT_LE(threads, 2);
  ASSERT_TRUE(publisher_->WaitForRequests(ids.size()));
  handler_->Stop();
  for (const auto& id : ids) EXPECT_TRUE(StoredWarranty(id)->Registered) << id;
}

}  // namespace
}  // namespace warranty
