// Clean-up on every way out of a function that opened a transaction or a cursor:
//
//   auto tx = db.Begin();
//   ...
//   utils::RollbackLogError(*tx, logging::Level::kWarn);  // after Commit: logs nothing
//
// The helpers take any object with `errors::Status Close()` or `errors::Status Rollback()`;
// Closer and Rollbacker name those shapes for code that wants an interface. Failures are
// logged with the location of the helper's caller. Safe from any thread (the object itself
// decides whether it may be closed from another thread).
#pragma once

#include <concepts>
#include <source_location>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace utils {

// The SQL layer's error for ending a transaction that has already been committed or rolled
// back. The SQL layer returns this sentinel (or an error wrapping it) from Rollback and Commit
// of an ended transaction, so RollbackLogError can tell it from a real failure.
inline const errors::Sentinel ErrTxDone{
    "sql: transaction has already been committed or rolled back"};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual errors::Status Close() = 0;
};

// Implemented by the SQL transaction and the entity-store transaction.
class Rollbacker {
 public:
  virtual ~Rollbacker() = default;
  virtual errors::Status Rollback() = 0;
};

template <class T>
concept Closable = requires(T& t) {
  { t.Close() } -> std::convertible_to<errors::Status>;
};
template <class T>
concept RollbackAble = requires(T& t) {
  { t.Rollback() } -> std::convertible_to<errors::Status>;
};

namespace detail {
inline void LogFailure(logging::Level level, const std::source_location& where,
                       const errors::Error& e) {
  logging::Log(level, {fmt::runtime("{}"), where}, e.Message());
}
}  // namespace detail

template <Closable T>
void CloseIgnoreError(T& c) {
  (void)c.Close();
}

// Closes c; a failure's text is logged at the given level.
template <Closable T>
void CloseLogError(T& c, logging::Level level,
                   std::source_location where = std::source_location::current()) {
  errors::Status st = c.Close();
  if (!st) detail::LogFailure(level, where, st.error());
}

template <RollbackAble T>
void RollbackIgnoreError(T& r) {
  (void)r.Rollback();
}

// Rolls r back; a failure that is (or wraps) ErrTxDone is expected after a commit and ignored,
// any other failure's text is logged at the given level.
template <RollbackAble T>
void RollbackLogError(T& r, logging::Level level,
                      std::source_location where = std::source_location::current()) {
  errors::Status st = r.Rollback();
  if (!st && !st.error().Is(ErrTxDone)) detail::LogFailure(level, where, st.error());
}

}  // namespace utils
