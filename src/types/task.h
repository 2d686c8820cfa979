// The vocabulary of the task machinery: task kinds, statuses and sources with their numbers
// and names, the task records exchanged between the task tables, the task engine and the
// cloud task client, the type-erased payload (Payloader) and the interfaces through which
// they meet. The payload records themselves are in payloads.h.
//
// Records are plain values; a Payloader shares its immutable payload between copies. The
// interfaces' thread-safety is their implementations' (see those).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "eventsource/codec.h"
#include "types/uuid.h"

namespace types {

// The task kind; the same numbers fill the task-type table of the database.
enum class TaskType : std::uint8_t {
  kUnknown = 1,
  kTestType = 2,
  kUpgradeFirmware = 3,
  kClearUpdateWindow = 4,
  kSetUpdateWindow = 5,
  kAddDeviceToSite = 6,
  kDiscoverAndAddDevice = 7,
  kConfigureDevice = 8,
  kRestartApp = 9,
  kAddDeviceToSiteV2 = 10,
  kUpdateDeviceSoftware = 11,
  kSetMaintenanceWindow = 12,
  kRemoveDeviceFromSite = 13,
};

// The stored status of a task.
enum class TaskStatus : std::uint8_t {
  kDispatched = 1,
  kDone = 2,
  kFailed = 3,
  kCanceled = 4,
  kUnsupported = 5,
};

enum class TaskSource : std::uint8_t { kCloud = 1, kLocal = 2 };

// What a worker returns; stored as TaskStatus canceled, done, failed, unsupported.
enum class TaskEndStatus : std::uint8_t {
  kCanceled = 1,
  kDone = 2,
  kFailed = 3,
  kUnsupported = 4,
};

// Numbers of the cloud task service.
enum class ExternalTaskType : std::int64_t {
  kAddDevice = 1,             // from ADD_DEVICE_TO_SITE
  kAddDeviceV2 = 2,           // from ADD_DEVICE_TO_SITE_V2
  kDiscoverAndAddDevice = 3,  // from DISCOVER_AND_ADD_DEVICE
};
enum class ExternalTaskStatus : std::int64_t {
  kCanceled = 1,
  kDispatched = 2,
  kDone = 3,
  kFailed = 4,
  kUnsupported = 5,
};
enum class UpdateTaskStatus : std::int64_t {
  kCanceled = 1,
  kDispatched = 2,
  kDone = 3,
  kFailed = 4,
  kUnsupported = 5,
};

// "ADD_DEVICE_TO_SITE_V2", ...; "UNKNOWN" for 1 and any value without a kind.
std::string String(TaskType t);
// "DISPATCHED", "DONE", "FAILED", "CANCELED", "UNSUPPORTED" (also for unknown values).
std::string String(TaskStatus s);
// "CLOUD", "LOCAL", "N/A".
std::string String(TaskSource s);
inline std::optional<TaskType> Ptr(TaskType t) { return t; }
inline std::optional<TaskStatus> Ptr(TaskStatus s) { return s; }
inline std::optional<TaskSource> Ptr(TaskSource s) { return s; }

// ---- payloads ----

// A payload record: its kind and its validation (payloads.h has the twelve).
template <class P>
concept PayloadRecord = requires(const P& p) {
  { p.TaskType() } -> std::same_as<types::TaskType>;
  { p.Validate() } -> std::same_as<errors::Status>;
};

// Any payload record behind one interface. Empty (no payload) when default-made.
class Payloader {
 public:
  Payloader() = default;
  template <PayloadRecord P>
  Payloader(P payload)  // NOLINT(google-explicit-constructor)
      : impl_(std::make_shared<const Model<P>>(std::move(payload))) {}

