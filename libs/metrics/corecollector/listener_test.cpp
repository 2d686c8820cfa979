/*
 * Drives CoredumpListener against a scripted device, a fake clock and an upload callback that
 * records what it receives. A scripted listen hands its answer to the sink, headers first and then
 * data, and the fixture's callback reads the bytes back out of the DumpStream, so both ends of the
 * stream can be compared. Tests whose listener has to wait run it on a second thread: they wait
 * until a timer or sleep is registered, advance the clock, then request stop and join before
 * reading the result. Scripts and limits are set before that thread starts, because they have no
 * lock.
 */
#include "metrics/corecollector/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "metrics/corecollector/fakes_test.h"
#include "metrics/corecollector/pipe.h"
#include "metrics/servicemetrics/zone_test.h"
#include "testing/eventually/eventually.h"

namespace corecollector_test {
namespace {

using metrics::corecollector::DumpStream;
using metrics::corecollector::Limits;
using metrics::corecollector::Metadata;
using metrics::corelistener::CoredumpListener;

using ListenFn = std::function<errors::Result<http::client::Response>(std::stop_token,
                                                                      const http::client::Sink&)>;

// Plays back scripted answers in order. A queue is popped while it holds more than one entry, so
// its last entry answers all later calls; a queue must hold at least one entry before its method
// runs, since front() on an empty deque is undefined.
class FakeTarget : public metrics::corelistener::TargetListener {
 public:
  std::deque<ListenFn> listens;  // the last one repeats
  std::deque<errors::Result<Metadata>> metadata;
  errors::Result<std::string> diff = std::string("a b");
  // Atomic because tests poll these counts while the listener calls from another thread.
  std::atomic<int> listen_calls{0}, metadata_calls{0}, diff_calls{0};

