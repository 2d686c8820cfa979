// An observable value: Set publishes a value to every stream made by Observe before it. Each
// stream is an unbounded queue of its own, so publishing never blocks; a stream yields, in
// order, every value published after it was created. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace scdiscovery {

template <class T>
class Stream {
 public:
  // The next value; nullopt when stop is requested first.
  std::optional<T> Next(std::stop_token stop) {
    std::unique_lock l(mu_);
    if (!cv_.wait(l, stop, [&] { return !queue_.empty(); })) return std::nullopt;
    return Pop();
  }
  // The next value; nullopt when none comes within d.
  std::optional<T> NextFor(std::chrono::nanoseconds d) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !queue_.empty(); })) return std::nullopt;
    return Pop();
  }
  void Push(T v) {
    {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(v));
    }
    cv_.notify_all();
  }

 private:
  T Pop() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
};

template <class T>
class Observable {
 public:
  void Set(const T& v) {
    std::lock_guard l(mu_);
    value_ = v;
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (auto s = it->lock()) {
        s->Push(v);
        ++it;
      } else {
        it = streams_.erase(it);
      }
    }
  }
  std::optional<T> Get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  std::shared_ptr<Stream<T>> Observe() {
    auto s = std::make_shared<Stream<T>>();
    std::lock_guard l(mu_);
    streams_.push_back(s);
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::weak_ptr<Stream<T>>> streams_;
};

}  // namespace scdiscovery
