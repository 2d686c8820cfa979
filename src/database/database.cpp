#include "database/database.h"

#include "database/sql/schema.h"
#include "pkg/log/log.h"

namespace database {

std::shared_ptr<sql::DB> New() {
  sql::SetCurrentProgramDBVersion(kProgramDBVersion);
  {
    auto db = sql::MustOpenCreateDB();
    db->PerformStartupMaintenance();
    if (auto st = db->Close(); !st) logging::Panicf("{}", st.error());
  }
  return sql::MustOpenCreateDB();
}

}  // namespace database
