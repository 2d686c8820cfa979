// Entity tables across versions of a record type, and the move of legacy rows.
#include "eventsource/tables.h"

#include <gtest/gtest.h>

#include "eventsource/records_test.h"

// Versions of one record type: the table is named after the type without its namespace.
namespace v1 {
// Both indexed fields are optional, so a record can leave them absent, which the column shows as
// NULL.
struct Device {
  std::string DeviceID;
  std::uint64_t Version = 0;
  std::optional<std::string> IP;
  std::optional<bool> IsPartOfSite;
};
BOOST_DESCRIBE_STRUCT(Device, (), (DeviceID, Version, IP, IsPartOfSite))
EVENTSOURCE_FIELDS(Device, (DeviceID, "key, deletable"), (Version, "version"), (IP, "ifield"),
                   (IsPartOfSite, "ifield"))
}  // namespace v1

namespace v2 {
// A nested record without a column of its own: "follow" on the outer field leads to Registered,
// which becomes the column Warranty_Registered, the path joined by an underscore.
struct Warranty {
  bool Registered = false;
};
BOOST_DESCRIBE_STRUCT(Warranty, (), (Registered))
EVENTSOURCE_FIELDS(Warranty, (Registered, "ifield"))

struct Device {  // IP no longer indexed; Name, Apps and Warranty/Registered newly indexed
  std::string DeviceID;
  std::uint64_t Version = 0;
  std::optional<std::string> IP;
  std::optional<bool> IsPartOfSite;
  std::optional<std::string> Name;
  std::optional<std::vector<std::string>> Apps;
  std::optional<v2::Warranty> Warranty;
};
BOOST_DESCRIBE_STRUCT(Device, (), (DeviceID, Version, IP, IsPartOfSite, Name, Apps, Warranty))
EVENTSOURCE_FIELDS(Device, (DeviceID, "key, deletable"), (Version, "version"),
                   (IsPartOfSite, "ifield"), (Name, "ifield"), (Apps, "ifield_count"),
                   (Warranty, "follow"))
}  // namespace v2

namespace vbad {
// Item carries no field tags, and Listed marks a list of it as a plain "ifield" rather than
// "ifield_count", so registration is asked for a column that would hold the list itself.
struct Item {
  std::string N;
};
BOOST_DESCRIBE_STRUCT(Item, (), (N))
struct Listed {
  std::string ID;
  std::uint64_t Version = 0;
  std::optional<std::vector<Item>> Items;
};
BOOST_DESCRIBE_STRUCT(Listed, (), (ID, Version, Items))
EVENTSOURCE_FIELDS(Listed, (ID, "key"), (Version, "version"), (Items, "ifield"))
}  // namespace vbad

