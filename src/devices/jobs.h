// Inspection jobs: at most one per device serial. A start request runs a new job unless one
// runs for the serial already (then it is dropped), or, when forced, cancels the running job
// and waits until that job has saved its record and removed itself. Each job runs the
// inspection pipeline (inspect_job.h) on a bounded worker pool and ends by saving what it
// found; a job cancelled before a worker took it ends without running. A retry's pause is a
// timer that hands the job back to the pool, so a waiting job holds no thread.
// Per-minute statistics of the jobs are logged at every statistics interval.
//
// Thread-safe. Lock order: the start lock before the jobs lock; a job's save and removal take
// the jobs lock alone, so a forced start waiting for a job always ends. Stop cancels every
// job, refuses new ones, joins the pool and waits for the jobs that were pausing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/utils/pool.h"
#include "base/utils/scheduler.h"
#include "devices/discovery/common/discovered.h"
#include "devices/inspection_settings.h"
#include "devices/repository.h"
#include "eventsource/eventsource.h"
#include "pkg/eventstat/eventstat.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/users/users.h"
#include "types/device.h"

namespace devices {

// What a job reaches through its handler.
struct InspectionDeps {
  eventsource::Handler* store = nullptr;
  Repository* repository = nullptr;
  std::shared_ptr<const users::Handler> users;
  // Null: Basic is never used.
  std::shared_ptr<httpnet::IAuthenticationObserver> authenticationObserver;
};

class JobsHandler {
 public:
  JobsHandler(InspectionDeps deps, InspectionSettings settings);
  ~JobsHandler() { Stop(); }
  JobsHandler(const JobsHandler&) = delete;
  JobsHandler& operator=(const JobsHandler&) = delete;

  // Starts the statistics log timer.
  void StartLogPeriodically();
  void StartInspectJob(const common::DiscoveredDevice& device, bool force, bool discovered);
  void Stop();

  // Statistics, for the log line and tests.
  std::string LogLine();
  std::int64_t MaxRunningJobs();
  std::chrono::nanoseconds AverageCompletedPipelineTime();
  std::size_t RunningJobs();
  // Workers running a job now: a job waiting for its retry holds none.
  std::size_t BusyWorkers() { return pool_.Busy(); }

  // The timer of a retry pause: calls resume once after the pause (or at once when the handle
  // is woken, on cancellation). By default the process's scheduler; tests set their own clock
  // before the first job.
  using RetryTimer =
      std::function<utils::Periodic(std::chrono::nanoseconds, std::function<void()> resume)>;
  void SetRetryTimer(RetryTimer timer) { retryTimer_ = std::move(timer); }
  // Waits until no job runs (tests, benchmarks); false when stopped first or at the deadline.
  bool WaitIdle(std::chrono::nanoseconds deadline);

  const InspectionDeps& Deps() const { return deps_; }
  const InspectionSettings& Settings() const { return settings_; }
  bool BasicAllowed() const {
    return deps_.authenticationObserver && deps_.authenticationObserver->IsBasicAllowed();
  }

  eventstat::EventStatistics started{};
  eventstat::EventStatistics aborted{};
  eventstat::EventStatistics completed{};
  eventstat::EventStatistics discoveredRequests{};

 private:
  friend class InspectJob;
  struct Running {
    common::DiscoveredDevice device;
    bool discovered = false;
    bool forced = false;
    std::stop_source cancel;
    bool done = false;  // under jobsLock_: removed from jobs_
  };
  // A job on its way: the pipeline, resumed after each retry pause.
  struct Flight;
  // Runs the job on until it ends or waits for a retry (then a timer resumes it).
  void Continue(const std::shared_ptr<Flight>& f);
  // Called by the job as the last thing it does.
  void RemoveJob(const std::shared_ptr<Running>& job, std::chrono::steady_clock::time_point began);

  InspectionDeps deps_;
  InspectionSettings settings_;

  std::mutex newJobLock_;
  std::mutex jobsLock_;
  std::condition_variable jobsChanged_;
  std::map<std::string, std::shared_ptr<Running>> jobs_;
  std::chrono::nanoseconds averageCompletedPipelineTime_{0};
  std::int64_t maxRunningJobsStatistics_ = 0;
  bool stopping_ = false;

  RetryTimer retryTimer_;
  utils::Periodic log_;
  // Last member: joined before anything its jobs use goes.
  utils::WorkerPool pool_;
};

}  // namespace devices
