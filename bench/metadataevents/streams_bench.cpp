// Metadata streams at fleet size on the tunnel loop, the simulated devices (testing/simdevice
// media tunnels, about 100 tunnels each) in a child process so that this process's threads
// and memory are the streams' alone.
//   BM_Streams/<streams>/<https>/<events per second per device>
//     ready_s     from the first Start until every stream has handed over an event
//     threads     this process's threads while every stream is live (/proc/self/task)
//     rss_mib     resident set while every stream is live (VmRSS)
//     events_s    events through the schedule filter per second, over a 5 s window
//     cpu         CPU seconds per second over that window
//     stop_ms     from the stop until every stream has ended
//     rss_after_mib  resident set once every stream has ended and the runner stopped
//     rss_trimmed_mib  the same after a malloc_trim: what is still held
//     peak_mib    the process's high-water mark so far
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peerchild.h"
#include "fmt/format.h"
#include "metadataevents/stream/stream.h"
#include "metadataevents/topics/topics.h"
#include "testing/simdevice/media.h"

namespace {

using namespace metadataevents;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The URLs of the simulated devices, keyed by scheme and rate, such as "http_10". The child
// started in main builds this object and BM_Streams reads it. Each run spreads its streams over
// the URLs of one group, and events pass through the filter to CountingSink, whose counters tell
// when the fleet is live and how fast it delivers. Process figures are sampled around those
// moments: while live, after the stop and after the heap is trimmed.
nlohmann::json peer;

// The directory has one entry per thread; the names starting with a dot are not threads. Gives 0
// if it cannot be opened.
size_t TaskCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

double RSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // A line such as "VmRSS:  204800 kB" loses its six-character label; stod skips the blanks and
  // stops before the unit, giving 204800 / 1024 = 200 MiB.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// User and system time of the whole process since it began, so only the difference between two
// calls says something about a window.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The key passed in is ignored: each stream gets its own instance, which is how streams come to
// use different devices.
class Info final : public metadata::DeviceInfoGetter {
 public:
  explicit Info(std::string base) : base_(std::move(base)) {}
  std::string GetBasePath(const std::string&) const override { return base_; }
  std::string GetUsername(const std::string&) const override { return "root"; }
  std::string GetPassword(const std::string&) const override { return "pass"; }

 private:
  std::string base_;
};

class QuietLogger final : public metadata::CustomLogger {
 public:
  void Debug(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string& m) override {
    // Warnings and errors share one count, reported as the "warns" counter and in the message when
    // some streams never get going.
    ++warns;
    last = m;
  }
  void Error(const std::string& m) override {
    ++warns;
    last = m;
  }
  std::atomic<uint64_t> warns{0};
  std::string last;
};

class CountingSink final : public metadata::EventSink {
 public:
  explicit CountingSink(size_t streams) : seen_(streams) {}
  errors::Status sendMetadataEvent(std::stop_token, const std::string& key,
                                   const metadata::EventJSON&, const std::string&) override {
    ++events;
    // Keys have the form made in BM_Streams: "DEV00042" without its first three characters is read
    // as decimal 42. Changing that format means changing this offset.
    const size_t i = std::stoul(key.substr(3));
    // exchange returns the previous value, so a stream adds to `streaming` once, on its first
    // event, even if two of its events come in at the same time.
    if (i < seen_.size() && !seen_[i].exchange(true)) ++streaming;
    return {};
  }
  std::atomic<uint64_t> events{0};
  std::atomic<size_t> streaming{0};

