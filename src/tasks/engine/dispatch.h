// One dispatcher per task kind: it polls the task table for the kind's waiting tasks, runs each
// through the kind's worker with at most `concurrencyLimit` at once, and stores the end status
// the worker returns. The first poll comes one interval after Start; each later poll one full
// interval after the whole previous batch has ended, so a kind never runs two batches at once
// and tasks beyond the limit wait for a later cycle, oldest first.
//
// The worker never fails (every outcome is an end status); failing to store an end status ends
// the process, since the task would otherwise run again and again. A run that the process's
// stop broke off (an interrupted outcome) stores nothing: the task stays DISPATCHED for the
// next start, and the batch starts no further task. Kinds are independent: the engine takes no
// lock across dispatchers.
//
//   engine::Dispatch<types::SetTaskStatusTaskPayload> d(worker, svc, 10, 120s, 1);
//   d.Start();
//
// The polls are timers of the process's scheduler; a test that hands in its own pause gets a
// loop on a thread of its own that waits through that pause.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "pkg/log/log.h"
#include "pkg/text/text.h"
#include "pkg/utils/scheduler.h"
#include "pkg/utils/threadname.h"
#include "pkg/utils/utils.h"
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
           std::int64_t concurrencyLimit, Pause pause = {})
      : worker_(std::move(worker)),
        svc_(std::move(dispatchTaskSvc)),
        retrieveLimit_(retrieveLimit),
        retrieveInterval_(retrieveInterval),
        concurrencyLimit_(std::max<std::int64_t>(concurrencyLimit, 1)),
        pause_(std::move(pause)) {}
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  ~Dispatch() override { Stop(); }

  // Starts the polls and returns at once.
  void Start() override {
    if (pause_) {
      loop_ = std::jthread([this](std::stop_token st) {
        while (pause_(st, retrieveInterval_)) poll();
      });
      return;
    }
    timer_ = utils::Scheduler::Process().Every(retrieveInterval_, retrieveInterval_,
                                               [this](std::stop_token) { poll(); });
  }

  // Ends the polls at the next wait: a running batch finishes and its statuses are stored.
  void Stop() override {
    timer_.Stop();
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

 private:
  void poll() {
    auto found = svc_->FindTasks(retrieveLimit_, 0);
    if (!found) {
      logging::Errorf("[Start] dispatch failed to fetch tasks, {}", found.error().what());
      return;
    }
    dispatch(std::move(found->Tasks));
  }

  // Runs one batch and returns when every task of it has ended. A fixed set of runners that
  // take the tasks in fetched order starts each task as soon as a slot is free.
  void dispatch(std::vector<types::DispatchedTask<T>> tasks) {
    if (tasks.empty()) return;
    std::atomic<std::size_t> next{0};
    // Once one run was broken off by the stop, the others would be too.
    std::atomic<bool> interrupted{false};
    auto runner = [&] {
      for (std::size_t i = next++; i < tasks.size() && !interrupted; i = next++) {
        if (!perform(tasks[i])) interrupted = true;
      }
    };
    const auto n = std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(concurrencyLimit_));
    std::vector<std::jthread> runners;
    runners.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      runners.emplace_back([&] {
        utils::SetThreadName("task runner");
        runner();
      });
    }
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
  std::jthread loop_;     // a test's pause
  utils::Periodic timer_;  // last: stopped before the members it uses
};

}  // namespace engine
