/*
 * Checks the device repository by getting the same list in two ways and comparing: ordered and
 * paged by the store, or sorted, filtered and paged in memory. The fixture puts a repository over
 * the test store and a fake policy engine, and Seed commits devices, models and sales units with
 * ties, empty values and absent values. Expected IDs and counts rest on those rows, so changing
 * one row can move results in several tests. Writes made straight to the store also show that
 * cached lists follow its commits.
 */
#include "devices/repository.h"

#include <gtest/gtest.h>

#include <set>

#include "devices/fakes_test.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"

namespace devices {
namespace {

using testing::NewDevice;
using V = std::vector<std::string>;

V IDs(const DeviceList& list) {
  V out;
  for (const auto& d : list) out.push_back(d.DeviceID);
  return out;
}

class RepositoryTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the code below would dereference a store that may not exist. The repository keeps a
    // reference to that store.
    if (HasFatalFailure()) return;
    policies_ = std::make_shared<testing::FakePolicies>();
    repo_ = std::make_unique<Repository>(*store_, policies_);
  }

  // Commits straight to the store, past the repository, so a cached list can learn of the device
  // only through the commit.
  void Put(const types::Device& d) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }

  // Site devices that differ in every sorted column, with ties, empty and absent values.
  void Seed() {
    struct Row {
      const char* id;
      const char* ip;
      std::optional<std::string> name, model, maker, host, fw, warranty;
      std::optional<bool> creds, root_not_set;
      std::optional<types::NetworkStatus> net;
      int apps;
    };
    using NS = types::NetworkStatus;
    // Devices 1 and 2 differ only by letter case in name, model and maker, so they tie where case
    // is ignored. Devices 2 and 6 share an address, 4 has an IPv6 one and 5 has text that is no
    // address. Firmware 9.80 and 10.12.1 order one way as text and the other as versions. Device 3
    // has an empty name and device 4 none.
    const std::vector<Row> rows = {
        {"ACCC8E000001", "10.0.0.10", "lobby", "TARN K3", "Tarn", "cam-a", "10.12.1", "2026-01-01",
         true, false, NS::kReachable, 2},
        {"ACCC8E000002", "10.0.0.9", "Lobby", "TARN k3", "tarn", "CAM-B", "9.80", "2026-01-01",
         false, false, NS::kReachable, 0},
        {"ACCC8E000003", "10.0.1.1", "", "TARN S2", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, true, NS::kReachable, 5},
        {"ACCC8E000004", "fe80::1", std::nullopt, std::nullopt, "Other", "", "", "", true,
         std::nullopt, NS::kDisconnected, 1},
        {"ACCC8E000005", "not-an-ip", "Gate", "TARN L1", "", "gate", "10.2", "2025-06-30",
         std::nullopt, false, std::nullopt, 2},
        {"ACCC8E000006", "10.0.0.9", "gate", "TARN L1", "Tarn", "gate", "10.12.1", "2027-03-01",
         true, false, NS::kReachable, 0},
        {"ACCC8E000007", "192.168.1.2", "Yard", "TARN Y2074", "Tarn", "yard", "11.0", "2025-06-30",
         false, true, NS::kReachable, 3},
        {"ACCC8E000008", "10.0.0.11", "Zone", "TARN X3816", "Tarn", "zone", "10.12.1", std::nullopt,
         std::nullopt, std::nullopt, NS::kReachable, 0},
    };
    for (const auto& r : rows) {
      auto d = NewDevice(r.id, r.ip);
      d.Name = r.name;
      d.ModelName = r.model;
      d.Manufacturer = r.maker;
      d.Hostname = r.host;
      d.SSDPFriendlyName = r.host ? std::optional<std::string>("SSDP " + *r.host) : std::nullopt;
      d.FirmwareVersion = r.fw;
      if (r.warranty) d.Warranty = types::Warranty{.WarrantyDate = *r.warranty};
      d.CredentialsStatus = r.creds;
      d.IsRootPasswordNotSet = r.root_not_set;
      d.NetworkStatus = r.net;
      d.IsPartOfSite = true;
      if (r.apps) d.InstalledApplications = std::vector<types::InstalledApplication>(r.apps);
      d.HardwareID = "HW1";
      // The last digit of the ID picks the sales unit, so device 3 gets 1003. Only units 1001 and
      // 1003 are stored below, which leaves the other six site devices without sales-unit
      // information.
      d.SalesUnitID = 1000 + (r.id[11] - '0');
      Put(d);
    }
    // Outside the site: reachable, disconnected, and absent network status.
    for (auto [id, net] :
         {std::pair{"ACCC8E000101", std::optional(types::NetworkStatus::kReachable)},
          std::pair{"ACCC8E000102", std::optional(types::NetworkStatus::kDisconnected)},
          std::pair{"ACCC8E000103", std::optional<types::NetworkStatus>()}}) {
      auto d = NewDevice(id, "10.0.2.1");
      d.NetworkStatus = net;
      d.HardwareID = "HW1";
      Put(d);
    }
    auto tx = store_->MustBegin(true);
    types::DeviceModel m;
    m.HardwareID = types::HardwareID("HW1");
    tx.MustPut(m);
    types::DeviceModelBySalesUnit su;
    su.SalesUnitID = "1003";
    su.EndOfLife = "2030-01-01";
    su.EndOfSupport = "2029-01-01";
    tx.MustPut(su);
    su.SalesUnitID = "1001";
    su.EndOfLife = "2028-01-01";
    // The object is reused, so without this reset unit 1001 would carry over the 2029-01-01 of
    // unit 1003. Device 1 thus has an end of life but no end of support.
    su.EndOfSupport = std::nullopt;
    tx.MustPut(su);
    tx.MustCommit();
  }

  std::shared_ptr<testing::FakePolicies> policies_;
  std::unique_ptr<Repository> repo_;
};

