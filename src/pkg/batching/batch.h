// A keyed debounce batch: keys, each with data, are handed to a trigger function in one call,
// after a fixed interval counted from the first key added to an empty batch, or at once when
// the batch reaches its maximum size. A key added twice within one batch is delivered once,
// with the data of the last add. Waiters can wait for the next delivery.
//
// Thread-safety: every operation and each timer expiry runs under one lock, which is also
// held while the trigger function runs (in the adding thread or on the timer's scheduler
// worker); the trigger function must not call the batch. The batch must outlive its pending
// timers: it owns its timers (one timer of the process's scheduler, no thread while it waits)
// unless timers are injected, in which case the owner of the timers keeps them running only
// while the batch lives.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/batching/timers.h"

namespace batching {

struct KeyWithData {
  std::string Key;
  std::any AssociatedData;
};

using TriggerFunc = std::function<void(std::vector<KeyWithData>)>;

// Closed once, at a delivery; any number of threads may wait on it.
class Signal {
 public:
  void Wait();
  // False when the time ran out first.
  bool WaitFor(Duration d);
  bool Closed() const;
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class Batch {
 public:
  // maxSize 0 = no maximum. timers: the clock to use (nullptr = RealTimers on the process's
  // scheduler).
  Batch(Duration interval, int maxSize, std::any defaultValue, TriggerFunc triggerFunc,
        std::shared_ptr<Timers> timers = nullptr);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Add(const std::string& key);
  void AddWithData(const std::string& key, std::any data);
  void AddMultiple(const std::vector<std::string>& keys);
  void AddMultipleWithData(const std::vector<KeyWithData>& items);
  // Closed at the next delivery of a non-empty batch.
  std::shared_ptr<Signal> WaitUntilTrigger();
  // Stops the pending timer and replaces the trigger function by one that does nothing.
  void Close();

 private:
  void StartTimerLocked();
  void TriggerLocked();
  void TriggerAndClearBatchItems();

  const Duration interval_;
  const int maxSize_;
  const std::any defaultValue_;
  std::mutex mutex_;
  std::map<std::string, std::any> batchItems_;
  TriggerFunc triggerFunc_;
  std::optional<uint64_t> timer_;
  std::vector<std::shared_ptr<Signal>> listeners_;
  std::shared_ptr<Timers> timers_;
};

std::unique_ptr<Batch> NewBatch(Duration interval, int maxSize, std::any defaultValue,
                                TriggerFunc triggerFunc, std::shared_ptr<Timers> timers = nullptr);

}  // namespace batching
