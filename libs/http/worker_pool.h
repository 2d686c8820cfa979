// A bounded set of threads that run submitted jobs in order, behind a bounded queue.
//
// The server hands every request to it, so that handlers never run on the I/O threads and a
// burst of requests queues (or is refused) instead of spawning threads without end. Threads
// start on demand, up to the bound, and one that has had no job for the idle time-out ends, so
// that a quiet server holds few of them. Submit is thread-safe; the destructor runs the jobs
// already queued and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/errors/errors.h"

namespace http {

class WorkerPool {
 public:
  // idle_timeout zero keeps every thread once started.
  static errors::Result<std::unique_ptr<WorkerPool>> Start(
      std::size_t threads, std::size_t max_queued,
      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A job answers what to do once its thread counts as free again: the hand-over of a result
  // goes there, so that whoever sees the result finds the thread free (a client that gets its
  // answer and asks again at once is not refused by a pool with a thread to spare).
  using Job = std::function<std::function<void()>()>;
  // False when every thread is busy and the queue is full, or no thread could be started.
  bool TrySubmit(Job job);

  // Threads alive now (tests).
  std::size_t Threads();

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;  // under mu_: past its last use of the pool
  };
  WorkerPool(std::size_t threads, std::size_t max_queued, std::chrono::milliseconds idle);
  void Run(Worker* self);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::size_t running_ = 0;  // threads inside a job
  std::size_t alive_ = 0;    // threads started and not ended
  std::size_t waiting_ = 0;  // threads waiting for a job
  std::list<Worker> workers_;
};

}  // namespace http
