/*
 * Reads the waiting tasks of a kind and writes end statuses for the typed dispatch services.
 * FindTasks gets a page of rows copied out of a read transaction, decodes the payloads after it
 * and passes the bad ones to failUndecodable, which ends them one by one through setEndStatus.
 * Each of those runs in a write transaction of its own, so one failure leaves the others standing.
 */
#include "database/sql/tasks/dispatch.h"

#include <optional>

#include "base/log/log.h"
#include "base/text/text.h"
#include "database/sql/tasks/tasks.h"

namespace sql::detail {

namespace {

// The window count is taken before the limit cuts the result, so each row carries the full number:
// with 250 waiting tasks and a limit of 100, all 100 rows say 250. An offset past the last task
// yields no row and so a Total of 0.
constexpr std::string_view kFindDispatched =
    "\n\t\tSELECT\n\t\t    id,\n\t\t    target,\n\t\t    payload,\n\t\t    COUNT(*) OVER()\n\t\t"
    "FROM task\n\t\tWHERE task_type_id = ? AND task_status_id = ?\n\t\t"
    "ORDER BY created_at ASC\n\t\t";

constexpr std::string_view kSetStatus =
    "\n\t\tUPDATE task\n\t\tSET task_status_id = ?,\n\t\t    updated_at = ?\n\t\tWHERE id = ?\n\t";

// A cast would not do, since the numberings differ: 5 is unsupported in the table but no valid end
// status.
std::optional<types::TaskStatus> storedStatus(types::TaskEndStatus s) {
  switch (s) {
    case types::TaskEndStatus::kCanceled:
      return types::TaskStatus::kCanceled;
    case types::TaskEndStatus::kDone:
      return types::TaskStatus::kDone;
    case types::TaskEndStatus::kFailed:
      return types::TaskStatus::kFailed;
    case types::TaskEndStatus::kUnsupported:
      return types::TaskStatus::kUnsupported;
  }
  return std::nullopt;
}

}  // namespace

void logFetching(types::TaskType type) {
  logging::Debugf("[FindTasks] fetching tasks of type {} - {}", static_cast<int>(type),
                  text::Quote(types::String(type)));
}

void logFetched(std::size_t count, types::TaskType type) {
  logging::Debugf("[FindTasks] fetched {} tasks of type {} - {}", count, static_cast<int>(type),
                  text::Quote(types::String(type)));
}

errors::Result<DispatchedRows> findDispatchedRows(DB& db, types::TaskType type, std::int64_t limit,
                                                  std::int64_t offset) {
  auto tx = db.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  EndTx end(*tx);
  std::string query(kFindDispatched);
  query += FormatLimitOffset(limit, offset);
  auto st = tx->Prepare(query);
  if (!st) return errors::Fail(st.error());
  if (auto b = st->BindAll(static_cast<int64_t>(type),
                           static_cast<int64_t>(types::TaskStatus::kDispatched));
      !b) {
    return errors::Fail(b.error());
  }
  DispatchedRows out;
  while (true) {
    auto row = st->Step();
    if (!row) return errors::Fail(row.error());
    if (!*row) break;
    // A malformed ID fails the whole page, whereas a bad payload costs just its own task.
    auto id = types::ParseUUID(st->Text(0));
    if (!id) return errors::Fail(id.error());
    out.Rows.push_back({*id, std::string(st->Text(1)), std::string(ColumnBytes(*st, 2))});
    out.Total = st->Int64(3);
  }
  return out;
}

std::int64_t failUndecodable(DB& db, types::TaskType type,
                             const std::vector<UndecodablePayload>& tasks) {
  std::int64_t ended = 0;
  for (const auto& t : tasks) {
    const std::string id = UUIDText(t.ID);
    logging::Errorf(
        "[FindTasks] the payload of task {} of type {} - {} cannot be decoded, the task ends as "
        "failed: {}",
        id, static_cast<int>(type), text::Quote(types::String(type)), t.Reason.Message());
    // A task that could not be ended is still DISPATCHED, so it stays out of the count that
    // FindTasks subtracts from Total and can come up again at the next fetch.
    if (auto st = setEndStatus(db, t.ID, types::TaskEndStatus::kFailed); !st) {
      logging::Errorf("[FindTasks] could not end task {} as failed: {}", id, st.error().Message());
      continue;
    }
    ++ended;
  }
  return ended;
}

errors::Status setEndStatus(DB& db, const types::UUID& task_id, types::TaskEndStatus status) {
  auto stored = storedStatus(status);
  if (!stored) return errors::Fail("invalid task end status");
  auto tx = db.Begin(true);
  if (!tx) return errors::Fail(tx.error());
  EndTx end(*tx);
  if (auto st = tx->Exec(kSetStatus, static_cast<int64_t>(*stored), NullTime{tx->Now()}.Value(),
                         UUIDText(task_id));
      !st) {
    return st;
  }
  // The task will not run again: its device passwords have no further use.
  if (auto st = clearPayloadSecrets(*tx, task_id); !st) return st;
  // Status and blanked payload are committed together, so no reader sees an ended task that this
  // call has yet to blank.
  return tx->Commit();
}

}  // namespace sql::detail
