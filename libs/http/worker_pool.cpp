#include "http/worker_pool.h"

#include <system_error>

#include "base/utils/threadname.h"

namespace http {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued, std::chrono::milliseconds idle)
    : max_threads_(threads < 1 ? 1 : threads), max_queued_(max_queued), idle_timeout_(idle) {}

errors::Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(std::size_t threads,
                                                              std::size_t max_queued,
                                                              std::chrono::milliseconds idle) {
  return std::unique_ptr<WorkerPool>(new WorkerPool(threads, max_queued, idle));
}

WorkerPool::~WorkerPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    // Threads that are still running a job may not have been counted out yet; they end on
    // their own once the queue is empty.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

std::size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return alive_;
}

bool WorkerPool::TrySubmit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_ || running_ + queue_.size() >= max_threads_ + max_queued_) return false;
  // An ended thread holds no lock any more: joining it waits for its return only.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  queue_.push_back(std::move(job));
  // Threads outside a job (waiting, or handing over a result) take the queue in turn; one
  // more starts only when the queue is longer than they are many.
  if (queue_.size() > alive_ - running_ && alive_ < max_threads_) {
    auto& w = workers_.emplace_back();
    try {
      w.thread = std::thread([this, self = &w] {
        utils::SetThreadName("http-worker");
        Run(self);
      });
      ++alive_;
    } catch (const std::system_error&) {
      workers_.pop_back();
      if (alive_ == 0) {
        queue_.pop_back();
        return false;
      }
    }
  }
  bool wake = waiting_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
  return true;
}

void WorkerPool::Run(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Queued jobs still run after the stop: each is a request a client waits for.
    ++waiting_;
    auto ready = [this] { return !queue_.empty() || stopping_; };
    bool got = true;
    if (idle_timeout_.count() > 0) {
      got = cv_.wait_for(lock, idle_timeout_, ready);
    } else {
      cv_.wait(lock, ready);
    }
    --waiting_;
    if (queue_.empty()) {
      if (got && !stopping_) continue;
      --alive_;
      self->exited = true;
      return;
    }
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
