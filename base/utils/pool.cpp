/*
 * Runs jobs from one queue, with the shared state under mu_. The submit calls and the timer thread
 * append to queue_ and call AddWorkerLocked, which wakes an idle worker, starts one or leaves the
 * decision to the timer through growDue_. Work runs each job with mu_ released. Stop sets stopped_
 * under mu_ but joins after releasing it, because the threads need the mutex to finish.
 */
#include "base/utils/pool.h"

#include <algorithm>

#include "base/utils/threadname.h"

namespace utils {

WorkerPool::WorkerPool(Options options) : options_(std::move(options)) {
  options_.threads = std::max<std::size_t>(options_.threads, 1);
}

bool WorkerPool::Submit(Job job) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  if (options_.queueCapacity > 0 && queue_.size() >= options_.queueCapacity) return false;
  queue_.push_back(std::move(job));
  AddWorkerLocked();
  return true;
}

bool WorkerPool::SubmitWait(Job job, std::stop_token stop) {
  std::unique_lock lk(mu_);
  auto room = [&] {
    return stopped_ || options_.queueCapacity == 0 || queue_.size() < options_.queueCapacity;
  };
  // The wait gives false when stop is requested with the queue still full; a stopped pool makes it
  // true, hence the second test.
  if (!space_cv_.wait(lk, stop, room) || stopped_) {
    lk.unlock();
    job = nullptr;  // its captures go outside the lock
    return false;
  }
  queue_.push_back(std::move(job));
  AddWorkerLocked();
  return true;
}

void WorkerPool::AddWorkerLocked() {
  // An ended worker holds no lock any more: joining here waits for its return only.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  } else if (alive_ < options_.threads) {
    // With eagerThreads 2, growAfter 50ms and threads 4, two workers start at once; a later job
    // that finds none idle arms the timer for 50 ms ahead. Further submits do not postpone it.
    if (options_.growAfter.count() <= 0 || alive_ < options_.eagerThreads) {
      StartWorkerLocked();
    } else if (!growDue_) {
      growDue_ = Clock::now() + options_.growAfter;
      StartTimerLocked();
      timer_cv_.notify_one();
    }
  }
}

void WorkerPool::StartWorkerLocked() {
  ++alive_;
  auto& w = workers_.emplace_back();
  // The thread blocks on mu_ in Work until the caller releases it, so w.thread is assigned by
  // then. The list keeps w at one address, which self relies on.
  w.thread = std::thread([this, self = &w] {
    SetThreadName(options_.name);
    Work(self);
  });
}

void WorkerPool::StartTimerLocked() {
  if (timer_.joinable()) return;
  timer_ = std::thread([this] {
    SetThreadName("timer:" + options_.name);
    Time();
  });
}

bool WorkerPool::SubmitAfter(std::chrono::nanoseconds delay, Job job) {
  if (delay <= std::chrono::nanoseconds::zero()) return Submit(std::move(job));
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  // The timer already wakes for the earliest due time, so only an earlier job has to disturb it.
  bool first = delayed_.empty() || due < delayed_.begin()->first;
  delayed_.emplace(due, std::move(job));
  StartTimerLocked();
  if (first) timer_cv_.notify_one();
  return true;
}

void WorkerPool::Work(Worker* self) {
  std::unique_lock lk(mu_);
  auto leave = [&] {
    --alive_;
    self->exited = true;
  };
  for (;;) {
    if (queue_.empty()) {
      // Tested only with the queue empty, so jobs that Stop left there still run.
      if (stopped_) return leave();
      self->woken = false;
      idle_.push_back(self);
      auto ready = [&] { return stopped_ || self->woken; };
      bool got = true;
      if (options_.idleTimeout.count() > 0) {
        got = self->cv.wait_for(lk, options_.idleTimeout, ready);
      } else {
        self->cv.wait(lk, ready);
      }
      // Whoever sets woken has already taken the worker off idle_. After a time-out it must remove
      // itself, or a later submit would pick an ended worker.
      if (!self->woken) std::erase(idle_, self);
      if (!got) return leave();
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    if (options_.queueCapacity > 0) space_cv_.notify_one();
    lk.unlock();
    job(stop_.get_token());
    job = nullptr;  // its captures go before the pool counts the job as done
    lk.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty() && delayed_.empty()) idle_cv_.notify_all();
  }
}

void WorkerPool::Time() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    const auto now = Clock::now();
    if (growDue_ && now >= *growDue_) {
      growDue_.reset();
      // The job that armed this (or a later one) still waits and no worker came free.
      if (!queue_.empty() && idle_.empty() && alive_ < options_.threads) {
        StartWorkerLocked();
        // With three jobs queued, one worker starts now and the next is considered a growAfter
        // later.
        if (queue_.size() > 1 && alive_ < options_.threads) growDue_ = now + options_.growAfter;
      }
      continue;
    }
    if (!delayed_.empty() && now >= delayed_.begin()->first) {
      Job job = std::move(delayed_.begin()->second);
      // Leaving delayed_ and joining queue_ happen under one hold of mu_, so WaitIdle cannot take
      // the pool for idle in between.
      delayed_.erase(delayed_.begin());
      queue_.push_back(std::move(job));
      AddWorkerLocked();
      continue;
    }
    std::optional<Clock::time_point> next = growDue_;
    if (!delayed_.empty() && (!next || delayed_.begin()->first < *next)) {
      next = delayed_.begin()->first;
    }
    if (next) {
      timer_cv_.wait_until(lk, *next);
    } else {
      timer_cv_.wait(lk, [&] { return stopped_ || !delayed_.empty() || growDue_.has_value(); });
    }
  }
}

void WorkerPool::Stop() {
  std::list<Worker> workers;
  std::thread timer;
  std::multimap<Clock::time_point, Job> dropped;
  std::deque<Job> unrun;
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      stopped_ = true;
      stop_.request_stop();
      dropped.swap(delayed_);
      if (!options_.runQueuedAtStop) unrun.swap(queue_);
    }
    for (auto& w : workers_) w.cv.notify_all();
    idle_.clear();
    // Swapping lists moves no node, so the Worker pointers held by running threads stay valid.
    workers.swap(workers_);
    timer.swap(timer_);
  }
  timer_cv_.notify_all();
  idle_cv_.notify_all();
  space_cv_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may submit or log
  unrun.clear();
  if (timer.joinable()) timer.join();
  for (auto& w : workers) w.thread.join();
}

std::size_t WorkerPool::Threads() {
  std::lock_guard lk(mu_);
  return alive_;
}

std::size_t WorkerPool::Queued() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::size_t WorkerPool::Delayed() {
  std::lock_guard lk(mu_);
  return delayed_.size();
}

std::size_t WorkerPool::Busy() {
  std::lock_guard lk(mu_);
  return busy_;
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Delayed jobs count too: one due in an hour makes a shorter wait time out, unless Stop drops
  // it.
  return idle_cv_.wait_for(lk, timeout,
                           [&] { return busy_ == 0 && queue_.empty() && delayed_.empty(); });
}

}  // namespace utils
