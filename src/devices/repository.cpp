#include "devices/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace devices {

namespace {

constexpr char kSiteCondition[] = "ifnull(IsPartOfSite, false)";
constexpr char kReachableOutsideCondition[] = "NetworkStatus = 0 AND NOT ifnull(IsPartOfSite, false)";

// The device status numbers of Device::Status, absent booleans counting as false. Written
// into the ordering itself rather than as an extra column, so that the keys alone can be
// ordered.
constexpr char kStatusExpression[] =
    "CASE WHEN NetworkStatus IS NULL THEN 1 WHEN NetworkStatus = 1 THEN 0 "
    "WHEN NetworkStatus <> 0 THEN 1 WHEN ifnull(IsRootPasswordNotSet, 0) THEN 2 "
    "WHEN ifnull(CredentialsStatus, 0) THEN 4 ELSE 3 END";

// Case-insensitive text with empties last and ties by ascending ID, as the in-memory rule.
SortOperation TextOrder(const std::string& column, bool asc) {
  return {fmt::format("ifnull({0}, '') = '' ASC, lower(ifnull({0}, '')) {1}, id ASC", column,
                      asc ? "ASC" : "DESC")};
}

const std::map<std::string, std::optional<SortOperation>, std::less<>>& StoreTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::optional<SortOperation>, std::less<>>;
    auto both = [t](const std::string& name, auto make) {
      (*t)[name + "_ASC"] = make(true);
      (*t)[name + "_DESC"] = make(false);
    };
    both("serial", [](bool asc) { return SortOperation{asc ? "id ASC" : "id DESC"}; });
    both("moniker", [](bool asc) { return TextOrder("Name", asc); });
    both("modelName", [](bool asc) { return TextOrder("ModelName", asc); });
    both("manufacturer", [](bool asc) { return TextOrder("Manufacturer", asc); });
    both("hostname", [](bool asc) { return TextOrder("Hostname", asc); });
    both("credentialsStatus", [](bool asc) {
      return SortOperation{fmt::format("CredentialsStatus IS NULL ASC, CredentialsStatus {}, id ASC",
                                       asc ? "DESC" : "ASC")};
    });
    both("status", [](bool asc) {
      return SortOperation{fmt::format("{0} {1}, id {1}", kStatusExpression, asc ? "ASC" : "DESC")};
    });
    both("warrantyDate", [](bool asc) {
      return SortOperation{
          fmt::format("ifnull(Warranty_WarrantyDate, '') = '' ASC, ifnull(Warranty_WarrantyDate, '') {0}, id {0}",
                      asc ? "ASC" : "DESC")};
    });
    both("duloCount", [](bool asc) {
      return SortOperation{
          fmt::format("ifnull(InstalledApplications_count, 0) {}, id ASC", asc ? "ASC" : "DESC")};
    });
    // No column, or no SQL form of the rule: the friendly name is not indexed, the
    // version order and the address order (IPv6 too, no failure on a bad address) are ours,
    // the life-cycle dates belong to the sales-unit records, and the manufacturer-as-type
    // rule is no total order.
    for (const char* name : {"name", "deviceType", "ip", "firmwareVersion", "endOfSupport",
                             "endOfLife"}) {
      both(name, [](bool) { return std::optional<SortOperation>(); });
    }
    return t;
  }();
  return *table;
}

bool IsSiteDevice(const types::Device& d) { return d.PartOfSite(); }
bool IsReachableOutside(const types::Device& d) {
  return !d.PartOfSite() && d.NetworkStatus == types::NetworkStatus::kReachable;
}

}  // namespace

Page PageOf(DeviceList list, std::int64_t offset, std::int64_t limit) {
  Page p;
  auto n = static_cast<std::int64_t>(list.size());
  p.total = n;
  if (offset < 0 || limit < 0 || offset >= n) return p;
  std::int64_t end = (limit > 0 && limit <= n - offset) ? offset + limit : n;
  p.devices.assign(std::make_move_iterator(list.begin() + offset),
                   std::make_move_iterator(list.begin() + end));
  return p;
}

