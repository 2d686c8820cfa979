// Row storage of the entity tables: the statements that move the rows of one record type
// (table named after the type) inside the caller's database transaction. The store above
// decides what is written; these functions only read and write rows.
//
// Names that become SQL identifiers (table, indexed columns, order column) must consist of
// A-Z, a-z, 0-9 and "_"; any other name ends the process with "Invalid SQL identifier '<name>'"
// before SQL runs (such names come only from the program's own types). Identifiers are
// written between double quotes; values always go in as bound arguments. Conditions, order
// clauses and the virtual sort field are the program's own SQL fragments, inserted as given,
// with "?" placeholders filled from the arguments.
//
// Paging: a limit of 0 or more adds " LIMIT n", a negative one none; an offset above 0 adds
// " OFFSET n" and needs a limit ("you cannot specify an offset without a limit").
//
// Rows marked deleted stay in the table; key lists, counts with conditions, GetAllByType and
// cursors skip them, the other reads include them. Not thread-safe beyond the transaction's
// own rule: one task per transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "database/sql/tx.h"
#include "database/sql/value.h"
#include "eventsource/codec.h"

namespace eventsource {

using Args = std::vector<sql::Value>;

// Ends the process unless the name is a valid identifier (the empty name passes).
void CheckIdentifier(std::string_view name);
// The name between double quotes.
std::string QuoteIdentifier(std::string_view name);

sql::Value ToSqlValue(const ColumnValue& v);

struct QueryRecord {
  std::string Data;
  bool Deleted = false;
};

struct Snapshot {
  std::string data;
  bool deleted = false;
};
// A row read in place: data points into the statement's current row and is valid while the
// view lives (no copy of the stored bytes).
struct SnapshotView {
  sql::Stmt stmt;
  std::string_view data;
  bool deleted = false;
};

struct AllByType {
  std::map<std::string, std::string> rows;  // key -> serializedObj
  std::vector<std::string> order;           // keys in row order
};

// Inserts or updates the row of key. last_updated_ns: the time stamp to write, or none to keep
// the stored one (a new row gets 0). Columns not given keep their stored values.
errors::Status SaveSnapshot(sql::Tx& tx, std::string_view key, std::string_view type,
                            std::string_view data,
                            const std::map<std::string, ColumnValue>& columns, bool deleted,
                            std::optional<std::int64_t> last_updated_ns);
// The row of key, deleted or not; sql::ErrValueNotFound when there is none.
errors::Result<Snapshot> GetSnapshot(sql::Tx& tx, std::string_view key, std::string_view type);
errors::Result<SnapshotView> GetSnapshotView(sql::Tx& tx, std::string_view key,
                                             std::string_view type);
errors::Status DeleteSnapshot(sql::Tx& tx, std::string_view key, std::string_view type);

errors::Result<std::vector<std::string>> GetKeysByType(sql::Tx& tx, std::string_view type);
errors::Result<std::vector<std::string>> GetKeysByTypeWhere(sql::Tx& tx, std::string_view type,
                                                            std::int64_t limit, std::int64_t offset,
                                                            std::string_view order,
                                                            std::string_view condition,
                                                            const Args& args);
errors::Result<std::int64_t> CountWhere(sql::Tx& tx, std::string_view type,
                                        std::string_view condition, const Args& args);
errors::Result<AllByType> GetAllByType(sql::Tx& tx, std::string_view type, std::int64_t limit,
                                       std::int64_t offset, std::string_view virtual_sort,
                                       std::string_view order, std::string_view condition,
                                       const Args& args);
// An open cursor over the selected columns (id and serializedObj when none are given,
// followed by the virtual sort field). The caller destroys it before the transaction ends.
errors::Result<sql::Stmt> GetCursorByType(sql::Tx& tx, std::string_view type,
                                          const std::vector<std::string>& columns,
                                          std::int64_t limit, std::int64_t offset,
                                          std::string_view virtual_sort, std::string_view order,
                                          std::string_view condition, const Args& args);
// Every row whose lastUpdated is at or after the time (all rows without one).
errors::Result<std::map<std::string, QueryRecord>> GetAllByTypeAndAfterTime(
    sql::Tx& tx, std::string_view type, std::optional<timeutil::Time> after);
// The greatest key in text order, deleted rows included; empty for an empty table.
errors::Result<std::string> LatestID(sql::Tx& tx, std::string_view type);
errors::Result<std::int64_t> CountSnapshot(sql::Tx& tx, std::string_view type);
errors::Result<std::int64_t> PruneCount(sql::Tx& tx, std::string_view type,
                                        const timeutil::Time& before);
errors::Status PruneByAge(sql::Tx& tx, std::string_view type, const timeutil::Time& before);
// serializedObj of the rows ordered by the column, descending, after skipping skip rows; at
// most take rows (a negative take: no bound).
errors::Result<std::vector<std::string>> SkipTakeSnapshot(sql::Tx& tx, std::uint64_t skip,
                                                          std::int64_t take, std::string_view type,
                                                          std::string_view order_column);

}  // namespace eventsource