  errors::Result<http::client::Response> Listen(std::stop_token stop,
                                                const metrics::workunit::WorkUnit&,
                                                const http::client::Sink& sink) override {
    listen_calls++;
    // Copied out before the pop, which destroys the queue's own function object; the copy may then
    // block for a long time.
    ListenFn f = listens.front();
    if (listens.size() > 1) listens.pop_front();
    return f(stop, sink);
  }
  errors::Result<Metadata> GetTargetMetaData(std::stop_token,
                                             const metrics::workunit::WorkUnit&) override {
    metadata_calls++;
    auto m = metadata.front();
    if (metadata.size() > 1) metadata.pop_front();
    return m;
  }
  errors::Result<std::string> GetTargetFeatureDiff(std::stop_token,
                                                   const metrics::workunit::WorkUnit&) override {
    diff_calls++;
    return diff;
  }
};

// A device that accepts the poll and never answers. It returns when the token it was given fires,
// and in no other way.
ListenFn Hang() {
  return [](std::stop_token stop,
            const http::client::Sink&) -> errors::Result<http::client::Response> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    // The predicate is constantly false and nothing notifies the variable, so the stop token is
    // what ends this wait. condition_variable_any is needed for the overload that takes a token.
    cv.wait(l, stop, [] { return false; });
    return errors::Fail(http::client::ErrCanceled);
  };
}

// An answer with a status and no body. The status goes through the sink first, and a sink that
// refuses it turns the listen into that error.
ListenFn Status(int code) {
  return [code](std::stop_token,
                const http::client::Sink& sink) -> errors::Result<http::client::Response> {
    http::client::Response r;
    r.status_code = code;
    if (auto st = sink.headers(r); !st) return errors::Fail(st.error());
    return r;
  };
}

// A 200 with the dump in pieces of 3 bytes, as a device streams it.
ListenFn Offer(std::string dump, std::string disposition) {
  // Captures by copy, because the returned function runs after the parameters of Offer are gone.
  return [=](std::stop_token,
             const http::client::Sink& sink) -> errors::Result<http::client::Response> {
    http::client::Response r;
    r.status_code = 200;
    r.header.Set("Content-Disposition", disposition);
    r.header.Set("Content-Length", std::to_string(dump.size()));
    if (auto st = sink.headers(r); !st) return errors::Fail(st.error());
    // substr clamps the last piece: 1000 bytes go out as 333 pieces of 3 and one of 1.
    for (size_t i = 0; i < dump.size(); i += 3) {
      // A refusing sink ends the transfer here, which is how an upload that stopped reading
      // releases the device side.
      if (auto st = sink.data(std::string_view(dump).substr(i, 3)); !st)
        return errors::Fail(st.error());
    }
    return r;
  };
}

// Device properties in which the firmware version alone varies, since the tests expect it to
// decide which extra metadata is added.
Metadata Props(std::string fw) {
  return {{"architecture", "aarch64"},
          {"root.Properties.System.SerialNumber", "ACCC1"},
          {"root.Brand.ProdNbr", "Q1656"},
          {"root.Properties.Firmware.Version", fw},
          {"root.Properties.System.HardwareID", "7F1"},
          {"SiteID", "site-1"}};
}

class ListenerTest : public testing::Test {
 protected:
  // The callback captures the fixture and the listener keeps references to its members, so the
  // listener must not outlive the test body. Metadata and length are recorded before any byte is
  // read, which makes them available even when the upload declines the dump.
  CoredumpListener Make(metrics::workunit::WorkUnit u) {
    return CoredumpListener(
        target_, std::move(u), "serviceplatform-stable",
        [this](std::stop_token, DumpStream d, const Metadata& m,
               const metrics::qellogger::Logger&) -> errors::Result<bool> {
          uploaded_meta_ = m;
          length_ = d.length;
          // Stands for a rate-limited upload: it closes the stream unread and answers false, which
          // is a result and not an error.
          if (!upload_reads_) {
            d.close();
            return false;
          }
          // The stream is closed before the read's result is checked, so the writer is released on
          // failure as well as on success.
          auto all = http::client::ReadAll(*d.body);
          d.close();
          if (!all) return errors::Fail(all.error());
          uploaded_ = *all;
          return true;
        },
        emitter_, limits_, clock_, log_);
  }
  FakeClock clock_;
  Limits limits_;
  FakeTarget target_;
  RecordingEmitter emitter_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<metrics::qellogger::Logger> log_ = std::make_shared<metrics::qellogger::Logger>(
      std::vector<std::shared_ptr<metrics::qellogger::Writer>>{writer_});
  bool upload_reads_ = true;
  std::string uploaded_;
  int64_t length_ = 0;
  Metadata uploaded_meta_;
};

// A poll that times out is replaced by a new one with no log line. The poll lasts 172 s over HTTPS
// and 1200 s over HTTP; three advances of that length end three polls, so a fourth listen follows.
TEST_F(ListenerTest, SilentPollIsRenewedUnlogged) {
  for (bool https : {true, false}) {
    SCOPED_TRACE(https);
    // A fresh clock for each pass keeps the timers of the first pass out of the Armed() check
    // below.
    FakeClock clock;
    target_.listens = {Hang()};
    target_.listen_calls = 0;
    CoredumpListener l(
        target_, Unit("ACCC1", https), "env",
        [](auto, auto, auto&, auto&) -> errors::Result<bool> { return true; }, emitter_, limits_,
        clock, log_);
    std::stop_source stop;
    errors::Status result;
    std::thread t([&] { result = l.Collect(stop.get_token()); });
    auto poll = https ? std::chrono::milliseconds(172000) : std::chrono::milliseconds(1200000);
    for (int i = 1; i <= 3; i++) {
      ASSERT_TRUE(testing_support::Eventually([&] { return target_.listen_calls == i; }));
      // The listen call alone does not show that the poll's timer is armed; time must not move
      // before it is, or the advance could miss it.
      ASSERT_TRUE(clock.WaitTimers(1));
      clock.Advance(poll);
    }
    ASSERT_TRUE(testing_support::Eventually([&] { return target_.listen_calls == 4; }));
    stop.request_stop();
    t.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(http::client::ErrCanceled));
    // Four timers for three timeouts: the fourth belongs to the poll that the stop ended.
    EXPECT_EQ(clock.Armed(), std::vector<std::chrono::milliseconds>(4, poll));
    EXPECT_TRUE(writer_->Lines().empty());
  }
}

