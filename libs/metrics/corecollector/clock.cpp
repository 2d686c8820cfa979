/*
 * Runs one-shot timer calls on a single thread, from a map ordered by due time. After adds an
 * entry and wakes the thread, which sleeps until the earliest entry is due and calls it without
 * the lock. Destroying a timer removes its entry, or waits while its call runs, so the owner can
 * then free what the call uses. Timers hold a plain reference to the clock, which must outlive
 * them.
 */
#include "metrics/corecollector/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/utils/threadname.h"

namespace metrics::corecollector {

namespace {

class RealClock : public Clock, public std::enable_shared_from_this<RealClock> {
 public:
  RealClock()
      : thread_([this](std::stop_token st) {
          utils::SetThreadName("core-clock");
          Run(st);
        }) {}
  ~RealClock() override {
    thread_.request_stop();
    cv_.notify_all();
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait_for(l, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

  std::unique_ptr<Timer> After(std::chrono::milliseconds d, std::function<void()> fn) override;

  void Cancel(uint64_t id) {
    std::unique_lock l(mu_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second.id == id) {
        due_.erase(it);
        return;
      }
    }
    // The entry has run or is running now. A call must not destroy its own timer, since it would
    // wait here for itself.
    cv_.wait(l, [&] { return running_ != id; });
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  void Run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(l, st, [&] { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(l, st, first, [&] { return due_.empty() || due_.begin()->first < first; });
        continue;
      }
      Entry e = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      // Set under the same lock as the erase, so Cancel finds the id either in the map or here;
      // ids start at 1, so 0 means no call is running.
      running_ = e.id;
      l.unlock();
      e.fn();
      l.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> due_;
  uint64_t next_id_ = 1, running_ = 0;
  // Declared last: the thread starts when the members it uses exist and is joined before they are
  // destroyed.
  std::jthread thread_;
};

class RealTimer : public Timer {
 public:
  RealTimer(RealClock& c, uint64_t id) : c_(c), id_(id) {}
  ~RealTimer() override { c_.Cancel(id_); }

 private:
  RealClock& c_;
  uint64_t id_;
};

std::unique_ptr<Timer> RealClock::After(std::chrono::milliseconds d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
    due_.emplace(std::chrono::steady_clock::now() + d, Entry{id, std::move(fn)});
  }
  cv_.notify_all();
  return std::make_unique<RealTimer>(*this, id);
}

}  // namespace

std::shared_ptr<Clock> NewRealClock() { return std::make_shared<RealClock>(); }

}  // namespace metrics::corecollector