  bool HasValue() const { return impl_ != nullptr; }
  explicit operator bool() const { return HasValue(); }
  // kUnknown without a payload.
  types::TaskType TaskType() const { return impl_ ? impl_->Type() : types::TaskType::kUnknown; }
  // "task has no payload" without a payload.
  errors::Status Validate() const;
  // The stored JSON form; null without a payload.
  nlohmann::json ToJSON() const { return impl_ ? impl_->Json() : nlohmann::json(); }
  // The record when it is a P, else nullptr.
  template <class P>
  const P* As() const {
    if (!impl_ || impl_->Id() != std::type_index(typeid(P))) return nullptr;
    return &static_cast<const Model<P>*>(impl_.get())->value;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual types::TaskType Type() const = 0;
    virtual errors::Status Check() const = 0;
    virtual nlohmann::json Json() const = 0;
    virtual std::type_index Id() const = 0;
  };
  template <class P>
  struct Model final : Concept {
    explicit Model(P p) : value(std::move(p)) {}
    types::TaskType Type() const override { return value.TaskType(); }
    errors::Status Check() const override { return value.Validate(); }
    nlohmann::json Json() const override { return eventsource::ToJson(value); }
    std::type_index Id() const override { return typeid(P); }
    P value;
  };
  std::shared_ptr<const Concept> impl_;
};

// The JSON form of a payload record (the keys the records declare; absent optional values
// as null unless declared omitted).
template <class P>
nlohmann::json PayloadToJSON(const P& p) {
  return eventsource::ToJson(p);
}
// A payload record from its JSON bytes: unknown keys ignored, missing keys left at their
// zero value, a value of the wrong kind an error.
template <class P>
errors::Result<P> PayloadFromJSON(std::string_view bytes) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(e.what());
  }
  P p{};
  if (auto s = eventsource::FromJson(j, p); !s) return tl::unexpected(s.error());
  return p;
}

// ---- task records ----

struct Task {
  UUID ID{};
  UUID GroupID{};
  std::string TargetID;  // the device the task is about
  TaskStatus Status = TaskStatus::kDispatched;
  TaskType Type = TaskType::kUnknown;
  TaskSource Source = TaskSource::kLocal;
  Payloader Payload;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
};

// A task the management API asks to create.
struct LocalTask {
  std::string TargetID;
  Payloader Payload;
};

// A task received from the cloud.
struct CloudTask {
  UUID TaskID{};
  UUID GroupID{};
  std::string TargetID;
  Payloader Payload;
};

// What a worker receives.
template <class P>
struct DispatchedTask {
  UUID ID{};
  std::string TargetID;
  P Payload{};
};

// A finished local task reported to the cloud.
struct ExternalTask {
  UUID OrganizationID{};
  UUID SiteID{};
  UUID GroupID{};
  UUID TaskID{};
  std::string TargetID;
  ExternalTaskType TaskType = ExternalTaskType::kAddDevice;
  ExternalTaskStatus TaskStatus = ExternalTaskStatus::kDone;
  timeutil::Time CreatedAt;
};

// The end status of a cloud task reported to the cloud.
struct UpdateTask {
  UUID OrganizationID{};
  UUID SiteID{};
  UUID TaskID{};
  types::UpdateTaskStatus TaskStatus = types::UpdateTaskStatus::kDone;
};

struct UnSynchronizedCloudTask {
  UUID ID{};
  TaskEndStatus Status = TaskEndStatus::kDone;
};

struct UnSynchronizedLocalTask {
  UUID ID{};
  UUID GroupID{};
  std::string TargetID;
  TaskType Type = TaskType::kUnknown;
  TaskEndStatus Status = TaskEndStatus::kDone;
  timeutil::Time CreatedAt;
};