// The wait is checked from both sides: after one minute there is still one listen, after the
// second minute there are two. The interrupted second wait is still recorded at its full length.
TEST_F(ListenerTest, After504TheListenerWaitsTwoMinutesAndStopEndsTheWait) {
  target_.listens = {Status(504)};
  auto l = Make(Unit("ACCC1", true));
  std::stop_source stop;
  errors::Status result;
  std::thread t([&] { result = l.Collect(stop.get_token()); });
  ASSERT_TRUE(clock_.WaitSleeping(1));
  EXPECT_EQ(target_.listen_calls, 1);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(target_.listen_calls, 1);
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(testing_support::Eventually([&] { return target_.listen_calls == 2; }));
  ASSERT_TRUE(clock_.WaitSleeping(1));
  stop.request_stop();  // ends the second wait early
  t.join();
  EXPECT_TRUE(result.error().Is(http::client::ErrCanceled));
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::minutes(2),
                                                                     std::chrono::minutes(2)}));
}

TEST_F(ListenerTest, OtherStatusesFailTheCollectionAndWaitForTheTick) {
  for (int code : {401, 500}) {
    SCOPED_TRACE(code);
    FakeClock clock;
    target_.listens = {Status(code)};
    CoredumpListener l(
        target_, Unit("ACCC1"), "env",
        [](auto, auto, auto&, auto&) -> errors::Result<bool> { return true; }, emitter_, limits_,
        clock, log_);
    // A default stop token can never fire, so this call returns because the status failed it.
    EXPECT_EQ(l.Collect({}).error().Message(),
              "listening failed: unknown response code: " + std::to_string(code));
    std::stop_source stop;
    std::thread t([&] { l.CollectCoredumps(stop.get_token()); });
    ASSERT_TRUE(clock.WaitSleeping(1));
    // The fake clock has not moved since the tick began, so the rest of the tick is the whole
    // hour.
    EXPECT_EQ(clock.Sleeps().back(), std::chrono::hours(1));
    stop.request_stop();
    t.join();
    EXPECT_TRUE(
        writer_->Has("Got error while listening: listening failed: unknown response code: " +
                     std::to_string(code)));
    EXPECT_TRUE(writer_->Has("Context done, stopping listening"));
  }
}

TEST_F(ListenerTest, DumpStreamsWithItsMetadataByFirmware) {
  metrics::testzone::ZoneEastOfUTC zone;  // the dump's time stamp is UTC all the same
  struct Case {
    std::string fw;
    bool feature_diff, core_file_id;
  };
  // The cases sit on both sides of each firmware limit: 10.9 gets neither field, 11.1.8 the
  // feature diff alone, and 11.1.9 the core file id as well.
  for (auto c :
       {Case{"10.9", false, false}, Case{"11.1.8", true, false}, Case{"11.1.9", true, true}}) {
    SCOPED_TRACE(c.fw);
    std::string dump(1000, '\0');
    // The pattern repeats every 256 bytes, which is not a multiple of the 3-byte pieces, so
    // neighbouring pieces that changed places would show in the comparison.
    for (size_t i = 0; i < dump.size(); i++) dump[i] = static_cast<char>(i * 7);
    target_.listens = {Offer(dump, "attachment; filename=\"core_123.tgz\"")};
    target_.metadata = {Props(c.fw)};
    // The emitter is shared by the three cases, so each one looks at the metrics added after this
    // count.
    auto before = emitter_.All().size();
    auto l = Make(Unit("ACCC1"));
    auto st = l.Collect({});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(uploaded_, dump);
    EXPECT_EQ(length_, 1000);
    EXPECT_EQ(uploaded_meta_.count("feature_diff"), c.feature_diff ? 1u : 0u);
    if (c.feature_diff) EXPECT_EQ(uploaded_meta_["feature_diff"], "a b");
    EXPECT_EQ(uploaded_meta_.count("core_file_id"), c.core_file_id ? 1u : 0u);
    if (c.core_file_id) EXPECT_EQ(uploaded_meta_["core_file_id"], "core_123.tgz");
    EXPECT_EQ(uploaded_meta_["timestamp"], "2026-12-27T10:00:00Z");
    EXPECT_EQ(uploaded_meta_["Env"], "serviceplatform-stable");
    EXPECT_EQ(uploaded_meta_["endpoint"], "ep.example");
    EXPECT_EQ(uploaded_meta_["root.Brand.ProdNbr"], "Q1656");
    auto all = emitter_.All();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].GetName(), "CoreDumpRegistered");
    EXPECT_EQ(all[before + 1].GetName(), "CoreLoadDuration");
    EXPECT_EQ(all[before + 1].GetUnit(), "Seconds");
  }
}

