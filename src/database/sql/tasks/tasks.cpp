/*
 * Writes tasks together with their outbox rows and reads them back as a group summary or a
 * filtered page. AddLocalTasks builds the whole batch in memory, then passes each task to
 * createTask inside one write transaction. The two reads prepare a single statement in a read
 * transaction and fold its rows into objects, where ColumnBytes and mapTaskPayload turn the stored
 * payload back into a typed record. Each service method declares EndTx right after Begin, so an
 * early error return still ends the transaction, and statements declared after it are destroyed
 * first.
 */
#include "database/sql/tasks/tasks.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/utils/cleanup.h"
#include "types/payloads.h"

namespace sql {

namespace {

// The nine placeholders are bound by position, so the argument array in createTask must keep the
// order of this column list.
constexpr std::string_view kInsertTask =
    "\n\t\tINSERT INTO task (\n\t\t\tid,\n\t\t    task_type_id,\n\t\t    task_source_id,\n\t\t"
    "    task_group,\n\t\t    target,\n\t\t    payload,\n\t\t    task_status_id,\n\t\t"
    "    created_at,\n\t\t    updated_at\n\t\t)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n\t";

constexpr std::string_view kInsertUnsynchronized =
    "\n\t\tINSERT INTO task_unsynchronized (\n\t\t\tid\n\t\t)\n\t\tVALUES (?)\n\t";

// One row per task: a target may hold any character, so the targets are never joined into
// one text and split again.
constexpr std::string_view kGroupSummary =
    "SELECT task_status_id, target FROM task WHERE task_group = ? ORDER BY task_status_id, rowid";

// Ends in an open WHERE that FindTasks completes. COUNT(*) OVER() is computed before LIMIT cuts
// the rows, so each row of a page carries the full match count as column 9. FindTasks reads the
// columns by number, so a new column here shifts its indexes.
constexpr std::string_view kFindTasks =
    "\n\t\tSELECT\n\t\t    id,\n\t\t    task_type_id,\n\t\t    task_source_id,\n\t\t"
    "    task_group,\n\t\t    target,\n\t\t    payload,\n\t\t    task_status_id,\n\t\t"
    "    created_at,\n\t\t    updated_at,\n\t\t    COUNT(*) OVER()\n\t\tFROM task\n\t\tWHERE ";

// The white space at both ends keeps the clause apart from the last condition and from a following
// LIMIT. Tasks of one AddLocalTasks call share a time stamp, and among those this clause sets no
// order.
constexpr std::string_view kFindTasksOrder = "\n\t\tORDER BY created_at ASC\n\t\t";

template <class P>
errors::Result<types::Payloader> decodeAs(std::string_view payload) {
  auto p = types::PayloadFromJSON<P>(payload);
  if (!p) return errors::Fail(p.error());
  return types::Payloader(std::move(*p));
}

// The payloads that hold a device password the user gave.
bool carriesSecrets(int64_t type) {
  // Consulted by clearPayloadSecrets only when the stored bytes are not a JSON object and single
  // keys can't be blanked.
  return type == static_cast<int64_t>(types::TaskType::kDiscoverAndAddDevice) ||
         type == static_cast<int64_t>(types::TaskType::kAddDeviceToSiteV2);
}

}  // namespace

namespace detail {

std::string UUIDText(const types::UUID& id) { return boost::uuids::to_string(id); }

errors::Result<types::UUID> NewUUID() {
  try {
    // Both creating the generator and drawing from it can throw, so both stay inside the try and
    // callers see only a Result.
    boost::uuids::random_generator gen;
    return gen();
  } catch (const std::exception& e) {
    return errors::Failf("could not draw a random UUID: {}", e.what());
  }
}

// The result is a view that owns nothing, so both callers copy it into a string before the
// statement steps on or ends.
std::string_view ColumnBytes(const Stmt& s, int col) {
  if (s.Type(col) == ColumnType::kBlob) return AsText(s.Blob(col));
  return s.Text(col);
}

EndTx::~EndTx() { utils::RollbackLogError(tx_, logging::Level::kWarn); }

errors::Status createTask(Tx& tx, types::Task& task) {
  if (!task.Payload) return errors::Fail("task has no payload");
  std::string payload;
  try {
    // dump throws when a string is not valid UTF-8. Turning that into a status lets the caller
    // leave through its normal error path and roll back.
    payload = task.Payload.ToJSON().dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(e.what());
  }
  task.CreatedAt = tx.Now();
  task.UpdatedAt = tx.Now();
  const std::string id = UUIDText(task.ID);
  // Same order as the columns of kInsertTask. The payload is bound as bytes, which makes SQLite
  // store a blob rather than text.
  const Value args[] = {
      id,
      static_cast<int64_t>(task.Type),
      static_cast<int64_t>(task.Source),
      UUIDText(task.GroupID),
      task.TargetID,
      Value(AsBytes(payload)),
      static_cast<int64_t>(task.Status),
      NullTime{task.CreatedAt}.Value(),
      NullTime{task.UpdatedAt}.Value(),
  };
  // Neither insert is undone here. After an error the caller must end the transaction without
  // committing, or a task row could stay without its outbox row.
  if (auto st = tx.Exec(kInsertTask, std::span<const Value>(args)); !st) return st;
  return tx.Exec(kInsertUnsynchronized, id);
}

errors::Result<types::Payloader> mapTaskPayload(types::TaskType type, std::string_view payload) {
  using types::TaskType;
  // FindTasks casts the type from an integer column, so a number that matches no enumerator can
  // arrive; the default branch turns it into an error.
  switch (type) {
    case TaskType::kTestType:
      return decodeAs<types::SetTaskStatusTaskPayload>(payload);
    case TaskType::kUpgradeFirmware:
      return decodeAs<types::UpgradeFirmwareTaskPayload>(payload);
    case TaskType::kClearUpdateWindow:
      return decodeAs<types::ClearUpdateWindowTaskPayload>(payload);
    case TaskType::kSetUpdateWindow:
      return decodeAs<types::SetUpdateWindowTaskPayload>(payload);
    case TaskType::kAddDeviceToSite:
      return decodeAs<types::AddDeviceV1TaskPayload>(payload);
    case TaskType::kDiscoverAndAddDevice:
      return decodeAs<types::DiscoverAddDeviceTaskPayload>(payload);
    case TaskType::kConfigureDevice:
      return decodeAs<types::ConfigureDeviceTaskPayload>(payload);
    case TaskType::kRestartApp:
      return decodeAs<types::RestartApplicationTaskPayload>(payload);
    case TaskType::kAddDeviceToSiteV2:
      return decodeAs<types::AddDeviceV2TaskPayload>(payload);
    case TaskType::kUpdateDeviceSoftware:
      return types::Payloader(types::UpdateDeviceSoftwareTaskPayload{});
    case TaskType::kSetMaintenanceWindow:
      return decodeAs<types::SetMaintenanceWindowTaskPayload>(payload);
    case TaskType::kRemoveDeviceFromSite:
      return types::Payloader(types::RemoveDeviceFromSiteTaskPayload{});
    default:
      return errors::Fail("unknown task type");
  }
}

errors::Status clearPayloadSecrets(Tx& tx, const types::UUID& task_id) {
  const std::string id = UUIDText(task_id);
  int64_t type = 0;
  std::string payload;
  {
    // The statement lives only in this block, so it is gone before the UPDATE of the same row.
    // Type and payload are copied out for that reason.
    auto st = tx.Prepare("SELECT task_type_id, payload FROM task WHERE id = ?");
    if (!st) return errors::Fail(st.error());
    if (auto b = st->BindText(1, id); !b) return b;
    auto row = st->Step();
    if (!row) return errors::Fail(row.error());
    // A task that no longer exists counts as success, with nothing to clear.
    if (!*row) return {};
    type = st->Int64(0);
    payload = std::string(ColumnBytes(*st, 1));
  }
  // ordered_json keeps the stored key order.
  auto j = nlohmann::ordered_json::parse(payload, nullptr, false);
  std::string cleared;
  if (j.is_discarded() || !j.is_object()) {
    // Other types keep their unparsable bytes, since no password is expected in them.
    if (!carriesSecrets(type) || payload == "{}") return {};
    cleared = "{}";
  } else {
    bool changed = false;
    for (const char* key : {"password", "factoryDefaultPassword"}) {
      auto it = j.find(key);
      // An absent key is not added and an empty one is left, so a second run finds nothing to
      // change and writes nothing. A value that is not a string, such as null, is overwritten too.
      // Only top-level keys are looked up.
      if (it == j.end() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
        continue;
      }
      *it = "";
      changed = true;
    }
    if (!changed) return {};
    try {
      cleared = j.dump();
    } catch (const nlohmann::json::exception& e) {
      return errors::Fail(e.what());
    }
  }
  // Names only the payload column, so the statement leaves status and updated_at as they were.
  return tx.Exec("UPDATE task SET payload = ? WHERE id = ?", Value(AsBytes(cleared)), id);
}

}  // namespace detail

errors::Result<std::vector<std::shared_ptr<types::Task>>> TaskService::AddLocalTasks(
    const std::vector<types::LocalTask>& tasks) {
  auto group = detail::NewUUID();
  if (!group) return errors::Fail(group.error());
  std::vector<std::shared_ptr<types::Task>> out;
  out.reserve(tasks.size());
  for (const auto& local : tasks) {
    // All IDs are drawn before Begin, so a failing random source stores nothing and the write
    // transaction spans only the inserts.
    auto id = detail::NewUUID();
    if (!id) return errors::Fail(id.error());
    auto t = std::make_shared<types::Task>();
    t->ID = *id;
    t->GroupID = *group;
    t->TargetID = local.TargetID;
    t->Status = types::TaskStatus::kDispatched;
    // Taken from the payload, so the stored type is the one mapTaskPayload needs to decode it
    // again.
    t->Type = local.Payload.TaskType();
    t->Source = types::TaskSource::kLocal;
    t->Payload = local.Payload;
    out.push_back(std::move(t));
  }

  auto tx = db_->Begin(true);
  if (!tx) return errors::Fail(tx.error());
  detail::EndTx end(*tx);
  for (auto& t : out) {
    // Returning here lets EndTx roll back the inserts already made: if the third of five tasks
    // fails, the first two vanish as well.
    if (auto st = detail::createTask(*tx, *t); !st) return errors::Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return errors::Fail(st.error());
  return out;
}

errors::Result<std::shared_ptr<types::TaskGroupSummary>> TaskService::GetGroupSummary(
    const types::UUID& group_id) {
  auto tx = db_->Begin(false);
  if (!tx) return errors::Fail(tx.error());
  detail::EndTx end(*tx);
  auto st = tx->Prepare(kGroupSummary);
  if (!st) return errors::Fail(st.error());
  if (auto b = st->BindText(1, detail::UUIDText(group_id)); !b) return errors::Fail(b.error());

  auto summary = std::make_shared<types::TaskGroupSummary>();
  summary->GroupID = group_id;
  while (true) {
    auto row = st->Step();
    if (!row) return errors::Fail(row.error());
    if (!*row) break;
    const auto status = static_cast<types::TaskStatus>(st->Int64(0));
    // Relies on the query's order by status: rows with statuses 1, 1, 2 open two entries, with
    // counts 2 and 1 and a total of 3. Unsorted rows would open several entries for one status.
    if (summary->GroupStatuses.empty() || summary->GroupStatuses.back()->Status != status) {
      auto entry = std::make_shared<types::TaskGroupStatus>();
      entry->Status = status;
      summary->GroupStatuses.push_back(std::move(entry));
    }
    auto& entry = *summary->GroupStatuses.back();
    entry.TargetIDs.emplace_back(st->Text(1));
    ++entry.NbrOfTasks;
    ++summary->NbrOfTasks;
  }
  // A group exists only through its tasks, so zero rows is how an unknown ID shows.
  if (summary->NbrOfTasks == 0) return errors::Fail("group ID could not be found");
  return summary;
}

errors::Result<TaskService::FoundTasks> TaskService::FindTasks(const types::TaskFilter& filter) {
  auto tx = db_->Begin(false);
  if (!tx) return errors::Fail(tx.error());
  detail::EndTx end(*tx);

  // The always-true start lets each filter append its condition with AND. A group and a status
  // give "1 = 1 AND task_group = ? AND task_status_id = ?", and args must grow in the same order
  // as the placeholders.
  std::string where = "1 = 1";
  std::vector<Value> args;
  if (filter.TaskID) {
    where += " AND id = ?";
    args.emplace_back(detail::UUIDText(*filter.TaskID));
  }
  if (filter.GroupID) {
    where += " AND task_group = ?";
    args.emplace_back(detail::UUIDText(*filter.GroupID));
  }
  if (filter.TaskType) {
    where += " AND task_type_id = ?";
    args.emplace_back(static_cast<int64_t>(*filter.TaskType));
  }
  if (filter.Status) {
    where += " AND task_status_id = ?";
    args.emplace_back(static_cast<int64_t>(*filter.Status));
  }
  std::string query(kFindTasks);
  query += where;
  query += kFindTasksOrder;
  query += FormatLimitOffset(filter.Limit, filter.Offset);

  auto st = tx->Prepare(query);
  if (!st) return errors::Fail(st.error());
  if (auto b = st->BindValues(args); !b) return errors::Fail(b.error());
  FoundTasks found;
  while (true) {
    auto row = st->Step();
    if (!row) return errors::Fail(row.error());
    if (!*row) break;
    auto t = std::make_shared<types::Task>();
    auto id = types::ParseUUID(st->Text(0));
    // A malformed task or group ID fails the whole call, unlike a malformed payload, which costs
    // only that task its payload.
    if (!id) return errors::Fail(id.error());
    t->ID = *id;
    t->Type = static_cast<types::TaskType>(st->Int64(1));
    t->Source = static_cast<types::TaskSource>(st->Int64(2));
    auto group = types::ParseUUID(st->Text(3));
    if (!group) return errors::Fail(group.error());
    t->GroupID = *group;
    t->TargetID = std::string(st->Text(4));
    const std::string payload(detail::ColumnBytes(*st, 5));
    t->Status = static_cast<types::TaskStatus>(st->Int64(6));
    NullTime created, updated;
    // NULL or unparsable text becomes the zero time; only a value of another type, such as an
    // integer, makes Scan fail.
    if (auto s = created.Scan(st->Column(7)); !s) return errors::Fail(s.error());
    if (auto s = updated.Scan(st->Column(8)); !s) return errors::Fail(s.error());
    t->CreatedAt = created.time;
    t->UpdatedAt = updated.time;
    found.Total = st->Int64(9);
    if (auto p = detail::mapTaskPayload(t->Type, payload); p) {
      t->Payload = std::move(*p);
    } else {
      logging::Errorf("{}", p.error().Message());
    }
    found.Tasks.push_back(std::move(t));
  }
  return found;
}

}  // namespace sql
