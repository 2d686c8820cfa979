// A source stream for subscribers that a network peer can slow down: Push never waits for
// the subscriber. Events wait in a queue of at most `capacity`; the threads of a shared
// DeliveryPool hand them to the observer in order (no thread per stream: thousands of
// subscriptions share a few threads). When a push finds the queue full the subscriber is not
// keeping up: the waiting events are dropped and the stream ends with the overflow error, so
// that one stuck reader costs at most `capacity` events and holds up nobody. Observers must
// not block on their peer (the WebSocket transport sends without waiting).
//
// Thread-safety: every member may be called from any thread. The observer's callbacks run on
// a pool thread, one at a time per stream. Cancel (and destruction) waits for a callback in
// progress; from inside a callback it only stops the stream. The stream must not be destroyed
// from inside its own callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "graphql/value.h"

namespace graphql {

class QueuedStream;

// The threads that deliver the events of queued streams (started on demand, up to the bound,
// and kept). A stream with events is queued for
// the next free thread, which hands over a few of its events and queues it again behind the
// others if more wait. The destructor stops and joins the threads; streams keep their pool
// alive.
class DeliveryPool {
 public:
  explicit DeliveryPool(std::size_t threads);
  ~DeliveryPool();
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // The pool of streams made without one: kDefaultDeliveryThreads threads, started on first use.
  static std::shared_ptr<DeliveryPool> Default();
  static constexpr std::size_t kDefaultDeliveryThreads = 4;
  std::size_t Threads();  // started so far (on demand, up to the bound)

 private:
  friend class QueuedStream;
  // The stream has something to deliver.
  void Wake(QueuedStream* s);
  // The stream is going: it leaves the queue, and a delivery in progress on another thread
  // is waited for.
  void Remove(QueuedStream* s);
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any work_;  // a stream was queued
  std::condition_variable idle_;      // a delivery ended
  std::deque<QueuedStream*> ready_;
  const std::size_t max_;
  std::size_t idleThreads_ = 0;  // waiting for a stream, under mu_
  std::vector<std::jthread> threads_;
};

class QueuedStream : public SourceStream {
 public:
  explicit QueuedStream(std::size_t capacity,
                        std::string overflowError = "subscriber too slow: events dropped",
                        std::shared_ptr<DeliveryPool> pool = nullptr);
  ~QueuedStream() override;

  void Subscribe(Observer observer) override;
  void Cancel() override;

  // Queues the event (also before Subscribe); false once the stream has ended (cancelled,
  // completed, failed or overflowed), so the caller can forget it.
  bool Push(Value event);
  void Complete();
  void Fail(std::string error);
  bool Ended() const;

 private:
  friend class DeliveryPool;
  void End(std::string error);
  // Hands over up to `batch` events (or the end); true when more may wait.
  bool Deliver(std::size_t batch);

  const std::size_t capacity_;
  const std::string overflowError_;
  const std::shared_ptr<DeliveryPool> pool_;
  mutable std::mutex mu_;
  std::deque<Value> queue_;
  std::optional<std::string> doneError_;  // set once: the stream has ended
  bool cancelled_ = false;
  bool subscribed_ = false;
  bool doneDelivered_ = false;
  Observer observer_;
  // Guarded by the pool's mutex.
  bool queued_ = false, running_ = false, wakeAgain_ = false, removed_ = false;
  std::thread::id runner_;
};

}  // namespace graphql
