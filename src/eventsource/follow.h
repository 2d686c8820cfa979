// Following a stream: a thread of its own hands each value of a Stream to a callback.
//
//   auto follower = eventsource::Follow(store.ObserveRealtime(), [](const Event& e) { ... });
//   ...
//   follower.Stop();   // or let it go out of scope
//
// Follow delivers every value after the stream's position, in order, and never drops one:
// a slow callback only delays its own follower (the stream keeps what is ahead of it). Use it
// for the controller's own consumers.
//
// FollowBounded is for consumers that a network peer can slow down (subscriptions,
// publishers). A reader thread moves each value, shared and not copied, into a queue of at
// most `capacity` values, and the follower's thread hands them to the callback in order. When
// the queue is full the oldest queued value is dropped and the follower is marked behind: the
// next value the callback gets comes with behind = true, so that the consumer can re-read the
// state instead of trusting the changes it missed. The reader keeps up with the stream
// whatever the callback does, so a stuck consumer holds at most `capacity` values (plus the one
// in its hands) and never the stream's chain after them.
//
// Thread safety: the callback runs on the follower's thread only, one value at a time. Stop()
// and destruction request the stop, wait for a callback in progress to return and join the
// threads; no callback starts after they return. Called from inside the callback, Stop() only
// requests the stop (the thread ends when the callback returns); destroying the follower from
// inside its own callback is not allowed. A Follower is movable, not copyable.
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

class Follower {
 public:
  Follower() = default;
  Follower(Follower&&) noexcept = default;
  Follower& operator=(Follower&& o) noexcept {
    if (this != &o) {
      Stop();
      thread_ = std::move(o.thread_);
      reader_ = std::move(o.reader_);
      dropped_ = std::move(o.dropped_);
    }
    return *this;
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower() { Stop(); }

  void Stop() {
    thread_.request_stop();
    reader_.request_stop();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    if (reader_.joinable()) reader_.join();
    if (thread_.joinable()) thread_.join();
  }
  // How many values a bounded follower has dropped so far (always 0 for Follow).
  std::uint64_t Dropped() const { return dropped_ ? dropped_->load() : 0; }

 private:
  template <class T>
  friend Follower Follow(Stream<T>, std::type_identity_t<std::function<void(const T&)>>);
  template <class T>
  friend Follower FollowBounded(Stream<T>, std::size_t,
                                std::type_identity_t<std::function<void(const T&, bool)>>);

  std::jthread thread_;  // runs the callback
  std::jthread reader_;  // bounded form: moves the stream's values into the queue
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
