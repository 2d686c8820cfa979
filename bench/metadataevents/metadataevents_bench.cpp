// The cost of one device event on the site's side before it is posted: its nice names, the
// schedule test and the envelope.
//   BM_Event/<entries>/<cache>  events per second (items_per_second) through GetTopicNiceName,
//                               DeviceSchedules::IsScheduled and createMetadataEvent, with a
//                               schedule whose calendar holds <entries> daily VEVENTs (the one
//                               that covers the event last), its parsed calendar kept (1) or
//                               parsed anew for every event (0);
//   BM_Filter/<entries>         the same through Filter::postMetadataEvent, the envelope made by
//                               the sink.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "metadataevents/metadata/schedules.h"
#include "metadataevents/metadata/sender.h"
#include "metadataevents/topics/namespaces.h"
#include "metadataevents/topics/topics.h"

namespace {

using namespace metadataevents;

std::string Calendar(int entries, int year = 2026) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n";
  for (int i = 0; i < entries; ++i) {
    // Entries before the last cover 00:00-00:10 daily; the last covers 10:00-11:00.
    const bool last = i == entries - 1;
    s += fmt::format(
        "BEGIN:VEVENT\r\nUID:e{}\r\nDTSTART:{}12{:02}T{}Z\r\nDTEND:{}12{:02}T{}Z\r\nRRULE:FREQ="
        "DAILY\r\nEND:VEVENT\r\n",
        i, year, 1 + i % 20, last ? "100000" : "000000", year, 1 + i % 20,
        last ? "110000" : "001000");
  }
  return s + "END:VCALENDAR\r\n";
}

metadata::EventJSON Event() {
  metadata::EventJSON e;
  e.LocalAddress = "192.0.2.10";
  e.UtcTimeStamp = "2026-12-27T10:30:00Z";
  e.Topic = fmt::format("[{}]:Kelvora/Kestrix/Camera1", topics::kMakerTopicNamespace);
  e.Source = {{"channel", "1"}};
  e.Data = {{"active", "1"}};
  return e;
}

void BM_Event(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const bool cache = state.range(1) != 0;
  const int year = state.range(2) ? static_cast<int>(state.range(2)) : 2026;
  topics::NiceNames names;
  metadata::DeviceSchedule s;
  s.Topic = "kestrix";
  s.Status = "enabled";
  s.Periods = Calendar(entries, year);
  metadata::DeviceSchedules list{{s}};
  const auto e = Event();
  const auto now = *metadata::ParseRFC3339(e.UtcTimeStamp);
  for (auto _ : state) {
    const std::string json = metadata::ToJSON(e).dump();
    auto n = names.GetTopicNiceName(json);
    auto t = metadata::ParseRFC3339(e.UtcTimeStamp);
    auto ok = list.IsScheduled(*t, n->first, metadata::parseVideoSourceIndex(e.Topic), now, cache);
    if (!ok || !*ok) state.SkipWithError("not scheduled");
    benchmark::DoNotOptimize(
        metadata::createMetadataEvent("org", "ACCC8E012345", e, n->second, "id", now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Event)
    ->Args({1, 1, 0})
    ->Args({1, 0, 0})
    ->Args({50, 1, 0})
    ->Args({50, 0, 0})
    ->Args({1, 1, 2020})
    ->Args({50, 1, 2020});

// The schedule test alone: one schedule's calendar at the event's time.
void BM_Schedule(benchmark::State& state) {
  metadata::DeviceSchedule s;
  s.Topic = "kestrix";
  s.Status = "enabled";
  s.Periods = Calendar(static_cast<int>(state.range(0)));
  const bool cache = state.range(1) != 0;
  const auto t = *metadata::ParseRFC3339("2026-12-27T10:30:00Z");
  for (auto _ : state) {
    auto ok = s.isScheduled(t, cache);
    if (!ok || !*ok) state.SkipWithError("not scheduled");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Schedule)->Args({1, 1})->Args({1, 0})->Args({50, 1})->Args({50, 0});

class EnvelopeSink final : public metadata::EventSink {
 public:
  errors::Status sendMetadataEvent(std::stop_token, const std::string& key,
                                   const metadata::EventJSON& e, const std::string& full) override {
    benchmark::DoNotOptimize(
        metadata::createMetadataEvent("org", key, e, full, "id", std::chrono::system_clock::now()));
    ++sent;
    return {};
  }
  int64_t sent = 0;
};

class NullLogger final : public metadata::CustomLogger {
 public:
  void Debug(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
  void Error(const std::string&) override {}
};

void BM_Filter(benchmark::State& state) {
  metadata::DeviceSchedule s;
  s.Topic = "kestrix";
  s.Status = "enabled";
  s.Periods = Calendar(static_cast<int>(state.range(0)));
  metadata::DeviceSchedules list{{s}};
  auto sink = std::make_shared<EnvelopeSink>();
  metadata::Filter f(std::make_shared<NullLogger>(), std::make_shared<topics::NiceNames>(), sink);
  const auto e = Event();
  for (auto _ : state) f.postMetadataEvent({}, "ACCC8E012345", list, e);
  if (sink->sent != state.iterations()) state.SkipWithError("events dropped");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filter)->Arg(1)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
