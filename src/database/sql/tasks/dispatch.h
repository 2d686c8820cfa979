// The store side of the task dispatchers: one DispatchTaskService per payload record (so per
// task kind) lists the kind's waiting (DISPATCHED) tasks with their payloads decoded, oldest
// first, and stores the end status a worker returned.
//
// A waiting task whose payload does not decode into the record is not handed out: it is ended
// as FAILED (the reason logged at ERROR) so that it cannot hold up the other tasks of its kind,
// and the cloud learns of it through the outbox. Ending a task also blanks the device
// passwords in its stored payload.
//
// The services keep no state besides the handle and are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "types/payloads.h"
#include "types/task.h"

namespace sql {

namespace detail {

struct DispatchedRow {
  types::UUID ID{};
  std::string TargetID;
  std::string Payload;
};
struct DispatchedRows {
  std::vector<DispatchedRow> Rows;
  std::int64_t Total = 0;
};
// One page of the kind's DISPATCHED rows, oldest first, with the count of all of them.
errors::Result<DispatchedRows> findDispatchedRows(DB& db, types::TaskType type, std::int64_t limit,
                                                  std::int64_t offset);

struct UndecodablePayload {
  types::UUID ID{};
  errors::Error Reason;
};
// Ends each task as FAILED, logging why; returns how many were ended.
std::int64_t failUndecodable(DB& db, types::TaskType type,
                             const std::vector<UndecodablePayload>& tasks);

errors::Status setEndStatus(DB& db, const types::UUID& task_id, types::TaskEndStatus status);

void logFetching(types::TaskType type);
void logFetched(std::size_t count, types::TaskType type);

}  // namespace detail

template <types::PayloadRecord T>
class DispatchTaskService final : public types::DispatchTaskService<T> {
 public:
  explicit DispatchTaskService(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // The kind's DISPATCHED tasks, one page (limit and offset as FormatLimitOffset takes
  // them), and the number of all of them.
  errors::Result<types::FoundTasks<T>> FindTasks(std::int64_t limit, std::int64_t offset) override {
    const types::TaskType type = payloadType_.TaskType();
    detail::logFetching(type);
    auto rows = detail::findDispatchedRows(*db_, type, limit, offset);
    if (!rows) return errors::Fail(rows.error());
    types::FoundTasks<T> out;
    out.Total = rows->Total;
    std::vector<detail::UndecodablePayload> undecodable;
    for (auto& r : rows->Rows) {
      auto p = types::PayloadFromJSON<T>(r.Payload);
      if (!p) {
        undecodable.push_back({r.ID, p.error()});
        continue;
      }
      out.Tasks.push_back({r.ID, std::move(r.TargetID), std::move(*p)});
    }
    if (!undecodable.empty()) out.Total -= detail::failUndecodable(*db_, type, undecodable);
    detail::logFetched(out.Tasks.size(), type);
    return out;
  }

  // Stores canceled, done, failed or unsupported as the task's status (any task with the ID,
  // whatever its kind or status; an unknown ID changes nothing); "invalid task end status"
  // for any other value.
  errors::Status SetEndStatus(const types::UUID& task_id, types::TaskEndStatus status) override {
    return detail::setEndStatus(*db_, task_id, status);
  }

 private:
  std::shared_ptr<DB> db_;
  T payloadType_{};  // asked for its task kind only
};

}  // namespace sql