// Gives 34 names: 15 bases in two directions, plus four that match no rule. "serial" lacks a
// direction and "IP_ASC" has the wrong case, so both order by ID like "bogus" and the empty name.
// A new sort name is compared only once its base is listed here.
const std::vector<std::string>& AllSortNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"", "bogus", "serial", "IP_ASC"};
    for (const char* base : {"serial", "moniker", "name", "modelName", "manufacturer", "hostname",
                             "deviceType", "ip", "credentialsStatus", "firmwareVersion",
                             "warrantyDate", "endOfSupport", "endOfLife", "status", "duloCount"}) {
      out.push_back(std::string(base) + "_ASC");
      out.push_back(std::string(base) + "_DESC");
    }
    return out;
  }();
  return names;
}

TEST_F(RepositoryTest, StoreAndMemoryListingsAgreeForEverySortName) {
  Seed();
  for (bool site : {true, false}) {
    for (const auto& name : AllSortNames()) {
      // The two calls ask for everything differently: limit 0 in memory, where a negative limit
      // gives an empty page, and -1 for the store, where 0 and below both mean the rest.
      auto memory = repo_->FilterSorted(site, nullptr, name, 0, 0);
      ASSERT_TRUE(memory);
      Page store = repo_->DevicesSorted(name, 0, -1, site);
      EXPECT_EQ(IDs(store.devices), IDs(memory->devices)) << name << " site=" << site;
      EXPECT_EQ(store.total, memory->total) << name;
      // Paged: every window of the store equals the same window in memory.
      for (auto [offset, limit] : {std::pair{0, 3}, {3, 3}, {6, 5}, {2, 0}, {7, -1}}) {
        // The window {7, -1} becomes limit 0 here for that reason. Outside the site just one
        // device is reachable, so offsets of 2 and above lie past the end and both ways must give
        // an empty page.
        auto m = repo_->FilterSorted(site, nullptr, name, offset, limit < 0 ? 0 : limit);
        Page s = repo_->DevicesSorted(name, offset, limit, site);
        EXPECT_EQ(IDs(s.devices), IDs(m->devices)) << name << " " << offset << "/" << limit;
        Page shared = repo_->SharedDevicesSorted(name, offset, limit, site).Copy();
        EXPECT_EQ(IDs(shared.devices), IDs(s.devices)) << name << " " << offset << "/" << limit;
        EXPECT_EQ(shared.total, s.total) << name;
        // Names the database orders are served from records without sales-unit information, on the
        // shared in-memory path too. The other names are exempt, since endOfLife and endOfSupport
        // need that information to sort.
        if (StoreSortOperation(name)) {
          for (const auto& d : shared.devices) EXPECT_FALSE(d.ModelInfoBySalesUnit) << d.DeviceID;
        }
      }
    }
  }
}

