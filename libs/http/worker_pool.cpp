#include "http/worker_pool.h"

#include <system_error>

namespace http {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
  threads_.reserve(threads);
}

errors::Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(std::size_t threads,
                                                              std::size_t max_queued) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool(threads, max_queued));
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      pool->threads_.emplace_back([p = pool.get()](std::stop_token stop) { p->Run(stop); });
    }
  } catch (const std::system_error& e) {
    return errors::Failf("could not start a worker thread: {}", e.what());
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins
}

bool WorkerPool::TrySubmit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (running_ + queue_.size() >= threads_.size() + max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Queued jobs still run after a stop request: each is a request a client waits for.
    if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    std::function<void()> then = job();
    job = nullptr;
    lock.lock();
    --running_;
    if (!then) continue;
    lock.unlock();
    then();
    then = nullptr;
    lock.lock();
  }
}

}  // namespace http
