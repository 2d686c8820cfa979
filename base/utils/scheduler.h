// Periodic work on a few shared threads: a loop that would sleep on a thread of its own between
// runs is a timer in one queue instead, and its runs take a worker of a small bounded pool only
// while they run. The process has one scheduler (Process()); components hold a Periodic handle:
//
//   class Announcer {
//     ...
//     utils::Periodic announce_;  // last member: stopped before the members its runs use
//   };
//   announce_ = utils::Scheduler::Process().Every(60s, 60s, [this](std::stop_token) { Announce();
//   });
//
// A run says when it wants the next one (Start), or runs every period (Every); the wait starts
// when a run ends, as in a loop that sleeps after each pass. Periodic::Stop requests the stop on
// the token the run receives, drops the next run and waits for the running one, so nothing of
// the owner is used after it returns. A run is never run twice at a time.
//
// Thread-safety: every method may be called from any thread; a run may stop its own handle (it
// then does not wait for itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/utils/pool.h"

namespace utils {

class Periodic;

class Scheduler {
 public:
  // The wait before the next run, or nullopt to end.
  using Next = std::optional<std::chrono::nanoseconds>;
  using Run = std::function<Next(std::stop_token)>;
  struct Options {
    std::size_t threads = 8;  // runs at a time; workers start on demand (beyond four once a run has
                              // waited 20 ms) and end when idle
    std::string name = "scheduler";
    // For tests: the scheduler keeps a clock of its own that only Advance moves; runs fall due
    // on it and run on the thread that calls Advance.
    bool manual = false;
  };

  explicit Scheduler(Options options);
  ~Scheduler() { Stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The process's scheduler, made on first use with TARN_SC_SCHEDULER_THREADS workers (default
  // 16: some runs wait on the cloud for minutes when it does not answer). The start-up stops it
  // at exit, after the components.
  static Scheduler& Process();

  // First run after `first`; then as each run says. An inert handle once Stop has begun.
  Periodic Start(std::chrono::nanoseconds first, Run run);
  // First run after `first`, then `period` after each run's end, until stopped.
  Periodic Every(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                 std::function<void(std::stop_token)> run);

  // Requests the stop on every run, drops what is waiting and joins the threads.
  void Stop();

  // A manual scheduler's clock moves on by d (zero: the runs due now); the runs that fall
  // due meanwhile run in time order on the calling thread, each at its own time.
  void Advance(std::chrono::nanoseconds d);
  // How far Advance has moved a manual scheduler's clock (during a run: to that run's time).
  std::chrono::nanoseconds Elapsed();

  // Views (tests).
  std::size_t Threads() { return pool_.Threads(); }
  std::size_t Waiting();

 private:
  friend class Periodic;
  friend struct PeriodicAccess;
  using Job = WorkerPool::Job;
  // Queues job after delay; false once the scheduler is stopping.
  bool Arm(std::chrono::nanoseconds delay, Job job);

  WorkerPool pool_;
  const bool manual_;
  std::mutex manual_mu_;  // guards the manual clock and its queue
  std::chrono::nanoseconds manual_now_{0};
  std::multimap<std::chrono::nanoseconds, Job> manual_due_;
  bool manual_stopped_ = false;
};

class Periodic {
 public:
  Periodic() = default;
  ~Periodic() { Stop(); }
  Periodic(Periodic&&) noexcept = default;
  Periodic& operator=(Periodic&& other) noexcept;

  // Requests the stop, drops the next run and waits for the running one (unless called from
  // it). Idempotent.
  void Stop();
  // Runs now instead of at its time; during a run, once more right after it.
  void Wake();
  // Still to run (not stopped and not ended by its run).
  bool Active() const;

  struct State;

 private:
  friend class Scheduler;
  explicit Periodic(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace utils
