// Databases as older programs left them, built from SQL in the working directory, and the
// checks that their rows survived an upgrade (tests).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/sql/db.h"
#include "database/sqldbupgrade/upgrade33to34/type34/site.h"
#include "eventsource/eventsource.h"
#include "types/site.h"

namespace sqldbupgradetest {

// The base schema of versions 30 to 33, with the task types of version 30.
inline constexpr std::string_view kSchema30 = R"(
CREATE TABLE snapshots (id VARCHAR NOT NULL, type VARCHAR NOT NULL, data BLOB NOT NULL, lastUpdated INTEGER DEFAULT 0);
CREATE UNIQUE INDEX snapshots_type_id ON snapshots (type, id);
CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);
CREATE UNIQUE INDEX bucket_key ON bucket (key);
CREATE TABLE projection_deviceDailyNetworkLoss (device_id VARCHAR NOT NULL, time TEXT, counter INTEGER);
CREATE UNIQUE INDEX projection_deviceDailyNetworkLoss_deviceId_counter ON projection_deviceDailyNetworkLoss (device_id, time);
CREATE TABLE "task_source" (id INTEGER NOT NULL PRIMARY KEY, source_text TEXT);
INSERT INTO task_source(id, source_text) VALUES (1, 'CLOUD'), (2, 'LOCAL');
CREATE TABLE "task_type" (id INTEGER NOT NULL PRIMARY KEY, type_text TEXT);
INSERT INTO task_type(id, type_text) VALUES
    (1, 'UNKNOWN'), (2, 'TEST_TYPE'), (3, 'UPGRADE_FIRMWARE'), (4, 'CLEAR_UPDATE_WINDOW'),
    (5, 'SET_UPDATE_WINDOW'), (6, 'ADD_DEVICE_TO_SITE'), (7, 'DISCOVER_AND_ADD_DEVICE'),
    (8, 'CONFIGURE_DEVICE'), (9, 'RESTART_APP'), (10, 'ADD_DEVICE_TO_SITE_V2');
CREATE TABLE "task_status" (id INTEGER NOT NULL PRIMARY KEY, status_text TEXT);
INSERT INTO task_status(id, status_text) VALUES
    (1, 'DISPATCHED'), (2, 'DONE'), (3, 'FAILED'), (4, 'CANCELED'), (5, 'UNSUPPORTED');
CREATE TABLE "task" (
    id TEXT NOT NULL PRIMARY KEY,
    task_type_id INTEGER NOT NULL REFERENCES task_type (id) ON DELETE CASCADE,
    task_source_id INTEGER NOT NULL REFERENCES task_source (id) ON DELETE CASCADE,
    task_group TEXT NOT NULL,
    target TEXT NOT NULL,
    payload TEXT NOT NULL,
    task_status_id INTEGER NOT NULL REFERENCES task_status (id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX task_task_type_id_task_status_id_idx ON task (task_type_id, task_status_id);
CREATE INDEX task_task_source_id_task_status_id_idx ON task (task_source_id, task_status_id);
CREATE INDEX task_task_group_idx ON task (task_group);
CREATE TABLE "task_unsynchronized" (id TEXT NOT NULL PRIMARY KEY REFERENCES task (id) ON DELETE RESTRICT);
CREATE TABLE user_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    user_operation TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    data BLOB
);

INSERT INTO bucket (key, value) VALUES ('cloudEnvironment', CAST('prod' AS BLOB));
INSERT INTO projection_deviceDailyNetworkLoss (device_id, time, counter) VALUES ('ACCC8E000001', '2024-03-01', 3);
INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, task_status_id, created_at, updated_at)
    VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 10, 2, '7c9e6679-7425-40de-944b-e07fc1f90ae7',
            'ACCC8E000001', CAST('{"userID":"u1"}' AS BLOB), 2, '2024-03-01T10:00:00Z', '2024-03-01T10:05:00Z');
INSERT INTO task_unsynchronized (id) VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e');
INSERT INTO user_events (user_id, user_operation, timestamp, data) VALUES ('u1', 'addDevices', 1709287200000000, '{}');
)";

// The site's entity table, made when the first program with entity tables registered it.
inline constexpr std::string_view kSiteTable = R"(
CREATE TABLE "Site" (id VARCHAR NOT NULL PRIMARY KEY, serializedObj BLOB NOT NULL, deleted INTEGER DEFAULT 0, lastUpdated INTEGER DEFAULT 0);
CREATE INDEX Site_lastUpdated_idx ON Site ("lastUpdated");
)";