// Absent fields do not restrict.
struct TaskFilter {
  std::optional<UUID> TaskID;
  std::optional<UUID> GroupID;
  std::optional<types::TaskType> TaskType;
  std::optional<TaskStatus> Status;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

struct TaskGroupStatus {
  TaskStatus Status = TaskStatus::kDispatched;
  std::int64_t NbrOfTasks = 0;
  std::vector<std::string> TargetIDs;
};

struct TaskGroupSummary {
  UUID GroupID{};
  std::int64_t NbrOfTasks = 0;
  std::vector<std::shared_ptr<TaskGroupStatus>> GroupStatuses;
};

// ---- interfaces ----

// The identity of a failure that is the process's stop's doing: a wait or request that the stop
// ended before the work reached an end. A worker whose collaborator answers such an error
// returns TaskOutcome::Interrupted() instead of failed.
inline const errors::Sentinel ErrInterrupted{"interrupted by the stop"};

// What a worker's run came to: the end status to store, or interrupted. An interrupted run is
// never stored and so never reported: the task stays DISPATCHED and the next start runs it
// again. Only the stop interrupts; every other outcome, a failure at stop time included, is an
// end status.
class TaskOutcome {
 public:
  TaskOutcome(TaskEndStatus status) : status_(status) {}  // NOLINT(google-explicit-constructor)
  static TaskOutcome Interrupted() { return TaskOutcome(); }

  bool IsInterrupted() const { return !status_.has_value(); }
  // The end status; only when not interrupted.
  TaskEndStatus EndStatus() const { return *status_; }
  bool operator==(const TaskOutcome&) const = default;

 private:
  TaskOutcome() = default;
  std::optional<TaskEndStatus> status_;
};
// "interrupted" or the end status's number (test output).
void PrintTo(const TaskOutcome& o, std::ostream* os);

// One worker per task kind; never fails: it logs and returns an end status (or interrupted).
template <class P>
class TaskWorker {
 public:
  virtual ~TaskWorker() = default;
  virtual TaskOutcome Perform(const DispatchedTask<P>& task) = 0;
};

template <class P>
struct FoundTasks {
  std::vector<DispatchedTask<P>> Tasks;
  std::int64_t Total = 0;
};

// The waiting tasks of one kind, with their payloads, and their end status.
template <class P>
class DispatchTaskService {
 public:
  virtual ~DispatchTaskService() = default;
  virtual errors::Result<FoundTasks<P>> FindTasks(std::int64_t limit, std::int64_t offset) = 0;
  virtual errors::Status SetEndStatus(const UUID& task_id, TaskEndStatus status) = 0;
};

class CloudTaskService {
 public:
  virtual ~CloudTaskService() = default;
  virtual errors::Status AddTask(const CloudTask& task) = 0;
};

// Ended tasks not yet reported to the cloud.
class UnSynchronizedTaskService {
 public:
  virtual ~UnSynchronizedTaskService() = default;
  virtual errors::Result<std::vector<UnSynchronizedCloudTask>> FindCloudTasks() = 0;
  virtual errors::Result<std::vector<UnSynchronizedLocalTask>> FindLocalTasks() = 0;
  virtual errors::Status SetSynchronized(const UUID& task_id) = 0;
};

// The cloud task service.
class TaskClient {
 public:
  virtual ~TaskClient() = default;
  virtual errors::Result<std::vector<CloudTask>> GetWaitingTasks(const UUID& organization_id,
                                                                 const UUID& site_id) = 0;
  virtual errors::Status PostExternalTask(const ExternalTask& task) = 0;
  virtual errors::Status UpdateTaskStatus(const UpdateTask& task) = 0;
};

}  // namespace types

template <>
struct fmt::formatter<types::TaskType> : fmt::formatter<std::string_view> {
  auto format(types::TaskType v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(types::String(v), ctx);
  }
};
template <>
struct fmt::formatter<types::TaskStatus> : fmt::formatter<std::string_view> {
  auto format(types::TaskStatus v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(types::String(v), ctx);
  }
};
template <>
struct fmt::formatter<types::TaskSource> : fmt::formatter<std::string_view> {
  auto format(types::TaskSource v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(types::String(v), ctx);
  }
};