TEST_F(RepositoryTest, StoreOrdersAsExpected) {
  Seed();
  auto ids = [&](const std::string& name) {
    return IDs(repo_->DevicesSorted(name, 0, -1, true).devices);
  };
  // Numeric address order; a bad address first.
  auto ip = ids("ip_ASC");
  EXPECT_EQ(V(ip.begin(), ip.begin() + 3), (V{"ACCC8E000005", "ACCC8E000002", "ACCC8E000006"}));
  // Disconnected first, working credentials last, absent credentials count as not working.
  auto status = ids("status_ASC");
  EXPECT_EQ(status.front(), "ACCC8E000004");
  EXPECT_EQ(status[1], "ACCC8E000005");  // no network status: unknown
  // Devices 1 and 6 share the highest status and ascending ties go by ascending ID, so 6 is last.
  EXPECT_EQ(status.back(), "ACCC8E000006");
  EXPECT_EQ(ids("duloCount_DESC").front(), "ACCC8E000003");
  EXPECT_EQ(ids(" serial_DESC "), ids("serial_DESC")) << "the store side trims the name";
  EXPECT_EQ(ids("serial_DESC").front(), "ACCC8E000008");
}

TEST_F(RepositoryTest, PagingEdges) {
  Seed();
  // Two more site devices bring the list to 10, so offset 8 with limit 5 leaves 2 and offset 9
  // with no limit leaves 1.
  for (int i = 0; i < 2; ++i) {
    auto d = NewDevice(fmt::format("ACCC8E00020{}", i));
    d.IsPartOfSite = true;
    Put(d);
  }
  struct Case {
    std::int64_t offset, limit;
    std::size_t size;
  };
  for (auto c :
       std::vector<Case>{{0, 0, 10}, {8, 5, 2}, {10, 0, 0}, {-1, 0, 0}, {0, -1, 0}, {9, 0, 1}}) {
    // In memory a negative offset or limit gives an empty page, not an error, and the total stays
    // 10 even then.
    auto p = repo_->FilterSorted(true, nullptr, "serial_ASC", c.offset, c.limit);
    EXPECT_EQ(p->devices.size(), c.size) << c.offset << "/" << c.limit;
    EXPECT_EQ(p->total, 10);
  }
  // The store side: an offset with no limit pages to the end instead of failing.
  for (auto c : std::vector<Case>{{4, -1, 6}, {4, 0, 6}, {0, 0, 10}, {10, -1, 0}, {-3, 2, 2}}) {
    // The store form reads negatives differently: {-3, 2} starts at the beginning and gives 2
    // devices, and {4, -1} gives the 6 after the offset. Cases cannot move between the two tables
    // with their sizes unchanged.
    auto p = repo_->DevicesSorted("serial_ASC", c.offset, c.limit, true);
    EXPECT_EQ(p.devices.size(), c.size) << c.offset << "/" << c.limit;
    EXPECT_EQ(p.total, 10);
  }
  auto rest = repo_->DevicesSorted("ip_ASC", 9, -1, true);
  EXPECT_EQ(rest.devices.size(), 1u) << "in-memory orders page the same way";
}

