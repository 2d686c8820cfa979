#include "devices/jobs.h"

#include <atomic>
#include <optional>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/memory.h"
#include "base/utils/utils.h"
#include "devices/inspect_job.h"

namespace devices {

namespace {

std::string Describe(const common::DiscoveredDevice& d) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", d.Serial, d.IP, d.HTTPPort, d.HTTPSPort,
                     d.Protocol, d.DeviceType, d.ModelName);
}

}  // namespace

struct JobsHandler::Flight {
  std::shared_ptr<Running> job;
  std::chrono::steady_clock::time_point began;
  std::unique_ptr<InspectJob> run;  // made when a worker first takes the job
  std::mutex mu;
  utils::Periodic pause;  // the retry pause under way; under mu
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
};

JobsHandler::JobsHandler(InspectionDeps deps, InspectionSettings settings)
    : deps_(std::move(deps)),
      settings_(std::move(settings)),
      pool_({.threads = static_cast<std::size_t>(std::max<std::int64_t>(settings_.workers, 1)),
             .name = "inspection"}) {}

void JobsHandler::StartLogPeriodically() {
  log_ = utils::Scheduler::Process().Every(
      settings_.statisticsInterval, settings_.statisticsInterval, [this](std::stop_token) {
        logging::Debugf("Waiting for lock for startLogPeriodically");
        std::string line = LogLine();
        logging::Infof("{}", line);
        logging::Debugf("Released lock for startLogPeriodically");
      });
}

std::string JobsHandler::LogLine() {
  std::lock_guard g(jobsLock_);
  return fmt::format(
      "Inspections discovered:{} started:{} completed:{} aborted:{} maxjobs:{} avgjob:{}",
      discoveredRequests.LoadString(), started.LoadString(), completed.LoadString(),
      aborted.LoadString(), maxRunningJobsStatistics_,
      text::FormatDuration(averageCompletedPipelineTime_));
}

std::int64_t JobsHandler::MaxRunningJobs() {
  std::lock_guard g(jobsLock_);
  return maxRunningJobsStatistics_;
}

std::chrono::nanoseconds JobsHandler::AverageCompletedPipelineTime() {
  std::lock_guard g(jobsLock_);
  return averageCompletedPipelineTime_;
}

std::size_t JobsHandler::RunningJobs() {
  std::lock_guard g(jobsLock_);
  return jobs_.size();
}

bool JobsHandler::WaitIdle(std::chrono::nanoseconds deadline) {
  std::unique_lock l(jobsLock_);
  return jobsChanged_.wait_for(l, deadline, [&] { return jobs_.empty() || stopping_; }) &&
         !stopping_;
}

void JobsHandler::StartInspectJob(const common::DiscoveredDevice& device, bool force,
                                  bool discovered) {
  std::lock_guard start(newJobLock_);
  if (discovered) discoveredRequests.AddEvent();
  logging::Debugf("Trying to start inspect job for {} force={} discovered={}", Describe(device),
                  force, discovered);
  std::unique_lock l(jobsLock_);
  if (stopping_) return;
  if (auto it = jobs_.find(device.Serial); it != jobs_.end()) {
    if (!force) {
      logging::Debugf("Job for {} is already running and force not specified - Ignored",
                      device.Serial);
      return;
    }
    logging::Debugf("Job for {} is already running, but force was specified so we cancel it",
                    device.Serial);
    auto old = it->second;
    old->cancel.request_stop();
    jobsChanged_.wait(l, [&] { return old->done || stopping_; });
  }
  // A full house waits for a job to end: discovery of a large range must not start a thread
  // per answering address at once.
  jobsChanged_.wait(
      l, [&] { return stopping_ || static_cast<std::int64_t>(jobs_.size()) < settings_.maxJobs; });
  if (stopping_) return;
  auto job = std::make_shared<Running>();
  job->device = device;
  job->discovered = discovered;
  job->forced = force;
  jobs_[device.Serial] = job;
  maxRunningJobsStatistics_ =
      std::max(maxRunningJobsStatistics_, static_cast<std::int64_t>(jobs_.size()));
  auto flight = std::make_shared<Flight>();
  flight->job = job;
  bool queued = pool_.Submit([this, flight](std::stop_token) { Continue(flight); });
  if (!queued) {
    jobs_.erase(device.Serial);
    job->done = true;
  }
}

void JobsHandler::Continue(const std::shared_ptr<Flight>& f) {
  auto stop = f->job->cancel.get_token();
  if (!f->run) {
    f->began = std::chrono::steady_clock::now();
    if (stop.stop_requested()) return RemoveJob(f->job, f->began);
    f->run =
        std::make_unique<InspectJob>(*this, f->job->device, f->job->discovered, f->job->forced);
    // Registered once, before any pause: once a pause is armed, its timer may resume the job on
    // another worker at once, and that worker must be the only one touching the flight.
    f->onCancel.emplace(stop, [f] {
      std::lock_guard l(f->mu);
      f->pause.Wake();
    });
  }
  for (;;) {
    auto pause = f->run->Resume(stop);
    if (!pause) break;
    // The pause is a timer that queues the job again, not a worker that waits through it.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto resume = [this, f, once] {
      if (once->exchange(true)) return;
      if (!pool_.Submit([this, f](std::stop_token) { Continue(f); })) Continue(f);  // stopping
    };
    bool armed = false;
    {
      std::lock_guard l(f->mu);
      f->pause = retryTimer_ ? retryTimer_(*pause, resume)
                             : utils::Scheduler::Process().Start(*pause, [resume](std::stop_token) {
                                 resume();
                                 return utils::Scheduler::Next();
                               });
      armed = f->pause.Active();
      if (armed && stop.stop_requested()) f->pause.Wake();
    }
    if (armed) return;
    utils::Sleep(stop, *pause);  // no timer to be had (the scheduler has stopped)
  }
  f->run.reset();
  f->onCancel.reset();
  {
    std::lock_guard l(f->mu);
    f->pause = utils::Periodic();
  }
  RemoveJob(f->job, f->began);
}

void JobsHandler::RemoveJob(const std::shared_ptr<Running>& job,
                            std::chrono::steady_clock::time_point began) {
  const std::string& serial = job->device.Serial;
  bool idle = false;
  logging::Debugf("Waiting for lock for removeJob for {}", serial);
  {
    std::lock_guard g(jobsLock_);
    logging::Debugf("Took lock for removeJob for {}", serial);
    averageCompletedPipelineTime_ =
        (std::chrono::steady_clock::now() - began + averageCompletedPipelineTime_) / 2;
    if (auto it = jobs_.find(serial); it != jobs_.end() && it->second == job) jobs_.erase(it);
    logging::Debugf("Device inspection job for {} was completely done and removed", serial);
    job->done = true;
    idle = jobs_.empty();
    // Under the lock: Stop may end the handler as soon as the last job is gone.
    jobsChanged_.notify_all();
  }
  logging::Debugf("Released lock for removeJob for {}", serial);
  if (idle) utils::ReturnFreedMemory();  // the end of a run of inspections
}

void JobsHandler::Stop() {
  {
    std::lock_guard g(jobsLock_);
    stopping_ = true;
    for (auto& [serial, job] : jobs_) job->cancel.request_stop();
  }
  jobsChanged_.notify_all();
  pool_.Stop();  // joins; queued jobs end at once
  {
    // Jobs that were pausing end on their (woken) timers.
    std::unique_lock l(jobsLock_);
    jobsChanged_.wait(l, [&] { return jobs_.empty(); });
  }
  log_.Stop();
}

}  // namespace devices
