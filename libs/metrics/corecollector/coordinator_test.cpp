/*
 * Runs coordination passes against a real ListenManager and a real filterer, with only the edges
 * faked: opt-in, the unit list and the version answer come from fixture members, time from a
 * FakeClock, and listeners are stubs that record what they were given. A test sets those members,
 * calls Pass and checks what the manager runs. The callbacks read the members when they are
 * called, so a change between two passes shows in the next one. Work done on other threads is
 * awaited with Eventually or a clock wait, and shared records are read under their lock.
 */
#include "metrics/corecollector/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "metrics/corecollector/fakes_test.h"
#include "testing/eventually/eventually.h"

namespace corecollector_test {
namespace {

using metrics::corecollector::QelConfigDeviceFilterer;
using metrics::corecoordinator::CoreCoordinator;
using metrics::corecoordinator::Units;
using metrics::listenmanager::ListenManager;

// Listeners that only record their start order and run until stopped.
struct Spawned {
  // Guards the three vectors, which the manager's threads may fill while a test reads them.
  std::mutex mu;
  std::vector<std::string> started, stopped;
  std::vector<std::string> addresses;
  // A listener whose one turn waits for its stop.
  struct Held final : ListenManager::Listener {
    Held(Spawned& s, std::string serial) : s(s), serial(std::move(serial)) {}
    std::optional<std::chrono::milliseconds> Turn(std::stop_token st) override {
      // Both are local, so nobody can notify this wait. The predicate stays false, which leaves
      // the stop request as the one thing that ends it.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait(l, st, [] { return false; });
      // Taken only after the wait: a held listener that kept s.mu would block the others from
      // recording their start.
      std::lock_guard g(s.mu);
      s.stopped.push_back(serial);
      return std::nullopt;
    }
    Spawned& s;
    std::string serial;
  };
  // The returned function and its listeners keep a reference to this object, so it must outlive
  // the manager they are given to.
  ListenManager::Make Fn() {
    return [this](const metrics::workunit::WorkUnit& u,
                  std::shared_ptr<const metrics::qellogger::Logger> log)
               -> std::unique_ptr<ListenManager::Listener> {
      std::lock_guard l(mu);
      started.push_back(u.GetSerialNumber());
      addresses.push_back(u.GetAddress());
      // The logger handed to a listener must already carry its unit's serial as a field.
      EXPECT_THAT(log->Line(metrics::qellogger::Level::kInfo, "x"),
                  testing::HasSubstr("\"serial_number\":\"" + u.GetSerialNumber() + "\""));
      return std::make_unique<Held>(*this, u.GetSerialNumber());
    };
  }
  std::vector<std::string> Started() {
    std::lock_guard l(mu);
    return started;
  }
};

class CoordinatorTest : public testing::Test {
 protected:
  CoordinatorTest() : manager_(spawned_.Fn(), 10, 10, clock_) {
    units_ = {Unit("A"), Unit("B"), Unit("C")};
  }
  CoreCoordinator Make() {
    // The filter callback below holds its own copy of the filterer, so the coordinator can be
    // returned while this local goes away. The inner lambda still points at the fixture.
    QelConfigDeviceFilterer filterer(
        [this](std::stop_token, const std::vector<metrics::apigw::FwVersionDevice>& asked)
            -> errors::Result<std::vector<metrics::apigw::FwVersionDevice>> {
          filter_calls_++;
          asked_ = asked;
          if (filter_fails_) return errors::Fail("got '500' response code from apigw");
          return answer_;
        });
    return CoreCoordinator(
        {.optin = [this](std::stop_token) -> errors::Result<bool> { return optin_; },
         .devices = [this]() -> errors::Result<Units> { return units_; },
         .filter = [filterer](std::stop_token s, const Units& u) { return filterer.Filter(s, u); }},
        manager_, emitter_, limits_, clock_);
  }
  // Declaration order matters: manager_ is built from spawned_ and clock_, and being declared
  // after them it is destroyed first, while its listeners can still use both.
  Spawned spawned_;
  FakeClock clock_;
  ListenManager manager_;
  metrics::corecollector::Limits limits_;
  RecordingEmitter emitter_;
  Units units_;
  std::vector<metrics::apigw::FwVersionDevice> answer_, asked_;
  bool optin_ = true, filter_fails_ = false;
  std::atomic<int> filter_calls_{0};
};

TEST_F(CoordinatorTest, ListenersStartInTheAnswersOrderAndUnknownSerialsAreIgnored) {
  // X matches no unit and B is not in the answer, so C and A remain, in that order, and the log
  // says 2/3.
  answer_ = {{"C", "11.1.9"}, {"X", "1"}, {"A", "11.1.9"}};
  auto writer = std::make_shared<RecordingWriter>();
  // The current logger is process-wide, so it is swapped just for the pass and put back before any
  // assertion can leave the test.
  auto before = metrics::qellogger::Current();
  metrics::qellogger::SetLogger(std::make_shared<metrics::qellogger::Logger>(
      std::vector<std::shared_ptr<metrics::qellogger::Writer>>{writer}));
  Make().Pass({});
  metrics::qellogger::SetLogger(before);
  std::vector<std::string> spawned;
  for (auto& l : writer->Lines()) {
    if (l.find("Spawning core collection") == std::string::npos) continue;
    auto at = l.find("\"serial_number\":\"");
    ASSERT_NE(at, std::string::npos) << l;
    // The searched text is 17 characters long, so at + 17 is the first character of the serial.
    // One character is enough because the serials here are single letters.
    spawned.push_back(l.substr(at + 17, 1));
  }
  EXPECT_EQ(spawned, (std::vector<std::string>{"C", "A"}));
  EXPECT_TRUE(writer->Has("number of devices after filtering: 2/3"));
  ASSERT_TRUE(testing_support::Eventually([&] { return spawned_.Started().size() == 2; }));
  EXPECT_EQ(manager_.ActiveListeners(), 2u);
  ASSERT_EQ(asked_.size(), 3u);
  // The question covers the units in their own order, each with its firmware version, whatever the
  // answer contains.
  EXPECT_EQ(asked_[1], (metrics::apigw::FwVersionDevice{"B", "11.1.9"}));
}

TEST_F(CoordinatorTest, FailingFilterStopsEveryListenerAndTheNextPassRestartsThem) {
  answer_ = {{"A", ""}, {"B", ""}, {"C", ""}};
  auto c = Make();
  c.Pass({});
  EXPECT_EQ(manager_.ActiveListeners(), 3u);
  filter_fails_ = true;
  c.Pass({});
  EXPECT_EQ(manager_.ActiveListeners(), 0u);
  {
    std::lock_guard l(spawned_.mu);
    EXPECT_EQ(spawned_.stopped.size(), 3u);  // joined by the pass
  }
  filter_fails_ = false;
  c.Pass({});
  EXPECT_EQ(manager_.ActiveListeners(), 3u);
  // The record is never cleared: three starts from the first pass and three from the last make 6.
  ASSERT_TRUE(testing_support::Eventually([&] { return spawned_.Started().size() == 6; }));
}

TEST_F(CoordinatorTest, RunningListenerKeepsItsUnit) {
  answer_ = {{"A", ""}};
  auto c = Make();
  c.Pass({});
  // Same serial, new address. The second pass must leave the running listener alone, so there is
  // one start and the recorded address is still the first one.
  units_[0] = Unit("A", false, "11.1.9", "10.0.0.99");
  c.Pass({});
  ASSERT_TRUE(testing_support::Eventually([&] { return spawned_.Started().size() == 1; }));
  std::lock_guard l(spawned_.mu);
  EXPECT_EQ(spawned_.addresses, std::vector<std::string>{"10.0.0.5"});
}

TEST_F(CoordinatorTest, NotOptedInMakesNoFilterCall) {
  optin_ = false;
  answer_ = {{"A", ""}};
  Make().Pass({});
  EXPECT_EQ(filter_calls_, 0);
  EXPECT_EQ(manager_.ActiveListeners(), 0u);
}

TEST_F(CoordinatorTest, ListenersAreBounded) {
  ListenManager small(spawned_.Fn(), 2, 2, clock_);
  // Four entries, one of them a repeated serial, against a limit of two listeners.
  small.ListenOnDevices({Unit("A"), Unit("B"), Unit("C"), Unit("A")});
  EXPECT_EQ(small.ActiveListeners(), 2u);
}

TEST_F(CoordinatorTest, PassesEveryTwentyMinutesAndCountsHourly) {
  answer_ = {{"A", ""}};
  auto c = Make();
  std::stop_source stop;
  std::thread t([&] { c.Start(stop.get_token()); });
  // The first pass comes before the first sleep, so once the thread sleeps the counts can be read
  // without polling.
  ASSERT_TRUE(clock_.WaitSleeping(1));
  EXPECT_EQ(filter_calls_, 1);
  EXPECT_EQ(emitter_.Names(), std::vector<std::string>{"CoreDumpActiveListeners"});
  EXPECT_EQ(emitter_.All()[0].GetValue(), 1);
  for (int pass = 2; pass <= 3; pass++) {
    clock_.Advance(std::chrono::minutes(20));
    // Seeing the new filter call first proves that the thread has left its old sleep. WaitSleeping
    // then finds the next sleep, whose end is counted from the advanced time; advancing earlier
    // would be lost on it.
    ASSERT_TRUE(testing_support::Eventually([&] { return filter_calls_ == pass; }));
    ASSERT_TRUE(clock_.WaitSleeping(1));
  }
  EXPECT_EQ(emitter_.Names().size(), 1u);
  // Two advances gave 40 minutes and passes 2 and 3, with no new count. The third reaches 60
  // minutes, which brings both pass 4 and the second hourly count.
  clock_.Advance(std::chrono::minutes(20));
  ASSERT_TRUE(testing_support::Eventually([&] { return emitter_.Names().size() == 2; }));
  ASSERT_TRUE(testing_support::Eventually([&] { return filter_calls_ == 4; }));
  // The stop wakes the sleeping thread. It must be joined before c and stop leave scope.
  stop.request_stop();
  t.join();
}

// Listeners take turns on the bounded pool: five of them on two threads each get their turn,
// one waiting for its next turn holds no thread, and every stopped one is told so once.
TEST_F(CoordinatorTest, ListenersTakeTurnsOnTheBoundedPoolAndWaitOnTheClock) {
  struct Counting final : ListenManager::Listener {
    Counting(std::atomic<int>& turns, std::atomic<int>& stopped) : turns(turns), stopped(stopped) {}
    std::optional<std::chrono::milliseconds> Turn(std::stop_token) override {
      ++turns;
      return std::chrono::hours(1);
    }
    void Stopped() override { ++stopped; }
    std::atomic<int>& turns;
    std::atomic<int>& stopped;
  };
  // Counts the pool's threads by name, using the Linux per-task directory. A thread that ends
  // during the walk yields an empty name and is not counted.
  auto threads = [] {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(t.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      n += comm == "core-listen";
    }
    return n;
  };
  std::atomic<int> turns{0}, stopped{0};
  {
    ListenManager m(
        [&](const metrics::workunit::WorkUnit&, std::shared_ptr<const metrics::qellogger::Logger>) {
          return std::make_unique<Counting>(turns, stopped);
        },
        10, 2, clock_);
    m.ListenOnDevices({Unit("A"), Unit("B"), Unit("C"), Unit("D"), Unit("E")});
    // Five armed timers mean that all five turns have returned, so the exact checks below cannot
    // race with a turn still to come.
    ASSERT_TRUE(clock_.WaitTimers(5)) << "every listener waits for its next turn on the clock";
    EXPECT_EQ(turns.load(), 5);
    EXPECT_LE(threads(), 2);
    // At 59 minutes no one-hour timer is due. One minute later all five are, giving 5 + 5 = 10
    // turns.
    clock_.Advance(std::chrono::minutes(59));
    EXPECT_EQ(turns.load(), 5);
    clock_.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(testing_support::Eventually([&] { return turns.load() == 10; }));
    // Keeping only A stops the other four before the call returns. The fifth is stopped when the
    // manager is destroyed at the end of this block, hence 5 below.
    m.ListenOnDevices({Unit("A")});
    EXPECT_EQ(stopped.load(), 4);
    EXPECT_EQ(m.ActiveListeners(), 1u);
  }
  EXPECT_EQ(stopped.load(), 5);
}

}  // namespace
}  // namespace corecollector_test
