/*
 * Builds and runs the SQL that keeps each entity type in a table of its own, one row per id,
 * holding the stored form, a deleted flag, lastUpdated and extra columns. Everything runs inside
 * the caller's transaction, and nothing here commits. A type name passes QuoteIdentifier before it
 * enters a statement, and failures come back as results, except a bad identifier, which panics.
 * Queries built on LiveRowsTail, and CountWhere, see only rows with deleted = 0; the other reads
 * and counts see deleted rows too.
 */
#include "eventsource/rows.h"

#include <algorithm>

#include "base/log/log.h"

namespace eventsource {

namespace {

// Copies the column, so the text stays usable after the statement steps on or is gone.
std::string BlobText(const sql::Stmt& st, int col) {
  return std::string(sql::AsText(st.Blob(col)));
}

// A negative limit means no limit, while 0 is a real limit that yields no rows. An offset of 0 or
// less adds nothing. For example, limit 10 with offset 20 gives " LIMIT 10 OFFSET 20", and limit
// -1 with offset 20 fails.
errors::Result<std::string> Paging(std::int64_t limit, std::int64_t offset) {
  if (offset > 0 && limit < 0) return errors::Fail("you cannot specify an offset without a limit");
  std::string s;
  if (limit >= 0) s += fmt::format(" LIMIT {}", limit);
  if (offset > 0) s += fmt::format(" OFFSET {}", offset);
  return s;
}

// " WHERE (deleted = 0)" with the condition, order and paging parts.
errors::Result<std::string> LiveRowsTail(std::string_view type, std::int64_t limit,
                                         std::int64_t offset, std::string_view order,
                                         std::string_view condition) {
  auto paging = Paging(limit, offset);
  if (!paging) return paging;
  std::string s = " FROM " + QuoteIdentifier(type) + " WHERE (deleted = 0)";
  // The parentheses keep an OR inside the condition from reaching deleted rows: without them, "a =
  // 1 OR b = 2" would match any row with b = 2.
  if (!condition.empty()) s += fmt::format(" AND ({})", condition);
  if (!order.empty()) s += fmt::format(" ORDER BY {}", order);
  return s + *paging;
}

// Gives a statement with args bound, ready for its first Step; a failure of either part returns
// that part's error.
errors::Result<sql::Stmt> Prepared(sql::Tx& tx, const std::string& text, const Args& args) {
  auto st = tx.Prepare(text);
  if (!st) return st;
  if (auto b = st->BindValues(args); !b) return tl::unexpected(b.error());
  return st;
}

// Puts text directly in front of the message, so text must bring its own trailing space or colon.
errors::Error Wrapped(const errors::Error& e, std::string_view text) {
  return errors::Error::WithText(e, fmt::format("{}{}", text, e.Message()));
}

}  // namespace

// Identifiers cannot be bound as parameters, so they are limited to ASCII letters, digits and
// underscore before they become part of a statement.
void CheckIdentifier(std::string_view name) {
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) logging::Panicf("Invalid SQL identifier '{}'", name);
  }
}

// The allowed characters include no double quote, so nothing needs escaping. Quoting also makes a
// name that is an SQL keyword usable as a table or column.
std::string QuoteIdentifier(std::string_view name) {
  CheckIdentifier(name);
  return fmt::format("\"{}\"", name);
}