TEST_F(ListenerTest, RateLimitedDumpIsLeftUnread) {
  target_.listens = {Offer(std::string(1 << 16, 'x'), "attachment; filename=core.tgz")};
  target_.metadata = {Props("11.1.9")};
  upload_reads_ = false;
  // The dump is 65536 bytes and the buffer 16, so the device cannot finish writing. Collect
  // returns because closing the stream makes the blocked write fail, and that failure must not
  // count as a failed collection.
  limits_.buffer_bytes = 16;
  auto l = Make(Unit("ACCC1"));
  ASSERT_TRUE(l.Collect({}));
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_EQ(emitter_.Names(),
            (std::vector<std::string>{"CoreDumpRegistered", "CoreDumpRateLimited"}));
}

TEST_F(ListenerTest, MetadataIsTriedFiveTimes) {
  // Sleeps return without another thread moving the clock, so GetMetadata can run on the test's
  // own thread.
  clock_.auto_advance = true;
  target_.metadata = {errors::Fail("a"), errors::Fail("b"), errors::Fail("c"), errors::Fail("d"),
                      Props("11.1.9")};
  auto l = Make(Unit("ACCC1"));
  auto m = l.GetMetadata({}, "", clock_.Now());
  ASSERT_TRUE(m);
  EXPECT_EQ(target_.metadata_calls, 5);
  using std::chrono::seconds;
  // Five tries have four waits between them, doubling from 5 s to 40 s; none follows the last try.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::milliseconds>{seconds(5), seconds(10),
                                                                     seconds(20), seconds(40)}));
  // A single entry repeats, so all five tries fail and the last error is the one wrapped.
  target_.metadata = {errors::Fail("gone")};
  target_.metadata_calls = 0;
  m = l.GetMetadata({}, "", clock_.Now());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to get device metadata: gone");
  EXPECT_EQ(target_.metadata_calls, 5);
}

TEST_F(ListenerTest, SilentDumpFailsItsUpload) {
  // Real time: the pipe waits on a condition variable and not on the fake clock, so this test does
  // take the 100 ms.
  limits_.dump_stall = std::chrono::milliseconds(100);
  target_.metadata = {Props("11.1.9")};
  target_.listens = {[](std::stop_token stop,
                        const http::client::Sink& sink) -> errors::Result<http::client::Response> {
    http::client::Response r;
    r.status_code = 200;
    (void)sink.headers(r);
    (void)sink.data("abc");
    // The device goes silent until the listener gives up on it.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The token given to Collect never fires, so the listener itself has to stop the transfer once
    // the upload fails. The result must then be the stall and not the ErrCanceled returned here.
    cv.wait(lk, stop, [] { return false; });
    return errors::Fail(http::client::ErrCanceled);
  }};
  auto l = Make(Unit("ACCC1"));
  auto st = l.Collect({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(metrics::corecollector::ErrDumpStalled)) << st.error().Message();
  EXPECT_THAT(st.error().Message(), testing::StartsWith("upload failed: "));
}

}  // namespace
}  // namespace corecollector_test

namespace corecollector_test {
namespace {

// The first tick ends at minute 60 but the first listen ends at minute 61, so no wait follows it.
// The second listen fails at minute 61 of a tick that ends at minute 120, which leaves 59 minutes
// to sleep.
TEST_F(ListenerTest, CollectionSpanningATickIsFollowedAtOnce) {
  target_.listens = {
      [this](std::stop_token, const http::client::Sink&) -> errors::Result<http::client::Response> {
        clock_.Advance(std::chrono::minutes(61));
        http::client::Response r;
        r.status_code = 500;
        return r;
      },
      Status(500)};
  auto l = Make(Unit("ACCC1"));
  std::stop_source stop;
  std::thread t([&] { l.CollectCoredumps(stop.get_token()); });
  ASSERT_TRUE(clock_.WaitSleeping(1));
  EXPECT_EQ(target_.listen_calls, 2);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::minutes(59)});
  stop.request_stop();
  t.join();
}

}  // namespace
}  // namespace corecollector_test
