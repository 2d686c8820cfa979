// The table of each record type, kept in line with the type's description at registration:
// created with its indexes when missing (then the type's rows move over from the legacy table
// "snapshots"), or, when it exists, given a column and index for every newly indexed field
// (filled from the stored records) and rid of the columns of fields no longer indexed.
//
// Each type is settled in one SQL transaction on a connection of its own, without the writer
// lock: registration runs at start-up before any other user of the database. Not for use
// while other tasks write.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "eventsource/entity.h"

namespace eventsource {

// The indexed fields of a description, in the order every statement uses.
std::vector<IndexedField> IndexedFieldsOf(const TypeInfo& info);

// "CREATE TABLE ..." with its indexes; "could not find SQL type for %v" for a field without
// a column type.
errors::Result<std::string> SqlTableDefinition(const std::string& type,
                                               const std::vector<IndexedField>& fields);

errors::Status EnsureCorrectDBModel(sql::DB& db, const EntityType& type);

// Drops the legacy table once it is empty; "cannot remove snapshot table, since it is not
// empty" while rows of unregistered types remain.
errors::Status EnsureSnapshotTableIsRemoved(sql::DB& db);

// The column value of a record's field for filling a column: NULL for a path through a list
// or an absent value, 0 for an absent list.
errors::Result<ColumnValue> ConvertFieldToSQLValue(const IndexedField& field, const void* record);

}  // namespace eventsource
