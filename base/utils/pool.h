// A bounded pool of worker threads for short jobs (per-device checks, policy jobs, retries), so
// that a site of thousands of devices runs on a few dozen threads. The process's threading
// model (which kinds of thread there are, who uses which) is on one page: THREADING.md here. Jobs
// run in submission order on at most `threads` workers, started on demand; a job submitted with a
// delay waits in the pool's timer queue (one timer thread, started on first use), not on a sleeping
// thread:
//
//   utils::WorkerPool pool({.threads = 16, .name = "inspection"});
//   pool.Submit([](std::stop_token st) { Inspect(st, device); });
//   pool.SubmitAfter(1s, [](std::stop_token st) { Retry(st, device); });
//
// Stop (and the destructor) requests the stop on the token every job receives, drops the
// delayed jobs that are not due yet, lets the queued ones run (they see the stop at once, so
// an owner that waits for its jobs' ends still sees every end; or drops them, as the options
// say) and joins every thread. Later submits are refused. With a queue capacity, SubmitWait
// makes a producer wait for room (as a reader that must not run ahead of its handlers).
//
// Thread-safety: every method may be called from any thread, and a job may submit further
// jobs. A job must not call Stop of its own pool (it would wait for itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace utils {

class WorkerPool {
 public:
  using Job = std::function<void(std::stop_token)>;
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t threads = 8;  // at least 1
    std::string name;         // for log lines
    // At Stop: run the queued jobs (with the stop requested) or drop them unrun.
    bool runQueuedAtStop = true;
    // A worker without a job this long ends (and is joined by the next submit or Stop), so
    // that a quiet site holds few threads; zero keeps every worker.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // Most jobs waiting for a worker; zero: no bound. When it is reached Submit refuses and
    // SubmitWait waits. Delayed jobs that fall due join the queue regardless.
    std::size_t queueCapacity = 0;
    // For pools of mostly short jobs: beyond `eagerThreads` workers, one more starts only once
    // a job has waited `growAfter` for one, so that a burst of short jobs runs on a few
    // workers while a job that blocks still gets the others going. Zero: start at once.
    std::size_t eagerThreads = 0;
    std::chrono::milliseconds growAfter{0};
  };

  explicit WorkerPool(Options options);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; false (and the job is dropped) once Stop has begun or the queue is full.
  bool Submit(Job job);
  // Queues the job, waiting while the queue is full; false (the job dropped) once Stop has
  // begun or stop is requested first.
  bool SubmitWait(Job job, std::stop_token stop = {});
  // Queues the job once the delay has passed; false once Stop has begun.
  bool SubmitAfter(std::chrono::nanoseconds delay, Job job);
  // Requests the stop, runs what is queued, drops what is delayed and joins every thread.
  void Stop();

  // Views (log lines, tests).
  std::size_t Threads();  // worker threads alive (never above the bound)
  std::size_t Queued();   // jobs waiting for a worker
  std::size_t Delayed();  // jobs waiting for their time
  std::size_t Busy();     // jobs running now
  // Waits until nothing is queued, delayed or running; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;  // under mu_: past its last use of the pool
    bool woken = false;   // under mu_: handed a job while idle
    std::condition_variable cv;
  };
  void Work(Worker* self);
  void Time();
  // Starts a worker when none waits and the bound allows; joins ended ones. Under mu_.
  void AddWorkerLocked();
  void StartWorkerLocked();
  void StartTimerLocked();

  Options options_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable timer_cv_;
  std::condition_variable idle_cv_;
  std::condition_variable_any space_cv_;  // a queued job was taken (queueCapacity)
  bool stopped_ = false;
  std::deque<Job> queue_;
  std::multimap<Clock::time_point, Job> delayed_;
  std::optional<Clock::time_point> growDue_;  // when a waiting job may start one more worker
  // Workers waiting for a job, the last to go idle at the back: a job wakes that one, so that
  // under a light load the same few workers run everything and the others reach their idle
  // time-out (a condition variable would wake them in turn and keep every one alive).
  std::vector<Worker*> idle_;
  std::size_t busy_ = 0;
  std::list<Worker> workers_;
  std::size_t alive_ = 0;
  std::thread timer_;
};

}  // namespace utils
