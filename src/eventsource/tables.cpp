/*
 * Keeps a database's tables in step with the record types: a type has its own table, holding the
 * serialized record plus a column and an index for each indexed field. EnsureCorrectDBModel
 * creates that table and moves the type's rows out of the shared snapshots table, or, if the table
 * exists, adds and drops columns to match type.ifields. Column values are computed by decoding the
 * stored record. A call works inside one transaction, so a failure part way undoes its schema and
 * row changes together. EnsureSnapshotTableIsRemoved belongs after the types are converted, since
 * it refuses to drop a table that still has rows.
 */
#include "eventsource/tables.h"

#include <algorithm>

#include "base/log/log.h"
#include "eventsource/rows.h"

namespace eventsource {

namespace {

// One SQL transaction on a connection of its own; rolled back on every way out unless
// committed.
class ModelTx {
 public:
  static errors::Result<ModelTx> Begin(sql::DB& db) {
    auto conn = db.RawConn();
    if (!conn) return tl::unexpected(conn.error());
    // If BEGIN fails, no ModelTx is built, so no ROLLBACK is sent for a transaction that never
    // opened.
    if (auto s = (*conn)->Exec("BEGIN"); !s) return tl::unexpected(s.error());
    return ModelTx(std::move(*conn));
  }
  ModelTx(ModelTx&&) noexcept = default;
  ~ModelTx() {
    // The test of conn_ is for a moved-from object, such as the temporary that Begin's result is
    // built from.
    if (conn_ && !done_) {
      if (auto s = conn_->Exec("ROLLBACK"); !s) logging::Warnf("{}", s.error());
      // A connection still inside a transaction must not be reused: SQLite rejects a BEGIN within
      // an open one.
      if (conn_->InTransaction()) conn_.Discard();
    }
  }
  errors::Status Commit() {
    // Set before the outcome is known, because Commit cleans up after its own failure and the
    // destructor must not send a second ROLLBACK.
    done_ = true;
    auto s = conn_->Exec("COMMIT");
    if (!s && conn_->InTransaction()) {
      // A COMMIT that failed can leave the transaction open: never pool such a connection.
      if (auto r = conn_->Exec("ROLLBACK"); !r) logging::Warnf("{}", r.error());
      if (conn_->InTransaction()) conn_.Discard();
    }
    return s;
  }
  sql::Conn& conn() { return *conn_; }

