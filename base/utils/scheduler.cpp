/*
 * Runs a loop as a chain of one-shot jobs: Start arms the first, and Fire calls the run, then arms
 * the next from the wait it returned. The handle and the armed jobs share one State, whose mutex
 * orders Fire, Wake and Periodic::Stop. A superseded job stays in the queue, but its generation no
 * longer matches, so it returns without running. That mutex is held while Arm takes manual_mu_, so
 * Advance and Scheduler::Stop release manual_mu_ before they run or destroy a job.
 */
#include "base/utils/scheduler.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utils/settings.h"

namespace utils {

struct PeriodicAccess {
  static bool Arm(Scheduler& s, std::chrono::nanoseconds delay, WorkerPool::Job job) {
    return s.Arm(delay, std::move(job));
  }
};

struct Periodic::State {
  // Not owned: the scheduler must outlive a handle that may still arm through it.
  Scheduler* scheduler = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  Scheduler::Run run;
  std::uint64_t generation = 0;  // only the job armed last may run
  bool running = false;
  bool wake = false;
  bool ended = false;
  std::thread::id runner;
};

namespace {

void Fire(const std::shared_ptr<Periodic::State>& s, std::uint64_t generation,
          std::stop_token poolStop);

// Under s->mu.
void ArmLocked(const std::shared_ptr<Periodic::State>& s, std::chrono::nanoseconds delay) {
  if (s->ended) return;
  // Waking a loop armed as 1 for 24 h arms 2 at once; when job 1 falls due, 1 != 2 and it does
  // nothing.
  const std::uint64_t g = ++s->generation;
  bool ok =
      PeriodicAccess::Arm(*s->scheduler, delay, [s, g](std::stop_token st) { Fire(s, g, st); });
  if (!ok) s->ended = true;  // the scheduler is stopping
}

void Fire(const std::shared_ptr<Periodic::State>& s, std::uint64_t generation,
          std::stop_token poolStop) {
  {
    std::lock_guard lk(s->mu);
    if (s->ended || s->running || generation != s->generation) return;
    s->running = true;
    s->wake = false;
    s->runner = std::this_thread::get_id();
  }
  Scheduler::Next next;
  {
    // If the pool is already stopping, the callback fires right here and the run starts with its
    // stop requested. The mutex is free meanwhile, so the run may call Stop or Wake on its own
    // handle.
    std::stop_callback onPoolStop(poolStop, [&] { s->stop.request_stop(); });
    next = s->run(s->stop.get_token());
  }
  std::lock_guard lk(s->mu);
  s->running = false;
  s->runner = {};
  if (s->stop.stop_requested() || !next) {
    s->ended = true;
  } else {
    // The wait counts from here: a run that takes 3 s and returns 10 s starts every 13 s.
    ArmLocked(s, s->wake ? std::chrono::nanoseconds::zero() : *next);
  }
  s->wake = false;
  s->cv.notify_all();
}

}  // namespace

// Most runs are short and many fall due together; the few that wait on a peer for long still
// get further workers after a short wait.
Scheduler::Scheduler(Options options)
    : pool_({.threads = options.threads,
             .name = options.name,
             .runQueuedAtStop = false,
             .eagerThreads = 4,
             .growAfter = std::chrono::milliseconds(20)}),
      manual_(options.manual) {}

bool Scheduler::Arm(std::chrono::nanoseconds delay, Job job) {
  if (!manual_) return pool_.SubmitAfter(delay, std::move(job));
  std::lock_guard lk(manual_mu_);
  if (manual_stopped_) return false;
  // The key is a point on the clock: at 20 ms, a delay of 10 ms is due at 30 ms. A negative delay
  // is due now.
  manual_due_.emplace(manual_now_ + std::max(delay, std::chrono::nanoseconds::zero()),
                      std::move(job));
  return true;
}

void Scheduler::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lk(manual_mu_);
  const auto until = manual_now_ + d;
  while (!manual_stopped_ && !manual_due_.empty() && manual_due_.begin()->first <= until) {
    // Moved before the run, so that its next wait counts from its own due time: a 10 ms loop
    // advanced from 0 by 29 ms runs at 10 and 20, then waits for 30.
    manual_now_ = std::max(manual_now_, manual_due_.begin()->first);
    Job job = std::move(manual_due_.begin()->second);
    manual_due_.erase(manual_due_.begin());
    lk.unlock();
    job(std::stop_token{});
    job = nullptr;
    lk.lock();
  }
  manual_now_ = std::max(manual_now_, until);
}

void Scheduler::Stop() {
  std::multimap<std::chrono::nanoseconds, Job> dropped;
  {
    std::lock_guard lk(manual_mu_);
    manual_stopped_ = true;
    dropped.swap(manual_due_);
  }
  dropped.clear();  // outside the lock: a job's captures may arm again (and be refused)
  pool_.Stop();
}

std::chrono::nanoseconds Scheduler::Elapsed() {
  std::lock_guard lk(manual_mu_);
  return manual_now_;
}

std::size_t Scheduler::Waiting() {
  if (!manual_) return pool_.Delayed();
  std::lock_guard lk(manual_mu_);
  return manual_due_.size();
}

Scheduler& Scheduler::Process() {
  // The variable is read once, on the first call; a value below 1 or not a whole number ends the
  // process.
  static Scheduler process(
      {.threads = static_cast<std::size_t>(MustEnvVarInt("TARN_SC_SCHEDULER_THREADS", 16, 1))});
  return process;
}

Periodic Scheduler::Start(std::chrono::nanoseconds first, Run run) {
  auto s = std::make_shared<Periodic::State>();
  s->scheduler = this;
  s->run = std::move(run);
  std::lock_guard lk(s->mu);
  ArmLocked(s, first);
  return Periodic(s);
}

Periodic Scheduler::Every(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                          std::function<void(std::stop_token)> run) {
  return Start(first, [period, run = std::move(run)](std::stop_token st) -> Next {
    run(st);
    return period;
  });
}

Periodic& Periodic::operator=(Periodic&& other) noexcept {
  if (this != &other) {
    // Dropping state_ alone would not end the old loop, since its armed job holds a reference too.
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Periodic::Stop() {
  if (!state_) return;
  auto s = std::move(state_);
  Scheduler::Run drop;
  {
    std::unique_lock lk(s->mu);
    s->ended = true;
    ++s->generation;
    s->stop.request_stop();
    // Waiting here would deadlock, and the function must not be destroyed while it executes.
    if (s->runner == std::this_thread::get_id()) return;  // a run stopping itself
    s->cv.wait(lk, [&] { return !s->running; });
    drop.swap(s->run);  // its captures go now, not when a stale timer fires
  }
}

void Periodic::Wake() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  if (state_->ended) return;
  if (state_->running) {
    // Several wakes during one run add a single extra run.
    state_->wake = true;
  } else {
    ArmLocked(state_, std::chrono::nanoseconds::zero());
  }
}

bool Periodic::Active() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return !state_->ended;
}

}  // namespace utils
