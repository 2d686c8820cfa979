/*
 * Adds a task type row and stores the new database version in one transaction, so a failed step
 * leaves neither behind. AddTaskType opens and closes the database around run, which does the
 * writes, and each error gets the caller's text for the stage that failed.
 */
#include "database/sqldbupgrade/tasktypestep/tasktypestep.h"

#include <fmt/format.h>

#include <string>

#include "base/log/log.h"
#include "database/sql/schema.h"

namespace tasktypestep {

namespace {

errors::Status failed(std::string_view text, const errors::Error& cause) {
  // Without a text the cause is passed on unchanged; otherwise the text is put directly in front
  // of its message, so it must bring its own separator.
  if (text.empty()) return errors::Fail(cause);
  return errors::Fail(errors::Error::WithText(cause, std::string(text) + cause.Message()));
}

errors::Status run(sql::DB& db, std::int64_t target, std::string_view row, const Texts& texts) {
  auto tx = db.Begin(true);
  if (!tx) return failed(texts.BeginFailed, tx.error());
  errors::Status result = [&]() -> errors::Status {
    // The row is pasted into the statement as SQL, parentheses included, for example "(11,
    // 'UPDATE_DEVICE_SOFTWARE')".
    if (auto st = tx->Exec(fmt::format("INSERT INTO task_type(id, type_text) VALUES {}", row));
        !st) {
      return failed(texts.InsertFailed, st.error());
    }
    if (auto st = sql::SetCurrentDBVersion(*tx, target); !st) {
      return failed(texts.VersionFailed, st.error());
    }
    if (auto st = tx->Commit(); !st) return failed(texts.CommitFailed, st.error());
    return {};
  }();
  // Nothing to do after a commit.
  if (auto st = tx->Rollback(); !st) logging::Panicf("{}", st.error());
  return result;
}

}  // namespace

errors::Status AddTaskType(std::int64_t target, std::string_view row, const Texts& texts) {
  auto db = sql::MustOpenCreateDB();
  errors::Status result = run(*db, target, row, texts);
  // The outcome is already settled by the commit or rollback, so a failed close is only logged.
  if (auto st = db->Close(); !st) {
    logging::Warnf("couldn't close database. The error was: {}", st.error());
  }
  return result;
}

}  // namespace tasktypestep