 private:
  explicit ModelTx(sql::PooledConn c) : conn_(std::move(c)) {}
  sql::PooledConn conn_;
  bool done_ = false;
};

errors::Result<bool> HasTable(sql::Conn& c, std::string_view name) {
  auto st = c.Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
  if (!st) return tl::unexpected(st.error());
  if (auto b = st->BindText(1, name); !b) return tl::unexpected(b.error());
  return st->Step();
}

// Creating and dropping must agree on this format, as DROP INDEX finds an index by name alone.
// Type "user" with column "age" gives "user_age_idx".
std::string IndexName(const std::string& type, const std::string& column) {
  return type + "_" + column + "_idx";
}

// The column's declaration after its quoted name.
errors::Result<std::string> ColumnType(const IndexedField& f) {
  // Tested first because a count is an integer whatever the field holds, so a field without an SQL
  // type can still be counted.
  if (f.countField) return std::string(" INTEGER");
  if (f.info->sqlType == nullptr)
    return errors::Failf("could not find SQL type for {}", f.info->declaredType);
  return " " + std::string(f.info->sqlType);
}

// A row copied out of a table so that its statement can end before writing starts. ConvertTable
// fills in lastUpdated; AddIfields passes 0 and never writes it back.
struct StoredRow {
  std::string id;
  std::string data;
  std::int64_t lastUpdated = 0;
};

errors::Result<std::set<std::string>> ExistingTableIfields(sql::Conn& c, std::string_view type) {
  auto st = c.Prepare("SELECT Name FROM pragma_table_info(?);");
  if (!st) return tl::unexpected(st.error());
  if (auto b = st->BindText(1, type); !b) return tl::unexpected(b.error());
  std::set<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    std::string name(st->Text(0));
    // The fixed columns are left out, or AdjustIfields would take them for stale fields and drop
    // them. The spelling must match the one in SqlTableDefinition, since this comparison is
    // case-sensitive.
    if (name != "id" && name != "deleted" && name != "lastUpdated" && name != "serializedObj") {
      out.insert(std::move(name));
    }
  }
  return out;
}

// Adds the columns one at a time, and for each one reads and decodes the whole table again to fill
// it. The cost is therefore rows times new fields.
errors::Status AddIfields(sql::Conn& c, const EntityType& type,
                          const std::vector<IndexedField>& fields) {
  auto codec = SharedMessagePackPool().Take();
  const std::string& name = type.ops.name;
  for (const auto& f : fields) {
    CheckIdentifier(name);
    CheckIdentifier(f.column);
    auto decl = ColumnType(f);
    if (!decl) return tl::unexpected(decl.error());
    if (auto s = c.Exec("ALTER TABLE " + QuoteIdentifier(name) + " ADD COLUMN " +
                        QuoteIdentifier(f.column) + *decl);
        !s) {
      return s;
    }
    if (auto s = c.Exec("CREATE INDEX " + QuoteIdentifier(IndexName(name, f.column)) + " ON " +
                        QuoteIdentifier(name) + " (" + QuoteIdentifier(f.column) + ");");
        !s) {
      return s;
    }
    // Rows are read in full first: updating a table while a cursor walks it is not defined.
    std::vector<StoredRow> rows;
    {
      auto st = c.Prepare("SELECT id, serializedObj FROM " + QuoteIdentifier(name));
      if (!st) return tl::unexpected(st.error());
      while (true) {
        auto row = st->Step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        rows.push_back({std::string(st->Text(0)), std::string(sql::AsText(st->Blob(1))), 0});
      }
    }
    const std::string update = fmt::format("UPDATE {} SET {}=? WHERE id = ?", QuoteIdentifier(name),
                                           QuoteIdentifier(f.column));
    for (const auto& r : rows) {
      auto record = type.ops.make();
      if (auto s = type.ops.decode(*codec, r.data, record.get()); !s) return s;
      auto value = ConvertFieldToSQLValue(f, record.get());
      if (!value) return tl::unexpected(value.error());
      const std::string key = type.key(record.get());
      // Only the new column is written, so the serialized record and lastUpdated keep their
      // values.
      if (auto s = c.Exec(update, ToSqlValue(*value), key); !s) return s;
    }
  }
  return {};
}

errors::Status RemoveIfields(sql::Conn& c, const std::string& type,
                             const std::vector<std::string>& columns) {
  CheckIdentifier(type);
  // The names come from the database file: checked before any goes into a statement.
  for (const auto& col : columns) CheckIdentifier(col);
  for (const auto& col : columns) {
    // Indexes go first because SQLite refuses to drop a column that an index still uses. There is
    // no IF EXISTS, so a missing index fails the whole adjustment.
    if (auto s = c.Exec("DROP INDEX " + QuoteIdentifier(IndexName(type, col))); !s) return s;
  }
  for (const auto& col : columns) {
    if (auto s =
            c.Exec("ALTER TABLE " + QuoteIdentifier(type) + " DROP COLUMN " + QuoteIdentifier(col));
        !s) {
      return s;
    }
  }
  return {};
}

// Compares columns by name alone. With columns a and b in the table and fields b and c in the
// type, c is added and filled, b is left alone and a is dropped.
errors::Status AdjustIfields(sql::Conn& c, const EntityType& type) {
  auto existing = ExistingTableIfields(c, type.ops.name);
  if (!existing) return tl::unexpected(existing.error());
  std::vector<IndexedField> add;
  std::set<std::string> wanted;
  for (const auto& f : type.ifields) {
    wanted.insert(f.column);
    if (!existing->contains(f.column)) add.push_back(f);
  }
  if (auto s = AddIfields(c, type, add); !s) return s;
  std::vector<std::string> remove;
  for (const auto& col : *existing) {
    if (!wanted.contains(col)) remove.push_back(col);
  }
  if (remove.empty()) return {};
  return RemoveIfields(c, type.ops.name, remove);
}

errors::Status CreateTable(sql::Conn& c, const EntityType& type) {
  auto def = SqlTableDefinition(type.ops.name, type.ifields);
  if (!def) {
    return errors::Failf("could not build SQL definition for {}:{}", type.ops.name,
                         def.error().Message());
  }
  return c.Exec(*def);
}

// A type that is not deletable, has no internalDeleted accessor or yields no value from it counts
// as not deleted.
bool WasDeleted(const EntityType& type, const void* record) {
  if (!type.attributes.deletable || !type.internalDeleted) return false;
  return type.internalDeleted(record).value_or(false);
}

// Moves a type's rows from snapshots into its own table, which must already exist with a column
// for each of type.ifields.
errors::Status ConvertTable(sql::Conn& c, const EntityType& type) {
  auto codec = SharedMessagePackPool().Take();
  const std::string& name = type.ops.name;
  CheckIdentifier(name);
  std::vector<StoredRow> rows;
  {
    auto st = c.Prepare("SELECT id, data, lastUpdated FROM snapshots WHERE type=?");
    if (!st) return tl::unexpected(st.error());
    if (auto b = st->BindText(1, name); !b) return b;
    while (true) {
      auto row = st->Step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      rows.push_back(
          {std::string(st->Text(0)), std::string(sql::AsText(st->Blob(1))), st->Int64(2)});
    }
  }
  // SQLite matches column names without regard to case, so lastupdated here is the lastUpdated
  // column.
  std::string columns = "(id, serializedObj, deleted, lastupdated";
  std::string values = "VALUES(?, ?, ?, ?";
  // Placeholders and arguments must stay in the same order: the four fixed values, then
  // type.ifields. Two indexed fields make six of each.
  for (const auto& f : type.ifields) {
    columns += ", " + QuoteIdentifier(f.column);
    values += ", ?";
  }
  const std::string insert =
      "INSERT INTO " + QuoteIdentifier(name) + columns + ") " + values + ");";
  for (const auto& r : rows) {
    auto record = type.ops.make();
    if (auto s = type.ops.decode(*codec, r.data, record.get()); !s) return s;
    std::vector<sql::Value> args = {
        sql::Value(r.id), sql::Value(sql::AsBytes(r.data)),
        sql::Value(std::int64_t{WasDeleted(type, record.get()) ? 1 : 0}),
        sql::Value(r.lastUpdated)};
    for (const auto& f : type.ifields) {
      auto v = ConvertFieldToSQLValue(f, record.get());
      if (!v) return tl::unexpected(v.error());
      args.push_back(ToSqlValue(*v));
    }
    if (auto s = c.Exec(insert, args); !s) return s;
    // Removing the moved row is what lets the snapshots table become empty, and so droppable, once
    // the other types are converted too.
    if (auto s = c.Exec("DELETE FROM snapshots WHERE type=? AND id=?", name, r.id); !s) return s;
  }
  return {};
}

}  // namespace