// A value that is no integer, double or string becomes a default sql::Value.
sql::Value ToSqlValue(const ColumnValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return sql::Value(*i);
  if (const auto* d = std::get_if<double>(&v)) return sql::Value(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return sql::Value(*s);
  return sql::Value();
}

// Inserts the row or, when the id exists, updates it in place. A column missing from the map is
// not named in the statement, so an existing row keeps its old value there; the same holds for
// lastUpdated when no time is given.
errors::Status SaveSnapshot(sql::Tx& tx, std::string_view key, std::string_view type,
                            std::string_view data,
                            const std::map<std::string, ColumnValue>& columns, bool deleted,
                            std::optional<std::int64_t> last_updated_ns) {
  if (!tx.IsWrite()) return errors::Fail(sql::ErrWriteInReadTx);
  // std::map iterates its names in byte order.
  CheckIdentifier(type);
  for (const auto& [name, value] : columns) CheckIdentifier(name);

  std::string text =
      fmt::format("INSERT INTO {} (id, serializedObj, deleted", QuoteIdentifier(type));
  if (last_updated_ns) text += ", lastUpdated";
  for (const auto& [name, value] : columns) text += ", " + QuoteIdentifier(name);
  text += ") VALUES (";
  // Three fixed columns, the optional time, then the map's columns. With a time and the columns IP
  // and Name, n is 3 + 1 + 2 = 6 and the list runs from $1 to $6.
  const std::size_t n = 3 + (last_updated_ns ? 1 : 0) + columns.size();
  for (std::size_t i = 1; i <= n; ++i) text += fmt::format("{}${}", i > 1 ? ", " : "", i);
  text += ") ON CONFLICT(id) DO UPDATE SET ";
  // The id is left out because it is what the conflict was found on. Each other inserted column
  // takes its new value from excluded, the row that could not be inserted.
  std::vector<std::string> set = {"serializedObj", "deleted"};
  if (last_updated_ns) set.emplace_back("lastUpdated");
  for (const auto& [name, value] : columns) set.push_back(name);
  for (std::size_t i = 0; i < set.size(); ++i) {
    const std::string q = QuoteIdentifier(set[i]);
    text += fmt::format("{}{} = excluded.{}", i > 0 ? ", " : "", q, q);
  }

  auto st = tx.PrepareWrite(text);
  if (!st) return tl::unexpected(st.error());
  // Every bound buffer (the stored form is the large one) outlives the Run below: borrowed,
  // not copied.
  int pos = 1;
  errors::Status b = st->BindTextRef(pos++, key);
  if (b) b = st->BindBlobRef(pos++, sql::AsBytes(data));
  if (b) b = st->BindInt64(pos++, deleted ? 1 : 0);
  if (b && last_updated_ns) b = st->BindInt64(pos++, *last_updated_ns);
  for (const auto& [name, value] : columns) {
    if (!b) break;
    // Text is bound straight from the map entry, which lives until Run. Going through ToSqlValue
    // would create a temporary, which a borrowed binding would outlive.
    if (const auto* text = std::get_if<std::string>(&value)) {
      b = st->BindTextRef(pos++, *text);
    } else {
      b = st->Bind(pos++, ToSqlValue(value));
    }
  }
  if (!b) return b;
  return st->Run();
}

// Finds a row whether or not it is marked deleted, so the caller must look at the flag. An unknown
// id gives ErrValueNotFound.
errors::Result<SnapshotView> GetSnapshotView(sql::Tx& tx, std::string_view key,
                                             std::string_view type) {
  auto st =
      tx.Prepare("SELECT serializedObj, deleted FROM " + QuoteIdentifier(type) + " WHERE id=$1");
  if (!st) return tl::unexpected(st.error());
  if (auto b = st->BindText(1, key); !b) return tl::unexpected(b.error());
  auto row = st->Step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return errors::Fail(sql::ErrValueNotFound);
  SnapshotView v;
  v.data = sql::AsText(st->Blob(0));
  v.deleted = st->Int64(1) != 0;
  // The data points into the statement's current row, so the statement travels with it; the view
  // must not be read once stmt is stepped or destroyed.
  v.stmt = std::move(*st);
  return v;
}

// As GetSnapshotView, but with the data copied, so the result does not depend on a statement.
errors::Result<Snapshot> GetSnapshot(sql::Tx& tx, std::string_view key, std::string_view type) {
  auto v = GetSnapshotView(tx, key, type);
  if (!v) return tl::unexpected(v.error());
  return Snapshot{std::string(v->data), v->deleted};
}

// Removes the row itself, unlike SaveSnapshot with deleted set, which keeps it.
errors::Status DeleteSnapshot(sql::Tx& tx, std::string_view key, std::string_view type) {
  if (!tx.IsWrite()) return errors::Fail(sql::ErrWriteInReadTx);
  auto st = tx.PrepareWrite("DELETE FROM " + QuoteIdentifier(type) + " WHERE id=$1");
  // A failed prepare is folded into the same status as a failed bind or run, so all three get the
  // same prefix below.
  errors::Status s = st ? st->BindText(1, key) : errors::Status(tl::unexpected(st.error()));
  if (s) s = st->Run();
  if (!s) return tl::unexpected(Wrapped(s.error(), "could not delete snapshot "));
  return {};
}

errors::Result<std::vector<std::string>> GetKeysByType(sql::Tx& tx, std::string_view type) {
  // Both -1 values switch paging off.
  return GetKeysByTypeWhere(tx, type, -1, -1, "", "", {});
}

errors::Result<std::vector<std::string>> GetKeysByTypeWhere(sql::Tx& tx, std::string_view type,
                                                            std::int64_t limit, std::int64_t offset,
                                                            std::string_view order,
                                                            std::string_view condition,
                                                            const Args& args) {
  // The empty argument is virtual_sort, so id is the only column and is read at index 0.
  auto st = GetCursorByType(tx, type, {"id"}, limit, offset, "", order, condition, args);
  if (!st) return tl::unexpected(st.error());
  std::vector<std::string> keys;
  while (true) {
    auto row = st->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    keys.emplace_back(st->Text(0));
  }
  return keys;
}

errors::Result<std::int64_t> CountWhere(sql::Tx& tx, std::string_view type,
                                        std::string_view condition, const Args& args) {
  std::string text = "SELECT count(*) FROM " + QuoteIdentifier(type) + " WHERE (deleted = 0)";
  if (!condition.empty()) text += fmt::format(" AND ({})", condition);
  auto st = Prepared(tx, text, args);
  if (!st) return tl::unexpected(st.error());
  auto row = st->Step();
  if (!row) return tl::unexpected(row.error());
  // count(*) without grouping yields one row even for an empty table, so zero matches give 0 and
  // not this error.
  if (!*row) return errors::Fail(sql::ErrNoRows);
  return st->Int64(0);
}

errors::Result<AllByType> GetAllByType(sql::Tx& tx, std::string_view type, std::int64_t limit,
                                       std::int64_t offset, std::string_view virtual_sort,
                                       std::string_view order, std::string_view condition,
                                       const Args& args) {
  auto tail = LiveRowsTail(type, limit, offset, order, condition);
  if (!tail) return tl::unexpected(tail.error());
  std::string text = "SELECT id, serializedObj";
  // The extra sort expression comes third, so that order can refer to it, while the reads below
  // keep to columns 0 and 1.
  if (!virtual_sort.empty()) text += fmt::format(",{}", virtual_sort);
  auto st = Prepared(tx, text + *tail, args);
  if (!st) return tl::unexpected(st.error());
  AllByType out;
  while (true) {
    auto row = st->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    std::string key(st->Text(0));
    // The key is copied here and moved on the next line, so this order matters. The rows are found
    // by key, while order keeps the sequence in which the query gave them.
    out.rows.insert_or_assign(key, BlobText(*st, 1));
    out.order.push_back(std::move(key));
  }
  return out;
}

// Returns the statement before its first row; the caller steps it while the transaction is open.
// With no columns given, it selects id and serializedObj, and virtual_sort always comes last, so
// the indexes of the requested columns do not shift.
errors::Result<sql::Stmt> GetCursorByType(sql::Tx& tx, std::string_view type,
                                          const std::vector<std::string>& columns,
                                          std::int64_t limit, std::int64_t offset,
                                          std::string_view virtual_sort, std::string_view order,
                                          std::string_view condition, const Args& args) {
  auto tail = LiveRowsTail(type, limit, offset, order, condition);
  if (!tail) return tl::unexpected(tail.error());
  std::vector<std::string> cols = columns;
  if (cols.empty()) cols = {"id", "serializedObj"};
  if (!virtual_sort.empty()) cols.emplace_back(virtual_sort);
  std::string text = "SELECT ";
  for (std::size_t i = 0; i < cols.size(); ++i) text += (i > 0 ? ", " : "") + cols[i];
  return Prepared(tx, text + *tail, args);
}

// Deleted rows are included with their flag, so a caller can learn of deletions as well as
// changes. The bound is inclusive, and a row without a lastUpdated is found only when after is
// absent.
errors::Result<std::map<std::string, QueryRecord>> GetAllByTypeAndAfterTime(
    sql::Tx& tx, std::string_view type, std::optional<timeutil::Time> after) {
  std::string text = "SELECT id, serializedObj, deleted FROM " + QuoteIdentifier(type);
  if (after) text += fmt::format(" WHERE lastUpdated >= {}", after->UnixNano());
  auto st = tx.Prepare(text);
  if (!st) return tl::unexpected(st.error());
  std::map<std::string, QueryRecord> out;
  while (true) {
    auto row = st->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    out.insert_or_assign(std::string(st->Text(0)),
                         QueryRecord{BlobText(*st, 1), st->Int64(2) != 0});
  }
  return out;
}

// Takes the greatest id in the column's sort order, deleted rows included. An empty table gives an
// empty string, not an error.
errors::Result<std::string> LatestID(sql::Tx& tx, std::string_view type) {
  auto st = tx.Prepare("SELECT id FROM " + QuoteIdentifier(type) + " ORDER BY id DESC LIMIT 1");
  if (!st) return tl::unexpected(Wrapped(st.error(), "could not get primary key ID: "));
  auto row = st->Step();
  if (!row) return tl::unexpected(Wrapped(row.error(), "could not get primary key ID: "));
  if (!*row) return std::string();
  return std::string(st->Text(0));
}

namespace {
errors::Result<std::int64_t> Count(sql::Tx& tx, const std::string& text, const Args& args) {
  auto st = Prepared(tx, text, args);
  // Prepare, bind and step errors and a missing row all end up in row, so a single check adds the
  // prefix.
  errors::Result<bool> row = st ? st->Step() : errors::Result<bool>(tl::unexpected(st.error()));
  if (row && !*row) row = errors::Fail(sql::ErrNoRows);
  if (!row) return tl::unexpected(Wrapped(row.error(), "could not get snapshot count "));
  return st->Int64(0);
}
}  // namespace

// Counts deleted rows too, unlike CountWhere with an empty condition.
errors::Result<std::int64_t> CountSnapshot(sql::Tx& tx, std::string_view type) {
  return Count(tx, "SELECT count(*) FROM " + QuoteIdentifier(type), {});
}

errors::Result<std::int64_t> PruneCount(sql::Tx& tx, std::string_view type,
                                        const timeutil::Time& before) {
  return Count(tx, "SELECT count(*) FROM " + QuoteIdentifier(type) + " WHERE lastUpdated < $2",
               {sql::Value(before.UnixNano())});
}

// Removes rows strictly older than before, whether marked deleted or not. A row stamped exactly at
// before stays, as does one without a lastUpdated.
errors::Status PruneByAge(sql::Tx& tx, std::string_view type, const timeutil::Time& before) {
  auto st = Prepared(tx, "DELETE from " + QuoteIdentifier(type) + " WHERE lastUpdated < $1",
                     {sql::Value(before.UnixNano())});
  if (!st) return tl::unexpected(st.error());
  return st->Run();
}

errors::Result<std::vector<std::string>> SkipTakeSnapshot(sql::Tx& tx, std::uint64_t skip,
                                                          std::int64_t take, std::string_view type,
                                                          std::string_view order_column) {
  CheckIdentifier(type);
  CheckIdentifier(order_column);
  // In the two-value form of LIMIT the first number is the offset. Skip 20 and take 10 thus give
  // the 21st to the 30th row, counted from the highest order_column down, deleted rows included.
  auto st = tx.Prepare("SELECT serializedObj FROM " + QuoteIdentifier(type) + " ORDER BY " +
                       QuoteIdentifier(order_column) + " DESC LIMIT $1, $2");
  errors::Status b = st ? st->BindInt64(1, static_cast<std::int64_t>(skip))
                        : errors::Status(tl::unexpected(st.error()));
  if (b) b = st->BindInt64(2, take);
  if (!b) return tl::unexpected(Wrapped(b.error(), "could not get snapshot "));
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return tl::unexpected(Wrapped(row.error(), "could not get snapshot "));
    if (!*row) break;
    out.push_back(BlobText(*st, 0));
  }
  return out;
}

}  // namespace eventsource
