/*
 * Keeps the jobs in a map of its own, so that one can be withdrawn without asking the pool. Add
 * files a job under a fresh id and gives the pool a stub that holds just the shared state and the
 * id. Run claims the job by that id, while Close empties the map; the mutex lets only one of them
 * have it. The stubs share ownership of the state, so a late one still finds it after the group
 * has gone.
 */
#include "base/utils/jobgroup.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace utils {

struct JobGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  bool closed = false;
  std::uint64_t last = 0;
  std::map<std::uint64_t, WorkerPool::Job> waiting;  // submitted, not started
  std::vector<std::thread::id> running;              // one entry per job under way
};

namespace {

void Run(const std::shared_ptr<JobGroup::State>& s, std::uint64_t id, std::stop_token poolStop) {
  WorkerPool::Job job;
  {
    std::lock_guard lk(s->mu);
    auto it = s->waiting.find(id);
    if (it == s->waiting.end()) return;  // dropped by Close
    job = std::move(it->second);
    s->waiting.erase(it);
    s->running.push_back(std::this_thread::get_id());
  }
  {
    // If the pool has already stopped, the callback runs right here and the job starts with a
    // stopped token. The source is shared by the whole group.
    std::stop_callback onPoolStop(poolStop, [&] { s->stop.request_stop(); });
    job(s->stop.get_token());
    job = nullptr;  // its captures go before Close may return
  }
  std::lock_guard lk(s->mu);
  s->running.erase(std::find(s->running.begin(), s->running.end(), std::this_thread::get_id()));
  s->cv.notify_all();
}

}  // namespace

JobGroup::JobGroup(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

bool JobGroup::Submit(WorkerPool::Job job) {
  return Add(std::chrono::nanoseconds::zero(), std::move(job));
}

bool JobGroup::SubmitAfter(std::chrono::nanoseconds delay, WorkerPool::Job job) {
  return Add(delay, std::move(job));
}

bool JobGroup::Add(std::chrono::nanoseconds delay, WorkerPool::Job job) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return false;
    id = ++state_->last;
    // Filed before the pool gets the stub: a worker may reach Run before SubmitAfter returns.
    state_->waiting.emplace(id, std::move(job));
  }
  WorkerPool::Job stub = [s = state_, id](std::stop_token st) { Run(s, id, st); };
  if (pool_.SubmitAfter(delay, std::move(stub))) return true;
  WorkerPool::Job refused;  // its captures go outside the lock
  std::lock_guard lk(state_->mu);
  if (auto it = state_->waiting.find(id); it != state_->waiting.end()) {
    refused = std::move(it->second);
    state_->waiting.erase(it);
  }
  return false;
}

void JobGroup::Close() {
  auto& s = *state_;
  std::map<std::uint64_t, WorkerPool::Job> dropped;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    dropped.swap(s.waiting);
  }
  // Outside the lock: the running jobs' stop callbacks and the dropped captures may take locks
  // of their owner.
  s.stop.request_stop();
  dropped.clear();
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(s.mu);
  // With jobs running on threads A and B, a Close called from A waits only for B.
  s.cv.wait(lk, [&] {
    return std::all_of(s.running.begin(), s.running.end(), [&](auto id) { return id == self; });
  });
}

std::size_t JobGroup::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting.size();
}

}  // namespace utils
