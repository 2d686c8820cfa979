#include "eventsource/follow.h"

#include <atomic>
#include <deque>
#include <utility>

#include "base/utils/pool.h"
#include "base/utils/settings.h"

namespace eventsource::detail {

// Every follower of the process delivers on the workers of one pool; each takes at most one
// at a time. Followers with something to hand over wait in one ready queue, and a commit that
// readies several of them wakes at most one worker: a worker that takes a follower while
// others wait wakes the next, so the wake-ups are passed on by the workers rather than paid
// for by the writer. A follower already waiting is not queued again, so it is woken once for
// all the commits it has not seen yet.
// Most deliveries are short, and one change readies every follower at once: beyond four
// workers one more starts only when a job has waited a while, which a callback that blocks
// still brings about (the worker it holds has handed its wake-up on first).
class Deliveries {
 public:
  void Push(std::shared_ptr<FollowCore> core) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(core));
      if (runnerQueued_) return;
      // Inside a batch (one commit's events) the wake waits for the batch's end.
      if (tBatchDepth > 0) {
        tWakeDue = true;
        return;
      }
      runnerQueued_ = true;
    }
    byPublishers_.fetch_add(1, std::memory_order_relaxed);
    SubmitRunner();
  }
  void EndBatch() {
    if (!std::exchange(tWakeDue, false)) return;
    {
      std::lock_guard lock(mu_);
      // A worker still at work may have taken them all already.
      if (runnerQueued_ || ready_.empty()) return;
      runnerQueued_ = true;
    }
    byPublishers_.fetch_add(1, std::memory_order_relaxed);
    SubmitRunner();
  }
  static thread_local int tBatchDepth;
  static thread_local bool tWakeDue;
  DeliveryWakes Wakes() const { return {byPublishers_.load(), byWorkers_.load()}; }

 private:
  void SubmitRunner() {
    if (pool_.Submit([this](std::stop_token) { RunReady(); })) return;
    std::lock_guard lock(mu_);  // stopping: nothing runs any more
    runnerQueued_ = false;
  }
  void RunReady() {
    std::unique_lock lock(mu_);
    runnerQueued_ = false;
    while (!ready_.empty()) {
      std::shared_ptr<FollowCore> core = std::move(ready_.front());
      ready_.pop_front();
      const bool wake = !ready_.empty() && !runnerQueued_;
      if (wake) runnerQueued_ = true;
      lock.unlock();
      if (wake) {
        byWorkers_.fetch_add(1, std::memory_order_relaxed);
        SubmitRunner();
      }
      core->Run(core);
      core.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::deque<std::shared_ptr<FollowCore>> ready_;  // under mu_
  bool runnerQueued_ = false;  // a runner is submitted and has not started yet; under mu_
  std::atomic<std::uint64_t> byPublishers_{0}, byWorkers_{0};
  utils::WorkerPool pool_{
      {.threads = static_cast<std::size_t>(utils::MustEnvVarInt("TARN_SC_FOLLOW_THREADS", 32, 1)),
       .name = "follow",
       .eagerThreads = 4,
       .growAfter = std::chrono::milliseconds(20)}};
};

thread_local int Deliveries::tBatchDepth = 0;
thread_local bool Deliveries::tWakeDue = false;

namespace {
Deliveries& TheDeliveries() {
  static Deliveries d;
  return d;
}
}  // namespace

DeliveryWakes Wakes() { return TheDeliveries().Wakes(); }

PublishBatch::PublishBatch() { ++Deliveries::tBatchDepth; }
PublishBatch::~PublishBatch() {
  if (--Deliveries::tBatchDepth == 0) TheDeliveries().EndBatch();
}

void FollowCore::ScheduleLocked(const std::shared_ptr<FollowCore>& self) {
  if (stopped_ || scheduled_) return;
  scheduled_ = true;
  TheDeliveries().Push(self);
}

void FollowCore::Run(const std::shared_ptr<FollowCore>& self) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      scheduled_ = false;
      cv_.notify_all();
      return;
    }
    running_ = true;
    runner_ = std::this_thread::get_id();
  }
  const bool more = Deliver();
  std::lock_guard lock(mu_);
  running_ = false;
  runner_ = {};
  scheduled_ = false;
  // Ready is read again under the lock: a value published after Deliver looked found the
  // delivery still scheduled and left it to this one.
  if (!stopped_ && (more || Ready())) ScheduleLocked(self);
  cv_.notify_all();
}

void FollowCore::Unlisten() {
  std::function<void()> u;
  {
    std::lock_guard lock(mu_);
    u = std::move(unlisten_);
  }
  if (u) u();
}

void FollowCore::Stop() {
  Unlisten();
  std::function<void()> released;  // outside the lock
  std::unique_lock lock(mu_);
  stopped_ = true;
  if (running_ && runner_ == std::this_thread::get_id()) return;  // from inside the callback
  cv_.wait(lock, [this] { return !running_; });
  if (!released_) {
    released_ = true;
    released = TakeLocked();
  }
  lock.unlock();
}

}  // namespace eventsource::detail
