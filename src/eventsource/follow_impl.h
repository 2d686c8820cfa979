// Template bodies of follow.h; included by it, not for inclusion elsewhere.
#pragma once

#include "eventsource/follow.h"

namespace eventsource {

namespace detail {

// Values one follower hands over before the others get their turn on the pool.
inline constexpr int kFollowBatch = 64;

template <class T>
class FollowAll final : public FollowCore, public std::enable_shared_from_this<FollowAll<T>> {
 public:
  FollowAll(Stream<T> stream, std::function<void(const T&)> onEvent)
      : stream_(std::move(stream)), onEvent_(std::move(onEvent)) {}

  void Listen() {
    std::weak_ptr<FollowAll> weak = this->shared_from_this();
    auto unlisten = stream_.AddListener([weak] {
      if (auto self = weak.lock()) self->Notify();
    });
    std::lock_guard lock(mu_);
    unlisten_ = std::move(unlisten);
    // What was published before; a follower with nothing to hand over takes no worker. (A
    // delivery that a Publish since has scheduled owns the stream.)
    if (!ScheduledLocked() && stream_.HasNext()) ScheduleLocked(this->shared_from_this());
  }

 private:
  void Notify() {
    std::lock_guard lock(mu_);
    ScheduleLocked(this->shared_from_this());
  }
  bool Ready() override { return stream_.HasNext(); }
  bool Deliver() override {
    for (int i = 0; i < kFollowBatch; ++i) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
      }
      if (!stream_.HasNext()) return false;
      onEvent_(stream_.Next());
    }
    return true;
  }
  std::function<void()> TakeLocked() override {
    return [stream = std::exchange(stream_, Stream<T>()), f = std::move(onEvent_)] {};
  }

  Stream<T> stream_;  // read by the running delivery only
  std::function<void(const T&)> onEvent_;
};

template <class T>
class FollowQueued final : public FollowCore, public std::enable_shared_from_this<FollowQueued<T>> {
 public:
  FollowQueued(Stream<T> stream, std::size_t cap, std::function<void(const T&, bool)> onEvent)
      : capacity_(cap < 1 ? 1 : cap), stream_(std::move(stream)), onEvent_(std::move(onEvent)) {}

  void Listen() {
    std::weak_ptr<FollowQueued> weak = this->shared_from_this();
    auto unlisten = stream_.AddListener([weak] {
      if (auto self = weak.lock()) self->Take();
    });
    {
      std::lock_guard lock(mu_);
      unlisten_ = std::move(unlisten);
    }
    Take();  // what was published before
  }
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  // Moves every value the stream has into the queue, in the publisher's thread.
  void Take() {
    std::vector<std::shared_ptr<const T>> oldest;  // released outside the lock
    std::lock_guard lock(mu_);
    if (stopped_) return;
    while (stream_.HasNext()) {
      stream_.Next();
      if (values_.size() >= capacity_) {
        oldest.push_back(std::move(values_.front()));
        values_.pop_front();
        behind_ = true;
        dropped->fetch_add(1);
      }
      values_.push_back(stream_.SharedValue());
    }
    if (!values_.empty()) ScheduleLocked(this->shared_from_this());
  }
  bool Ready() override { return !values_.empty(); }
  bool Deliver() override {
    for (int i = 0; i < kFollowBatch; ++i) {
      std::shared_ptr<const T> value;
      bool behind = false;
      {
        std::lock_guard lock(mu_);
        if (stopped_ || values_.empty()) return false;
        value = std::move(values_.front());
        values_.pop_front();
        behind = std::exchange(behind_, false);
      }
      onEvent_(*value, behind);
    }
    return true;
  }
  std::function<void()> TakeLocked() override {
    return [stream = std::exchange(stream_, Stream<T>()), f = std::move(onEvent_),
            values = std::exchange(values_, {})] {};
  }

  const std::size_t capacity_;
  Stream<T> stream_;                             // under mu_
  std::deque<std::shared_ptr<const T>> values_;  // under mu_
  bool behind_ = false;  // a value was dropped since the callback last took one; under mu_
  std::function<void(const T&, bool)> onEvent_;
};

}  // namespace detail

template <class T>
Follower Follow(Stream<T> stream, std::type_identity_t<std::function<void(const T&)>> onEvent) {
  auto core = std::make_shared<detail::FollowAll<T>>(std::move(stream), std::move(onEvent));
  core->Listen();
  Follower f;
  f.core_ = std::move(core);
  return f;
}

template <class T>
Follower FollowBounded(Stream<T> stream, std::size_t capacity,
                       std::type_identity_t<std::function<void(const T&, bool behind)>> onEvent) {
  auto core =
      std::make_shared<detail::FollowQueued<T>>(std::move(stream), capacity, std::move(onEvent));
  core->Listen();
  Follower f;
  f.dropped_ = core->dropped;
  f.core_ = std::move(core);
  return f;
}

}  // namespace eventsource
