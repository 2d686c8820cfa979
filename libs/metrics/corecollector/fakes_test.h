// Test doubles of the core-dump collector: a clock the test advances, a scripted device
// performer and an emitter that keeps what it got.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "metrics/corecollector/clock.h"
#include "metrics/corecollector/target.h"
#include "metrics/qellogger/qellogger.h"
#include "metrics/servicemetrics/metric.h"

namespace corecollector_test {

// A device's answer to the core-dump parameter group: all six lines.
inline constexpr char kSixLines[] =
    "root.Properties.EmbeddedDevelopment.Version=3.1\n"
    "root.Properties.System.Architecture=aarch64\n"
    "root.Properties.Firmware.Version=11.1.9\n"
    "root.Properties.System.SerialNumber=ACCC1\n"
    "root.Brand.ProdNbr=Q1656\n"
    "root.Properties.System.HardwareID=7F1\n";

using namespace std::chrono_literals;

// Time stands still until Advance is called or, with auto_advance, a Sleep moves it. One mutex
// guards all state, and one condition variable serves both sleepers waiting for time and tests
// waiting for sleepers or timers.
class FakeClock : public metrics::corecollector::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock l(mu_);
    // The end is fixed on entry, so an Advance made before a thread gets here does not shorten its
    // sleep. Tests call WaitSleeping first for that reason.
    auto until = now_ + d;
    sleeps_.push_back(d);
    // With a stop already requested this falls through to the wait, which then returns at once, so
    // a stopped sleep reports false even under auto_advance unless its end is already reached.
    if (auto_advance && !stop.stop_requested()) {
      now_ = until;
      return true;
    }
    sleeping_++;
    // Wakes a test in WaitSleeping. The count was raised under the same lock, so the wakeup cannot
    // be missed.
    cv_.notify_all();
    cv_.wait(l, stop, [&] { return now_ >= until; });
    sleeping_--;
    // True when the time was reached, false when the stop came first.
    return now_ >= until;
  }
  std::unique_ptr<metrics::corecollector::Timer> After(std::chrono::milliseconds d,
                                                       std::function<void()> fn) override {
    std::lock_guard l(mu_);
    uint64_t id = next_++;
    // Ids only grow and the map is ordered by them, so timers that come due in one Advance fire in
    // the order they were armed, not by due time: a 10 s timer armed before a 5 s one fires first
    // when both are due.
    timers_[id] = {now_ + d, std::move(fn)};
    armed_.push_back(d);
    cv_.notify_all();
    return std::make_unique<Handle>(*this, id);
  }

  // Sleep moves time on by itself and returns at once.
  bool auto_advance = false;

  // Moves time on and fires the timers that are due (on this thread).
  void Advance(std::chrono::milliseconds d) {
    // Callbacks are collected under the lock and run after it is released. One that arms a new
    // timer or destroys a handle takes mu_ again, which would deadlock if it were still held.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu_);
      now_ += d;
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.at <= now_) {
          due.push_back(std::move(it->second.fn));
          // Timers fire once. The handle may live on, and its later erase of this id finds
          // nothing.
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
      cv_.notify_all();
    }
    for (auto& f : due) f();
  }
  // Waits (real time, generously) until n threads sleep on this clock.
  bool WaitSleeping(int n) {
    // At least n is enough. The result is false if the real-time limit passes first, so callers
    // assert on it.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return sleeping_ >= n; });
  }
  bool WaitTimers(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return timers_.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  std::vector<std::chrono::milliseconds> Armed() {
    std::lock_guard l(mu_);
    return armed_;
  }

 private:
  struct Pending {
    std::chrono::system_clock::time_point at;
    std::function<void()> fn;
  };
  class Handle : public metrics::corecollector::Timer {
   public:
    Handle(FakeClock& c, uint64_t id) : c_(c), id_(id) {}
    // Destroying the handle cancels a timer that has not fired. It touches the clock, which must
    // therefore outlive its handles.
    ~Handle() override {
      std::lock_guard l(c_.mu_);
      c_.timers_.erase(id_);
    }

   private:
    FakeClock& c_;
    uint64_t id_;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  // A fixed start keeps timestamps derived from this clock the same on every run.
  std::chrono::system_clock::time_point now_{
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 27} + 10h};
  std::map<uint64_t, Pending> timers_;
  uint64_t next_ = 1;
  int sleeping_ = 0;
  // Every requested duration in call order, kept after the sleep ends or the timer fires or is
  // cancelled, so a test can check a whole backoff sequence.
  std::vector<std::chrono::milliseconds> sleeps_, armed_;
};