TEST_F(RepositoryTest, ListsAndModels) {
  Seed();
  EXPECT_EQ(repo_->AllDevices().size(), 11u);
  auto site = repo_->DevicesPartOfSite();
  ASSERT_EQ(site.size(), 8u);
  EXPECT_TRUE(site[0].Model.has_value());
  // Device 1 maps to unit 1001, stored with this date; device 2 maps to 1002, which Seed does not
  // store.
  EXPECT_EQ(site[0].ModelInfoBySalesUnit->EndOfLife, "2028-01-01");
  EXPECT_FALSE(site[1].ModelInfoBySalesUnit.has_value()) << "no such sales unit";
  auto outside = repo_->DevicesNotPartOfSiteReachable();
  EXPECT_EQ(IDs(outside), (V{"ACCC8E000101"}));
  EXPECT_FALSE(outside[0].Model.has_value()) << "models only for site devices";

  // Selection by ID ignores reachability, so 102 and 103 come back although the reachable list
  // above omits them. Device 1 is left out because it is in the site, and the unknown ID is
  // skipped without an error. The total counts the 2 found, not the 4 asked for.
  auto by_ids =
      repo_->DevicesByIDs({"ACCC8E000001", "ACCC8E000102", "ACCC8E000103", "NOPE"}, false);
  EXPECT_EQ(IDs(by_ids.devices), (V{"ACCC8E000102", "ACCC8E000103"}));
  EXPECT_EQ(by_ids.total, 2);
  auto site_ids = repo_->DevicesByIDs({"ACCC8E000001", "ACCC8E000102"}, true);
  EXPECT_EQ(IDs(site_ids.devices), (V{"ACCC8E000001"}));
  EXPECT_TRUE(site_ids.devices[0].Model.has_value());
}

TEST_F(RepositoryTest, FiltersAgreeWithTheSelection) {
  Seed();
  auto policy = types::Policy{};
  policy.ID = "p1";
  policy.Name = "Outdoor cameras";
  policy.Settings = types::TarnSettings{};
  policy.DeviceConnections =
      std::vector<types::DevicePolicyConnection>{{.DeviceID = "ACCC8E000007"}};
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(policy);
    tx.MustCommit();
  }
  struct Case {
    const char* what;
    Filter filter;
    V ids;
  };
  // Search text is trimmed and ignores case, so one term finds "lobby" and "Lobby". End of life is
  // not searched: device 3 has 2030-01-01, yet "2030" finds nothing. Versions compare by number:
  // devices 5 and 6 are both TARN L1, but 10.2 is below 10.12, so only 6 with 10.12.1 passes.
  const std::vector<Case> cases = {
      {"free text over names",
       Filter{.FreeTextSearch = "  lobby "},
       {"ACCC8E000001", "ACCC8E000002"}},
      {"free text over policy names", Filter{.FreeTextSearch = "outdoor"}, {"ACCC8E000007"}},
      {"free text over end of life", Filter{.FreeTextSearch = "2030"}, {}},
      {"excluded",
       Filter{.ExcludeDeviceIDs = {"ACCC8E000002"}, .FreeTextSearch = "lobby"},
       {"ACCC8E000001"}},
      {"status OK",
       Filter{.PropertyFilters = {{"status", "=", "4"}}, .LogicalOperator = "AND"},
       {"ACCC8E000001", "ACCC8E000006"}},
      {"firmware at least 10.12 and model",
       Filter{.PropertyFilters = {{"firmwareVersion", ">=", "10.12"}, {"modelName", "", "l1"}},
              .LogicalOperator = "AND"},
       {"ACCC8E000006"}},
      {"either",
       Filter{.PropertyFilters = {{"name", "=", "Yard"}, {"address", "=", "10.0.0.11"}},
              .LogicalOperator = "OR"},
       {"ACCC8E000007", "ACCC8E000008"}},
  };
  for (const auto& c : cases) {
    auto got = repo_->FilterSorted(true, &c.filter, "serial_ASC", 0, 0);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(IDs(got->devices), c.ids) << c.what;
    EXPECT_EQ(got->total, static_cast<std::int64_t>(c.ids.size()));
    // The filter's selection, fetched by ID from the store, is the same set in the same order.
    if (!c.ids.empty()) {
      EXPECT_EQ(IDs(repo_->DevicesByIDs(c.ids, true).devices), c.ids) << c.what;
    }
  }
  // deviceType is a sort name but not a filter property, and an unsupported property fails the
  // whole call instead of being ignored.
  Filter bad{.PropertyFilters = {{"deviceType", "=", "x"}}, .LogicalOperator = "AND"};
  auto err = repo_->FilterSorted(true, &bad, "", 0, 0);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Message().find("unsupported property filter"), std::string::npos);
}

