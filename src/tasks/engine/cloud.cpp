/*
 * Carries tasks both ways between the cloud service and the task store. Pulling stores an offered
 * task and then acknowledges it; pushing reports an ended task and then marks it. The second step
 * runs after the first succeeded, so a failure in between repeats work in a later cycle instead of
 * skipping the task. Both classes share one scheme: with a pause handed in, Start runs the cycles
 * on a thread of its own, otherwise on a scheduler timer, and Stop ends whichever was used.
 */
#include "tasks/engine/cloud.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/threadname.h"

namespace engine {
namespace {

std::string Quoted(const types::UUID& id) { return text::Quote(boost::uuids::to_string(id)); }

// Puts the context before the cause's text, as in "[syncLocalTask] failed to map task,
// [mapToExternalTaskType] invalid task type".
errors::Error WithCause(const errors::Error& cause, std::string context) {
  return errors::Error::WithText(cause, context + ", " + cause.what());
}

// canceled 1 -> 1, done 2 -> 3, failed 3 -> 4, unsupported 4 -> 5.
std::optional<std::int64_t> ServiceStatus(types::TaskEndStatus s) {
  // The update of a cloud task and the external task of a local one both cast this number to their
  // own status enum, so the two enums must agree on it. The skipped 2 is kDispatched, which the
  // pull sends.
  switch (s) {
    case types::TaskEndStatus::kCanceled:
      return 1;
    case types::TaskEndStatus::kDone:
      return 3;
    case types::TaskEndStatus::kFailed:
      return 4;
    case types::TaskEndStatus::kUnsupported:
      return 5;
  }
  return std::nullopt;
}

// Three kinds of local task have an external counterpart; any other, such as kConfigureDevice,
// gives nullopt, which MapToExternalTask turns into an error.
std::optional<types::ExternalTaskType> ExternalType(types::TaskType t) {
  switch (t) {
    case types::TaskType::kAddDeviceToSite:
      return types::ExternalTaskType::kAddDevice;
    case types::TaskType::kDiscoverAndAddDevice:
      return types::ExternalTaskType::kDiscoverAndAddDevice;
    case types::TaskType::kAddDeviceToSiteV2:
      return types::ExternalTaskType::kAddDeviceV2;
    default:
      return std::nullopt;
  }
}

}  // namespace

CloudPull::CloudPull(std::shared_ptr<types::TaskClient> client,
                     std::shared_ptr<types::CloudTaskService> taskSvc, types::UUID orgID,
                     types::UUID siteID, std::chrono::nanoseconds pollingInterval, Pause pause)
    : client_(std::move(client)),
      taskSvc_(std::move(taskSvc)),
      orgID_(orgID),
      siteID_(siteID),
      pollingInterval_(pollingInterval),
      pause_(std::move(pause)) {}

void CloudPull::Start() {
  if (!pause_) {
    timer_ = utils::Scheduler::Process().Every(pollingInterval_, pollingInterval_,
                                               [this](std::stop_token) { PullOnce(); });
    return;
  }
  loop_ = std::jthread([this](std::stop_token st) {
    utils::SetThreadName("task-pull");
    while (pause_(st, pollingInterval_)) PullOnce();
  });
}

// Covers both ways of starting and runs again from the destructor: a jthread that was not started
// or is already joined is not joinable, so that part does nothing. It must not be called from the
// loop's own thread, which would then try to join itself.
void CloudPull::Stop() {
  timer_.Stop();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void CloudPull::PullOnce() {
  auto tasks = client_->GetWaitingTasks(orgID_, siteID_);
  if (!tasks) {
    logging::Warnf("[Start] error occurred while fetching waiting tasks in the cloud, {}",
                   tasks.error().what());
    return;
  }
  for (const auto& t : *tasks) {
    // The store takes a re-offered task again without a second row, so each task it accepts
    // is acknowledged and the service stops offering it.
    if (auto st = taskSvc_->AddTask(t); !st) {
      logging::Errorf("[Start] failed to create cloud task {}, {}", Quoted(t.TaskID),
                      st.error().what());
      // Skips the acknowledgement: the service would otherwise stop offering a task that has no
      // row here.
      continue;
    }
    types::UpdateTask ack{.OrganizationID = orgID_,
                          .SiteID = siteID_,
                          .TaskID = t.TaskID,
                          .TaskStatus = types::UpdateTaskStatus::kDispatched};
    // A failed acknowledgement needs no undo: the row stays, and if the task is offered again
    // while it still runs, it is acknowledged then.
    if (auto st = client_->UpdateTaskStatus(ack); !st) {
      logging::Errorf("[Start] failed to update task status in the cloud for task {}, {}",
                      Quoted(t.TaskID), st.error().what());
    }
  }
}

CloudPush::CloudPush(types::UUID orgID, types::UUID siteID,
                     std::shared_ptr<types::TaskClient> client,
                     std::shared_ptr<types::UnSynchronizedTaskService> taskSvc,
                     std::chrono::nanoseconds interval, std::chrono::nanoseconds rateLimit,
                     Pause pause)
    : orgID_(orgID),
      siteID_(siteID),
      client_(std::move(client)),
      taskSvc_(std::move(taskSvc)),
      interval_(interval),
      rateLimit_(rateLimit),
      pause_(std::move(pause)) {}

void CloudPush::Start() {
  auto cycle = [this](std::stop_token st) {
    if (!PushOnce(st)) return false;
    logging::Debugf(
        "[Start] cloudpush routine has finished its run. Next run will take place in {} seconds",
        std::chrono::duration<double>(interval_).count());
    return true;
  };
  if (!pause_) {
    // Returning nullopt after a stop ends the timer; returning the interval arms the next cycle.
    timer_ = utils::Scheduler::Process().Start(
        interval_, [this, cycle](std::stop_token st) -> utils::Scheduler::Next {
          if (!cycle(st)) return std::nullopt;
          return interval_;
        });
    return;
  }
  // The thread keeps its own copy of cycle, a local of Start that is gone once Start returns.
  loop_ = std::jthread([this, cycle](std::stop_token st) {
    utils::SetThreadName("task-push");
    while (pause_(st, interval_)) {
      if (!cycle(st)) return;
    }
  });
}

void CloudPush::Stop() {
  timer_.Stop();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

bool CloudPush::PushOnce(std::stop_token st) {
  auto cloud = taskSvc_->FindCloudTasks();
  if (!cloud) {
    logging::Errorf("[Start] cloudpush routine failed to fetch unsynced cloud tasks, {}",
                    cloud.error().what());
    // True although nothing was sent, because false would end the loop. The local tasks are not
    // asked for either and wait for a later cycle.
    return true;
  }
  logging::Debugf("[Start] cloudpush routine found {} unsynced cloud tasks", cloud->size());
  for (const auto& t : *cloud) {
    if (auto s = syncCloudTask(t); !s) {
      logging::Errorf("[Start] cloudpush routine failed to sync task {}, {}", Quoted(t.ID),
                      s.error().what());
    }
    // The pause also follows a failed task and the last one: four cloud and two local tasks at 2
    // seconds add 12 seconds to a cycle. When a stop cuts it short, the tasks not yet reached stay
    // unmarked.
    if (!(pause_ ? pause_(st, rateLimit_) : utils::Sleep(st, rateLimit_))) return false;
  }
  auto local = taskSvc_->FindLocalTasks();
  if (!local) {
    logging::Errorf("[Start] cloudpush routine failed to fetch unsynced local tasks, {}",
                    local.error().what());
    return true;
  }
  logging::Debugf("[Start] cloudpush routine found {} unsynced local tasks", local->size());
  for (const auto& t : *local) {
    if (auto s = syncLocalTask(t); !s) {
      logging::Errorf("[Start] cloudpush routine failed to sync task {}, {}", Quoted(t.ID),
                      s.error().what());
    }
    if (!(pause_ ? pause_(st, rateLimit_) : utils::Sleep(st, rateLimit_))) return false;
  }
  return true;
}

errors::Status CloudPush::syncCloudTask(const types::UnSynchronizedCloudTask& t) {
  auto status = ServiceStatus(t.Status);
  if (!status) {
    return errors::Fail(
        "[syncCloudTask] failed to map task, [mapToUpdateTaskStatus] invalid task status");
  }
  types::UpdateTask u{.OrganizationID = orgID_,
                      .SiteID = siteID_,
                      .TaskID = t.ID,
                      .TaskStatus = static_cast<types::UpdateTaskStatus>(*status)};
  if (auto s = client_->UpdateTaskStatus(u); !s) {
    return tl::unexpected(WithCause(
        s.error(),
        fmt::format("[syncCloudTask] failed to update task {} in the cloud", Quoted(t.ID))));
  }
  // Marked after the report, since a task marked first would not be found again if the report
  // failed. When the marking itself fails, the same status is sent once more in a later cycle.
  return taskSvc_->SetSynchronized(t.ID);
}

errors::Status CloudPush::syncLocalTask(const types::UnSynchronizedLocalTask& t) {
  auto ext = MapToExternalTask(orgID_, siteID_, t);
  if (!ext) return tl::unexpected(WithCause(ext.error(), "[syncLocalTask] failed to map task"));
  if (auto s = client_->PostExternalTask(*ext); !s) {
    return tl::unexpected(WithCause(
        s.error(),
        fmt::format("[syncLocalTask] failed to post external task to cloud {}", Quoted(t.ID))));
  }
  return taskSvc_->SetSynchronized(t.ID);
}

// The status is checked before the type, so a task with both invalid fails with the status error.
errors::Result<types::ExternalTask> MapToExternalTask(const types::UUID& orgID,
                                                      const types::UUID& siteID,
                                                      const types::UnSynchronizedLocalTask& t) {
  auto status = ServiceStatus(t.Status);
  if (!status) return errors::Fail("[mapToExternalTaskStatus] invalid task status");
  auto type = ExternalType(t.Type);
  if (!type) return errors::Fail("[mapToExternalTaskType] invalid task type");
  return types::ExternalTask{.OrganizationID = orgID,
                             .SiteID = siteID,
                             .GroupID = t.GroupID,
                             .TaskID = t.ID,
                             .TargetID = t.TargetID,
                             .TaskType = *type,
                             .TaskStatus = static_cast<types::ExternalTaskStatus>(*status),
                             .CreatedAt = t.CreatedAt};
}

}  // namespace engine