// A site record as the test databases hold it.
inline type34::Site SampleSite(const std::string& id = "site-1") {
  // Onboarding stays unset, so a value found there after an upgrade was put in by the upgrade.
  // Version 5 is the base for the upgrade test, which expects 6 afterwards.
  type34::Site s;
  s.ID = id;
  s.Version = 5;
  s.Name = "Head office";
  s.OrganizationID = "org-1";
  s.Connected = true;
  s.APIPort = 37443;
  s.StartTime = timeutil::Time::FromUnix(1709287200);
  s.IPRanges = std::vector<type34::IPRanges>{{"r1", "Lobby", {"10.0.0.0/24"}}};
  s.RemoteAccessStatus = type34::RemoteAccessStatus::kEnabledOnline;
  s.DeploymentMode = "cloud";
  return s;
}

// Describes the database CreateDatabase is to build. The defaults give a version 30 database with
// an empty site table.
struct OldDatabase {
  // Versions outside 30 to 33 are allowed and change little but the stored number: 29 gets the
  // tables of 30, and 35 gets those of 33.
  std::int64_t version = 30;
  std::vector<type34::Site> sites;
  bool sitesInSnapshots = false;  // in the legacy table, and no entity table yet
  // When false, the bucket table has no "version" row, which StoredVersion reports as -1.
  bool versionEntry = true;
};

// Writes "rivizezozud.sqlite3" in the working directory.
inline void CreateDatabase(const OldDatabase& old) {
  // Open makes the file when it is missing. The working directory must not hold a filled database
  // yet, because the CREATE TABLE statements fail on tables that exist.
  auto db = sql::DB::Open(sql::kConnectionString);
  ASSERT_TRUE(db) << db.error().Message();
  // Schema, version and sites go into one transaction. An ASSERT that fails on the way returns
  // before the commit.
  auto tx = (*db)->MustBegin(true);
  ASSERT_TRUE(tx.Exec(kSchema30));
  // Without the entity table the sites can go to snapshots only, which is the state before a
  // program with entity tables first opened the database.
  if (!old.sitesInSnapshots) {
    ASSERT_TRUE(tx.Exec(kSiteTable));
  }
  // Entry i is the task type that came with version 31 + i.
  const char* later[] = {"(11, 'UPDATE_DEVICE_SOFTWARE')", "(12, 'SET_MAINTENANCE_WINDOW')",
                         "(13, 'REMOVE_DEVICE_FROM_SITE')"};
  // Version 32 runs for v = 31 and 32 and adds the types 11 and 12. The bound of 33 keeps the
  // index inside the three entries when a test asks for a newer version such as 35.
  for (std::int64_t v = 31; v <= old.version && v <= 33; ++v) {
    ASSERT_TRUE(
        tx.Exec(std::string("INSERT INTO task_type(id, type_text) VALUES ") + later[v - 31]));
  }
  if (old.versionEntry) {
    ASSERT_TRUE(tx.SetValue("version", std::to_string(old.version)));
  }
  for (const auto& site : old.sites) {
    auto codec = eventsource::SharedMessagePackPool().Take();
    // The string keeps the encoded record alive while AsBytes views it. Going through AsBytes
    // matters: a Value made straight from the string would be bound as text and not as a byte
    // string.
    const std::string blob(codec->EncodeRecord(site));
    if (old.sitesInSnapshots) {
      // The legacy table holds records of several types, so the row needs the type name beside the
      // ID; the entity table below has neither that column nor the need for it.
      ASSERT_TRUE(tx.Exec("INSERT INTO snapshots (id, type, data, lastUpdated) VALUES (?, ?, ?, ?)",
                          site.ID, "Site", sql::Value(sql::AsBytes(blob)), int64_t{7}));
    } else {
      ASSERT_TRUE(tx.Exec("INSERT INTO Site (id, serializedObj, lastUpdated) VALUES (?, ?, ?)",
                          site.ID, sql::Value(sql::AsBytes(blob)), int64_t{7}));
    }
  }
  tx.MustCommit();
  // Closed here because the code under test opens the file with a handle of its own.
  ASSERT_TRUE((*db)->Close());
}

// Runs a query in its own read transaction and returns its value. A failed query marks the test as
// failed and yields NULL, so the caller's comparison still runs and no error value is
// dereferenced.
inline sql::Value One(sql::DB& db, const std::string& query) {
  auto tx = db.MustBegin(false);
  auto v = tx.QueryRow(query);
  EXPECT_TRUE(v) << query << ": " << (v ? "" : v.error().Message());
  return v ? *v : sql::Value();
}

// Reads the version entry directly from the bucket table, independently of the schema code that
// the upgrade itself relies on. The handle is opened and closed here, so call it while no other
// handle is needed.
inline std::int64_t StoredVersion() {
  auto db = sql::DB::Open(sql::kConnectionString);
  EXPECT_TRUE(db);
  std::int64_t out = -1;  // no entry
  {
    // The inner block ends the transaction and its rows before the database is closed.
    auto tx = (*db)->MustBegin(false);
    // The cast gives text whether the entry was stored as text or as bytes, so Text() below finds
    // it.
    auto rows = tx.Query("SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'version'");
    EXPECT_TRUE(rows);
    if (rows && !rows->empty() && rows->front().Text()) out = std::stoll(*rows->front().Text());
  }
  (*db)->Close();
  return out;
}

