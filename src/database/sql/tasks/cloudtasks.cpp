/*
 * Stores tasks offered by the cloud and works through task_unsynchronized, the table of task ids
 * whose end status is still to be reported. AddTask creates a new task, or puts the id of one
 * already stored into that table. The finders join the table with task and return the entries that
 * have ended, and SetSynchronized removes an entry once it has been dealt with. Each method runs
 * in one transaction of its own, so the database is the only state they share.
 */
#include "database/sql/tasks/cloudtasks.h"

#include <fmt/format.h>

#include <optional>

#include "base/log/log.h"
#include "database/sql/tasks/tasks.h"

namespace sql {

namespace {

// The second parameter is the status to leave out. AddTask may queue a task that is still
// dispatched; its row stays hidden here until the status changes.
constexpr std::string_view kFindCloudTasks =
    "\n\t\tSELECT\n\t\t    task.id,\n\t\t    task_status_id\n\t\tFROM task_unsynchronized\n\t\t"
    "INNER JOIN task USING(id)\n\t\tWHERE task_source_id = ? AND task_status_id != ?\n\t\t"
    "ORDER BY created_at ASC;";

// FindLocalTasks reads these columns by position, 0 for task.id up to 5 for created_at, so a
// change of order here needs the same change there.
constexpr std::string_view kFindLocalTasks =
    "\n\t\tSELECT\n\t\t    task.id,\n\t\t    task_type_id,\n\t\t    task_group,\n\t\t"
    "    target,\n\t\t    task_status_id,\n\t\t    created_at\n\t\tFROM task_unsynchronized\n\t\t"
    "INNER JOIN task USING(id)\n\t\tWHERE task_source_id = ? AND task_status_id != ?\n\t\t"
    "ORDER BY created_at ASC;";

constexpr std::string_view kDeleteUnsynchronized =
    "\n\t\tDELETE FROM task_unsynchronized\n\t\tWHERE id = ?\n\t";

// Turns a stored status number into an end status. kDispatched and unknown numbers give an error;
// the finders' queries already filter out kDispatched.
errors::Result<types::TaskEndStatus> endStatus(int64_t stored) {
  switch (static_cast<types::TaskStatus>(stored)) {
    case types::TaskStatus::kDone:
      return types::TaskEndStatus::kDone;
    case types::TaskStatus::kFailed:
      return types::TaskEndStatus::kFailed;
    case types::TaskStatus::kCanceled:
      return types::TaskEndStatus::kCanceled;
    case types::TaskStatus::kUnsupported:
      return types::TaskEndStatus::kUnsupported;
    default:
      return errors::Fail("invalid task status");
  }
}

// Runs one of the finders' queries and hands every row to scan.
template <class Row, class Scan>
errors::Result<std::vector<Row>> findEnded(DB& db, std::string_view query, types::TaskSource src,
                                           Scan scan) {
  auto tx = db.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  detail::EndTx end(*tx);
  // Declared after tx and end, so it is destroyed before them: a statement must be gone before its
  // connection returns to the pool.
  auto st = tx->Prepare(query);
  if (!st) return errors::Fail(st.error());
  // BindAll demands exactly as many values as the query has parameters, so a query passed in needs
  // these two, source first and excluded status second.
  if (auto b = st->BindAll(static_cast<int64_t>(src),
                           static_cast<int64_t>(types::TaskStatus::kDispatched));
      !b) {
    return errors::Fail(b.error());
  }
  std::vector<Row> out;
  while (true) {
    auto row = st->Step();
    if (!row) return errors::Fail(row.error());
    if (!*row) break;
    // scan has to copy what it keeps, since text read from the row is valid only until the next
    // Step. One row it cannot convert fails the whole call, and the rows gathered so far are
    // dropped.
    auto r = scan(*st);
    if (!r) return errors::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

errors::Status CloudTaskService::AddTask(const types::CloudTask& cloud) {
  types::Task task;
  task.ID = cloud.TaskID;
  task.GroupID = cloud.GroupID;
  task.TargetID = cloud.TargetID;
  task.Status = types::TaskStatus::kDispatched;
  task.Type = cloud.Payload.TaskType();
  task.Source = types::TaskSource::kCloud;
  task.Payload = cloud.Payload;

  // The lookup and the write that depends on it share this transaction.
  auto tx = db_->Begin(true);
  if (!tx) return errors::Fail(tx.error());
  detail::EndTx end(*tx);
  const std::string id = detail::UUIDText(task.ID);
  auto stored = tx->QueryRow("SELECT task_status_id FROM task WHERE id = ?", id);
  if (stored) {
    // Offered again: the cloud has not taken our acknowledgement. Keep the stored task and
    // report its end status once more when it has one.
    const auto status = stored->Int();
    // A status that cannot be read as an integer counts as ended too.
    const bool ended =
        !status || *status != static_cast<std::int64_t>(types::TaskStatus::kDispatched);
    if (!ended) logging::Infof("[AddTask] task {} is already stored, acknowledging it again", id);
    // The id may still be queued from an earlier offer; OR IGNORE turns that conflict into a no-op
    // instead of an error.
    if (auto st = tx->Exec("INSERT OR IGNORE INTO task_unsynchronized (id) VALUES (?)", id); !st) {
      return st;
    }
    // Commit comes before the ErrTaskEnded return below: the caller gets an error, yet the queued
    // id must persist for the finders to report it.
    if (auto st = tx->Commit(); !st) return st;
    if (ended) {
      return errors::Fail(errors::Error::Of(
          ErrTaskEnded,
          fmt::format("task {} has already ended, its end status is reported again", id)));
    }
    return errors::Ok();
  }
  // Only a missing row means a new task. Any other lookup error is passed on, so that a failed
  // read does not lead to an insert.
  if (!stored.error().Is(ErrNoRows)) return errors::Fail(stored.error());
  if (auto st = detail::createTask(*tx, task); !st) return st;
  return tx->Commit();
}

errors::Result<std::vector<types::UnSynchronizedCloudTask>>
UnSynchronizedTaskService::FindCloudTasks() {
  return findEnded<types::UnSynchronizedCloudTask>(
      *db_, kFindCloudTasks, types::TaskSource::kCloud,
      [](const Stmt& st) -> errors::Result<types::UnSynchronizedCloudTask> {
        types::UnSynchronizedCloudTask t;
        auto id = types::ParseUUID(st.Text(0));
        if (!id) return errors::Fail(id.error());
        t.ID = *id;
        auto status = endStatus(st.Int64(1));
        if (!status) return errors::Fail(status.error());
        t.Status = *status;
        return t;
      });
}

errors::Result<std::vector<types::UnSynchronizedLocalTask>>
UnSynchronizedTaskService::FindLocalTasks() {
  return findEnded<types::UnSynchronizedLocalTask>(
      *db_, kFindLocalTasks, types::TaskSource::kLocal,
      [](const Stmt& st) -> errors::Result<types::UnSynchronizedLocalTask> {
        types::UnSynchronizedLocalTask t;
        auto id = types::ParseUUID(st.Text(0));
        if (!id) return errors::Fail(id.error());
        t.ID = *id;
        t.Type = static_cast<types::TaskType>(st.Int64(1));
        auto group = types::ParseUUID(st.Text(2));
        if (!group) return errors::Fail(group.error());
        t.GroupID = *group;
        // Copied into a string because the view from Text ends with the next Step.
        t.TargetID = std::string(st.Text(3));
        auto status = endStatus(st.Int64(4));
        if (!status) return errors::Fail(status.error());
        t.Status = *status;
        NullTime created;
        if (auto s = created.Scan(st.Column(5)); !s) return errors::Fail(s.error());
        t.CreatedAt = created.time;
        return t;
      });
}

// Removes only the queue entry; the row in task stays. An id that is not queued matches nothing,
// which SQLite does not treat as an error, and AddTask can queue the same id again later.
errors::Status UnSynchronizedTaskService::SetSynchronized(const types::UUID& task_id) {
  auto tx = db_->Begin(true);
  if (!tx) return errors::Fail(tx.error());
  detail::EndTx end(*tx);
  if (auto st = tx->Exec(kDeleteUnsynchronized, detail::UUIDText(task_id)); !st) return st;
  return tx->Commit();
}

}  // namespace sql
