#include "pkg/batching/timers.h"

namespace batching {

RealTimers::RealTimers()
    : thread_([this](std::stop_token stop) {
        std::unique_lock l(mu_);
        while (!stop.stop_requested()) {
          if (pending_.empty()) {
            cv_.wait(l, stop, [&] { return !pending_.empty(); });
            continue;
          }
          auto first = pending_.begin();
          if (Clock::now() < first->first) {
            const auto deadline = first->first;
            const uint64_t id = first->second.id;
            // Wakes early when the earliest timer changes (a sooner one, or this one stopped).
            cv_.wait_until(l, stop, deadline, [&] {
              return pending_.empty() || pending_.begin()->first != deadline ||
                     pending_.begin()->second.id != id;
            });
            continue;
          }
          auto f = std::move(first->second.f);
          pending_.erase(first);
          l.unlock();
          f();
          l.lock();
        }
      }) {}

RealTimers::~RealTimers() {
  thread_.request_stop();
  thread_.join();
}

uint64_t RealTimers::AfterFunc(Duration d, std::function<void()> f) {
  std::lock_guard l(mu_);
  uint64_t id = next_id_++;
  pending_.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(d),
                   Entry{id, std::move(f)});
  cv_.notify_all();
  return id;
}

bool RealTimers::Stop(uint64_t id) {
  std::lock_guard l(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.id == id) {
      pending_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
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
