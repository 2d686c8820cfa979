#include "metadataevents/stream/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "metadataevents/topics/topics.h"
#include "testing/eventually/eventually.h"
#include "testing/gate/gate.h"
#include "testing/simdevice/media.h"

namespace metadataevents::metadata {
namespace {

using namespace std::chrono_literals;

class Info final : public DeviceInfoGetter {
 public:
  Info(std::string base, std::string user) : base_(std::move(base)), user_(std::move(user)) {}
  std::string GetBasePath(const std::string&) const override { return base_; }
  std::string GetUsername(const std::string&) const override { return user_; }
  std::string GetPassword(const std::string&) const override { return "pass"; }

 private:
  std::string base_, user_;
};

class Quiet final : public CustomLogger {
 public:
  void Debug(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
  void Error(const std::string& m) override {
    std::lock_guard l(mu);
    errors.push_back(m);
  }
  std::mutex mu;
  std::vector<std::string> errors;
};

class NullSink final : public EventSink {
 public:
  errors::Status sendMetadataEvent(std::stop_token, const std::string&, const EventJSON&,
                                   const std::string&) override {
    return {};
  }
};

// Answers of the fake service, one per fetch; the last one repeats. kHang never answers: the
// fetch ends with its stop, as a canceled request does (a transient failure).
struct FakeFetch {
  enum Kind { kList, kEmpty, kTransient, kFinal, kHang };
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Kind> answers;
  std::vector<std::string> keys;
  int held = 0;

  // Called outside the lock by every fetch after the first holdAfter ones (tests that hold
  // the cloud's answers); set before the first fetch.
  std::function<void()> hold;
  std::size_t holdAfter = 0;

