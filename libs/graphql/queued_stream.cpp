/*
 * Delivers the events of many streams on a few shared threads. Push and End change a stream under
 * its own mutex and then wake the pool, which queues the stream; a pool thread takes it in Run and
 * calls Deliver, which runs the observer. The stream's mutex guards events and end state, the
 * pool's mutex guards the scheduling flags. Neither is taken while the other is held, so they
 * cannot deadlock against each other.
 */
#include "graphql/queued_stream.h"

#include <algorithm>

#include "base/utils/threadname.h"

namespace graphql {

namespace {
// Events one stream hands over before the others get their turn.
constexpr std::size_t kBatch = 16;
}  // namespace

DeliveryPool::DeliveryPool(std::size_t threads) : max_(std::max<std::size_t>(threads, 1)) {}

DeliveryPool::~DeliveryPool() {
  // The threads are moved out so that the join happens without mu_, which Run has to take again
  // before it can return.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  work_.notify_all();
  threads.clear();  // joins
}

std::size_t DeliveryPool::Threads() {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::shared_ptr<DeliveryPool> DeliveryPool::Default() {
  static const std::shared_ptr<DeliveryPool> pool =
      std::make_shared<DeliveryPool>(kDefaultDeliveryThreads);
  return pool;
}

void DeliveryPool::Wake(QueuedStream* s) {
  {
    std::lock_guard lk(mu_);
    if (s->removed_) return;
    // A running stream is not queued, so two threads never deliver it at once. The flag covers an
    // event pushed after Deliver found the queue empty but before Run has the lock back: Run then
    // queues the stream again.
    if (s->running_) {
      s->wakeAgain_ = true;
      return;
    }
    if (s->queued_) return;
    s->queued_ = true;
    ready_.push_back(s);
    // Threads start with the first streams that have events: a site without subscribers
    // holds none.
    if (idleThreads_ < ready_.size() && threads_.size() < max_) {
      // Idle threads are compared with the queue length because a notified thread counts as idle
      // until it gets the lock: with one idle thread and two streams ready, a second thread
      // starts.
      threads_.emplace_back([this](std::stop_token st) {
        utils::SetThreadName("gql-delivery");
        Run(st);
      });
    }
  }
  work_.notify_one();
}

void DeliveryPool::Remove(QueuedStream* s) {
  std::unique_lock lk(mu_);
  s->removed_ = true;
  if (s->queued_) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), s));
    s->queued_ = false;
  }
  // Waiting here would be waiting for itself. Run still writes to the stream after the callback
  // returns, so the stream must outlive it.
  if (s->runner_ == std::this_thread::get_id()) return;  // from inside its own callback
  idle_.wait(lk, [s] { return !s->running_; });
}

void DeliveryPool::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (true) {
    ++idleThreads_;
    // Yields the predicate's value, so a stop ends the loop only when no stream is ready.
    bool got = work_.wait(lk, stop, [this] { return !ready_.empty(); });
    --idleThreads_;
    if (!got) return;
    QueuedStream* s = ready_.front();
    ready_.pop_front();
    s->queued_ = false;
    s->running_ = true;
    s->wakeAgain_ = false;
    s->runner_ = std::this_thread::get_id();
    lk.unlock();
    const bool more = s->Deliver(kBatch);
    lk.lock();
    s->running_ = false;
    s->runner_ = {};
    if ((more || s->wakeAgain_) && !s->removed_) {
      s->queued_ = true;
      ready_.push_back(s);
    }
    s->wakeAgain_ = false;
    // Wakes all, since the waiters may be waiting for different streams. The lock is still held,
    // so no Remove returns before the last access to s.
    idle_.notify_all();
  }
}

QueuedStream::QueuedStream(std::size_t capacity, std::string overflowError,
                           std::shared_ptr<DeliveryPool> pool)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      overflowError_(std::move(overflowError)),
      pool_(pool ? std::move(pool) : DeliveryPool::Default()) {}

QueuedStream::~QueuedStream() { QueuedStream::Cancel(); }

void QueuedStream::Subscribe(Observer observer) {
  {
    std::lock_guard lk(mu_);
    // The observer is set at most once, which lets Deliver call it without the lock.
    if (cancelled_ || subscribed_) return;
    observer_ = std::move(observer);
    subscribed_ = true;
  }
  pool_->Wake(this);
}

void QueuedStream::Cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    queue_.clear();
  }
  // Called after the stream's lock is released, because a delivery in progress needs that lock to
  // finish.
  pool_->Remove(this);
}

bool QueuedStream::Push(Value event) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (cancelled_ || doneError_) return false;
    // With capacity 3 and three events waiting, the fourth push drops all four. An event already
    // handed to the observer no longer counts.
    if (queue_.size() >= capacity_) {
      queue_.clear();
      doneError_ = overflowError_;
    } else {
      queue_.push_back(std::move(event));
    }
    wake = subscribed_;
  }
  if (wake) pool_->Wake(this);
  return !Ended();
}

void QueuedStream::Complete() { End(""); }
void QueuedStream::Fail(std::string error) { End(std::move(error)); }

void QueuedStream::End(std::string error) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (cancelled_ || doneError_) return;
    doneError_ = std::move(error);
    wake = subscribed_;
  }
  if (wake) pool_->Wake(this);
}

bool QueuedStream::Ended() const {
  std::lock_guard lk(mu_);
  return cancelled_ || doneError_.has_value();
}

bool QueuedStream::Deliver(std::size_t batch) {
  std::unique_lock lk(mu_);
  for (std::size_t n = 0; n < batch; ++n) {
    if (cancelled_ || !subscribed_) return false;
    if (!queue_.empty()) {
      Value ev = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked during the callback, so the observer may itself call Push or Cancel.
      lk.unlock();
      if (observer_.onEvent) observer_.onEvent(std::move(ev));
      lk.lock();
      continue;
    }
    if (!doneError_ || doneDelivered_) return false;
    doneDelivered_ = true;
    // Copied, not moved: doneError_ stays set as the mark that the stream has ended.
    std::string err = *doneError_;
    lk.unlock();
    if (observer_.onDone) observer_.onDone(std::move(err));
    return false;
  }
  // Reached after a full batch. Of 20 events 16 go out now and 4 on the next turn; an end still to
  // be reported also asks for another turn.
  return !queue_.empty() || (doneError_ && !doneDelivered_);
}

}  // namespace graphql
