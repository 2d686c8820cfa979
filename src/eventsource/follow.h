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
// Thread safety: the callback runs on the follower's thread only, one value at a time. Stop()
// and destruction request the stop, wait for a callback in progress to return and join the
// thread; no callback starts after they return. Called from inside the callback, Stop() only
// requests the stop (the thread ends when the callback returns); destroying the follower from
// inside its own callback is not allowed. A Follower is movable, not copyable.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "eventsource/observable.h"

namespace eventsource {

class Follower {
 public:
  Follower() = default;
  Follower(Follower&&) noexcept = default;
  Follower& operator=(Follower&&) noexcept = default;
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  template <class T>
  friend Follower Follow(Stream<T>, std::type_identity_t<std::function<void(const T&)>>);
  explicit Follower(std::jthread thread) : thread_(std::move(thread)) {}

  std::jthread thread_;
};

template <class T>
Follower Follow(Stream<T> stream, std::type_identity_t<std::function<void(const T&)>> onEvent) {
  return Follower(std::jthread(
      [stream = std::move(stream), onEvent = std::move(onEvent)](std::stop_token stop) mutable {
        while (const T* value = stream.WaitNext(stop)) {
          onEvent(*value);
          if (stop.stop_requested()) break;
        }
      }));
}

}  // namespace eventsource