  errors::Result<DeviceSchedules> operator()(std::stop_token stop, const std::string& key,
                                             bool& transient) {
    std::size_t n = 0;
    {
      std::lock_guard l(mu);
      keys.push_back(key);
      n = keys.size();
    }
    if (hold && n > holdAfter) hold();
    std::unique_lock l(mu);
    Kind k = answers.empty() ? kEmpty : answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (k == kHang) {
      ++held;
      cv.notify_all();
      cv.wait(l, stop, [] { return false; });
      --held;
      transient = true;
      return errors::Fail("context canceled");
    }
    transient = k == kTransient;
    if (k == kTransient) return errors::Fail("status 503");
    if (k == kFinal) return errors::Fail("status 404");
    DeviceSchedules s;
    if (k == kList) {
      DeviceSchedule d;
      d.Topic = "relay";
      d.Status = "enabled";
      s.schedules.push_back(d);
    }
    return s;
  }
  void Set(std::deque<Kind> a) {
    std::lock_guard l(mu);
    answers = std::move(a);
  }
  size_t Calls() {
    std::lock_guard l(mu);
    return keys.size();
  }
  bool WaitHeld(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return held == n; });
  }
};

struct Rig {
  std::shared_ptr<Quiet> logger = std::make_shared<Quiet>();
  std::shared_ptr<FakeFetch> fetch = std::make_shared<FakeFetch>();
  std::shared_ptr<StreamRunner> runner;
  std::unique_ptr<MetadataEventCollector> c;
  // Held by what the collector gives its retries (their back-off's jitter).
  std::shared_ptr<int> parts_held = std::make_shared<int>(0);
  explicit Rig(RunnerOptions options = {.live_streams = 4})
      : runner(std::make_shared<StreamRunner>(options)) {
    CollectorParts p;
    p.logger = logger;
    p.filter = std::make_shared<Filter>(logger, std::make_shared<topics::NiceNames>(),
                                        std::make_shared<NullSink>());
    p.fetch = [f = fetch](std::stop_token st, const std::string& k, bool& t) {
      return (*f)(st, k, t);
    };
    p.digester = std::make_shared<HandlerDigester>(std::make_shared<httpnet::DigestHandler>());
    p.runner = runner;
    p.random = [held = parts_held] { return 0.0; };
    c = std::make_unique<MetadataEventCollector>(std::move(p));
  }
  ~Rig() {
    c.reset();
    runner->Stop();
  }
  Device Dev(const std::string& base, const std::string& id = "ACCC8E012345",
             const std::string& user = "root") {
    return Device(std::make_shared<Info>(base, user), id, id);
  }
};

using testing_support::Eventually;

TEST(Collector, StartRefusalsAndEmptyListPauses) {
  auto dev = simdevice::MediaTunnel::Start({});
  ASSERT_TRUE(dev);
  Rig rig;
  auto bad = rig.c->Start(rig.Dev("/no/scheme"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address must have protocol e.g http:// or https://");
  auto nouser = rig.c->Start(rig.Dev((*dev)->BaseURL(), "A", ""));
  ASSERT_FALSE(nouser);
  EXPECT_EQ(nouser.error().Message(), "username can't be empty");
  EXPECT_FALSE(rig.c->IsDeviceStarted("A"));

  rig.fetch->Set({FakeFetch::kEmpty});
  ASSERT_TRUE(rig.c->Start(rig.Dev((*dev)->BaseURL())));
  EXPECT_TRUE(rig.c->IsDeviceStarted("ACCC8E012345"));
  EXPECT_TRUE(rig.c->IsPaused("ACCC8E012345"));
  auto twice = rig.c->Start(rig.Dev((*dev)->BaseURL()));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(DeviceAlreadyAddedError));
  EXPECT_EQ(twice.error().Message(), "add metadata device: device ACCC8E012345 already added");
  EXPECT_EQ(rig.runner->Live(), 0u);
  EXPECT_TRUE((*dev)->Requests().empty()) << "a paused device is not connected";

  auto unknown = rig.c->UpdateSchedules({"X", "Y"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "device Y has not been started. Use the Start method to start the metadata "
            "subscription");
}

TEST(Collector, ListResumesEmptyPausesSerialIsKey) {
  auto dev = simdevice::MediaTunnel::Start({});
  ASSERT_TRUE(dev);
  Rig rig;
  rig.fetch->Set({FakeFetch::kList});
  ASSERT_TRUE(rig.c->Start(rig.Dev((*dev)->BaseURL())));
  EXPECT_FALSE(rig.c->IsPaused("ACCC8E012345"));
  ASSERT_TRUE(Eventually([&] { return !(*dev)->Requests().empty(); }));
  // The ID is unknown, the serial number is the key.
  ASSERT_TRUE(rig.c->UpdateSchedules({"other", "ACCC8E012345"}));
  EXPECT_EQ(rig.fetch->keys.back(), "ACCC8E012345");
  EXPECT_FALSE(rig.c->IsPaused("ACCC8E012345"));

  rig.fetch->Set({FakeFetch::kEmpty});
  ASSERT_TRUE(rig.c->UpdateSchedules({"ACCC8E012345", "ACCC8E012345"}));
  EXPECT_TRUE(rig.c->IsPaused("ACCC8E012345"));
  EXPECT_TRUE(Eventually([&] { return rig.runner->Live() == 0; }));

  rig.fetch->Set({FakeFetch::kFinal});
  EXPECT_FALSE(rig.c->UpdateSchedules({"ACCC8E012345", "ACCC8E012345"}));
  EXPECT_TRUE(rig.c->IsPaused("ACCC8E012345")) << "a final failure changes nothing";

  rig.fetch->Set({FakeFetch::kList});
  ASSERT_TRUE(rig.c->UpdateSchedules({"ACCC8E012345", "ACCC8E012345"}));
  EXPECT_FALSE(rig.c->IsPaused("ACCC8E012345"));
  rig.c->Stop("ACCC8E012345");
  EXPECT_FALSE(rig.c->IsDeviceStarted("ACCC8E012345"));
  EXPECT_EQ(rig.runner->Live(), 0u) << "Stop waits for the stream's end";
}

TEST(Collector, TransientFailureRetriesThenStarts) {
  auto dev = simdevice::MediaTunnel::Start({});
  ASSERT_TRUE(dev);
  Rig rig;
  // r = 0: the first retry waits 2 s, the next 1 s.
  rig.fetch->Set({FakeFetch::kTransient, FakeFetch::kTransient, FakeFetch::kList});
  ASSERT_TRUE(rig.c->Start(rig.Dev((*dev)->BaseURL())));
  EXPECT_TRUE(rig.c->IsPaused("ACCC8E012345"));
  EXPECT_EQ(rig.c->PendingRetries(), 1u);
  ASSERT_TRUE(Eventually([&] { return !rig.c->IsPaused("ACCC8E012345"); }, 20s));
  EXPECT_EQ(rig.fetch->Calls(), 3u);
}

TEST(Collector, UpdateAllSchedulesFetchesEveryDevice) {
  Rig rig;
  rig.fetch->Set({FakeFetch::kEmpty});
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "D" + std::to_string(i))));
  rig.fetch->Set({FakeFetch::kFinal});
  rig.c->UpdateAllSchedules();
  ASSERT_TRUE(rig.c->WaitUpdates(10s));
  EXPECT_EQ(rig.fetch->Calls(), 80u);
}

// A cloud that holds every schedule fetch: the retries of many devices take the retry pool's
// few threads, the others wait for one (their back-offs hold no thread).
TEST(Collector, RetriesOfManyDevicesTakeAtMostTheRetryThreads) {
  Rig rig({.live_streams = 4, .schedule_retries = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0;
  rig.fetch->Set({FakeFetch::kTransient});
  // After the ten first fetches (in Start) each fetch, a retry, waits until the gate opens.
  std::atomic<int> held = 0;
  rig.fetch->holdAfter = 10;
  rig.fetch->hold = [&] {
    std::unique_lock l(mu);
    most = std::max(most, ++inside);
    ++held;
    cv.wait(l, [&] { return open; });
    --inside;
  };
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "D" + std::to_string(i))));
  EXPECT_EQ(rig.c->PendingRetries(), 10u);
  // Two retries are held; the other eight, due as well, wait for a thread.
  ASSERT_TRUE(
      Eventually([&] { return held.load() >= 2 && rig.runner->retries().Queued() == 8; }, 20s));
  EXPECT_EQ(rig.runner->retries().Threads(), 2u);
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  rig.c->StopAll();
  std::lock_guard l(mu);
  EXPECT_EQ(most, 2);
}

