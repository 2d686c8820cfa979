#include "devices/jobs.h"

#include "devices/inspect_job.h"
#include "pkg/log/log.h"
#include "pkg/text/text.h"
#include "pkg/utils/memory.h"
#include "pkg/utils/utils.h"

namespace devices {

namespace {

std::string Describe(const common::DiscoveredDevice& d) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", d.Serial, d.IP, d.HTTPPort, d.HTTPSPort,
                     d.Protocol, d.DeviceType, d.ModelName);
}

}  // namespace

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
  return fmt::format("Inspections discovered:{} started:{} completed:{} aborted:{} maxjobs:{} avgjob:{}",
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
  jobsChanged_.wait(l, [&] {
    return stopping_ || static_cast<std::int64_t>(jobs_.size()) < settings_.maxJobs;
  });
  if (stopping_) return;
  auto job = std::make_shared<Running>();
  job->device = device;
  job->discovered = discovered;
  job->forced = force;
  jobs_[device.Serial] = job;
  maxRunningJobsStatistics_ =
      std::max(maxRunningJobsStatistics_, static_cast<std::int64_t>(jobs_.size()));
  bool queued = pool_.Submit([this, job](std::stop_token) {
    auto began = std::chrono::steady_clock::now();
    auto stop = job->cancel.get_token();
    if (!stop.stop_requested()) {
      InspectJob run(*this, job->device, job->discovered, job->forced);
      run.Run(stop);
    }
    RemoveJob(job, began);
  });
  if (!queued) {
    jobs_.erase(device.Serial);
    job->done = true;
  }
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
  }
  jobsChanged_.notify_all();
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
  log_.Stop();
}

}  // namespace devices
