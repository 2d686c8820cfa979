// Following a stream: each value of a Stream is handed to a callback, on a worker of a shared
// pool while there is something to hand over, so that a follower at rest holds no thread.
//
//   auto follower = eventsource::Follow(store.ObserveRealtime(), [](const Event& e) { ... });
//   ...
//   follower.Stop();   // or let it go out of scope
//
// Follow delivers every value after the stream's position, in order, and never drops one:
// a slow callback only delays its own follower (the stream keeps what is ahead of it). Use it
// for the controller's own consumers. A follower takes at most one worker at a time, and the
// pool (TARN_SC_FOLLOW_THREADS, default 32) has more workers than the process has followers, so
// a callback that blocks delays no other follower.
//
// FollowBounded is for consumers that a network peer can slow down (subscriptions,
// publishers). Each Publish moves the new value, shared and not copied, into a queue of at
// most `capacity` values, and the follower hands them to the callback in order. When the queue
// is full the oldest queued value is dropped and the follower is marked behind: the next value
// the callback gets comes with behind = true, so that the consumer can re-read the state
// instead of trusting the changes it missed. The queue keeps up with the stream whatever the
// callback does, so a stuck consumer holds at most `capacity` values (plus the one in its
// hands) and never the stream's chain after them.
//
// Thread safety: the callback runs one value at a time, never twice at once. Stop() and
// destruction request the stop and wait for a callback in progress to return; no callback
// starts after they return. Called from inside the callback, Stop() only requests the stop (no
// callback starts after the running one returns); destroying the follower from inside its own
// callback is not allowed. A Follower is movable, not copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "eventsource/observable.h"

namespace eventsource {

// A capacity for bounded followers whose caller has no better figure: some seconds of a busy
// site's changes.
inline constexpr std::size_t kDefaultFollowCapacity = 1024;

namespace detail {

class Deliveries;

// What a follower shares with its listener and its pool jobs.
class FollowCore {
 public:
  virtual ~FollowCore() = default;
  // Requests the stop and, unless called from inside the callback, waits for a callback in
  // progress; the callback is released once none runs.
  void Stop();

 protected:
  // Hands over what is ready (at most a batch); true when more is ready. Called on a pool
  // worker, one call at a time.
  virtual bool Deliver() = 0;
  // Whether something waits to be handed over. Under mu_, not once stopped.
  virtual bool Ready() = 0;
  // The callback and the stream, moved out to be released outside the lock. Under mu_, once
  // stopped and no delivery runs.
  virtual std::function<void()> TakeLocked() = 0;
  // Queues a delivery unless one is queued or running. Under mu_.
  void ScheduleLocked(const std::shared_ptr<FollowCore>& self);
  // Whether a delivery is queued or running. Under mu_.
  bool ScheduledLocked() const { return scheduled_; }
  std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> unlisten_;  // the stream's listener's removal; under mu_

 private:
  friend class Deliveries;
  // No more notifications from the stream once it returns. Not under mu_.
  void Unlisten();
  void Run(const std::shared_ptr<FollowCore>& self);
  std::condition_variable cv_;
  bool scheduled_ = false;  // a delivery is queued or running
  bool running_ = false;
  bool released_ = false;
  std::thread::id runner_;
};

// The values published on this thread while one lives (a commit's events) wake at most one
// worker, at its end, however many followers they ready. Nests; not movable.
class PublishBatch {
 public:
  PublishBatch();
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;
};

// How often the pool's workers were woken for deliveries since the start: by a publisher (at
// most one per batch, whatever the number of followers it readies) and by a worker passing
// the wake-up on. For tests and diagnostics.
struct DeliveryWakes {
  std::uint64_t byPublishers = 0;
  std::uint64_t byWorkers = 0;
};
DeliveryWakes Wakes();

}  // namespace detail

class Follower {
 public:
  Follower() = default;
  Follower(Follower&&) noexcept = default;
  Follower& operator=(Follower&& o) noexcept {
    if (this != &o) {
      Stop();
      core_ = std::move(o.core_);
      dropped_ = std::move(o.dropped_);
    }
    return *this;
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower() { Stop(); }

  void Stop() {
    if (core_) core_->Stop();
  }
  // How many values a bounded follower has dropped so far (always 0 for Follow).
  std::uint64_t Dropped() const { return dropped_ ? dropped_->load() : 0; }

 private:
  template <class T>
  friend Follower Follow(Stream<T>, std::type_identity_t<std::function<void(const T&)>>);
  template <class T>
  friend Follower FollowBounded(Stream<T>, std::size_t,
                                std::type_identity_t<std::function<void(const T&, bool)>>);

  std::shared_ptr<detail::FollowCore> core_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// Every value after the stream's position, in order, to onEvent.
template <class T>
Follower Follow(Stream<T> stream, std::type_identity_t<std::function<void(const T&)>> onEvent);

// As Follow, through a queue of at most capacity values (at least 1); behind is true for the
// first value after one or more were dropped.
template <class T>
Follower FollowBounded(Stream<T> stream, std::size_t capacity,
                       std::type_identity_t<std::function<void(const T&, bool behind)>> onEvent);

}  // namespace eventsource

#include "eventsource/follow_impl.h"
