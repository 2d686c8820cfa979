#include "pkg/batching/timers.h"

namespace batching {

RealTimers::RealTimers(utils::Scheduler& scheduler) : scheduler_(scheduler) {}

RealTimers::~RealTimers() {
  utils::Periodic run;
  {
    std::lock_guard l(mu_);
    pending_.clear();
    closed_ = true;
    run = std::move(run_);
  }
  run.Stop();  // outside mu_: a running function may be adding a timer
}

uint64_t RealTimers::AfterFunc(Duration d, std::function<void()> f) {
  std::lock_guard l(mu_);
  const uint64_t id = next_id_++;
  if (closed_) return id;
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  const bool sooner = pending_.empty() || due < pending_.begin()->first;
  pending_.emplace(due, Entry{id, std::move(f)});
  if (!armed_) {
    // The last run has returned (it ended on an empty queue), so replacing its handle does not
    // wait for a function.
    armed_ = true;
    run_ = scheduler_.Start(d, [this](std::stop_token st) { return RunDue(st); });
  } else if (sooner) {
    run_.Wake();  // the run works out the new wait
  }
  return id;
}

bool RealTimers::Stop(uint64_t id) {
  std::lock_guard l(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.id == id) {
      pending_.erase(it);  // the run wakes at the old time and finds nothing due
      return true;
    }
  }
  return false;
}

utils::Scheduler::Next RealTimers::RunDue(std::stop_token stop) {
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      armed_ = false;
      return std::nullopt;
    }
    auto first = pending_.begin();
    const auto now = Clock::now();
    if (now < first->first) return first->first - now;
    auto f = std::move(first->second.f);
    pending_.erase(first);
    l.unlock();
    f();
    l.lock();
  }
  armed_ = false;
  return std::nullopt;
}

uint64_t ManualTimers::AfterFunc(Duration d, std::function<void()> f) {
  std::lock_guard l(mu_);
  uint64_t id = next_id_++;
  pending_.emplace(now_ + d, Entry{id, std::move(f)});
  return id;
}

bool ManualTimers::Stop(uint64_t id) {
  std::lock_guard l(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.id == id) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualTimers::Advance(Duration d) {
  std::unique_lock l(mu_);
  const Duration until = now_ + d;
  while (!pending_.empty() && pending_.begin()->first <= until) {
    auto first = pending_.begin();
    now_ = first->first;
    auto f = std::move(first->second.f);
    pending_.erase(first);
    l.unlock();
    f();
    l.lock();
  }
  now_ = until;
}

Duration ManualTimers::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

size_t ManualTimers::Pending() const {
  std::lock_guard l(mu_);
  return pending_.size();
}

}  // namespace batching
