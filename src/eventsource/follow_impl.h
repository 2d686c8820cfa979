// Template bodies of follow.h; included by it, not for inclusion elsewhere.
#pragma once

#include "eventsource/follow.h"

namespace eventsource {

template <class T>
Follower Follow(Stream<T> stream, std::type_identity_t<std::function<void(const T&)>> onEvent) {
  Follower f;
  f.thread_ = std::jthread(
      [stream = std::move(stream), onEvent = std::move(onEvent)](std::stop_token stop) mutable {
        while (const T* value = stream.WaitNext(stop)) {
          onEvent(*value);
          if (stop.stop_requested()) break;
        }
      });
  return f;
}

namespace detail {

template <class T>
struct FollowQueue {
  explicit FollowQueue(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::shared_ptr<const T>> values;
  bool behind = false;  // a value was dropped since the callback last took one
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace detail

template <class T>
Follower FollowBounded(Stream<T> stream, std::size_t capacity,
                       std::type_identity_t<std::function<void(const T&, bool behind)>> onEvent) {
  auto queue = std::make_shared<detail::FollowQueue<T>>(capacity);
  Follower f;
  f.dropped_ = queue->dropped;
  // The consumer first: the reader may fill the queue before the consumer thread runs.
  f.thread_ = std::jthread([queue, onEvent = std::move(onEvent)](std::stop_token stop) {
    while (true) {
      std::shared_ptr<const T> value;
      bool behind = false;
      {
        std::unique_lock lock(queue->mu);
        if (!queue->cv.wait(lock, stop, [&] { return !queue->values.empty(); })) return;
        value = std::move(queue->values.front());
        queue->values.pop_front();
        behind = std::exchange(queue->behind, false);
      }
      onEvent(*value, behind);
      value.reset();  // not held while waiting for the next one
      if (stop.stop_requested()) return;
    }
  });
  f.reader_ = std::jthread([queue, stream = std::move(stream)](std::stop_token stop) mutable {
    while (stream.Wait(stop)) {
      stream.Next();
      std::shared_ptr<const T> value = stream.SharedValue();
      std::shared_ptr<const T> oldest;  // released outside the lock
      {
        std::lock_guard lock(queue->mu);
        if (queue->values.size() >= queue->capacity) {
          oldest = std::move(queue->values.front());
          queue->values.pop_front();
          queue->behind = true;
          queue->dropped->fetch_add(1);
        }
        queue->values.push_back(std::move(value));
      }
      queue->cv.notify_one();
    }
  });
  return f;
}

}  // namespace eventsource
