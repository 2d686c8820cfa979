#include "eventsource/follow.h"

#include "pkg/utils/pool.h"
#include "pkg/utils/settings.h"

namespace eventsource::detail {

namespace {

// Every follower of the process delivers on these workers; each takes at most one at a time.
// Most deliveries are short, and one change wakes every follower at once: beyond four workers
// one more starts only when a delivery has waited a while, which a callback that blocks still
// brings about.
utils::WorkerPool& Pool() {
  static utils::WorkerPool pool(
      {.threads = static_cast<std::size_t>(utils::MustEnvVarInt("TARN_SC_FOLLOW_THREADS", 32, 1)),
       .name = "follow",
       .eagerThreads = 4,
       .growAfter = std::chrono::milliseconds(20)});
  return pool;
}

}  // namespace

void FollowCore::ScheduleLocked(const std::shared_ptr<FollowCore>& self) {
  if (stopped_ || scheduled_) return;
  scheduled_ = true;
  if (!Pool().Submit([self](std::stop_token) { self->Run(self); })) scheduled_ = false;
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
