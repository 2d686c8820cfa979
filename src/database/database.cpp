/*
 * Opens the site database for the process: the version is announced first, maintenance runs on a
 * handle closed before the upgrade, and the caller gets a handle opened afterwards.
 */
#include "database/database.h"

#include "base/log/log.h"
#include "database/sql/schema.h"
#include "database/sqldbupgrade/sqldbupgrade.h"

namespace database {

// The version is declared in two places; raising just one stops the build.
static_assert(kProgramDBVersion == sqldbupgrade::kProgramDBVersion);

std::shared_ptr<sql::DB> New() {
  sql::SetCurrentProgramDBVersion(kProgramDBVersion);
  {
    auto db = sql::MustOpenCreateDB();
    db->PerformStartupMaintenance();
    if (auto st = db->Close(); !st) logging::Panicf("{}", st.error());
  }
  sqldbupgrade::MustUpgradeDBIfNeeded();
  return sql::MustOpenCreateDB();
}

int RunUpgradeDB(int64_t version) { return sqldbupgrade::UpgradeDBToVersion(version) ? 0 : -1; }

}  // namespace database
