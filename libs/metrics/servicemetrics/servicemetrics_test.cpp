/*
 * Tests the metrics queue, the counter and the JSON request body. The queue tests hold the
 * consumer back with a latch, emit a known number of metrics, then open the latch and Close before
 * looking at what arrived. The counter test swaps the queue for an emitter that stores metrics in
 * a vector, and the request test compares whole JSON strings.
 */
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "metrics/servicemetrics/counter.h"
#include "metrics/servicemetrics/definitions.h"
#include "metrics/servicemetrics/metric.h"

namespace metrics::servicemetrics {
namespace {

using namespace std::chrono_literals;

// Reads nothing until released, then everything.
struct GatedConsumer : Consumer {
  // Holding the reader here makes the queue counts exact; otherwise it could take metrics while
  // the test is still emitting. The latch must be opened before Close, which joins the consumer's
  // thread and would wait forever.
  std::latch gate{1};
  std::vector<Metric> got;
  void Consume(MetricsReceiver& q, const ErrorHandler&) override {
    gate.wait();
    while (auto m = q.Next()) got.push_back(*m);
  }
};

TEST(MetricsQueue, EmitNeverBlocksAndEveryMetricArrives) {
  auto c = std::make_shared<GatedConsumer>();
  auto q = StartMetricsConsumer(c, nullptr);
  for (int i = 0; i < 25; ++i) q->Emit(NewMetric("m" + std::to_string(i), "Count", i));
  EXPECT_EQ(q->Queued(), 20u);
  EXPECT_EQ(q->Waiting(), 5u);
  c->gate.count_down();
  // Close returns after the consumer thread has ended, so got can be read below without a lock.
  q->Close();
  ASSERT_EQ(c->got.size(), 25u);
  // The set shows that the 25 arrivals are distinct, not one metric delivered twice and another
  // lost.
  std::set<std::string> names;
  for (auto& m : c->got) names.insert(m.GetName());
  EXPECT_EQ(names.size(), 25u);
  q->Emit(NewMetric("late", "Count", 1));  // after Close: dropped, no failure
  EXPECT_EQ(c->got.size(), 25u);
  q->Close();  // a second Close does nothing
}

TEST(MetricsQueue, BufferIsBoundedOldestDropped) {
  auto c = std::make_shared<GatedConsumer>();
  // Room for 2 + 3 = 5 metrics: emitting 8 drops "0", "1" and "2", and the rest keep their order.
  auto q = StartMetricsConsumer(c, nullptr, {.queue = 2, .max_pending = 3});
  for (int i = 0; i < 8; ++i) q->Emit(NewMetric(std::to_string(i), "Count", i));
  EXPECT_EQ(q->Dropped(), 3u);
  c->gate.count_down();
  q->Close();
  std::vector<std::string> names;
  for (auto& m : c->got) names.push_back(m.GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"3", "4", "5", "6", "7"}));
}

struct Collect : Emitter {
  std::vector<Metric> got;
  void Emit(Metric m) override { got.push_back(std::move(m)); }
};

TEST(ServiceMetricsCounter, SendDoesNotReset) {
  Collect e;
  ServiceMetricsCounter c("DeviceCalls", e);
  for (int i = 0; i < 3; ++i) c.Increase();
  ASSERT_TRUE(c.Send());
  ASSERT_TRUE(c.Send());
  c.Reset();
  // A Send after Reset still emits a metric, with value 0, so three Sends give 3, 3 and 0.
  ASSERT_TRUE(c.Send());
  ASSERT_EQ(e.got.size(), 3u);
  EXPECT_EQ(e.got[0].GetName(), "DeviceCalls");
  EXPECT_EQ(e.got[0].GetUnit(), "Count");
  EXPECT_EQ(e.got[0].GetValue(), 3);
  EXPECT_EQ(e.got[1].GetValue(), 3);
  EXPECT_EQ(e.got[2].GetValue(), 0);
  EXPECT_EQ(c.GetName(), "DeviceCalls");
}

TEST(ServiceMetricsRequest, JSONFixtures) {
  using namespace servicemetricsdefinitions;
  // The 900 ms must vanish: the expected stamps are 1700000000 and, one second earlier,
  // 1699999999.
  auto t = std::chrono::system_clock::time_point(1700000000s + 900ms);
  struct Case {
    std::vector<monitor::Dimension> dims;
    std::vector<monitor::Metric> metrics;
    std::string want;
  };
  // The strings pin key order and number form as well as content; a whole double is written as
  // 3.0, not 3.
  const Case cases[] = {
      {{}, {}, R"({"data":{"metrics":null,"dimensions":null,"namespace":"ns"}})"},
      {{{"site", "s-1"}, {"org", "o-1"}},
       {{"Devices", t, 2.5, "Count"}, {"Calls", t - 1s, 3, "Count"}},
       R"({"data":{"metrics":[{"name":"Devices","value":2.5,"unit":"Count","timestamp":1700000000},)"
       R"({"name":"Calls","value":3.0,"unit":"Count","timestamp":1699999999}],)"
       R"("dimensions":[{"name":"site","value":"s-1"},{"name":"org","value":"o-1"}],"namespace":"ns"}})"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EncodeRequest(NewServiceMetrics(tc.dims, tc.metrics, "ns")), tc.want);
  }
  // Before 1970 the fraction still goes towards the past.
  EXPECT_EQ(UnixSeconds(std::chrono::system_clock::time_point(-1500ms)), -2);
}

}  // namespace
}  // namespace metrics::servicemetrics
