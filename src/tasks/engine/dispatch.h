// One dispatcher per task kind: it polls the task table for the kind's waiting tasks, runs each
// through the kind's worker with at most `concurrencyLimit` at once, and stores the end status
// the worker returns. The first poll comes one interval after Start; each later poll one full
// interval after the whole previous batch has ended, so a kind never runs two batches at once
// and tasks beyond the limit wait for a later cycle, oldest first.
//
// The worker never fails (every outcome is an end status); failing to store an end status ends
// the process, since the task would otherwise run again and again. A run that the process's
// stop broke off (an interrupted outcome) stores nothing: the task stays DISPATCHED for the
// next start, the batch starts no further task and the dispatcher polls no more (a later run
// would be broken off too, or worse, begin work the stop then cuts short). Kinds are
// independent: the engine takes no lock across dispatchers.
//
//   engine::Dispatch<types::SetTaskStatusTaskPayload> d(worker, svc, 10, 120s, 1);
//   d.Start();
//
// The polls are timers of the process's scheduler; a test that hands in its own pause gets a
// loop on a thread of its own that waits through that pause. A batch runs on a thread of its
// own (while it lasts) and, up to the limit, on workers of a runner pool that every kind shares
// (a thread of the batch's own for each when none is given): a busy pool slows a batch, never
// stalls it, and a long batch holds none of the scheduler's workers.
#pragma once

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/pool.h"
#include "base/utils/scheduler.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"
#include "types/task.h"

namespace engine {

// Waits d, or less when the stop is requested; false when stopped. Tests hand in their own;
// empty: the scheduler's timers.
using Pause = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

// A background loop of the engine, as the start-up holds it.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

template <types::PayloadRecord T>
class Dispatch final : public Loop {
 public:
  Dispatch(std::shared_ptr<types::TaskWorker<T>> worker,
           std::shared_ptr<types::DispatchTaskService<T>> dispatchTaskSvc,
           std::int64_t retrieveLimit, std::chrono::nanoseconds retrieveInterval,
           std::int64_t concurrencyLimit, Pause pause = {}, utils::WorkerPool* runners = nullptr)
      : worker_(std::move(worker)),
        svc_(std::move(dispatchTaskSvc)),
        retrieveLimit_(retrieveLimit),
        retrieveInterval_(retrieveInterval),
        concurrencyLimit_(std::max<std::int64_t>(concurrencyLimit, 1)),
        pause_(std::move(pause)),
        ownRunners_(runners ? nullptr
                            : std::make_unique<utils::WorkerPool>(utils::WorkerPool::Options{
                                  .threads = static_cast<std::size_t>(concurrencyLimit_),
                                  .name = "task runner"})),
        runners_(runners ? runners : ownRunners_.get()) {}
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  ~Dispatch() override { Stop(); }

  // Starts the polls and returns at once.
  void Start() override {
    if (pause_) {
      loop_ = std::jthread([this](std::stop_token st) {
        utils::SetThreadName("dispatch-loop");
        while (pause_(st, retrieveInterval_)) {
          if (auto tasks = fetch(); !tasks.empty() && !dispatch(std::move(tasks))) return;
        }
      });
      return;
    }
    std::lock_guard lock(mu_);
    armLocked();
  }

  // Ends the polls at the next wait: a running batch finishes and its statuses are stored.
  void Stop() override {
    utils::Periodic timer;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      timer = std::move(timer_);
    }
    timer.Stop();  // waits for a poll under way; none starts a batch after it
    if (batch_.joinable()) batch_.join();
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

 private:
  std::vector<types::DispatchedTask<T>> fetch() {
    auto found = svc_->FindTasks(retrieveLimit_, 0);
    if (!found) {
      logging::Errorf("[Start] dispatch failed to fetch tasks, {}", found.error().what());
      return {};
    }
    return std::move(found->Tasks);
  }

  // The next poll one interval from now. Under mu_.
  void armLocked() {
    timer_ = utils::Scheduler::Process().Start(
        retrieveInterval_, [this](std::stop_token) -> utils::Scheduler::Next { return poll(); });
  }

