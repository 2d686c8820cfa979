// An observable property: an unbounded, lossless, ordered fan-out of values.
//
// Publish() appends a value to the property's chain and wakes the waiting streams; it takes
// only the property's own lock for the append and never waits for a reader, never drops a
// value and has no size limit. A value is immutable once published and shared, not copied, by
// every stream that reads it; one value may be published to several properties. Observe()
// gives a Stream positioned at the latest value (none before the first Publish). Every stream
// sees every value published after its position, in publication order, at its own pace: each
// stream is in effect its own unbounded queue, read by one thread at a time (or by a follower
// that a listener wakes, see follow.h).
// Values no stream still has ahead of it are freed.
//
// A Stream is used by one thread at a time; copying one gives an independent stream at the
// same position. Property and streams may be used from any threads, and a stream stays valid
// after its property is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace eventsource {

template <class T>
class Stream;

template <class T>
class Property {
 public:
  Property() : state_(std::make_shared<State>()) {}

  void Publish(T value) { Publish(std::make_shared<const T>(std::move(value))); }
  void Publish(std::shared_ptr<const T> value) {
    auto node = std::make_shared<Node>();
    node->value = std::move(value);
    bool waiting = false;
    {
      std::lock_guard lock(state_->mu);
      Node* raw = node.get();
      state_->latest->next = node;
      state_->latest->next_raw.store(raw, std::memory_order_release);
      state_->latest = std::move(node);
      waiting = state_->waiters > 0;
      state_->wakeAll = state_->wakeAll || waiting;
      // Under the lock, so that a listener is never called once its remover has returned.
      for (auto& l : state_->listeners) l.second();
    }
    // One wake here; the stream it wakes wakes the others (see WaitUntil), so that the
    // publisher does not pay for every waiting stream.
    if (waiting) state_->cv.notify_one();
  }

  Stream<T> Observe() const {
    std::lock_guard lock(state_->mu);
    return Stream<T>(state_, state_->latest);
  }

 private:
  friend class Stream<T>;
  struct Node {
    std::shared_ptr<const T> value;  // null only in the first node, before any Publish
    // Set once, under the property's lock, before next_raw: readers that see next_raw may
    // read next without the lock.
    std::shared_ptr<Node> next;
    std::atomic<Node*> next_raw{nullptr};
    ~Node() {
      // A long chain is released iteratively, since a recursive release could overflow the
      // stack: the outermost release on a thread frees the chain node by node, and each node
      // it frees hands its successor back instead of releasing it. Every node goes through its
      // own reference count, so that its end is ordered after every other stream's reads of
      // it (a use_count() test would not be).
      if (!next) return;
      static thread_local std::vector<std::shared_ptr<Node>> pending;
      static thread_local bool releasing = false;
      pending.push_back(std::move(next));
      if (releasing) return;
      releasing = true;
      while (!pending.empty()) {
        auto n = std::move(pending.back());
        pending.pop_back();
        n.reset();
      }
      releasing = false;
    }
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int waiters = 0;  // streams waiting in cv, under mu
    // A value came while streams waited: the first stream to wake up wakes them all. Under mu.
    bool wakeAll = false;
    std::shared_ptr<Node> latest = std::make_shared<Node>();
    // Called under mu after each Publish (followers without a thread of their own); each
    // must return at once and must not touch the property.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;
    std::uint64_t nextListener = 1;
  };
  std::shared_ptr<State> state_;
};

template <class T>
class Stream {
 public:
  Stream() = default;

  // The value at the stream's position; nullptr when nothing was published before it.
  const T* Value() const { return pos_ ? pos_->value.get() : nullptr; }
  // The same value, shared: it stays valid after the stream has moved on or is gone.
  std::shared_ptr<const T> SharedValue() const { return pos_ ? pos_->value : nullptr; }
  // Whether a later value exists, without waiting.
  bool HasNext() const { return pos_->next_raw.load(std::memory_order_acquire) != nullptr; }
  // Moves to the next value and returns it; only after HasNext() or a Wait* gave true.
  const T& Next() {
    pos_ = pos_->next;
    return *pos_->value;
  }
  // Waits until a later value exists or stop is requested; true when one exists.
  bool Wait(std::stop_token stop) { return WaitUntil(stop, std::nullopt); }
  // As Wait, giving up after the time-out.
  template <class Rep, class Period>
  bool WaitFor(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
    return WaitUntil(stop, std::chrono::steady_clock::now() + timeout);
  }
  // Waits for the next value and moves to it; none when stop was requested first.
  const T* WaitNext(std::stop_token stop) {
    if (!Wait(stop)) return nullptr;
    return &Next();
  }

  // Calls notify (under the property's lock, see State::listeners) after every later
  // Publish. Returns the remover: once it has returned, notify is never called again.
  std::function<void()> AddListener(std::function<void()> notify) const {
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mu);
      id = state_->nextListener++;
      state_->listeners.emplace_back(id, std::move(notify));
    }
    return [state = state_, id] {
      std::function<void()> gone;  // released outside the lock
      std::lock_guard lock(state->mu);
      for (auto it = state->listeners.begin(); it != state->listeners.end(); ++it) {
        if (it->first == id) {
          gone = std::move(it->second);
          state->listeners.erase(it);
          break;
        }
      }
    };
  }

 private:
  friend class Property<T>;
  using State = typename Property<T>::State;
  using Node = typename Property<T>::Node;
  Stream(std::shared_ptr<State> state, std::shared_ptr<Node> pos)
      : state_(std::move(state)), pos_(std::move(pos)) {}

  bool WaitUntil(const std::stop_token& stop,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (HasNext()) return true;
    State* st = state_.get();
    // Runs at once when stop was requested already, before the lock is taken here.
    std::stop_callback wake(stop, [st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    ++st->waiters;
    // Any waiter that wakes, for whatever reason, passes the publisher's wake on to the rest
    // (outside the lock, so that they do not wake only to wait for it): the one wake can reach
    // a stream that has nothing new, and the streams that do must not sleep on.
    bool timedOut = false;
    while (true) {
      if (std::exchange(st->wakeAll, false)) {
        lock.unlock();
        st->cv.notify_all();
        lock.lock();
      }
      if (timedOut || HasNext() || stop.stop_requested()) break;
      if (deadline) {
        timedOut = st->cv.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        st->cv.wait(lock);
      }
    }
    --st->waiters;
    return HasNext();
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Node> pos_;
};

}  // namespace eventsource
