// The task store's two services for the cloud task service.
//
// CloudTaskService stores a task fetched from the cloud so that the dispatcher of its kind
// runs it like a local one. A task that is already stored is left as it is. While it is still
// DISPATCHED AddTask succeeds, so that the caller acknowledges it to the cloud again (which
// then stops offering it). An ended one is put back into the outbox, so that its end status is
// reported again, and AddTask answers ErrTaskEnded: acknowledging it as dispatched now would
// set the cloud's state back from the end status it may already hold.
//
// UnSynchronizedTaskService serves the push loop from the outbox "task_unsynchronized": the
// ended tasks whose outcome the cloud has not received, cloud and local ones apart, oldest
// first, and the removal of a reported task from the outbox. Tasks still DISPATCHED stay in
// the outbox without being listed.
//
// Both keep no state besides the handle and are safe from any thread.
#pragma once

#include <memory>
#include <vector>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "types/task.h"

namespace sql {

// A task offered again after it ended; its end status goes out again with the next push.
inline const errors::Sentinel ErrTaskEnded{"task has already ended"};

class CloudTaskService final : public types::CloudTaskService {
 public:
  explicit CloudTaskService(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Stores the task (source CLOUD, status DISPATCHED, the cloud's task and group IDs) with its
  // outbox row.
  errors::Status AddTask(const types::CloudTask& task) override;

 private:
  std::shared_ptr<DB> db_;
};

class UnSynchronizedTaskService final : public types::UnSynchronizedTaskService {
 public:
  explicit UnSynchronizedTaskService(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Ended cloud tasks in the outbox with their end status; "invalid task status" (and no
  // list) when a listed row holds a status outside 2 to 5.
  errors::Result<std::vector<types::UnSynchronizedCloudTask>> FindCloudTasks() override;
  // Ended local tasks in the outbox, as FindCloudTasks.
  errors::Result<std::vector<types::UnSynchronizedLocalTask>> FindLocalTasks() override;
  // Removes the task from the outbox (its task row stays); an ID not there changes nothing.
  errors::Status SetSynchronized(const types::UUID& task_id) override;

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace sql
