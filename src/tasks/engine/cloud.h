// The two loops between the task table and the cloud task service. CloudPull stores the
// site's waiting cloud tasks (where the dispatchers find them) and acknowledges each stored one
// as dispatched; CloudPush reports every ended task: cloud tasks with their end status, local
// ones as external tasks, marking each synchronised once its report succeeded. Every failure is
// logged and retried in a later cycle; neither loop stops on an error. Each cycle begins one
// full interval after the previous one ended.
//
// Thread-safety: each loop's cycles are timers of the process's scheduler (a test that hands in
// its own pause gets a thread of its own); Stop (and the destructor) ends it at its next wait
// and waits for a running cycle.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "tasks/engine/dispatch.h"
#include "types/task.h"

namespace engine {

class CloudPull final : public Loop {
 public:
  CloudPull(std::shared_ptr<types::TaskClient> client,
            std::shared_ptr<types::CloudTaskService> taskSvc, types::UUID orgID, types::UUID siteID,
            std::chrono::nanoseconds pollingInterval = std::chrono::seconds(60), Pause pause = {});
  ~CloudPull() override { Stop(); }
  void Start() override;
  void Stop() override;
  // One pull: fetch, store, acknowledge.
  void PullOnce();

 private:
  std::shared_ptr<types::TaskClient> client_;
  std::shared_ptr<types::CloudTaskService> taskSvc_;
  types::UUID orgID_, siteID_;
  std::chrono::nanoseconds pollingInterval_;
  Pause pause_;
  std::jthread loop_;
  utils::Periodic timer_;  // last: stopped before the members it uses
};

class CloudPush final : public Loop {
 public:
  CloudPush(types::UUID orgID, types::UUID siteID, std::shared_ptr<types::TaskClient> client,
            std::shared_ptr<types::UnSynchronizedTaskService> taskSvc,
            std::chrono::nanoseconds interval = std::chrono::seconds(60),
            std::chrono::nanoseconds rateLimit = std::chrono::seconds(2), Pause pause = {});
  ~CloudPush() override { Stop(); }
  void Start() override;
  void Stop() override;
  // One push cycle; false when the stop came during its pauses.
  bool PushOnce(std::stop_token st = {});

 private:
  errors::Status syncCloudTask(const types::UnSynchronizedCloudTask& t);
  errors::Status syncLocalTask(const types::UnSynchronizedLocalTask& t);

  types::UUID orgID_, siteID_;
  std::shared_ptr<types::TaskClient> client_;
  std::shared_ptr<types::UnSynchronizedTaskService> taskSvc_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds rateLimit_;
  Pause pause_;
  std::jthread loop_;
  utils::Periodic timer_;  // last: stopped before the members it uses
};

// The external task that reports a local one, or "[mapToExternalTaskStatus] invalid task
// status" / "[mapToExternalTaskType] invalid task type".
errors::Result<types::ExternalTask> MapToExternalTask(const types::UUID& orgID,
                                                      const types::UUID& siteID,
                                                      const types::UnSynchronizedLocalTask& t);

}  // namespace engine