// Every property of the filters, on both lists, under every sort name: the filtered list in
// memory is the database's ordered list with the non-matching devices left out, and its
// pages are the same windows of it.
TEST_F(RepositoryTest, FilteredListingsAgreeWithTheStoreOrder) {
  Seed();
  // Goes through the merge write, so fields left unset in d keep what Seed stored. The ASSERT
  // returns from the lambda only: the test is marked failed but runs on.
  auto merge = [&](const std::string& id, auto set) {
    types::Device d;
    d.DeviceID = id;
    set(d);
    ASSERT_TRUE(repo_->UpdateDevice(d));
  };
  using types::InstalledApplication;
  merge("ACCC8E000001", [](types::Device& d) {
    d.DailyNetworkLoss = 3;
    d.HasDefaultPassword = true;
    d.InstalledApplications = std::vector<InstalledApplication>{{.Name = "vmd", .ID = 7}};
    d.Users = std::vector<types::User>{{"root", types::UserRole::kAdministrator}};
    d.FirmwareInformation = types::FirmwareInformation{.IsLatest = true};
  });
  merge("ACCC8E000006", [](types::Device& d) {
    d.DailyNetworkLoss = 1;
    d.InstalledApplications = std::vector<InstalledApplication>{};
    d.Users = std::vector<types::User>{{"viewer", types::UserRole::kViewer}};
    d.FirmwareInformation = types::FirmwareInformation{.IsLatest = false};
  });
  // This is the one reachable device outside the site; with these values, filters on that list
  // have something to match.
  merge("ACCC8E000101", [](types::Device& d) {
    d.Name = "outside lobby";
    d.DailyNetworkLoss = 2;
    d.FirmwareVersion = "10.12.1";
  });
  {
    types::Policy p;
    p.ID = "p-tagged";
    p.Name = "Night";
    p.Tags = V{"night"};
    p.Settings = types::TarnSettings{};
    p.DeviceConnections = std::vector<types::DevicePolicyConnection>{
        {.DeviceID = "ACCC8E000003", .Status = types::PolicyStatus::kApplied},
        {.DeviceID = "ACCC8E000101", .Status = types::PolicyStatus::kUnsatisfied}};
    // 9.80 is a release that is no longer supported.
    types::DeviceModel m;
    // The seeded devices share this hardware ID, so one firmware list serves the whole site;
    // device 2 is the one running 9.80.
    m.HardwareID = types::HardwareID("HW1");
    m.Firmware = types::DeviceModelFirmware{};
    m.Firmware->Final = {types::FirmwareInfo{.Version = "9.80", .IsLatest = false},
                         types::FirmwareInfo{.Version = "10.12.1", .IsLatest = true}};
    auto tx = store_->MustBegin(true);
    tx.MustPut(p, m);
    tx.MustCommit();
  }
  auto pf = [](const char* prop, const char* op, const char* cmp) {
    return Filter{.PropertyFilters = {{prop, op, cmp}}, .LogicalOperator = "AND"};
  };
  const std::vector<Filter> filters = {
      Filter{},
      Filter{.FreeTextSearch = "lobby"},
      Filter{.FreeTextSearch = "gate", .Properties = {"hostname"}},
      Filter{.FreeTextSearch = "night"},
      Filter{.ExcludeDeviceIDs = {"ACCC8E000001"}, .FreeTextSearch = "10.0.0"},
      pf("name", "", "o"),
      pf("serial", "!=", "ACCC8E000002"),
      pf("status", "=", "4"),
      pf("status", "[,]", "1,3"),
      pf("address", "!c", "10.0.0"),
      pf("hostname", ">", "cam-b"),
      pf("modelName", "=", "TARN L1"),
      pf("SSDPFriendlyName", "", "ssdp g"),
      pf("firmwareVersion", "<", "10.12"),
      pf("endOfLife", "<=", "2029-01-01"),
      pf("endOfSupport", ">=", "2029-01-01"),
      pf("warrantyDate", "<", "2026-06-01"),
      pf("dailyNetworkLoss", "[,]", "1,2"),
      pf("hasDefaultPassword", "=", "false"),
      pf("isRootPasswordNotSet", "=", "true"),
      pf("devicePropertyAppID", "=", "7"),
      pf("devicePropertyAppName", "", "VMD"),
      pf("devicePropertyUserName", "=", "viewer"),
      pf("devicePropertyUserRole", "=", "Administrator"),
      pf("devicePropertyPolicyTags", "!c", "night"),
      pf("devicePropertyPolicyStatus", "", "3"),
      pf("devicePropertyIsLatestFirmware", "=", "false"),
      pf("devicePropertyHasUnsupportedFirmware", "=", "false"),
      Filter{.PropertyFilters = {{"modelName", "", "k3"}, {"firmwareVersion", ">=", "10"}},
             .LogicalOperator = "AND"},
      Filter{.PropertyFilters = {{"name", "=", "Yard"}, {"status", "=", "0"}},
             .LogicalOperator = "OR"},
  };
  for (bool site : {true, false}) {
    for (const auto& f : filters) {
      const std::string what = (f.PropertyFilters.empty() ? "text " + f.FreeTextSearch.value_or("")
                                                          : f.PropertyFilters[0].String()) +
                               (site ? " (site)" : " (outside)");
      // The matching set comes from FilterSorted itself, so this test pins order and paging. Which
      // devices a filter should pick is pinned by the cases of the test above.
      auto matched = repo_->FilterSorted(site, &f, "serial_ASC", 0, 0);
      ASSERT_TRUE(matched) << what << ": " << matched.error().Message();
      std::set<std::string> keep;
      for (const auto& d : matched->devices) keep.insert(d.DeviceID);
      // Guards against filters that prove nothing. The outside list is exempt because its single
      // device cannot be partly selected, and filters without properties because the empty one
      // keeps all 8.
      if (site && !f.PropertyFilters.empty()) {
        EXPECT_FALSE(keep.empty()) << what << " selects nothing";
        EXPECT_LT(keep.size(), 8u) << what << " selects everything";
      }
      for (const auto& name : AllSortNames()) {
        V expected;
        for (const auto& id : IDs(repo_->DevicesSorted(name, 0, -1, site).devices)) {
          if (keep.contains(id)) expected.push_back(id);
        }
        auto got = repo_->FilterSorted(site, &f, name, 0, 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(IDs(got->devices), expected) << what << " " << name;
        EXPECT_EQ(got->total, static_cast<std::int64_t>(expected.size()));
        auto page = repo_->FilterSorted(site, &f, name, 1, 2);
        // Offset 1 with limit 2 is the range from 1 to 3, both ends clipped to the size to keep
        // the iterators inside the vector. Two matches give one ID; one match or none gives an
        // empty window.
        V window(expected.begin() + std::min<std::size_t>(1, expected.size()),
                 expected.begin() + std::min<std::size_t>(3, expected.size()));
        EXPECT_EQ(IDs(page->devices), window) << what << " " << name << " page";
      }
    }
  }
}

TEST_F(RepositoryTest, UpdateDevice) {
  Seed();
  types::Device change;
  change.DeviceID = "ACCC8E000001";
  change.Comment = "new";
  // Only the ID and the comment are set, so the name "lobby" must survive: an unset field means
  // leave it alone, not clear it.
  ASSERT_TRUE(repo_->UpdateDevice(change));
  auto d = repo_->GetDevice("ACCC8E000001");
  EXPECT_EQ(d->Comment, "new");
  EXPECT_EQ(d->Name, "lobby");
  change.DeviceID = "ACCC8E00FFFF";
  // An update must not create a record: it fails with this exact text, and the later read still
  // finds nothing.
  auto missing = repo_->UpdateDevice(change);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "device does not exists ACCC8E00FFFF");
  EXPECT_FALSE(repo_->GetDevice("ACCC8E00FFFF"));
}

