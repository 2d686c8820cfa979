/*
 * Gathers keys in a map under one mutex and hands a copy of them to the trigger function, either
 * from an add that fills the batch or from the timer. Methods ending in Locked expect the caller
 * to hold mutex_. TriggerLocked leaves the map as it is, so each caller clears it before letting
 * go of the lock.
 */
#include "pkg/batching/batch.h"

namespace batching {

void Signal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

// A signal that is already closed gives true at once, and a spurious wakeup goes back to waiting
// for the rest of the time.
bool Signal::WaitFor(Duration d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_; });
}

bool Signal::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void Signal::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

Batch::Batch(Duration interval, int maxSize, std::any defaultValue, TriggerFunc triggerFunc,
             std::shared_ptr<Timers> timers)
    : interval_(interval),
      maxSize_(maxSize),
      defaultValue_(std::move(defaultValue)),
      triggerFunc_(std::move(triggerFunc)),
      timers_(timers ? std::move(timers) : std::make_shared<RealTimers>()) {}

Batch::~Batch() {
  {
    // This lock must be gone before timers_ is released below: a running expiry needs mutex_ to
    // finish, and waiting for it with the lock held would deadlock.
    std::lock_guard l(mutex_);
    if (timer_) timers_->Stop(*timer_);
    timer_.reset();
  }
  // Owned timers wait here for a running expiry, before the members it could touch go away.
  timers_.reset();
}

std::unique_ptr<Batch> NewBatch(Duration interval, int maxSize, std::any defaultValue,
                                TriggerFunc triggerFunc, std::shared_ptr<Timers> timers) {
  return std::make_unique<Batch>(interval, maxSize, std::move(defaultValue), std::move(triggerFunc),
                                 std::move(timers));
}

void Batch::Add(const std::string& key) { AddWithData(key, defaultValue_); }

void Batch::AddMultiple(const std::vector<std::string>& keys) {
  std::vector<KeyWithData> items;
  items.reserve(keys.size());
  for (const auto& k : keys) items.push_back(KeyWithData{k, defaultValue_});
  AddMultipleWithData(items);
}

void Batch::StartTimerLocked() {
  if (timer_) return;
  timer_ = timers_->AfterFunc(interval_, [this] { TriggerAndClearBatchItems(); });
}

void Batch::AddWithData(const std::string& key, std::any data) {
  std::lock_guard l(mutex_);
  batchItems_[key] = std::move(data);
  // The size is checked after the insert, so a repeated key does not count twice. With a maximum
  // of 100, the 100th distinct key delivers.
  if (maxSize_ != 0 && static_cast<int>(batchItems_.size()) >= maxSize_) {
    if (timer_) timers_->Stop(*timer_);
    TriggerLocked();
    batchItems_.clear();
    return;
  }
  StartTimerLocked();
}

void Batch::AddMultipleWithData(const std::vector<KeyWithData>& items) {
  std::lock_guard l(mutex_);
  size_t next = 0;
  while (next < items.size()) {
    const size_t remaining = items.size() - next;
    // Only going past the maximum delivers here: 100 keys with a maximum of 100 wait for the
    // timer, 101 deliver 100 and leave 1.
    if (maxSize_ != 0 && batchItems_.size() + remaining > static_cast<size_t>(maxSize_)) {
      // Fill up to the maximum, deliver, and go on with a new batch.
      size_t room =
          static_cast<size_t>(maxSize_) > batchItems_.size() ? maxSize_ - batchItems_.size() : 0;
      // With 100 keys already waiting room is 0, so those go out first and the next pass starts on
      // an empty map.
      for (size_t i = 0; i < room; ++i, ++next)
        batchItems_[items[next].Key] = items[next].AssociatedData;
      if (timer_) timers_->Stop(*timer_);
      TriggerLocked();
      batchItems_.clear();
      continue;
    }
    for (; next < items.size(); ++next) batchItems_[items[next].Key] = items[next].AssociatedData;
  }
  StartTimerLocked();
}

void Batch::TriggerLocked() {
  if (batchItems_.empty()) {
    // An expiry without keys leaves the waiters waiting, but forgets the timer so that the next
    // add can start one.
    timer_.reset();
    return;
  }
  std::vector<KeyWithData> out;
  out.reserve(batchItems_.size());
  for (const auto& [k, v] : batchItems_) out.push_back(KeyWithData{k, v});
  triggerFunc_(std::move(out));
  // Closed only after the trigger function has returned, so a woken waiter finds its work done.
  for (auto& s : listeners_) s->Close();
  listeners_.clear();
  timer_.reset();
}

void Batch::TriggerAndClearBatchItems() {
  std::lock_guard l(mutex_);
  TriggerLocked();
  batchItems_.clear();
}

std::shared_ptr<Signal> Batch::WaitUntilTrigger() {
  std::lock_guard l(mutex_);
  auto s = std::make_shared<Signal>();
  listeners_.push_back(s);
  return s;
}

void Batch::Close() {
  std::lock_guard l(mutex_);
  if (timer_) timers_->Stop(*timer_);
  timer_.reset();
  // Keys still in the map, and later ones, go to this empty function, yet such a delivery closes
  // the waiters' signals.
  triggerFunc_ = [](std::vector<KeyWithData>) {};
}

}  // namespace batching