struct Call {
  std::string method, url, content_type;
  std::optional<std::string> body;
};

// Answers by path (the URL after the host): a queue of answers per path, the last one kept.
class FakePerformer : public metrics::listener::RequestPerformer {
 public:
  using Answer = std::function<errors::Result<http::client::Response>()>;
  static Answer Status(int code, std::string body = "") {
    // Captures code and body by value, so the answer can be replayed and builds a fresh response
    // each time.
    return [=]() -> errors::Result<http::client::Response> {
      http::client::Response r;
      r.status_code = code;
      r.body = body;
      return r;
    };
  }
  void On(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path].push_back(std::move(a));
  }
  // Records the call before looking for an answer, so requests to unscripted paths show up in
  // Calls too and get a 404. With a 500 and then a 200 queued for a path, the first call gets the
  // 500 and every later one the 200.
  errors::Result<http::client::Response> Perform(std::stop_token, const std::string& method,
                                                 const metrics::workunit::WorkUnit&,
                                                 const std::string& content_type,
                                                 const std::string& url,
                                                 std::optional<std::string> body,
                                                 std::chrono::milliseconds) override {
    Answer a;
    {
      std::lock_guard l(mu_);
      calls_.push_back({method, url, content_type, body});
      auto path = Path(url);
      auto it = answers_.find(path);
      if (it == answers_.end() || it->second.empty()) return Status(404)();
      // Copied, not moved, because the last answer stays in the queue for the next call.
      a = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    // Run outside the lock, so a scripted answer may block or call back into this object.
    return a();
  }
  errors::Result<http::client::Response> PerformStream(std::stop_token,
                                                       const metrics::workunit::WorkUnit&,
                                                       const std::string&,
                                                       const http::client::Sink&) override {
    return errors::Fail("not scripted");
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Drops scheme, host and the slash after it, and keeps the query. With scheme http and host h, p
  // is 4, the search starts at 7 and finds the slash at 8, so the key starts at 9. Paths given to
  // On therefore have no leading slash.
  static std::string Path(const std::string& url) {
    auto p = url.find("://");
    auto slash = url.find('/', p + 3);
    return url.substr(slash + 1);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Call> calls_;
};

class RecordingEmitter : public metrics::servicemetrics::Emitter {
 public:
  void Emit(metrics::servicemetrics::Metric m) override {
    std::lock_guard l(mu_);
    got_.push_back(std::move(m));
  }
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& m : got_) out.push_back(m.GetName());
    return out;
  }
  // Returns a copy, so the caller can inspect it while other threads go on emitting.
  std::vector<metrics::servicemetrics::Metric> All() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<metrics::servicemetrics::Metric> got_;
};

class RecordingWriter : public metrics::qellogger::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return errors::Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool Has(const std::string& s) {
    // Searches a snapshot. Lines takes the lock itself, so Has must not hold it.
    for (auto& l : Lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Tests mostly vary the serial. The other defaults are shared, so units made with a serial alone
// have the same address and firmware version.
inline metrics::workunit::WorkUnit Unit(std::string serial, bool https = false,
                                        std::string fw = "11.1.9",
                                        std::string address = "10.0.0.5") {
  metrics::workunit::Fields f;
  f.serialNumber = std::move(serial);
  f.address = std::move(address);
  f.isHttps = https;
  f.firmwareVersion = std::move(fw);
  f.siteID = "site-1";
  f.endpoint = "ep.example";
  return metrics::workunit::WorkUnit(f);
}

}  // namespace corecollector_test
