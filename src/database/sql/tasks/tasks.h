// The task table and the local task service.
//
// Every task the site carries out is a row of "task" (payload as JSON, UUIDs in their
// canonical lower-case text form, times through NullTime), and every new row gets its row in
// the outbox "task_unsynchronized" in the same transaction (cloudtasks.h reads the outbox,
// dispatch.h runs the tasks). TaskService is what the management API uses: it stores a batch
// of local tasks as one group, summarises a group and lists tasks by filter.
//
// TaskService keeps no state besides the handle and is safe from any thread; its writes take
// the database's single writer lock, its reads run in read transactions of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "types/task.h"

namespace sql {

class TaskService {
 public:
  explicit TaskService(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Stores every task in one write transaction under one new group ID (all or nothing) and
  // returns them as stored, in the given order, with the transaction's time stamps.
  errors::Result<std::vector<std::shared_ptr<types::Task>>> AddLocalTasks(
      const std::vector<types::LocalTask>& tasks);

  // Per-status counts and targets of one group; "group ID could not be found" when no task
  // carries it.
  errors::Result<std::shared_ptr<types::TaskGroupSummary>> GetGroupSummary(
      const types::UUID& group_id);

  struct FoundTasks {
    std::vector<std::shared_ptr<types::Task>> Tasks;
    std::int64_t Total = 0;  // all matching tasks, before paging
  };
  // One page of the matching tasks, oldest first. A payload that does not decode is logged
  // and its task returned without payload. A positive Offset needs a positive Limit.
  errors::Result<FoundTasks> FindTasks(const types::TaskFilter& filter);

 private:
  std::shared_ptr<DB> db_;
};

// Shared by the task services of this package.
namespace detail {

// The canonical 36-character lower-case form.
std::string UUIDText(const types::UUID& id);
// A random (version 4) UUID; an error when the system's random source fails.
errors::Result<types::UUID> NewUUID();

// Inserts the task and its outbox row in the caller's write transaction and sets its
// CreatedAt and UpdatedAt to the transaction's time stamp. A task without payload is refused.
errors::Status createTask(Tx& tx, types::Task& task);

// The payload record of the kind, decoded from its stored JSON; "unknown task type" for a
// kind without payload. Kinds 11 and 13 give their empty record whatever the bytes hold.
errors::Result<types::Payloader> mapTaskPayload(types::TaskType type, std::string_view payload);

// Blanks the device passwords in the stored payload of an ended task (the other keys stay as
// they are). An unparsable payload of a kind that carries passwords is replaced by {}.
errors::Status clearPayloadSecrets(Tx& tx, const types::UUID& task_id);

// A text or blob column as bytes.
std::string_view ColumnBytes(const Stmt& s, int col);

// Ends the transaction on every way out: nothing after a commit, a failed rollback logged at
// WARN.
class EndTx {
 public:
  explicit EndTx(Tx& tx) : tx_(tx) {}
  EndTx(const EndTx&) = delete;
  EndTx& operator=(const EndTx&) = delete;
  ~EndTx();

 private:
  Tx& tx_;
};

}  // namespace detail

}  // namespace sql
