#include "devices/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <typeindex>

#include "base/log/log.h"
#include "base/text/text.h"

namespace devices {

namespace {

constexpr char kSiteCondition[] = "ifnull(IsPartOfSite, false)";
constexpr char kReachableOutsideCondition[] =
    "NetworkStatus = 0 AND NOT ifnull(IsPartOfSite, false)";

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
      return SortOperation{fmt::format(
          "CredentialsStatus IS NULL ASC, CredentialsStatus {}, id ASC", asc ? "DESC" : "ASC")};
    });
    both("status", [](bool asc) {
      return SortOperation{fmt::format("{0} {1}, id {1}", kStatusExpression, asc ? "ASC" : "DESC")};
    });
    both("warrantyDate", [](bool asc) {
      return SortOperation{
          fmt::format("ifnull(Warranty_WarrantyDate, '') = '' ASC, ifnull(Warranty_WarrantyDate, "
                      "'') {0}, id {0}",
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
    for (const char* name :
         {"name", "deviceType", "ip", "firmwareVersion", "endOfSupport", "endOfLife"}) {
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

Page SharedPage::Copy() const {
  Page p;
  p.total = total;
  p.devices.reserve(devices.size());
  for (const auto* d : devices) p.devices.push_back(*d);
  return p;
}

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

namespace {

errors::Result<DeviceList> ReadAllDevices(eventsource::Transaction& tx) {
  auto devices = tx.ValueMap<types::Device>();
  if (!devices) return tl::unexpected(devices.error());
  auto models = tx.ValueMap<types::DeviceModel>();
  if (!models) return tl::unexpected(models.error());
  auto units = tx.ValueMap<types::DeviceModelBySalesUnit>();
  if (!units) return tl::unexpected(units.error());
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

PolicyMap ReadDevicePolicyMap(eventsource::Transaction& tx) {
  PolicyMap out;
  auto policies = tx.MustValueMap<types::Policy>();
  for (auto& [id, p] : policies) {
    auto shared = std::make_shared<const types::Policy>(std::move(p));
    if (!shared->DeviceConnections) continue;
    for (const auto& c : *shared->DeviceConnections) out[c.DeviceID].push_back(shared);
  }
  for (const auto& id : tx.MustKeysWhere<types::Device>(-1, -1, "", "")) out[id];
  return out;
}

template <class Keep>
std::vector<const types::DeviceWithModel*> Select(const DeviceList& all, Keep keep) {
  std::vector<const types::DeviceWithModel*> out;
  out.reserve(all.size());
  for (const auto& d : all) {
    if (keep(d)) out.push_back(&d);
  }
  return out;
}

DeviceList Copies(const std::vector<const types::DeviceWithModel*>& refs) {
  DeviceList out;
  out.reserve(refs.size());
  for (const auto* d : refs) out.push_back(*d);
  return out;
}

void StableSort(std::vector<const types::DeviceWithModel*>& refs, const LessFunc& by) {
  // As SortDevices: stable, and safe for the rules that are no strict weak order.
  if (by) {
    std::stable_sort(refs.begin(), refs.end(),
                     [&by](const auto* a, const auto* b) { return by(*a, *b); });
  }
}

// Rules that are strict weak orders: sorting the matching devices gives the same list as
// taking the matching devices of the sorted list, so the (cheaper) filter runs first. The
// type, address and version rules are not (their ties and their order disagree).
bool FilterCommutesWithSort(std::string_view sort_name) {
  for (std::string_view rule : {"deviceType_", "ip_", "firmwareVersion_"}) {
    if (sort_name.substr(0, rule.size()) == rule) return false;
  }
  return true;
}

const types::DeviceWithModel* FindByID(const DeviceList& all, std::string_view id) {
  auto it = std::lower_bound(all.begin(), all.end(), id, [](const auto& d, std::string_view k) {
    return std::string_view(d.DeviceID) < k;
  });
  return it != all.end() && it->DeviceID == id ? &*it : nullptr;
}

}  // namespace

namespace {

const std::vector<std::type_index> kDeviceListTypes = {
    typeid(types::Device), typeid(types::DeviceModel), typeid(types::DeviceModelBySalesUnit)};

// After a commit every reader misses its cache at once; without this, ten API clients paging
// through a site of a thousand devices decode (and copy) the whole list once each per commit.
// The first miss on a settled snapshot builds; the other readers of that same snapshot wait
// for its value instead of building it again. Readers of other snapshots build on their own.
class SingleBuild {
 public:
  // Runs build unless another call builds for the same snapshot now: then waits for it first
  // (its value is then in the cache, and build finds it there).
  template <class F>
  auto Run(eventsource::Transaction& tx, F&& build) {
    auto generations = tx.SnapshotGenerations(kDeviceListTypes);
    bool mine = false;
    if (generations) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !building_ || current_ != *generations; });
      if (!building_) {
        building_ = mine = true;
        current_ = *generations;
      }
    }
    struct Done {
      SingleBuild* self;
      bool mine;
      ~Done() {
        if (!mine) return;
        std::lock_guard lk(self->mu_);
        self->building_ = false;
        self->cv_.notify_all();
      }
    } done{this, mine};
    return build();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool building_ = false;               // under mu_
  std::vector<std::uint64_t> current_;  // under mu_: the snapshot being built
};

SingleBuild allDevicesBuild, storeFormBuild;

}  // namespace

SharedDeviceList Repository::SharedAllDevices(eventsource::Transaction& tx) {
  if (auto held = devices_.Peek(tx)) return held;
  auto list = allDevicesBuild.Run(tx, [&] { return devices_.Get(tx, ReadAllDevices); });
  if (!list) {
    static const SharedDeviceList kEmpty = std::make_shared<const DeviceList>();
    return kEmpty;
  }
  return *list;
}

SharedDeviceList Repository::SharedAllDevices() {
  auto tx = es_.MustBegin(false);
  auto list = SharedAllDevices(tx);
  tx.MustRollback();
  return list;
}

DeviceList Repository::AllDevices() { return *SharedAllDevices(); }

DeviceList Repository::DevicesPartOfSite() {
  return Copies(Select(*SharedAllDevices(), IsSiteDevice));
}

DeviceList Repository::DevicesNotPartOfSiteReachable() {
  return Copies(Select(*SharedAllDevices(), IsReachableOutside));
}

std::shared_ptr<const PolicyMap> Repository::SharedDevicePolicyMap() {
  auto tx = es_.MustBegin(false);
  auto map = policyMap_.Get(tx, [](eventsource::Transaction& t) -> errors::Result<PolicyMap> {
    return ReadDevicePolicyMap(t);
  });
  tx.MustRollback();
  return *map;  // the reads end the process on a failure
}

PolicyMap Repository::DevicePolicyMap() { return *SharedDevicePolicyMap(); }

errors::Result<Repository::Refs> Repository::FilterRefs(const Refs& list, const Filter& filter,
                                                        const PolicyMap* policies) {
  std::string free_text(text::TrimSpace(filter.FreeTextSearch.value_or("")));
  std::set<std::string, std::less<>> excluded(filter.ExcludeDeviceIDs.begin(),
                                              filter.ExcludeDeviceIDs.end());
  Refs out;
  for (const auto* d : list) {
    auto m = MatchFilter(free_text, filter.Properties, filter.PropertyFilters,
                         filter.LogicalOperator, policies, *d);
    if (!m) return tl::unexpected(m.error());
    if (*m && !excluded.contains(d->DeviceID)) out.push_back(d);
  }
  return out;
}

errors::Result<DeviceList> Repository::FilterDevices(const DeviceList& list, const Filter& filter) {
  auto policies = SharedDevicePolicyMap();
  Refs refs;
  refs.reserve(list.size());
  for (const auto& d : list) refs.push_back(&d);
  auto kept = FilterRefs(refs, filter, policies.get());
  if (!kept) return tl::unexpected(kept.error());
  return Copies(*kept);
}

errors::Result<SharedPage> Repository::SharedFilterSorted(bool part_of_site, const Filter* filter,
                                                          const std::string& sort_name,
                                                          std::int64_t offset, std::int64_t limit) {
  SharedDeviceList all = SharedAllDevices();
  Refs list = part_of_site ? Select(*all, IsSiteDevice) : Select(*all, IsReachableOutside);
  LessFunc by = SortFuncByName(sort_name);
  if (filter != nullptr) {
    auto policies = SharedDevicePolicyMap();
    if (!FilterCommutesWithSort(sort_name)) {
      StableSort(list, by);
      by = nullptr;
    }
    auto kept = FilterRefs(list, *filter, policies.get());
    if (!kept && by) {
      // The error of the first failing device in list order, as the sorted list meets it.
      StableSort(list, by);
      kept = FilterRefs(list, *filter, policies.get());
    }
    if (!kept) return tl::unexpected(kept.error());
    list = std::move(*kept);
  }
  StableSort(list, by);
  SharedPage p;
  const auto n = static_cast<std::int64_t>(list.size());
  p.total = n;
  p.owner = std::move(all);
  if (offset < 0 || limit < 0 || offset >= n) return p;
  const std::int64_t end = (limit > 0 && limit <= n - offset) ? offset + limit : n;
  p.devices.assign(list.begin() + offset, list.begin() + end);
  return p;
}

errors::Result<Page> Repository::FilterSorted(bool part_of_site, const Filter* filter,
                                              const std::string& sort_name, std::int64_t offset,
                                              std::int64_t limit) {
  auto page = SharedFilterSorted(part_of_site, filter, sort_name, offset, limit);
  if (!page) return tl::unexpected(page.error());
  return page->Copy();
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

std::optional<types::DeviceWithModel> Repository::GetDeviceWithModel(const std::string& id) {
  auto tx = es_.MustBegin(false);
  if (SharedDeviceList all = devices_.Peek(tx)) {
    tx.MustRollback();
    const types::DeviceWithModel* d = FindByID(*all, id);
    if (d == nullptr) return std::nullopt;
    return *d;
  }
  types::DeviceWithModel dm;
  if (!tx.TryGet(id, static_cast<types::Device*>(&dm))) {
    tx.MustRollback();
    return std::nullopt;
  }
  if (dm.PartOfSite()) {
    types::DeviceModel m;
    if (dm.HardwareID && tx.TryGet(*dm.HardwareID, &m)) dm.Model = m;
    types::DeviceModelBySalesUnit su;
    if (dm.SalesUnitID && tx.TryGet(std::to_string(*dm.SalesUnitID), &su)) {
      dm.ModelInfoBySalesUnit = su;
    }
  }
  tx.MustRollback();
  return dm;
}

SharedDeviceList Repository::StoreFormDevices(eventsource::Transaction& tx) {
  if (auto held = storeForm_.Peek(tx)) return held;
  auto list = storeFormBuild.Run(tx, [&] {
    SharedDeviceList all = SharedAllDevices(tx);
    return storeForm_.Get(tx, [&all](eventsource::Transaction&) -> errors::Result<DeviceList> {
      DeviceList out = *all;
      for (auto& d : out) d.ModelInfoBySalesUnit.reset();
      return out;
    });
  });
  return list ? *list : std::make_shared<const DeviceList>();
}

SharedPage Repository::PageByKeys(SharedDeviceList list, const std::vector<std::string>& keys) {
  SharedPage p;
  p.devices.reserve(keys.size());
  for (const auto& key : keys) {
    if (const types::DeviceWithModel* d = FindByID(*list, key)) p.devices.push_back(d);
  }
  p.owner = std::move(list);
  return p;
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

SharedPage Repository::SharedDevicesByIDs(const std::vector<std::string>& ids, bool part_of_site) {
  if (ids.empty()) return {};
  auto [in_ids, args] = IDCondition(ids);
  std::string cond = std::string(part_of_site ? "" : "NOT ") + kSiteCondition + " AND " + in_ids;
  auto tx = es_.MustBegin(false);
  // The keys by the indexed columns, the records from the cache of the same snapshot.
  auto keys = tx.MustKeysWhere<types::Device>(-1, -1, "id ASC", cond, args);
  SharedPage p = PageByKeys(StoreFormDevices(tx), keys);
  tx.MustRollback();
  p.total = static_cast<std::int64_t>(keys.size());
  return p;
}

Page Repository::DevicesByIDs(const std::vector<std::string>& ids, bool part_of_site) {
  return SharedDevicesByIDs(ids, part_of_site).Copy();
}

SharedPage Repository::SharedDevicesSorted(const std::string& sort_name, std::int64_t offset,
                                           std::int64_t limit, bool part_of_site) {
  // Every sort name orders in memory as the database does (DevicesSorted; a test holds the
  // two together), so the cached records are ordered here and the database reads nothing.
  const std::string name(text::TrimSpace(sort_name));
  if (!StoreSortOperation(name)) {
    auto page = SharedFilterSorted(part_of_site, nullptr, name, std::max<std::int64_t>(offset, 0),
                                   limit > 0 ? limit : 0);
    return page ? std::move(*page) : SharedPage{};
  }
  auto tx = es_.MustBegin(false);
  SharedDeviceList all = StoreFormDevices(tx);
  tx.MustRollback();
  Refs list = part_of_site ? Select(*all, IsSiteDevice) : Select(*all, IsReachableOutside);
  StableSort(list, SortFuncByName(name));
  SharedPage p;
  const auto n = static_cast<std::int64_t>(list.size());
  p.total = n;
  const std::int64_t from = std::min(std::max<std::int64_t>(offset, 0), n);
  const std::int64_t end = (limit > 0 && limit <= n - from) ? from + limit : n;
  p.devices.assign(list.begin() + from, list.begin() + end);
  p.owner = std::move(all);
  return p;
}

Page Repository::DevicesSorted(const std::string& sort_name, std::int64_t offset,
                               std::int64_t limit, bool part_of_site) {
  std::string name(text::TrimSpace(sort_name));
  auto op = StoreSortOperation(name);
  if (!op) return SharedDevicesSorted(name, offset, limit, part_of_site).Copy();
  // An offset needs a limit in SQL: "all the rest" is the largest one (LIMIT -1 OFFSET n).
  if (limit <= 0) limit = offset > 0 ? std::numeric_limits<std::int64_t>::max() : -1;
  const char* cond = part_of_site ? kSiteCondition : kReachableOutsideCondition;
  auto tx = es_.MustBegin(false);
  const std::int64_t total = tx.MustCountWhere<types::Device>(cond);
  // The database orders and pages the keys alone; the page's records come from the cache of
  // the same snapshot.
  auto keys = tx.MustKeysWhere<types::Device>(limit, offset, op->orderBy, cond);
  SharedPage p;
  if (!keys.empty()) p = PageByKeys(StoreFormDevices(tx), keys);
  tx.MustRollback();
  p.total = total;
  return p.Copy();
}

}  // namespace devices