// Turns flagged fields into columns. Slashes in a path become underscores, so "address/city" gives
// "address_city", and its count "address_city_count". A field with both flags yields two entries.
// The entries point into info, which must outlive them.
std::vector<IndexedField> IndexedFieldsOf(const TypeInfo& info) {
  std::vector<IndexedField> out;
  for (const auto& [path, fi] : info.fields) {
    if (!fi.ifield && !fi.ifieldCount) continue;
    std::string col = path;
    std::replace(col.begin(), col.end(), '/', '_');
    if (fi.ifield) out.push_back({path, false, col, &fi});
    if (fi.ifieldCount) out.push_back({path, true, col + "_count", &fi});
  }
  return out;
}

// Builds one string of several statements: the table, an index per field and an index on
// lastUpdated. Type and index names go in unquoted in the index statements, so they rely on the
// identifier checks.
errors::Result<std::string> SqlTableDefinition(const std::string& type,
                                               const std::vector<IndexedField>& fields) {
  CheckIdentifier(type);
  std::string s = "CREATE TABLE " + QuoteIdentifier(type) +
                  " (id VARCHAR NOT NULL PRIMARY KEY, serializedObj BLOB NOT NULL, deleted "
                  "INTEGER DEFAULT 0, lastUpdated INTEGER DEFAULT 0";
  for (const auto& f : fields) {
    auto decl = ColumnType(f);
    if (!decl) return tl::unexpected(decl.error());
    s += ", " + QuoteIdentifier(f.column) + *decl;
  }
  s += "); ";
  for (const auto& f : fields) {
    // Cuts the six characters of "_count" to check the underlying name: "tags_count" is checked as
    // "tags". A count field's column must therefore end in that suffix, as IndexedFieldsOf makes
    // it.
    CheckIdentifier(f.countField ? f.column.substr(0, f.column.size() - 6) : f.column);
    s += "CREATE INDEX " + IndexName(type, f.column) + " ON " + type + " (" +
         QuoteIdentifier(f.column) + "); ";
  }
  s += "CREATE INDEX " + type + "_lastUpdated_idx ON " + type + " (" +
       QuoteIdentifier("lastUpdated") + ");";
  return s;
}

