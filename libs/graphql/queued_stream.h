// A source stream for subscribers that a network peer can slow down: Push never waits for
// the subscriber. Events wait in a queue of at most `capacity` and a thread of the stream's
// own hands them to the observer in order. When a push finds the queue full the subscriber
// is not keeping up: the waiting events are dropped and the stream ends with the overflow
// error, so that one stuck reader costs at most `capacity` events and holds up nobody.
//
// Thread-safety: every member may be called from any thread. The observer's callbacks run on
// the stream's thread, one at a time. Cancel (and destruction) waits for a callback in
// progress and joins the thread; from inside a callback it only stops the stream. The stream
// must not be destroyed from inside its own callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "graphql/value.h"

namespace graphql {

class QueuedStream : public SourceStream {
 public:
  explicit QueuedStream(std::size_t capacity, std::string overflowError = "subscriber too slow: events dropped");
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
  void End(std::string error);
  void Run(std::stop_token stop);

  const std::size_t capacity_;
  const std::string overflowError_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Value> queue_;
  std::optional<std::string> doneError_;  // set once: the stream has ended
  bool cancelled_ = false;
  Observer observer_;
  std::jthread thread_;
};

}  // namespace graphql
