/*
 * Pins down what registration produces, from the type descriptions through the SQLite tables to
 * values written and read back. The layers depend on each other: a field flagged ifield becomes a
 * column of its own with an index, the slash in a nested path turning into an underscore, and
 * ifieldCount gives a column ending in _count. The first test works on the descriptions alone,
 * while RegisterTest uses the fixture's store and queries the schema directly. A changed flag in a
 * record therefore usually needs matching changes in both.
 */
#include "types/register.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "eventsource/typeinfo.h"
#include "types/devicemodel.h"
#include "types/logentry.h"
#include "types/policy.h"
#include "types/site.h"
#include "types/store_test.h"

namespace types {
namespace {

using testing::StoreTest;

// Takes the flag as a pointer to a data member, so one loop serves every flag. Nested fields
// appear under their path, such as "Warranty/Registered", and the set makes declaration order
// irrelevant.
std::set<std::string> Flagged(const eventsource::TypeInfo& info,
                              bool eventsource::FieldInfo::*flag) {
  std::set<std::string> out;
  for (const auto& [path, f] : info.fields) {
    if (f.*flag) out.insert(path);
  }
  return out;
}

TEST(TypeDescriptions, KeysVersionsAndFlags) {
  auto device = eventsource::GetTypeInfo<Device>();
  ASSERT_TRUE(device) << device.error().Message();
  EXPECT_EQ(device->primaryKeyName, "DeviceID");
  EXPECT_EQ(device->versionFieldName, "Version");
  EXPECT_FALSE(device->deletable);
  EXPECT_FALSE(device->autoIncrementKey);
  EXPECT_EQ(Flagged(*device, &eventsource::FieldInfo::ifield),
            (std::set<std::string>{"IP", "Manufacturer", "ModelName", "HardwareID",
                                   "FirmwareVersion", "Name", "Hostname", "NetworkStatus",
                                   "IsRootPasswordNotSet", "CredentialsStatus", "IsPartOfSite",
                                   "SalesUnitID", "Warranty/WarrantyDate", "Warranty/Registered"}));
  // For this list only the number of elements is indexed, not its content.
  EXPECT_EQ(Flagged(*device, &eventsource::FieldInfo::ifieldCount),
            (std::set<std::string>{"InstalledApplications"}));
  EXPECT_EQ(Flagged(*device, &eventsource::FieldInfo::mandatory),
            (std::set<std::string>{"IP", "PresentationURL"}));
  EXPECT_EQ(Flagged(*device, &eventsource::FieldInfo::GDPR),
            (std::set<std::string>{"Password", "Snapshot", "LeasedAccounts"}));
  EXPECT_EQ(Flagged(*device, &eventsource::FieldInfo::local),
            (std::set<std::string>{"LastSnapshotTime"}));
  // 49 fields and the 6 of the followed warranty.
  EXPECT_EQ(device->fields.size(), 55u);

  auto policy = eventsource::GetTypeInfo<Policy>();
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->primaryKeyName, "ID");
  EXPECT_TRUE(policy->deletable);
  EXPECT_EQ(Flagged(*policy, &eventsource::FieldInfo::mandatory),
            (std::set<std::string>{"Name", "Settings", "DeviceConnections"}));
  EXPECT_EQ(Flagged(*policy, &eventsource::FieldInfo::GDPR),
            (std::set<std::string>{"Settings/RootPassword", "Settings/DeviceAccounts",
                                   "DeviceConnections/DetailedStatus"}));
  // With no indexed field, the Policy table is left with the base columns, which the schema test
  // below relies on.
  EXPECT_TRUE(Flagged(*policy, &eventsource::FieldInfo::ifield).empty());

  auto log = eventsource::GetTypeInfo<LogEntry>();
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_TRUE(log->autoIncrementKey);
  EXPECT_FALSE(log->deletable);
  EXPECT_EQ(Flagged(*log, &eventsource::FieldInfo::ifield), (std::set<std::string>{"When"}));

  auto sending = eventsource::GetTypeInfo<DevicePolicyConnectionSending>();
  ASSERT_TRUE(sending) << sending.error().Message();
  // The policy split marks rows of this type as deleted when a connection goes, so the type must
  // allow it.
  EXPECT_TRUE(sending->deletable);
  EXPECT_EQ(sending->primaryKeyName, "ID");