errors::Status EnsureCorrectDBModel(sql::DB& db, const EntityType& type) {
  auto tx = ModelTx::Begin(db);
  if (!tx) return tl::unexpected(tx.error());
  auto has = HasTable(tx->conn(), type.ops.name);
  if (!has) return tl::unexpected(has.error());
  if (*has) {
    if (auto s = AdjustIfields(tx->conn(), type); !s) return s;
  } else {
    if (auto s = CreateTable(tx->conn(), type); !s) return s;
    // Old rows are looked for only when the table was just created, so the inserts start from an
    // empty table.
    auto legacy = HasTable(tx->conn(), "snapshots");
    if (!legacy) return tl::unexpected(legacy.error());
    if (*legacy) {
      if (auto s = ConvertTable(tx->conn(), type); !s) return s;
    }
  }
  return tx->Commit();
}

errors::Status EnsureSnapshotTableIsRemoved(sql::DB& db) {
  auto tx = ModelTx::Begin(db);
  if (!tx) return tl::unexpected(tx.error());
  auto has = HasTable(tx->conn(), "snapshots");
  if (!has) return tl::unexpected(has.error());
  // Nothing to drop counts as success, so the call can be repeated; the transaction is simply
  // rolled back.
  if (!*has) return {};
  auto st = tx->conn().Prepare("SELECT (count(*) < 1) FROM snapshots");
  if (!st) return tl::unexpected(st.error());
  auto row = st->Step();
  if (!row) return tl::unexpected(row.error());
  // The query yields 1 for an empty table and 0 as soon as there is one row.
  const bool empty = *row && st->Int64(0) != 0;
  // Ends the SELECT before the DROP, which SQLite refuses while a statement is still reading the
  // table.
  st = sql::Stmt();
  if (!empty) return errors::Fail("cannot remove snapshot table, since it is not empty");
  if (auto s = tx->conn().Exec("DROP table snapshots"); !s) return s;
  return tx->Commit();
}

// A field that cannot be reached in this record gives a default ColumnValue instead of failing the
// migration; other errors are passed on.
errors::Result<ColumnValue> ConvertFieldToSQLValue(const IndexedField& field, const void* record) {
  if (field.countField) {
    auto n = field.info->count(record);
    if (!n) {
      if (n.error().Is(ErrObjectFieldNotFound)) return ColumnValue();
      return tl::unexpected(n.error());
    }
    // A field that is reached but has no count is stored as 0, unlike one that is not found.
    return ColumnValue(n->value_or(0));
  }
  auto v = field.info->column(record);
  if (!v) {
    if (v.error().Is(ErrObjectFieldNotFound)) return ColumnValue();
    return tl::unexpected(v.error());
  }
  return v->value_or(ColumnValue());
}

}  // namespace eventsource
