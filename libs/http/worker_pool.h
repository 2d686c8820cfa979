// A fixed set of threads that run submitted jobs in order, behind a bounded queue.
//
// The server hands every request to it, so that handlers never run on the I/O threads and a
// burst of requests queues (or is refused) instead of spawning threads. Submit is thread-safe;
// the destructor runs the jobs already queued and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace http {

class WorkerPool {
 public:
  // Fails when a thread cannot be started (the ones started are stopped again).
  static errors::Result<std::unique_ptr<WorkerPool>> Start(std::size_t threads,
                                                           std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A job answers what to do once its thread counts as free again: the hand-over of a result
  // goes there, so that whoever sees the result finds the thread free (a client that gets its
  // answer and asks again at once is not refused by a pool with a thread to spare).
  using Job = std::function<std::function<void()>()>;
  // False when every thread is busy and the queue is full.
  bool TrySubmit(Job job);

 private:
  WorkerPool(std::size_t threads, std::size_t max_queued);
  void Run(std::stop_token stop);

  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  std::size_t running_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace http