  auto site = eventsource::GetTypeInfo<Site>();
  ASSERT_TRUE(site) << site.error().Message();
  // This is the number of members listed in Site's BOOST_DESCRIBE_STRUCT. Nested records such as
  // Onboarding count as one field here, whereas Device's warranty is followed into its own fields.
  EXPECT_EQ(site->fields.size(), 45u);
  auto model = eventsource::GetTypeInfo<DeviceModel>();
  ASSERT_TRUE(model) << model.error().Message();
  EXPECT_EQ(model->primaryKeyName, "HardwareID");
  auto su = eventsource::GetTypeInfo<DeviceModelBySalesUnit>();
  ASSERT_TRUE(su) << su.error().Message();
  EXPECT_EQ(su->primaryKeyName, "SalesUnitID");
}

class RegisterTest : public StoreTest {
 protected:
  std::set<std::string> IndexedColumns(const std::string& table) {
    auto all = Texts("SELECT name || ' ' || type FROM pragma_table_info(?)", table);
    for (const char* base :
         {"id VARCHAR", "serializedObj BLOB", "deleted INTEGER", "lastUpdated INTEGER"}) {
      EXPECT_EQ(all.erase(base), 1u) << table << " lacks " << base;
    }
    return all;
  }
  // Leaves out the sqlite_autoindex_ entries, which SQLite makes by itself for primary key and
  // unique constraints.
  std::set<std::string> Indexes(const std::string& table) {
    return Texts(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
        "AND name NOT LIKE 'sqlite_autoindex_%'",
        table);
  }
};

TEST_F(RegisterTest, FreshDatabaseHasTheSevenTablesWithTheirIndexedColumns) {
  for (const char* t : {"Device", "Site", "Policy", "LogEntry", "DeviceModel",
                        "DevicePolicyConnectionSending", "DeviceModelBySalesUnit"}) {
    EXPECT_EQ(Texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", t).size(),
              1u)
        << t;
  }
  EXPECT_TRUE(Texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", "snapshots")
                  .empty());

  // Texts become TEXT, while booleans, enums, numbers and list counts become INTEGER. The 14
  // ifield paths and the one count give these 15 columns.
  EXPECT_EQ(IndexedColumns("Device"),
            (std::set<std::string>{
                "IP TEXT", "Manufacturer TEXT", "ModelName TEXT", "HardwareID TEXT",
                "FirmwareVersion TEXT", "Name TEXT", "Hostname TEXT", "Warranty_WarrantyDate TEXT",
                "NetworkStatus INTEGER", "IsRootPasswordNotSet INTEGER",
                "CredentialsStatus INTEGER", "IsPartOfSite INTEGER", "Warranty_Registered INTEGER",
                "SalesUnitID INTEGER", "InstalledApplications_count INTEGER"}));
  // The time of an entry is kept as an INTEGER, not as text.
  EXPECT_EQ(IndexedColumns("LogEntry"), (std::set<std::string>{"When INTEGER"}));
  for (const char* t : {"Site", "Policy", "DeviceModel", "DevicePolicyConnectionSending",
                        "DeviceModelBySalesUnit"}) {
    EXPECT_TRUE(IndexedColumns(t).empty()) << t;
    EXPECT_EQ(Indexes(t), (std::set<std::string>{std::string(t) + "_lastUpdated_idx"})) << t;
  }
  auto device_indexes = Indexes("Device");
  // One index for each of the 15 columns above, plus the one on lastUpdated.
  EXPECT_EQ(device_indexes.size(), 16u);
  EXPECT_TRUE(device_indexes.count("Device_Warranty_Registered_idx"));
  EXPECT_TRUE(device_indexes.count("Device_InstalledApplications_count_idx"));
  EXPECT_TRUE(device_indexes.count("Device_lastUpdated_idx"));
  EXPECT_EQ(Indexes("LogEntry"),
            (std::set<std::string>{"LogEntry_When_idx", "LogEntry_lastUpdated_idx"}));
}

TEST_F(RegisterTest, RegisteringAgainKeepsTheTables) {
  auto before = IndexedColumns("Device");
  // The database already holds the tables, so this handler has to accept existing ones.
  // Registration ends the process on a fault, so merely reaching the comparison is part of the
  // check.
  eventsource::Handler again(db_);
  RegisterEntityTypes(again);
  EXPECT_EQ(IndexedColumns("Device"), before);
}

TEST_F(RegisterTest, DeviceRoundTripAndIndexedValues) {
  Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.5";
  d.PresentationURL = "https://10.0.0.5/";
  d.NetworkStatus = NetworkStatus::kDisconnected;
  d.IsPartOfSite = true;
  d.SalesUnitID = 4711;
  // The optional has to be filled before its members are set through the arrow; doing that on an
  // empty one is undefined behaviour. The same holds for the window and the deployment below.
  d.Warranty = types::Warranty{};
  d.Warranty->WarrantyDate = "2030-01-01";
  d.Warranty->Registered = true;
  // Two default elements are enough, since the column checked later holds just their number.
  d.InstalledApplications = std::vector<types::InstalledApplication>(2);
  d.LeasedAccounts = std::vector<LeaseAccount>{{.Username = "guest", .Password = "pw"}};
  d.MaintenanceWindow = types::MaintenanceWindow{};
  d.MaintenanceWindow->Weekdays = {Weekday::kTuesday};
  d.FirmwareDeploy = types::FirmwareDeploy{};
  d.FirmwareDeploy->State = FirmwareDeployState::kSending;
  d.Snapshot = std::vector<std::uint8_t>{1, 2, 3};
  d.LastSnapshotTime = timeutil::Time::Date(2024, 3, 1, 10);
  auto tx = store_->MustBegin(true);
  tx.MustPut(d);
  tx.MustCommit();

  // Enums and booleans arrive in their columns as plain numbers, so renumbering an enum would
  // change the meaning of rows already stored.
  EXPECT_EQ(Column("Device", "NetworkStatus", d.DeviceID), sql::Value(1));
  EXPECT_EQ(Column("Device", "IsPartOfSite", d.DeviceID), sql::Value(1));
  EXPECT_EQ(Column("Device", "SalesUnitID", d.DeviceID), sql::Value(4711));
  EXPECT_EQ(Column("Device", "Warranty_WarrantyDate", d.DeviceID), sql::Value("2030-01-01"));
  EXPECT_EQ(Column("Device", "Warranty_Registered", d.DeviceID), sql::Value(1));
  EXPECT_EQ(Column("Device", "InstalledApplications_count", d.DeviceID), sql::Value(2));
  // A field left unset is NULL in its column, which keeps it distinct from an empty text.
  EXPECT_TRUE(Column("Device", "Name", d.DeviceID).IsNull());

  Device back;
  auto rtx = store_->MustBegin(false);
  rtx.MustGet(d.DeviceID, &back);
  // The first write gives the stored record version 1 while d still holds 0, so d is brought in
  // line before the comparison.
  d.Version = 1;
  // Comparing the JSON forms covers the nested records and lists in one step.
  EXPECT_EQ(eventsource::ToJson(back), eventsource::ToJson(d));
  EXPECT_EQ(back.LeasedAccounts->at(0).Password.Value(), "pw");
  EXPECT_TRUE(back.HasOngoingFirmwareDeploy());
}

TEST_F(RegisterTest, LogEntriesGetIncreasingKeys) {
  auto tx = store_->MustBegin(true);
  LogEntry e;
  e.Level = LogLevel::kInfo;
  e.Who = LogEntryWho{.UserID = "", .System = true, .Device = ""};
  e.When = timeutil::Time::Date(2024, 3, 1, 10);
  // The entry carries no key, so each put creates a new row; putting the same object twice gives
  // two entries and not an update.
  tx.MustPut(e);
  tx.MustPut(e);
  tx.MustCommit();
  auto rtx = store_->MustBegin(false);
  auto keys = rtx.Keys<LogEntry>();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a1", "a2"}));
  LogEntry back;
  rtx.MustGet("a2", &back);
  EXPECT_TRUE(back.SystemEntry());
  // A default entry does not count as a system entry; the flag has to be set.
  EXPECT_FALSE(LogEntry{}.SystemEntry());
}

}  // namespace
}  // namespace types