namespace estore {
namespace {

// Looks at the schema and raw rows through db_, beside the store's typed calls on store_, so a
// test can check what registration did to the tables and not just what the store reads back.
class Tables : public StoreTest {
 protected:
  // Runs a one-parameter query in a read transaction. The selected column must be text in every
  // row, since the result of Text() is dereferenced unchecked; a failed query marks the test as
  // failed and gives an empty list.
  std::vector<std::string> Names(const std::string& sql, const std::string& arg) {
    auto tx = db_->Begin(false);
    auto v = tx->Query(sql, arg);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    std::vector<std::string> out;
    if (v) {
      for (const auto& x : *v) out.push_back(*x.Text());
    }
    return out;
  }
  // The names come in the table's column order, so comparisons also pin where registration puts an
  // added column.
  std::vector<std::string> ColumnsOf(const std::string& table) {
    return Names("SELECT name FROM pragma_table_info(?)", table);
  }
  // SQLite keeps no SQL text for the index it makes itself for the primary key, so the NULL filter
  // leaves just the indexes created by statement. Names sort by byte: "Device_IP_idx" precedes
  // "Device_IsPartOfSite_idx", and lower-case "lastUpdated" comes last.
  std::vector<std::string> IndexesOf(const std::string& table) {
    return Names(
        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=? AND sql IS NOT "
        "NULL ORDER BY name",
        table);
  }
  bool HasTable(const std::string& name) {
    return !Names("SELECT name FROM sqlite_master WHERE type='table' AND name=?", name).empty();
  }
  // Puts a row into the old shared table. It has to run before the type is registered, because the
  // move happens during registration.
  void Legacy(const std::string& id, const std::string& type, const std::string& data,
              std::int64_t last) {
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx->Exec("INSERT INTO snapshots (id, type, data, lastUpdated) VALUES (?, ?, ?, ?)",
                         id, type, sql::AsBytes(data), last));
    ASSERT_TRUE(tx->Commit());
  }
  // Encodes with the store's MessagePack codec, which gives tests both valid bytes to plant in a
  // table and the exact bytes to expect from one.
  template <class T>
  std::string Stored(const T& v) {
    eventsource::MsgPack codec;
    return std::string(codec.EncodeRecord(v));
  }
};

TEST_F(Tables, NewTableWithIndexedColumnsAndTheLegacyTableDropped) {
  store_->MustAddEntityType<v1::Device>();
  EXPECT_EQ(ColumnsOf("Device"), (std::vector<std::string>{"id", "serializedObj", "deleted",
                                                           "lastUpdated", "IP", "IsPartOfSite"}));
  EXPECT_EQ(IndexesOf("Device"),
            (std::vector<std::string>{"Device_IP_idx", "Device_IsPartOfSite_idx",
                                      "Device_lastUpdated_idx"}));
  // Sorted by name, "IP" precedes "IsPartOfSite" ('P' is below 's'), so TEXT is the string's type
  // and INTEGER the bool's.
  auto types = Names(
      "SELECT type FROM pragma_table_info(?) WHERE name IN ('IP', 'IsPartOfSite') "
      "ORDER BY name",
      "Device");
  EXPECT_EQ(types, (std::vector<std::string>{"TEXT", "INTEGER"}));
  // Registration moves rows out of the legacy table but leaves the table itself; dropping it takes
  // the separate call below.
  EXPECT_TRUE(HasTable("snapshots"));
  ASSERT_TRUE(store_->EnsureSnapshotTableIsRemoved());
  EXPECT_FALSE(HasTable("snapshots"));
  EXPECT_TRUE(store_->EnsureSnapshotTableIsRemoved());  // nothing left to drop
}

TEST_F(Tables, TableDefinitionText) {
  auto info = eventsource::GetTypeInfo<v1::Device>();
  ASSERT_TRUE(info);
  auto def = eventsource::SqlTableDefinition("Device", eventsource::IndexedFieldsOf(*info));
  ASSERT_TRUE(def);
  // The whole text is compared, so a change of spacing, quoting or index order fails here. The
  // fixed columns come first, then the indexed fields, then the indexes by name, with lastUpdated
  // indexed for every type.
  EXPECT_EQ(
      *def,
      "CREATE TABLE \"Device\" (id VARCHAR NOT NULL PRIMARY KEY, serializedObj BLOB NOT NULL, "
      "deleted INTEGER DEFAULT 0, lastUpdated INTEGER DEFAULT 0, \"IP\" TEXT, "
      "\"IsPartOfSite\" INTEGER); CREATE INDEX Device_IP_idx ON Device (\"IP\"); CREATE "
      "INDEX Device_IsPartOfSite_idx ON Device (\"IsPartOfSite\"); CREATE INDEX "
      "Device_lastUpdated_idx ON Device (\"lastUpdated\");");
}

TEST_F(Tables, LegacyRowsOfTheTypeMoveOver) {
  v1::Device a{"A", 3, "10.0.0.1", true};
  v1::Device b{"B", 1, std::nullopt, false};
  Legacy("A", "Device", Stored(a), 111);
  Legacy("B", "Device", Stored(b), 222);
  // Shares its key with a Device row, so a move that selected or deleted by id alone would take
  // this row as well.
  Legacy("A", "Policy", "\x80", 333);  // another type, same key
  store_->MustAddEntityType<v1::Device>();

  // The record's bytes and its time are carried over unchanged; the indexed columns, which the
  // legacy table never had, are filled from the decoded record.
  EXPECT_EQ(Column("Device", "serializedObj", "A"), sql::Value(sql::AsBytes(Stored(a))));
  EXPECT_EQ(Column("Device", "lastUpdated", "B"), sql::Value(std::int64_t{222}));
  EXPECT_EQ(Column("Device", "IP", "A"), sql::Value("10.0.0.1"));
  EXPECT_EQ(Column("Device", "IP", "B"), sql::Value());
  EXPECT_EQ(Column("Device", "IsPartOfSite", "A"), sql::Value(std::int64_t{1}));
  EXPECT_EQ(Column("Device", "deleted", "A"), sql::Value(std::int64_t{0}));
  // The moved Device row is gone from the legacy table, while the Policy row with the same id
  // stays.
  EXPECT_EQ(Names("SELECT type FROM snapshots WHERE id = ?", "A"),
            std::vector<std::string>{"Policy"});
  // The one Policy row left is enough to refuse the drop, and the table must survive the refusal.
  auto s = store_->EnsureSnapshotTableIsRemoved();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot remove snapshot table, since it is not empty");
  EXPECT_TRUE(HasTable("snapshots"));

  // Moving is not a write in the store's sense: the version stays 3 instead of going up by one.
  v1::Device got;
  store_->MustBegin(false).MustGet("A", &got);
  EXPECT_EQ(got.Version, 3u);
}

TEST_F(Tables, LaterVersionsAddFillAndDropIndexedColumns) {
  store_->MustAddEntityType<v1::Device>();
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(
        tx.Put(v1::Device{"A", 0, "10.0.0.1", true}, v1::Device{"B", 0, "10.0.0.2", false}));
    // B stays in the table as a removed row, so the later adjustment has both a live and a removed
    // row to fill.
    ASSERT_TRUE(tx.Remove(v1::Device{"B", 0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(tx.Commit());
  }
  // Rows written by the old type, as the new type reads them: give A a name and apps.
  {
    // The version is 1 because the Put above stored version 0 plus one.
    v2::Device a;
    a.DeviceID = "A";
    a.Version = 1;
    a.IP = "10.0.0.1";
    a.IsPartOfSite = true;
    a.Name = "lobby";
    a.Apps = std::vector<std::string>{"x", "y", "z"};
    a.Warranty = v2::Warranty{true};
    // Plain SQL replaces just the record's bytes. The v2 type is not registered yet, and its
    // columns must not exist before registration adds and fills them.
    auto tx = db_->Begin(true);
    ASSERT_TRUE(tx->Exec("UPDATE \"Device\" SET serializedObj = ? WHERE id = 'A'",
                         sql::AsBytes(Stored(a))));
    ASSERT_TRUE(tx->Commit());
  }
  // Kept to show below that filling the columns does not encode the record anew.
  const auto before_b = Column("Device", "serializedObj", "B");

  store_->MustAddEntityType<v2::Device>();
  // IP is gone, the kept column holds its place and the new ones follow, ordered by column name
  // and not by declaration: Apps_count comes before Name although Name is declared first.
  EXPECT_EQ(ColumnsOf("Device"), (std::vector<std::string>{
                                     "id", "serializedObj", "deleted", "lastUpdated",
                                     "IsPartOfSite", "Apps_count", "Name", "Warranty_Registered"}));
  // The index on IP has to go together with its column, and each added column brings its own.
  EXPECT_EQ(IndexesOf("Device"),
            (std::vector<std::string>{"Device_Apps_count_idx", "Device_IsPartOfSite_idx",
                                      "Device_Name_idx", "Device_Warranty_Registered_idx",
                                      "Device_lastUpdated_idx"}));
  EXPECT_EQ(Column("Device", "Name", "A"), sql::Value("lobby"));
  // An "ifield_count" column stores the length of the list, here 3 for x, y and z.
  EXPECT_EQ(Column("Device", "Apps_count", "A"), sql::Value(std::int64_t{3}));
  EXPECT_EQ(Column("Device", "Warranty_Registered", "A"), sql::Value(std::int64_t{1}));
  // The removed row is filled too: NULL where the field is absent, 0 for an absent list.
  EXPECT_EQ(Column("Device", "Name", "B"), sql::Value());
  EXPECT_EQ(Column("Device", "Apps_count", "B"), sql::Value(std::int64_t{0}));
  EXPECT_EQ(Column("Device", "Warranty_Registered", "B"), sql::Value());
  EXPECT_EQ(Column("Device", "serializedObj", "B"), before_b);
  // Filling leaves the removal mark alone; otherwise B would come back as a live record.
  EXPECT_EQ(Column("Device", "deleted", "B"), sql::Value(std::int64_t{1}));
}

TEST_F(Tables, AFailedAdjustmentLeavesTheTableAsItWas) {
  // MustAddEntityType ends the process on failure, so the call runs in a child process. The
  // "threadsafe" style starts that child by running the test binary again instead of going on from
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  store_->MustAddEntityType<v1::Device>();
  {
    auto tx = store_->MustBegin(true);
    ASSERT_TRUE(tx.Put(v1::Device{"A", 0, "10.0.0.1", true}));
    ASSERT_TRUE(tx.Commit());
    auto raw = db_->Begin(true);
    // The byte 0xc1 begins no MessagePack value, so decoding this row to fill the new columns must
    // fail. The columns left out take their default or NULL.
    ASSERT_TRUE(raw->Exec("INSERT INTO \"Device\" (id, serializedObj) VALUES ('Z', x'c1')"));
    ASSERT_TRUE(raw->Commit());
  }
  const auto columns = ColumnsOf("Device");
  EXPECT_DEATH(store_->MustAddEntityType<v2::Device>(), "msgpack: invalid byte 0xc1");
  // Still the v1 layout: IP is present and none of the v2 columns has been added.
  EXPECT_EQ(ColumnsOf("Device"), columns);
  EXPECT_EQ(IndexesOf("Device"),
            (std::vector<std::string>{"Device_IP_idx", "Device_IsPartOfSite_idx",
                                      "Device_lastUpdated_idx"}));
}

TEST_F(Tables, AColumnToDropIsCheckedLikeEveryIdentifier) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  store_->MustAddEntityType<v1::Device>();
  {
    auto raw = db_->Begin(true);
    // Inside a quoted SQL identifier a doubled quote stands for one, so the column is really named
    // x"; DROP TABLE y; --. As no indexed field matches it, registration picks it for dropping.
    ASSERT_TRUE(raw->Exec("ALTER TABLE \"Device\" ADD COLUMN \"x\"\"; DROP TABLE y; --\" TEXT"));
    ASSERT_TRUE(raw->Commit());
  }
  const auto columns = ColumnsOf("Device");
  // The type is the same as before, so the odd column is the only difference to settle. Its name
  // must be refused before it becomes part of a statement.
  EXPECT_DEATH(store_->MustAddEntityType<v1::Device>(),
               "Invalid SQL identifier 'x\"; DROP TABLE y; --'");
  EXPECT_EQ(ColumnsOf("Device"), columns);
}

TEST_F(Tables, TimeColumnsHoldTheirTextForm) {
  store_->MustAddEntityType<LogEntry>();
  LogEntry e;
  // 09:00 seen from a zone one hour ahead is 10:00+01:00, and 500,000,000 nanoseconds print as
  // ".5" without trailing zeros.
  e.When = timeutil::Time::Date(2024, 3, 1, 9, 0, 0, 500'000'000).In(std::chrono::hours(1));
  auto tx = store_->MustBegin(true);
  ASSERT_TRUE(tx.Put(e));
  ASSERT_TRUE(tx.Commit());
  // No key was set on the entry, so it is found under "a1", the first auto-increment key.
  EXPECT_EQ(Column("LogEntry", "When", "a1"), sql::Value("2024-03-01 10:00:00.5+01:00"));
}

TEST_F(Tables, AnIndexedListOfRecordsHasNoColumnType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the message "*" stands for the optional and "[]" for the vector; the backslashes are there
  // because the expected text is a regular expression.
  EXPECT_DEATH(store_->MustAddEntityType<vbad::Listed>(),
               "could not build SQL definition for Listed:could not find SQL type for "
               "\\*\\[\\]vbad.Item");
}

}  // namespace
}  // namespace estore