// The series is matched as a prefix, so "TARN K3 Mk II" and "TARN X3826-E" pass with text after
// it, while the neighbours K9 and X3817 fail. Letter case counts, and "TARN " alone or with a bare
// "H" is not enough.
TEST(IsModelNameSupported, Series) {
  struct Case {
    const char* name;
    bool supported;
  };
  for (auto c : std::vector<Case>{{"TARN K3 Mk II", true},
                                  {"TARN K9", false},
                                  {"TARN RGX", true},
                                  {"TARN R5", true},
                                  {"TARN R6", false},
                                  {"tarn K3", false},
                                  {"TARN Q1", false},
                                  {"TARN J5", true},
                                  {"TARN ", false},
                                  {"TARN X3826-E", true},
                                  {"TARN X3817", false},
                                  {"TARN H", false}}) {
    EXPECT_EQ(IsModelNameSupported(c.name), c.supported) << c.name;
  }
}

// The lists are served from a cache: each commit of a type they are read from shows in the
// next read of every list form.
TEST_F(RepositoryTest, ListReadsShowTheNextCommitOfEachTypeTheyRead) {
  Seed();
  // Absent and empty names both read as "", so a device missing from the list gets a text of its
  // own and cannot pass for an unnamed one.
  auto name_of = [](const DeviceList& list, const std::string& id) -> std::string {
    for (const auto& d : list) {
      if (d.DeviceID == id) return d.Name.value_or("");
    }
    return "<missing>";
  };
  const std::string id = "ACCC8E000003";
  // Fill every cache first.
  ASSERT_EQ(name_of(repo_->AllDevices(), id), "");
  // at throws on a missing key, so this also requires an entry, with nothing in it, for a device
  // without policies.
  ASSERT_TRUE(repo_->DevicePolicyMap().at(id).empty());

  types::Device change;
  change.DeviceID = id;
  change.Name = "Renamed";
  ASSERT_TRUE(repo_->UpdateDevice(change));
  EXPECT_EQ(name_of(repo_->AllDevices(), id), "Renamed");
  EXPECT_EQ(name_of(repo_->DevicesSorted("serial_ASC", 0, 0, true).devices, id), "Renamed");
  EXPECT_EQ(name_of(repo_->DevicesByIDs({id}, true).devices, id), "Renamed");
  Filter renamed{.FreeTextSearch = "renamed"};
  auto found = repo_->FilterSorted(true, &renamed, "moniker_ASC", 0, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(IDs(found->devices), V{id});

  {
    // Device 3 uses sales unit 1003, so this commit changes its listed record without a write to
    // the device. A cache that watched devices alone would go on serving 2030-01-01.
    auto tx = store_->MustBegin(true);
    types::DeviceModelBySalesUnit su;
    su.SalesUnitID = "1003";
    su.EndOfLife = "2031-01-01";
    tx.MustPut(su);
    tx.MustCommit();
  }
  // Read alone (the cache is behind), then from the refilled cache: the same record.
  auto alone = repo_->GetDeviceWithModel(id);
  ASSERT_TRUE(alone && alone->ModelInfoBySalesUnit);
  EXPECT_EQ(alone->ModelInfoBySalesUnit->EndOfLife, std::optional<std::string>("2031-01-01"));
  for (const auto& d : repo_->AllDevices()) {
    if (d.DeviceID != id) continue;
    ASSERT_TRUE(d.ModelInfoBySalesUnit);
    EXPECT_EQ(d.ModelInfoBySalesUnit->EndOfLife, std::optional<std::string>("2031-01-01"));
  }
  auto cached = repo_->GetDeviceWithModel(id);
  ASSERT_TRUE(cached);
  // The casts limit Equal to the device's own fields; model and sales-unit data are compared below
  // by presence and end of life.
  EXPECT_TRUE(eventsource::Equal(static_cast<const types::Device&>(*cached),
                                 static_cast<const types::Device&>(*alone)));
  EXPECT_EQ(cached->Model.has_value(), alone->Model.has_value());
  EXPECT_EQ(cached->ModelInfoBySalesUnit->EndOfLife, alone->ModelInfoBySalesUnit->EndOfLife);
  EXPECT_FALSE(repo_->GetDeviceWithModel("NOPE"));

  types::Policy policy;
  policy.ID = "p1";
  policy.Name = "Policy";
  policy.Settings = types::TarnSettings{};
  policy.DeviceConnections = std::vector<types::DevicePolicyConnection>{{.DeviceID = id}};
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(policy);
    tx.MustCommit();
  }
  // The map held no policy for this device before, and no device write comes between, so the
  // policy commit alone has to renew it.
  EXPECT_EQ(repo_->DevicePolicyMap().at(id).size(), 1u);
  Filter by_policy{.FreeTextSearch = "policy"};
  auto connected = repo_->FilterSorted(true, &by_policy, "", 0, 0);
  ASSERT_TRUE(connected);
  EXPECT_EQ(IDs(connected->devices), V{id});
}

}  // namespace
}  // namespace devices