  // A poll takes a scheduler worker only for the fetch: a batch can last as long as its tasks
  // wait (an update window, a device's progress), so it runs on a thread of its own that arms
  // the next poll when it ends. At most one batch per kind.
  utils::Scheduler::Next poll() {
    auto tasks = fetch();
    if (tasks.empty()) return retrieveInterval_;
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    if (batch_.joinable()) batch_.join();  // the last batch armed this poll as its end
    batch_ = std::jthread([this, tasks = std::move(tasks)]() mutable {
      utils::SetThreadName("task batch");
      const bool whole = dispatch(std::move(tasks));
      std::lock_guard lock(mu_);
      if (!stopped_ && whole) armLocked();
    });
    return std::nullopt;
  }

  // One batch's shared state. A helper queued on the pool may start after the batch has ended;
  // it then finds nothing left to claim and touches nothing but this.
  struct Batch {
    Dispatch* self;
    std::vector<types::DispatchedTask<T>> tasks;
    std::mutex mu;
    std::condition_variable ended;
    std::size_t next = 0;     // the next task to claim
    std::size_t running = 0;  // claimed and not yet ended
    // Once one run was broken off by the stop, the others would be too.
    bool interrupted = false;
  };

  static void runBatch(Batch& b) {
    std::unique_lock lock(b.mu);
    while (!b.interrupted && b.next < b.tasks.size()) {
      const std::size_t i = b.next++;
      ++b.running;
      lock.unlock();
      const bool performed = b.self->perform(b.tasks[i]);
      lock.lock();
      --b.running;
      if (!performed) b.interrupted = true;
      b.ended.notify_all();
    }
  }

  // Runs one batch and returns when every task of it has ended: the runners take the tasks in
  // fetched order, so each task starts as soon as a slot is free. False when the stop broke
  // it off.
  bool dispatch(std::vector<types::DispatchedTask<T>> tasks) {
    if (tasks.empty()) return true;
    const auto n = std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(concurrencyLimit_));
    auto batch = std::make_shared<Batch>();
    batch->self = this;
    batch->tasks = std::move(tasks);
    for (std::size_t i = 1; i < n; ++i) {
      // Refused only while the process stops: this thread then runs the rest alone.
      runners_->Submit([batch](std::stop_token) { runBatch(*batch); });
    }
    runBatch(*batch);
    std::unique_lock lock(batch->mu);
    batch->ended.wait(lock, [&] { return batch->running == 0; });
    return !batch->interrupted;
  }

  // False when the stop interrupted the run: nothing is stored.
  bool perform(const types::DispatchedTask<T>& task) {
    const std::string id = boost::uuids::to_string(task.ID);
    logging::Debugf("[dispatch] starting work on task {} of type {}", text::Quote(id),
                    text::Quote(types::String(task.Payload.TaskType())));
    const types::TaskOutcome outcome = worker_->Perform(task);
    if (outcome.IsInterrupted()) {
      logging::Infof(
          "[dispatch] work on task {} broken off by the stop; it runs again at the next start",
          text::Quote(id));
      return false;
    }
    if (auto st = svc_->SetEndStatus(task.ID, outcome.EndStatus()); !st) {
      logging::Panicf("[dispatch] failed to update status for task {}, {}", text::Quote(id),
                      st.error().what());
    }
    logging::Debugf("[dispatch] finished work on task {}", text::Quote(id));
    return true;
  }

  std::shared_ptr<types::TaskWorker<T>> worker_;
  std::shared_ptr<types::DispatchTaskService<T>> svc_;
  std::int64_t retrieveLimit_;
  std::chrono::nanoseconds retrieveInterval_;
  std::int64_t concurrencyLimit_;
  Pause pause_;
  std::unique_ptr<utils::WorkerPool> ownRunners_;  // when the caller hands in none
  utils::WorkerPool* runners_;  // the start-up's (outlives the dispatcher) or ownRunners_
  std::mutex mu_;
  bool stopped_ = false;   // under mu_
  std::jthread batch_;     // the running (or last) batch; set under mu_
  std::jthread loop_;      // a test's pause
  utils::Periodic timer_;  // under mu_; last: stopped before the members it uses
};

}  // namespace engine
