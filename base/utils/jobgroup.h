// The jobs one owner puts on a pool it does not own (a pool shared by several components): such
// a job may wait in the pool's queue or timer long after its owner has gone, and it would then
// run on freed memory. Close (and the destructor) drops every job of the group that has not
// started (its captures go at once; the pool keeps a small stub that does nothing), requests the
// stop on the running ones and waits for them, so that no job outlives its owner:
//
//   class Collector {
//     ...
//     utils::JobGroup retries_{runner->retries()};  // after the members its jobs use
//   };
//   retries_.SubmitAfter(2s, [this](std::stop_token st) { Retry(st); });
//   ~Collector() { retries_.Close(); ... }
//
// A job receives a token that is stopped by Close and by the pool's Stop. The pool must outlive
// the group's last submit; Close never touches the pool.
//
// Thread-safety: every method may be called from any thread, and a job may submit further jobs
// of its group. A job that closes its own group does not wait for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/utils/pool.h"

namespace utils {

class JobGroup {
 public:
  explicit JobGroup(WorkerPool& pool);
  ~JobGroup() { Close(); }
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // As the pool's; false (the job dropped) once Close has begun or when the pool refuses.
  bool Submit(WorkerPool::Job job);
  bool SubmitAfter(std::chrono::nanoseconds delay, WorkerPool::Job job);
  // Drops what has not started, stops the running jobs and waits for their ends; later submits
  // are refused. Idempotent.
  void Close();

  // Jobs submitted that have neither started nor been dropped (tests).
  std::size_t Pending() const;

  struct State;

 private:
  bool Add(std::chrono::nanoseconds delay, WorkerPool::Job job);

  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace utils