// The task-type table as "id:text,...".
inline std::string TaskTypes() {
  auto db = sql::DB::Open(sql::kConnectionString);
  EXPECT_TRUE(db);
  // The subquery sorts first because group_concat promises no order of its own. The result begins
  // "1:UNKNOWN,2:TEST_TYPE"; an empty table gives NULL, which becomes the empty string below.
  auto v = One(**db,
               "SELECT group_concat(id || ':' || type_text, ',') FROM (SELECT * FROM "
               "task_type ORDER BY id)");
  (*db)->Close();
  return v.Text() ? *v.Text() : "";
}

// What TaskTypes returns for a complete table: the ten types of kSchema30 and the three that
// versions 31 to 33 add. Version 34 adds none.
inline constexpr std::string_view kAllTaskTypes =
    "1:UNKNOWN,2:TEST_TYPE,3:UPGRADE_FIRMWARE,4:CLEAR_UPDATE_WINDOW,5:SET_UPDATE_WINDOW,"
    "6:ADD_DEVICE_TO_SITE,7:DISCOVER_AND_ADD_DEVICE,8:CONFIGURE_DEVICE,9:RESTART_APP,"
    "10:ADD_DEVICE_TO_SITE_V2,11:UPDATE_DEVICE_SOFTWARE,12:SET_MAINTENANCE_WINDOW,"
    "13:REMOVE_DEVICE_FROM_SITE";

// The rows of kSchema30 other than the site are as they were written.
inline void ExpectRowsIntact() {
  // Each table's columns are joined into one string, so a single comparison covers the row. In
  // SQL, joining with NULL gives NULL, so a column that lost its value fails the comparison too.
  auto db = sql::DB::Open(sql::kConnectionString);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(**db, "SELECT CAST(value AS TEXT) FROM bucket WHERE key = 'cloudEnvironment'"),
            sql::Value("prod"));
  // The trailing 3 is the counter, directly after the date 2024-03-01.
  EXPECT_EQ(One(**db, "SELECT device_id || time || counter FROM projection_deviceDailyNetworkLoss"),
            sql::Value("ACCC8E0000012024-03-013"));
  // After the task ID, "102" is type 10 followed by source 2; the lone 2 behind the payload is the
  // status. The payload was written as bytes and is cast to text for the comparison.
  EXPECT_EQ(One(**db,
                "SELECT id || task_type_id || task_source_id || task_group || target || "
                "CAST(payload AS TEXT) || task_status_id || created_at || updated_at FROM task"),
            sql::Value("0f8fad5b-d9cb-469f-a165-70867728950e102"
                       "7c9e6679-7425-40de-944b-e07fc1f90ae7ACCC8E000001{\"userID\":\"u1\"}2"
                       "2024-03-01T10:00:00Z2024-03-01T10:05:00Z"));
  EXPECT_EQ(One(**db, "SELECT count(*) FROM task_unsynchronized"), sql::Value(1));
  EXPECT_EQ(One(**db,
                "SELECT event_id || user_id || user_operation || timestamp || data FROM "
                "user_events"),
            sql::Value("1u1addDevices1709287200000000{}"));
  (*db)->Close();
}

// The site records as the current program reads them.
inline std::map<std::string, types::Site> CurrentSites() {
  // Reads through the event source layer and the current site type, so a record that was upgraded
  // but can't be decoded by this program shows up here. The map is keyed by site ID.
  auto db = sql::DB::Open(sql::kConnectionString);
  EXPECT_TRUE(db);
  std::map<std::string, types::Site> out;
  {
    // The store and its transaction live in this block so that both are gone before the database
    // is closed.
    eventsource::Handler store(*db);
    store.MustAddEntityType<types::Site>();
    auto tx = store.MustBegin(false);
    out = tx.MustValueMap<types::Site>();
    tx.MustRollback();
  }
  (*db)->Close();
  return out;
}

// Death-test children leave their working directory behind (a panic skips destructors):
// have them make it inside the parent's, which the parent removes.
class ChildrenTmpdir {
 public:
  // Create it before the death test starts its child, which inherits the environment as it is at
  // that moment.
  explicit ChildrenTmpdir(const std::string& dir) {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ChildrenTmpdir() {
    // A variable that was not set before is removed again, not left as an empty string.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set, which differs from being set to "".
  std::optional<std::string> old_;
};

}  // namespace sqldbupgradetest