bool IsModelNameSupported(std::string_view name) {
  if (name.size() < 7 || name.substr(0, 5) != "TARN ") return false;
  std::string_view rest = name.substr(5);
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  auto digit_after = [&](char letter, char max) {
    return rest.size() >= 2 && rest[0] == letter && rest[1] >= '1' && rest[1] <= max;
  };
  for (std::string_view p : {"J5", "J47", "J4360", "RG", "Y2074", "X3816", "X3826", "X3839"}) {
    if (starts(p)) return true;
  }
  return digit_after('K', '8') || digit_after('L', '4') || digit_after('R', '5') ||
         digit_after('N', '8') || digit_after('S', '9') || digit_after('U', '9') ||
         digit_after('H', '9');
}

std::optional<SortOperation> StoreSortOperation(std::string_view sort_name) {
  const auto& t = StoreTable();
  auto it = t.find(sort_name);
  if (it == t.end()) return SortOperation{"id ASC"};
  return it->second;
}

DeviceList Repository::AllDevices() {
  auto tx = es_.MustBegin(false);
  auto devices = tx.ValueMap<types::Device>();
  auto models = tx.ValueMap<types::DeviceModel>();
  auto units = tx.ValueMap<types::DeviceModelBySalesUnit>();
  tx.MustRollback();
  if (!devices || !models || !units) return {};
  DeviceList out;
  out.reserve(devices->size());
  for (auto& [id, d] : *devices) {  // std::map: ascending byte order
    types::DeviceWithModel dm;
    static_cast<types::Device&>(dm) = std::move(d);
    if (dm.PartOfSite()) {
      if (dm.HardwareID) {
        if (auto m = models->find(*dm.HardwareID); m != models->end()) dm.Model = m->second;
      }
      if (dm.SalesUnitID) {
        if (auto u = units->find(std::to_string(*dm.SalesUnitID)); u != units->end()) {
          dm.ModelInfoBySalesUnit = u->second;
        }
      }
    }
    out.push_back(std::move(dm));
  }
  return out;
}

DeviceList Repository::DevicesPartOfSite() {
  auto all = AllDevices();
  std::erase_if(all, [](const auto& d) { return !IsSiteDevice(d); });
  return all;
}

DeviceList Repository::DevicesNotPartOfSiteReachable() {
  auto all = AllDevices();
  std::erase_if(all, [](const auto& d) { return !IsReachableOutside(d); });
  return all;
}

PolicyMap Repository::DevicePolicyMap() {
  PolicyMap out;
  auto tx = es_.MustBegin(false);
  auto policies = tx.MustValueMap<types::Policy>();
  for (auto& [id, p] : policies) {
    auto shared = std::make_shared<const types::Policy>(std::move(p));
    if (!shared->DeviceConnections) continue;
    for (const auto& c : *shared->DeviceConnections) out[c.DeviceID].push_back(shared);
  }
  for (const auto& id : tx.MustKeysWhere<types::Device>(-1, -1, "", "")) out[id];
  tx.MustRollback();
  return out;
}

errors::Result<DeviceList> Repository::FilterDevices(const DeviceList& list,
                                                     const Filter& filter) {
  PolicyMap policies = DevicePolicyMap();
  std::string free_text(text::TrimSpace(filter.FreeTextSearch.value_or("")));
  std::set<std::string, std::less<>> excluded(filter.ExcludeDeviceIDs.begin(),
                                              filter.ExcludeDeviceIDs.end());
  DeviceList out;
  for (const auto& d : list) {
    auto m = MatchFilter(free_text, filter.Properties, filter.PropertyFilters,
                         filter.LogicalOperator, &policies, d);
    if (!m) return tl::unexpected(m.error());
    if (*m && !excluded.contains(d.DeviceID)) out.push_back(d);
  }
  return out;
}

errors::Result<Page> Repository::FilterSorted(bool part_of_site, const Filter* filter,
                                              const std::string& sort_name, std::int64_t offset,
                                              std::int64_t limit) {
  DeviceList list = part_of_site ? DevicesPartOfSite() : DevicesNotPartOfSiteReachable();
  SortDevices(list, SortFuncByName(sort_name));
  if (filter != nullptr) {
    auto kept = FilterDevices(list, *filter);
    if (!kept) return tl::unexpected(kept.error());
    list = std::move(*kept);
  }
  return PageOf(std::move(list), offset, limit);
}

