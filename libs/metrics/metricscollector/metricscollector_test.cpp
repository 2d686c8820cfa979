/*
 * Exercises the metrics collector from the bottom up on fakes: the start time arithmetic, the two
 * order fillers, one device's job, the metric consumers and then a whole collector round. Scripted
 * performers, an inline schedule and injected clocks replace devices, timers and wall time, so
 * delays and error texts can be compared exactly. The job cases drive Processor::Process, which
 * fetches through UnitCollector and hands the document to a recording relayer, and then read the
 * counter. The round cases share CollectorFixture, whose switches must be set before Run.
 * Consumers and pooled jobs call the fakes from other threads, which is why those lock.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "httpclient/client.h"
#include "metrics/metricscollector/collector.h"
#include "metrics/qellogger/capture_test.h"
#include "metrics/servicemetrics/zone_test.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using http::client::Request;
using http::client::Response;

using qellogger::LogCapture;

workunit::WorkUnit Unit(std::string serial, std::string track = "stable") {
  workunit::Fields f;
  f.serialNumber = std::move(serial);
  f.address = "10.0.0.1:8080";
  f.siteID = "site";
  f.agentID = "site";
  f.track = deploymenttrack::Track(std::move(track));
  return workunit::WorkUnit(f);
}

TEST(FixedTime, SecondsFromSerial) {
  using orderfullfiller::SecondFromSerialNumber;
  // The serial maps to a fixed second within the hour, and an empty serial is valid input with a
  // slot of its own. Changing the mapping would move the devices' collection times.
  EXPECT_EQ(SecondFromSerialNumber("0123456789AB"), 2817u);
  EXPECT_EQ(SecondFromSerialNumber(""), 1861u);
  struct Case {
    uint32_t dev;
    int min, sec;
    int64_t want;
  };
  // The wait is (dev - (min * 60 + sec)) modulo 3600. 46:57 is second 2817, so the wait is 0; one
  // second later the slot has just passed and the next is 3599 s away. The last row wraps over the
  // hour: from 3599 to 0 is 1 s.
  for (auto c : std::vector<Case>{{2817, 46, 57, 0},
                                  {2817, 46, 58, 3599},
                                  {2817, 0, 0, 2817},
                                  {1861, 31, 0, 1},
                                  {0, 59, 59, 1}}) {
    EXPECT_EQ(orderfullfiller::ShouldWaitFor(c.dev, c.min, c.sec), c.want)
        << c.dev << " " << c.min << ":" << c.sec;
  }
}

TEST(Spread, Offsets) {
  // Offset i is i/n of the duration, so 60 min over 12 devices gives steps of 5 min. The last
  // start is 55 min, one step before the end, which leaves the next pass's first slot free.
  auto o = orderfullfiller::SpreadOffsets(12, 60min);
  ASSERT_EQ(o.size(), 12u);
  EXPECT_EQ(o[0], 0ns);
  EXPECT_EQ(o[1], 5min);
  EXPECT_EQ(o[11], 55min);
  EXPECT_EQ(orderfullfiller::SpreadOffsets(1, 60min), std::vector<std::chrono::nanoseconds>{0ns});
  EXPECT_EQ(orderfullfiller::SpreadOffsets(3, 10ns)[2], 6ns);  // whole nanoseconds
}

// Records each delay and runs the job at once.
struct InlineSchedule {
  // Fn captures this, so the InlineSchedule must outlive the Schedule it returns. The job gets an
  // empty stop token, which never reports a stop, and true tells the filler that the job was
  // accepted. As the job runs on the caller's thread, delays needs no lock.
  std::vector<std::chrono::nanoseconds> delays;
  orderfullfiller::Schedule Fn() {
    return [this](std::chrono::nanoseconds d, std::function<void(std::stop_token)> job) {
      delays.push_back(d);
      job({});
      return true;
    };
  }
};

TEST(Fulfillers, DelaysOnInjectedClockAndErrors) {
  InlineSchedule sched;
  std::vector<workunit::WorkUnit> units = {Unit("0123456789AB"), Unit(""), Unit("X")};
  orderfullfiller::ForEach each = [&](const auto& f) -> errors::Status {
    for (auto& u : units) f(u);
    return errors::Ok();
  };
  // Filled without a lock, because the inline schedule runs each job, and so on_error, on the
  // test's own thread.
  std::vector<std::string> errs;
  auto on_error = [&](const errors::Error& e) { errs.push_back(e.Message()); };
  orderfullfiller::Job job = [](std::stop_token, const workunit::WorkUnit& u) -> errors::Status {
    if (u.GetSerialNumber() == "X") return errors::Fail("boom");
    return errors::Ok();
  };
  // 31:01 is second 1861, exactly the slot of the empty serial, so that unit's delay is 0. The
  // first unit waits 2817 - 1861 = 956 s.
  orderfullfiller::LocalClock clock{[] { return std::pair<int, int>(31, 1); }};
  // One job's failure goes to on_error and does not fail the pass: FullFill still succeeds
  // although unit "X" returns "boom".
  ASSERT_TRUE(orderfullfiller::FixedTimeOrderFullFiller(job, on_error, each, sched.Fn(), clock, {})
                  .FullFill(3));
  EXPECT_EQ(sched.delays[0], std::chrono::seconds(2817 - 1861));
  EXPECT_EQ(sched.delays[1], 0s);
  EXPECT_EQ(errs, std::vector<std::string>{"failed to process: boom"});

  sched.delays.clear();
  // This filler ignores the serial and spaces the units by position: 30 min over the 3 announced
  // units gives 0, 10 and 20 min.
  ASSERT_TRUE(
      orderfullfiller::OrderFullFiller(job, 30min, on_error, each, sched.Fn(), {}).FullFill(3));
  EXPECT_EQ(sched.delays, (std::vector<std::chrono::nanoseconds>{0min, 10min, 20min}));

  // A failure of the enumeration itself is different from a failed job: it comes back from
  // FullFill, with a prefix, and is not left to on_error.
  orderfullfiller::ForEach broken = [](const auto&) -> errors::Status {
    return errors::Fail("the list with SC devices is nil");
  };
  auto st =
      orderfullfiller::OrderFullFiller(job, 30min, on_error, broken, sched.Fn(), {}).FullFill(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to push work: unable to process the CollectMetrics registrations: the list "
            "with SC devices is nil");
}

TEST(Fulfillers, PassEndsOnStopWhenJobsDropped) {
  std::stop_source stop;
  std::vector<workunit::WorkUnit> units = {Unit("A")};
  orderfullfiller::ForEach each = [&](const auto& f) -> errors::Status {
    for (auto& u : units) f(u);
    return errors::Ok();
  };
  // A scheduler that keeps the job (as a pool keeps a delayed one) and never runs it.
  std::function<void(std::stop_token)> kept;
  // Returning true promises that the job will run, so the filler has one job outstanding that
  // never completes. The stop is requested during scheduling, before FullFill can wait for the
  // job; a wait that counted only finished jobs would hang here.
  orderfullfiller::Schedule keep = [&](auto, auto job) {
    kept = std::move(job);
    stop.request_stop();
    return true;
  };
  auto st = orderfullfiller::OrderFullFiller(
                [](std::stop_token, const workunit::WorkUnit&) { return errors::Ok(); }, 1h,
                [](const errors::Error&) {}, each, keep, stop.get_token())
                .FullFill(1);
  // Being stopped is not an error of the pass.
  EXPECT_TRUE(st);
}

// A performer with a scripted answer.
struct ScriptedPerformer : duloaccessor::RequestPerformer {
  // answer must be set before Perform is called, as calling an empty std::function throws. The
  // other two members are mutable because Perform is const in the interface.
  std::function<errors::Result<Response>()> answer;
  mutable std::vector<std::string> urls;
  mutable std::mutex mu;
  errors::Result<Response> Perform(std::stop_token, const std::string&, const workunit::WorkUnit&,
                                   const std::string&, std::string url, std::optional<std::string>,
                                   std::chrono::milliseconds) const override {
    // The lock is held while answer runs, so an answer must not call back into this performer.
    std::lock_guard l(mu);
    urls.push_back(url);
    return answer();
  }
};

struct RecordingRelayer : metricscollector::MessageRelayer {
  std::mutex mu;
  std::vector<std::string> docs;
  int closes = 0;
  // Optional log shared with the fixture. When set, Close adds its name there, so the relayer's
  // closing can be placed relative to the metric batches.
  std::vector<std::string>* order = nullptr;
  errors::Status SendForProcessing(std::stop_token, std::string_view d) override {
    std::lock_guard l(mu);
    // Copies the text, because the view is only good while the caller's document lives.
    docs.emplace_back(d);
    return errors::Ok();
  }
  errors::Status Close() override {
    std::lock_guard l(mu);
    closes++;
    if (order) order->push_back("relayer");
    return errors::Ok();
  }
};

struct CountingEmitter : servicemetrics::Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, double>> got;
  void Emit(servicemetrics::Metric m) override {
    std::lock_guard l(mu);
    got.emplace_back(m.GetName(), m.GetValue());
  }
};

// The announced length is given apart from the body so that the two can disagree; "-" leaves the
// header out altogether.
Response Ok200(std::string body, std::string cl) {
  Response r;
  r.status_code = 200;
  r.status = "200 OK";
  r.body = std::move(body);
  if (cl != "-") r.header.Set("Content-Length", cl);
  return r;
}

TEST(Job, FailuresTable) {
  struct Case {
    std::string name;
    std::function<errors::Result<Response>()> answer;
    std::string want;  // "" = success
    size_t max_document = 1000;
  };
  // These answers carry a body but no Content-Length. The expected text is still the status error,
  // so the status has to be checked before the length.
  auto status = [](int code, std::string line) {
    return [=]() -> errors::Result<Response> {
      Response r;
      r.status_code = code;
      r.status = line;
      r.body = "drained";
      return r;
    };
  };
  // The rows also pin the order of checks. "oversized announced" has an empty body, yet fails on
  // its 5000 bytes, so the limit is tested before the zero size and the lengths. "oversized
  // document" passes the collector with 990 bytes; the lines added around it take 211 more, with a
  // one-digit CollectDuration, and the resulting 1201 bytes exceed the limit of 1000.
  const std::vector<Case> cases = {
      {"whole", [] { return Ok200("abc", "3"); }, ""},
      {"zero bytes", [] { return Ok200("", "0"); },
       "got zero size data from 10.0.0.1:8080, body len = 0"},
      {"short", [] { return Ok200("ab", "3"); },
       "Incomplete data returned Contentlength: 3, datalength: 2"},
      {"no length", [] { return Ok200("abc", "-"); },
       "failed to collect metrics for device S1, agent ID site: strconv.ParseInt: parsing \"\": "
       "invalid syntax"},
      {"401", status(401, "401 Unauthorized"),
       "failed to collect metrics for device S1, agent ID site: Unexpected HTTP status from "
       "device: 401 Unauthorized"},
      {"404", status(404, "404 Not Found"),
       "failed to collect metrics for device S1, agent ID site: Unexpected HTTP status from "
       "device: 404 Not Found"},
      {"oversized announced", [] { return Ok200("", "5000"); },
       "failed to collect metrics for device S1, agent ID site: document of 5000 bytes exceeds the "
       "chunk maximum of 1000 bytes"},
      {"oversized document", [] { return Ok200(std::string(990, 'x'), "990"); },
       "failed to send result for processing from 10.0.0.1:8080: document of 1201 bytes exceeds "
       "the chunk maximum of 1000 bytes"},
      {"transport",
       []() -> errors::Result<Response> {
         return errors::Fail(
             "Get \"http://10.0.0.1:8080/local/orvilex/getdata.cgi\": response body too large");
       },
       "failed to collect metrics for device S1, agent ID site: Get "
       "\"http://10.0.0.1:8080/local/orvilex/getdata.cgi\": response body too large"},
  };
  // Everything is built anew for each row, so urls[0] is this row's request and the counter starts
  // from zero.
  for (const auto& c : cases) {
    ScriptedPerformer perf;
    perf.answer = c.answer;
    CountingEmitter em;
    servicemetrics::ServiceMetricsCounter counter("ActuallyCollected", em);
    duloaccessor::UnitCollector col(perf, &counter, "orvilex", "", "1.2.3", c.max_document);
    RecordingRelayer relayer;
    metricscollector::Processor proc(relayer, "serviceplatform-stable",
                                     "TarnMetricsService(SC)/1.2.3", col, c.max_document);
    proc.SetTimestamp("2026-12-27T10:00:00Z");
    auto st = proc.Process({}, Unit("S1"), 90s);
    (void)counter.Send();
    // Send emits the counter even at zero, so got.back() is there in both branches. A failed row
    // must leave it at 0, also when the body arrived whole but the finished document was too
    // large.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name;
      EXPECT_EQ(relayer.docs.size(), 1u);
      EXPECT_EQ(em.got.back().second, 1) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
      EXPECT_TRUE(relayer.docs.empty()) << c.name;
      EXPECT_EQ(em.got.back().second, 0) << c.name;
    }
    // The URL is the same for failing rows. The unit's track "stable" becomes "sp-stable", and the
    // empty app name drops its parameter.
    EXPECT_EQ(
        perf.urls[0],
        "http://10.0.0.1:8080/local/orvilex/getdata.cgi?track=sp-stable&env_SC_VERSION=1.2.3");
  }
}

TEST(Job, DocumentLayout) {
  ScriptedPerformer perf;
  // A null counter is allowed and simply counts nothing. The performer has no answer, so this test
  // also depends on Document formatting its arguments without a fetch.
  duloaccessor::UnitCollector col(perf, nullptr, "orvilex", "", "", 1000);
  RecordingRelayer relayer;
  metricscollector::Processor proc(relayer, "serviceplatform-stable", "tool/1", col, 1000);
  proc.SetTimestamp("2026-12-27T10:00:00Z");
  EXPECT_EQ(proc.Document(Unit("S1"), "BODY", 42ms),
            "2026-12-27T10:00:00Z\nBODY\n----- Context -----\nSiteID=\"site\"\n"
            "Env=\"serviceplatform-stable\"\n----- QEL stats -----\nDataFromDeviceSize=\"4\"\n"
            "CollectDuration=\"42\"\nqel_collection_triggered_by=\"tool/1\"\n");
  // Optional fields add their lines only when set, between Env and the stats, and the client IDs
  // are joined with commas.
  workunit::Fields f;
  f.siteID = "s";
  f.organizationId = "o";
  f.endpoint = "e";
  f.clientIDs = {"a", "b"};
  auto doc = proc.Document(workunit::WorkUnit(f), "B", 1ms);
  EXPECT_NE(doc.find("SiteID=\"s\"\nEnv=\"serviceplatform-stable\"\norganization_id=\"o\"\n"
                     "endpoint=\"e\"\nclient_ids=\"a,b\"\n----- QEL stats"),
            std::string::npos);
  // The app name is encoded for a query, so the space turns into "+".
  EXPECT_EQ(duloaccessor::DataQuery("sp-stable", "my app", "1.2.3"),
            "?track=sp-stable&env_SC_APPNAME=my+app&env_SC_VERSION=1.2.3");
  // Without a track the whole query is empty, even though app and version are given.
  EXPECT_EQ(duloaccessor::DataQuery("", "a", "1"), "");
}

TEST(Consumers, TwentyFiveGiveTwentyThenFiveAtClose) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<monitor::MetricData> sent;
  metricsconsumer::MetricsPutter put = [&](std::stop_token, std::chrono::milliseconds t,
                                           const monitor::MetricData& d) -> errors::Status {
    std::lock_guard l(mu);
    EXPECT_EQ(t, 60s);
    sent.push_back(d);
    cv.notify_all();
    // Each put fails, to show that a refused batch is reported once and not sent again: 25 metrics
    // still give just two calls.
    return errors::Fail("refused");
  };
  std::vector<std::string> errs;
  auto c = servicemetrics::StartMetricsConsumer(
      std::make_shared<metricsconsumer::MetricsConsumer>(
          "qel/mc", std::vector<monitor::Dimension>{{"IntegrationPoint", "serviceplatform"}}, put,
          1h, 60s),
      [&](const errors::Error& e) { errs.push_back(e.Message()); });
  for (int i = 0; i < 25; i++) c->Emit(servicemetrics::NewMetric("M", "Count", i));
  {
    // put runs on the consumer's thread, hence the wait. The block must end before Close, which
    // sends the last batch: put takes the same mutex and would block for ever if it were still
    // held here.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !sent.empty(); });
    EXPECT_EQ(sent[0].Metrics.size(), 20u);
    EXPECT_EQ(sent[0].Namespace, "qel/mc");
  }
  c->Close();
  // After Close no further put is running, so sent and errs are read without the lock.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Metrics.size(), 5u);
  EXPECT_EQ(errs, (std::vector<std::string>{"failed to push metrics to monitor: refused",
                                            "failed to push metrics to monitor: refused"}));
}

TEST(Consumers, LoggingLine) {
  testzone::ZoneEastOfUTC zone;
  LogCapture log;
  auto c = servicemetrics::StartMetricsConsumer(
      std::make_shared<collectionhelpers::LoggingMetricsConsumer>("MC"), nullptr);
  c->Emit(servicemetrics::Metric("OptinHas", 1, "Count", std::chrono::system_clock::time_point()));
  // 86400500 ms is one day and half a second after the epoch, printed as 00:00:00.5 without
  // trailing zeros. The zone set above must not shift it.
  c->Emit(servicemetrics::Metric("TotalTried", 12.5, "Count",
                                 std::chrono::system_clock::time_point(86400500ms)));
  c->Close();
  const std::string all = log.w->All();
  EXPECT_NE(all.find("MC Metric: {name:OptinHas value:1 unit:Count timestamp:1970-01-01 "
                     "00:00:00 +0000 UTC}"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("MC Metric: {name:TotalTried value:12.5 unit:Count timestamp:1970-01-02 "
                     "00:00:00.5 +0000 UTC}"),
            std::string::npos)
      << all;
}

// One whole collector round over fakes: the consumers' metrics, documents and the stop order.
struct CollectorFixture {
  std::mutex mu;
  std::vector<std::string> put_names;
  std::vector<std::string> order;
  RecordingRelayer relayer;
  std::vector<Request> device_requests;
  bool opted = true;
  device::DeviceCredentialsCache creds{
      [](const std::string&) -> errors::Result<device::DeviceCredentials> {
        return device::DeviceCredentials{"root", "pw", std::chrono::system_clock::now() + 1h};
      }};

  // Null runs the jobs inline in Run; otherwise they go to this pool, which the test must keep
  // alive until Run returns.
  utils::WorkerPool* pool = nullptr;
  std::chrono::milliseconds collection{std::chrono::minutes(60)};
  std::function<std::chrono::system_clock::time_point()> now;
  void Run(std::string track, size_t devices) {
    relayer.order = &order;
    metricscollector::Parameters p;
    p.OptIn = [&](std::stop_token) -> errors::Result<bool> { return opted; };
    p.OrgBranding = [](std::stop_token) -> errors::Result<metricscollector::Branding> {
      return errors::Fail("404");
    };
    p.SiteId = "site";
    p.DeploymentTrack = track;
    p.SCVersion = "1.2.3";
    p.ToolNameVersion = "TarnMetricsService(SC)/1.2.3";
    metricscollector::Runtime rt;
    rt.device_doer = [&](const Request& r) -> errors::Result<Response> {
      std::lock_guard l(mu);
      device_requests.push_back(r);
      return Ok200("metrics", "7");
    };
    InlineSchedule sched;
    rt.schedule = pool ? orderfullfiller::PoolSchedule(*pool) : sched.Fn();
    p.CollectionDuration = collection;
    // Ends the loop after its first round; without it CollectMetrics would go on to a next one.
    rt.next_tick = [](std::stop_token) { return false; };  // one round, then stop
    rt.local_clock = {[] { return std::pair<int, int>(0, 0); }};
    if (now) rt.now = now;
    metricscollector::MetricsCollector mc(
        p, relayer,
        [&](std::stop_token, std::chrono::milliseconds, const monitor::MetricData& d) {
          std::lock_guard l(mu);
          // The value is cut to an int, which is enough for the whole counts these tests compare.
          for (auto& m : d.Metrics)
            put_names.push_back(m.Name + "=" + std::to_string(int(m.Value)));
          order.push_back("batch");
          return errors::Ok();
        },
        [&] {
          std::vector<scmodels::Device> out;
          for (size_t i = 0; i < devices; i++)
            out.push_back({"S" + std::to_string(i), "http://10.0.0." + std::to_string(i + 1) + "/",
                           "OK", "", "7.0", "root", "pw", "TARN"});
          return out;
        },
        creds, rt);
    mc.CollectMetrics({});
  }
};

TEST(Collector, OptedInRound) {
  LogCapture log;
  CollectorFixture f;
  f.Run("stable", 3);
  EXPECT_EQ(f.relayer.docs.size(), 3u);
  EXPECT_EQ(f.device_requests.size(), 3u);
  // The four metrics stay below the batch size of 20, so they leave together in the one "batch"
  // entry when the consumer closes.
  EXPECT_EQ(f.put_names, (std::vector<std::string>{"OptinHas=1", "TotalTried=3",
                                                   "ActuallyCollected=3", "ActuallyCollected=3"}));
  // The stop order: the batching consumer drains before the relayer flushes.
  EXPECT_EQ(f.order, (std::vector<std::string>{"batch", "relayer"}));
  EXPECT_NE(log.w->All().find("Branding endpoint call failed, continuing without branding: 404"),
            std::string::npos);
}

// The pass's time stamp in every document is UTC, also on a host whose zone is not.
TEST(Collector, PassTimeIsUTC) {
  testzone::ZoneEastOfUTC zone;
  CollectorFixture f;
  // The 700 ms must vanish, as the stamp has whole seconds. 1798365600 s is 2026-12-27 10:00:00
  // UTC; the stamp's 20 characters and its newline make the 21 compared below.
  f.now = [] { return std::chrono::system_clock::time_point(1798365600s) + 700ms; };
  f.Run("stable", 2);
  ASSERT_EQ(f.relayer.docs.size(), 2u);
  for (const auto& d : f.relayer.docs) EXPECT_EQ(d.substr(0, 21), "2026-12-27T10:00:00Z\n");
}

TEST(Collector, ManyDevicesOnBoundedPool) {
  utils::WorkerPool pool({.threads = 4, .name = "mc"});
  CollectorFixture f;
  f.pool = &pool;
  f.collection = 20ms;
  f.Run("beta", 200);
  EXPECT_EQ(f.relayer.docs.size(), 200u);
  EXPECT_LE(pool.Threads(), 4u);
  // Index 2 is the first ActuallyCollected, after OptinHas and TotalTried. The full 200 shows that
  // it was taken only after the pooled jobs had finished, not when they were queued.
  EXPECT_EQ(f.put_names[2], "ActuallyCollected=200");
}

TEST(Collector, OptedOutContactsNoDevice) {
  CollectorFixture f;
  f.opted = false;
  f.Run("stable", 3);
  EXPECT_TRUE(f.device_requests.empty());
  // Opting out still reports: OptinHasNot replaces OptinHas, TotalTried is absent, and the counter
  // is sent with 0.
  EXPECT_EQ(f.put_names, (std::vector<std::string>{"OptinHasNot=1", "ActuallyCollected=0"}));
}

TEST(Collector, NoDevices) {
  LogCapture log;
  CollectorFixture f;
  f.Run("nightly", 0);
  // An empty device list is a normal round, with its zeros reported, and not an error.
  EXPECT_EQ(f.put_names, (std::vector<std::string>{"OptinHas=1", "TotalTried=0",
                                                   "ActuallyCollected=0", "ActuallyCollected=0"}));
  EXPECT_NE(log.w->All().find("zero devices found, skipping current round"), std::string::npos);
}

}  // namespace
}  // namespace metrics
