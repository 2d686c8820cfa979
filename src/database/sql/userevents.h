// The queue of the users' audit events ("user_events") until a sender has delivered them:
// insert one, list all (newest first), delete delivered ones by row ID. Every operation runs
// in the caller's transaction: inserts and deletes need a write transaction (a read one is
// refused with ErrWriteInReadTx), the listing's cursor is read and closed before the
// transaction ends. No state of their own; a transaction belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "database/sql/tx.h"

namespace sql {

struct UserEvent {
  std::int64_t ID = 0;  // the row ID, increasing, never reused
  std::string UserID;
  std::string UserOperation;
  std::int64_t Timestamp = 0;  // microseconds since the Unix epoch
  std::string Data;
};

// The rows of AllUserEvents.
class UserEventRows {
 public:
  // Advances to the next event; false after the last one or on a read failure (see Err).
  bool Next();
  // The current event.
  const UserEvent& Event() const { return current_; }
  errors::Status Err() const;
  errors::Status Close();

 private:
  friend errors::Result<UserEventRows> AllUserEvents(Tx& tx);

  // At most limit queued events, oldest first (by time, then by row ID): one bounded batch.
  // Errors: "failed to query database: <cause>".
  errors::Result<UserEventRows> OldestUserEvents(Tx& tx, std::int64_t limit);
  friend errors::Result<UserEventRows> OldestUserEvents(Tx& tx, std::int64_t limit);
  explicit UserEventRows(Stmt st) : st_(std::move(st)) {}
  Stmt st_;
  UserEvent current_;
  std::optional<errors::Error> err_;
};

// Queues one event stamped with the time in whole microseconds (fractions dropped); the data
// is stored as text. Errors: "failed to execute statement: <cause>".
errors::Status InsertUserEvent(Tx& tx, std::string_view user_id, std::string_view operation,
                               const timeutil::Time& at, std::string_view data);

// Every queued event, newest first. Errors: "failed to query database: <cause>".
errors::Result<UserEventRows> AllUserEvents(Tx& tx);

// At most limit queued events, oldest first (by time, then by row ID): one bounded batch.
// Errors: "failed to query database: <cause>".
errors::Result<UserEventRows> OldestUserEvents(Tx& tx, std::int64_t limit);

// Deletes the events with these row IDs (none: nothing). Errors: "failed to execute statement:
// <cause>".
errors::Status DeleteUserEventsByID(Tx& tx, std::span<const std::int64_t> ids);

}  // namespace sql