errors::Status Repository::UpdateDevice(const types::Device& device) {
  auto tx = es_.MustBegin(true);
  auto exists = tx.Exists<types::Device>(device.DeviceID);
  if (!exists) {
    tx.MustRollback();
    return tl::unexpected(exists.error());
  }
  if (!*exists) {
    logging::Warnf("Device does not exists {}", device.DeviceID);
    tx.MustRollback();
    return errors::Failf("device does not exists {}", device.DeviceID);
  }
  if (auto s = tx.Put(device); !s) {
    tx.MustRollback();
    return s;
  }
  tx.MustCommit();
  return errors::Ok();
}

std::optional<types::Device> Repository::GetDevice(const std::string& id) {
  auto tx = es_.MustBegin(false);
  types::Device d;
  bool found = tx.TryGet(id, &d);
  tx.MustRollback();
  if (!found) return std::nullopt;
  return d;
}

DeviceList Repository::ToDeviceWithModelSorted(eventsource::Transaction& tx,
                                               const std::vector<std::string>& order,
                                               const std::map<std::string, types::Device>& rows) {
  auto models = tx.MustValueMap<types::DeviceModel>();
  DeviceList out;
  out.reserve(order.size());
  for (const auto& key : order) {
    auto row = rows.find(key);
    if (row == rows.end()) continue;
    types::DeviceWithModel dm;
    static_cast<types::Device&>(dm) = row->second;
    if (dm.PartOfSite() && dm.HardwareID) {
      if (auto m = models.find(*dm.HardwareID); m != models.end()) dm.Model = m->second;
    }
    out.push_back(std::move(dm));
  }
  return out;
}

namespace {

// "id in (?,?,...)" with the IDs as its arguments.
std::pair<std::string, eventsource::Args> IDCondition(const std::vector<std::string>& ids) {
  std::string cond = "id in (";
  eventsource::Args args;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cond += i == 0 ? "?" : ",?";
    args.emplace_back(ids[i]);
  }
  return {cond + ")", args};
}

}  // namespace

Page Repository::DevicesByIDs(const std::vector<std::string>& ids, bool part_of_site) {
  if (ids.empty()) return {};
  auto [in_ids, args] = IDCondition(ids);
  std::string cond = std::string(part_of_site ? "" : "NOT ") + kSiteCondition + " AND " + in_ids;
  auto tx = es_.MustBegin(false);
  auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", cond, args);
  Page p;
  p.total = tx.MustCountWhere<types::Device>(cond, args);
  p.devices = ToDeviceWithModelSorted(tx, rows.Order(), rows.Map());
  tx.MustRollback();
  return p;
}

Page Repository::DevicesSorted(const std::string& sort_name, std::int64_t offset,
                               std::int64_t limit, bool part_of_site) {
  std::string name(text::TrimSpace(sort_name));
  auto op = StoreSortOperation(name);
  if (!op) {
    DeviceList list = part_of_site ? DevicesPartOfSite() : DevicesNotPartOfSiteReachable();
    SortDevices(list, SortFuncByName(name));
    return PageOf(std::move(list), std::max<std::int64_t>(offset, 0), limit > 0 ? limit : 0);
  }
  // An offset needs a limit in SQL: "all the rest" is the largest one (LIMIT -1 OFFSET n).
  if (limit <= 0) limit = offset > 0 ? std::numeric_limits<std::int64_t>::max() : -1;
  const char* cond = part_of_site ? kSiteCondition : kReachableOutsideCondition;
  auto tx = es_.MustBegin(false);
  Page p;
  p.total = tx.MustCountWhere<types::Device>(cond);
  // The database orders and pages the keys alone, then reads only the page's records: sorting
  // whole records costs ten times more.
  auto keys = tx.MustKeysWhere<types::Device>(limit, offset, op->orderBy, cond);
  if (!keys.empty()) {
    auto [in_ids, args] = IDCondition(keys);
    auto rows = tx.MustValueMapWhere<types::Device>(-1, -1, "", "", in_ids, args);
    p.devices = ToDeviceWithModelSorted(tx, keys, rows.Map());
  }
  tx.MustRollback();
  return p;
}

}  // namespace devices
