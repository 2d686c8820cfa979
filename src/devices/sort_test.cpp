/*
 * Sorts small lists of records by each sort name under test and compares the resulting order of
 * device IDs. Every case follows the same path: Dev builds a record with one or two fields set,
 * Sorted looks up the function and applies it, and the ID list is matched. The input order usually
 * differs from the expected one, so a sort that does nothing would show.
 */
#include "devices/sort.h"

#include <gtest/gtest.h>

#include <functional>

namespace devices {
namespace {

using types::DeviceWithModel;

DeviceWithModel Dev(const std::string& id, std::function<void(DeviceWithModel&)> set = {}) {
  DeviceWithModel d;
  d.DeviceID = id;
  if (set) set(d);
  return d;
}

// The list is taken by value, so one set of records can be sorted by several names, each time from
// the same input order.
std::vector<std::string> Sorted(std::vector<DeviceWithModel> list, const std::string& name) {
  SortDevices(list, SortFuncByName(name));
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.DeviceID);
  return ids;
}

using V = std::vector<std::string>;

TEST(SortDevices, Rules) {
  auto friendly = [](const char* n) { return [n](DeviceWithModel& d) { d.SSDPFriendlyName = n; }; };
  std::vector<DeviceWithModel> names = {Dev("3", friendly("b")), Dev("2", friendly("A")),
                                        Dev("1", friendly("a")), Dev("0")};
  // "A" and "a" rank as equal, and record 1 comes before 2 in both directions although it is
  // entered later, so the ID decides and not the input order.
  EXPECT_EQ(Sorted(names, "name_ASC"), (V{"1", "2", "3", "0"}));
  EXPECT_EQ(Sorted(names, "name_DESC"), (V{"3", "1", "2", "0"}));
  // The unknown names are the empty one, a column without its direction, and a column in the wrong
  // case.
  for (const char* none : {"", "ip", "IP_ASC"})
    EXPECT_EQ(Sorted(names, none), (V{"3", "2", "1", "0"}));

  auto ip = [](const char* a) { return [a](DeviceWithModel& d) { d.IP = a; }; };
  std::vector<DeviceWithModel> ips = {Dev("1", ip("10.0.0.10")), Dev("2", ip("10.0.0.9")),
                                      Dev("3")};
  EXPECT_EQ(Sorted(ips, "ip_ASC"), (V{"3", "2", "1"}));
  EXPECT_EQ(Sorted(ips, "ip_DESC"), (V{"1", "2", "3"}));

  auto maker = [](std::optional<std::string> m) {
    return [m](DeviceWithModel& d) { d.Manufacturer = m; };
  };
  std::vector<DeviceWithModel> makers = {Dev("1", maker("")), Dev("2", maker("tarn")),
                                         Dev("3", maker(std::nullopt))};
  // Absent and empty are different here: no manufacturer comes first, an empty one last.
  EXPECT_EQ(Sorted(makers, "deviceType_ASC"), (V{"3", "2", "1"}));

  auto cred = [](std::optional<bool> c) {
    return [c](DeviceWithModel& d) { d.CredentialsStatus = c; };
  };
  std::vector<DeviceWithModel> creds = {Dev("1", cred(std::nullopt)), Dev("2", cred(false)),
                                        Dev("3", cred(true))};
  // An unknown status stays last both ways; only true and false swap places.
  EXPECT_EQ(Sorted(creds, "credentialsStatus_ASC"), (V{"3", "2", "1"}));
  EXPECT_EQ(Sorted(creds, "credentialsStatus_DESC"), (V{"2", "3", "1"}));

  auto warranty = [](const char* w) {
    return [w](DeviceWithModel& d) { d.Warranty = types::Warranty{.WarrantyDate = w}; };
  };
  std::vector<DeviceWithModel> dates = {Dev("1", warranty("2026-01-01")),
                                        Dev("2", warranty("2026-01-01")), Dev("3"),
                                        Dev("4", warranty("2027-01-01"))};
  // Records 1 and 2 share a date, and their order turns with the direction, unlike the equal names
  // above.
  EXPECT_EQ(Sorted(dates, "warrantyDate_DESC"), (V{"4", "2", "1", "3"}));
  EXPECT_EQ(Sorted(dates, "warrantyDate_ASC"), (V{"1", "2", "4", "3"}));

  auto moniker = [](const char* n) { return [n](DeviceWithModel& d) { d.Name = n; }; };
  std::vector<DeviceWithModel> monikers = {Dev("2", moniker("x")), Dev("1", moniker("X"))};
  EXPECT_EQ(Sorted(monikers, "moniker_DESC"), (V{"1", "2"}));

  auto fw = [](const char* v) { return [v](DeviceWithModel& d) { d.FirmwareVersion = v; }; };
  std::vector<DeviceWithModel> fws = {Dev("1"), Dev("2", fw("10.12")), Dev("3", fw("9.80"))};
  // Versions compare by number, so 9.80 comes before 10.12.
  EXPECT_EQ(Sorted(fws, "firmwareVersion_ASC"), (V{"3", "2", "1"}));
  EXPECT_EQ(Sorted(fws, "firmwareVersion_DESC"), (V{"2", "3", "1"}));

  auto ok = [](DeviceWithModel& d) {
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
  };
  auto down = [](DeviceWithModel& d) { d.NetworkStatus = types::NetworkStatus::kDisconnected; };
  std::vector<DeviceWithModel> statuses = {Dev("1", ok), Dev("2", down), Dev("3", ok), Dev("4")};
  EXPECT_EQ(Sorted(statuses, "status_DESC"), (V{"3", "1", "4", "2"}));
  EXPECT_EQ(Sorted(statuses, "status_ASC"), (V{"2", "4", "1", "3"}));

  auto apps = [](int n) {
    return [n](DeviceWithModel& d) {
      // Only the length of the list matters, so default entries will do.
      d.InstalledApplications = std::vector<types::InstalledApplication>(n);
    };
  };
  std::vector<DeviceWithModel> counts = {Dev("1", apps(1)), Dev("2"), Dev("3", apps(3))};
  EXPECT_EQ(Sorted(counts, "duloCount_DESC"), (V{"3", "1", "2"}));
}

}  // namespace
}  // namespace devices