// Reconnections in a row while the service is slow: a device whose fetch still waits for a
// thread is not queued again, so the rounds do not pile up.
TEST(Collector, UpdateAllSchedulesQueuesAtMostOneFetchPerDevice) {
  constexpr int kDevices = 20;  // more than the 16 update threads
  Rig rig;
  testing_support::Gate service;
  testing_support::OpenAtEnd open{service};
  rig.fetch->holdAfter = kDevices;  // the fetches of Start pass, the updates wait
  rig.fetch->hold = [&] { service.Pass(); };
  rig.fetch->Set({FakeFetch::kEmpty});
  for (int i = 0; i < kDevices; ++i)
    ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "D" + std::to_string(i))));
  rig.c->UpdateAllSchedules();
  // Sixteen fetches are under way; the four others wait for a thread.
  ASSERT_TRUE(service.WaitArrived(16));
  // A fetch under way may have read the service before a change: one more is queued for those.
  for (int round = 0; round < 4; ++round) rig.c->UpdateAllSchedules();
  service.Open();
  ASSERT_TRUE(rig.c->WaitUpdates(20s));
  EXPECT_EQ(rig.fetch->Calls(), static_cast<std::size_t>(kDevices + kDevices + 16));
  // Once they have ended, a new round queues every device again.
  rig.c->UpdateAllSchedules();
  ASSERT_TRUE(rig.c->WaitUpdates(20s));
  EXPECT_EQ(rig.fetch->Calls(), static_cast<std::size_t>(kDevices + kDevices + 16 + kDevices));
}

// The runner outlives the collector (the site adapter stops it afterwards): the retries still
// waiting in its pool, due or not, hold nothing of the collector once it has gone, and the pool
// then runs or drops them without touching it.
TEST(Collector, RetriesWaitingInTheRunnersPoolGoWithTheCollector) {
  Rig rig({.live_streams = 4, .schedule_retries = 1});
  testing_support::Gate busy;
  testing_support::OpenAtEnd open{busy};
  ASSERT_TRUE(rig.runner->retries().Submit([&](std::stop_token) { busy.Pass(); }));
  ASSERT_TRUE(busy.WaitArrived(1));
  rig.fetch->Set({FakeFetch::kTransient});
  ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "A")));
  // A's retry falls due (after 2 s) and waits for the busy thread; B's waits for its time.
  ASSERT_TRUE(Eventually([&] { return rig.runner->retries().Queued() == 1; }, 20s));
  ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "B")));
  EXPECT_GT(rig.parts_held.use_count(), 2);
  rig.c.reset();
  EXPECT_EQ(rig.parts_held.use_count(), 1) << "the runner's pool holds a retry of a gone collector";
  busy.Open();
  EXPECT_TRUE(Eventually(
      [&] { return rig.runner->retries().Queued() == 0 && rig.runner->retries().Busy() == 0; }));
  EXPECT_EQ(rig.fetch->Calls(), 2u) << "no retry fetched after the collector's end";
}

TEST(Collector, StopAndStopAllCancelThePendingRetry) {
  Rig rig;
  rig.fetch->Set({FakeFetch::kTransient});
  ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "A")));
  ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "B")));
  EXPECT_EQ(rig.c->PendingRetries(), 2u);
  rig.c->Stop("A");
  EXPECT_EQ(rig.c->PendingRetries(), 1u);
  rig.c->StopAll();
  EXPECT_EQ(rig.c->PendingRetries(), 0u);
  EXPECT_FALSE(rig.c->IsDeviceStarted("B"));
}

// A reload's fetch that the service never answers ends at once with the caller's stop, the
// device's Stop or StopAll, and leaves no retry behind.
TEST(Collector, FetchUnderWayEndsWithItsStop) {
  enum End { kCaller, kStopDevice, kStopAll };
  for (End end : {kCaller, kStopDevice, kStopAll}) {
    SCOPED_TRACE(end);
    Rig rig;
    rig.fetch->Set({FakeFetch::kEmpty});
    ASSERT_TRUE(rig.c->Start(rig.Dev("http://127.0.0.1:9", "A")));
    rig.fetch->Set({FakeFetch::kHang});
    std::stop_source caller;
    std::optional<errors::Status> got;
    std::jthread reload([&] { got = rig.c->UpdateSchedules({"A", "A"}, caller.get_token()); });
    ASSERT_TRUE(rig.fetch->WaitHeld(1));
    if (end == kCaller) caller.request_stop();
    if (end == kStopDevice) rig.c->Stop("A");
    if (end == kStopAll) rig.c->StopAll();
    reload.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);
    EXPECT_TRUE(rig.fetch->WaitHeld(0));
    EXPECT_EQ(rig.c->PendingRetries(), 0u) << "a fetch ended on purpose is not tried again";
    EXPECT_EQ(rig.c->IsDeviceStarted("A"), end == kCaller);
  }
}

}  // namespace
}  // namespace metadataevents::metadata