 private:
  // Sized once in the constructor: atomics cannot be moved, so this vector could not grow later.
  std::vector<std::atomic<bool>> seen_;
};

// The streams' readiness depends on this calendar: an event it did not cover would be held back by
// the filter, and the sink would never count its stream.
const char kAlways[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
    "DTSTART:20200101T000000Z\r\nDTEND:20200101T235959Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

void BM_Streams(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool https = state.range(1) != 0;
  const int rate = static_cast<int>(state.range(2));
  // Looking up an absent key in this non-const JSON object inserts null, which also counts as
  // empty. The test below thus catches both an unknown group and one in which no tunnel started.
  const auto& urls = peer[fmt::format("{}_{}", https ? "https" : "http", rate)];
  if (urls.empty()) {
    state.SkipWithError("no such devices");
    return;
  }
  for (auto _ : state) {
    auto logger = std::make_shared<QuietLogger>();
    auto sink = std::make_shared<CountingSink>(n);
    auto filter =
        std::make_shared<metadata::Filter>(logger, std::make_shared<topics::NiceNames>(), sink);
    auto runner = std::make_shared<metadata::StreamRunner>(metadata::RunnerOptions{});
    auto digester =
        std::make_shared<metadata::HandlerDigester>(std::make_shared<httpnet::DigestHandler>());
    // One token goes to all the streams, so a single request_stop ends the whole fleet.
    std::stop_source ctx;
    std::vector<std::shared_ptr<metadata::Stream>> streams;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      const std::string id = fmt::format("DEV{:05}", i);
      // Streams are dealt out in turn: 2000 over 20 tunnels is 100 on each, 200 over 4 is 50.
      metadata::streamDevice d{
          metadata::Device(std::make_shared<Info>(urls[i % urls.size()].get<std::string>()), id,
                           id),
          digester, filter, logger};
      metadata::DeviceSchedule sch;
      sch.Topic = "relay";
      sch.Periods = kAlways;
      sch.Status = "enabled";
      // Set before Start, because d is moved into the stream there.
      d.device.updateSchedules(metadata::DeviceSchedules{{sch}});
      streams.push_back(metadata::Stream::Start(runner, std::move(d), ctx.get_token()));
    }
    // Polls every 20 ms, which is also the resolution of ready_s, and gives up after 120 s.
    while (sink->streaming.load() < n && Clock::now() - t0 < 120s)
      std::this_thread::sleep_for(20ms);
    const double ready = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sink->streaming.load() < n) {
      // This marks the run as failed but does not leave the function, so the streams and the
      // runner are still stopped below.
      state.SkipWithError(fmt::format("{} of {} streaming; {} warnings, last: {}",
                                      sink->streaming.load(), n, logger->warns.load(), logger->last)
                              .c_str());
    }
    // Sampled before the stop, since the threads and memory of interest are those of live streams.
    const size_t threads = TaskCount();
    const double rss = RSSMiB();
    const uint64_t e0 = sink->events.load();
    const double c0 = CPUSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(5s);
    // Divides by the time that really passed, as a sleep may last longer than asked.
    const double window = std::chrono::duration<double>(Clock::now() - w0).count();
    const double events = static_cast<double>(sink->events.load() - e0) / window;
    const double cpu = (CPUSeconds() - c0) / window;
    const auto s0 = Clock::now();
    ctx.request_stop();
    // The stop was requested for all streams beforehand, so they end side by side; each wait is
    // limited to 30 s.
    for (auto& s : streams) s->Wait(30s);
    const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
    state.counters["ready_s"] = ready;
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["rss_mib"] = rss;
    state.counters["events_s"] = events;
    state.counters["cpu"] = cpu;
    state.counters["stop_ms"] = stop_ms;
    state.counters["warns"] = static_cast<double>(logger->warns.load());
    // The stream handles are released and the runner stopped before memory is read, so
    // rss_after_mib does not include live streams. The logger, sink and filter still exist at that
    // point.
    streams.clear();
    runner->Stop();
    state.counters["rss_after_mib"] = RSSMiB();
    // Gives free heap pages back to the system; the drop from the previous figure is memory the
    // allocator was keeping, not memory in use.
    malloc_trim(0);
    state.counters["rss_trimmed_mib"] = RSSMiB();
  }
  state.counters["peak_mib"] = benchsupport::PeakRSSMiB();
}

// The second and third arguments must name a group the child starts in main (http at 10 or 1,
// https at 1); another pair ends in "no such devices".
BENCHMARK(BM_Streams)
    ->Args({200, 0, 10})
    ->Args({2000, 0, 1})
    ->Args({200, 1, 1})
    ->Args({2000, 1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunWithPeerChild(argc, argv, peer, [](const benchsupport::Publish& publish) {
    // Owns the tunnels, which therefore last until this lambda returns.
    std::vector<std::unique_ptr<simdevice::MediaTunnel>> devs;
    nlohmann::json urls;
    struct Group {
      bool https;
      int rate;
      int tunnels;
    } groups[] = {{false, 10, 4}, {false, 1, 20}, {true, 1, 20}};
    for (const auto& g : groups) {
      auto& list = urls[fmt::format("{}_{}", g.https ? "https" : "http", g.rate)];
      // Set explicitly, so a group whose tunnels all fail to start is published as an empty list.
      list = nlohmann::json::array();
      for (int i = 0; i < g.tunnels; ++i) {
        auto d =
            simdevice::MediaTunnel::Start({.https = g.https, .events_per_second = double(g.rate)});
        // A tunnel that fails to start is left out, and the streams are shared among the rest:
        // with 19 instead of 20, 2000 streams make 105 or 106 on each.
        if (!d) continue;
        list.push_back((*d)->BaseURL());
        devs.push_back(std::move(*d));
      }
    }
    publish(urls);
  });
}
