// The device repository: every device list of the system, read from the entity store either
// whole and then sorted, filtered and paged in memory, or selected, ordered and paged by the
// database over the indexed columns; both ways give the same order for every sort name (names
// the database cannot order by the same rule are ordered in memory). Also the single-record
// update and the site membership writes.
//
// The decoded devices (with their models) and the device policy map are kept in snapshot
// caches: read again only after a commit of their types, so list reads copy only what they
// return.
//
// Thread-safe: each read runs in a read transaction of its own; site additions run one at a
// time under the repository's lock, from counting the site devices to the commit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/deps.h"
#include "devices/filter.h"
#include "devices/sort.h"
#include "eventsource/eventsource.h"
#include "types/devicemodel.h"

namespace devices {

using DeviceList = std::vector<types::DeviceWithModel>;
// An immutable list shared by the readers of one store generation.
using SharedDeviceList = std::shared_ptr<const DeviceList>;

struct Page {
  DeviceList devices;
  std::int64_t total = 0;  // matching devices, not the page size
};

// A page whose records belong to a shared list: valid while the page (its owner) is held.
// The listing forms for callers that only read (the management API).
struct SharedPage {
  std::vector<const types::DeviceWithModel*> devices;
  std::int64_t total = 0;
  SharedDeviceList owner;

  // The page with copies of its records.
  Page Copy() const;
};

// The page of a list: empty for a negative offset or limit or an offset at or past the end;
// limit 0 (or more than remain) gives all the rest. total is the list's size.
Page PageOf(DeviceList list, std::int64_t offset, std::int64_t limit);

// Begins with "TARN " and continues as one of the supported series.
bool IsModelNameSupported(std::string_view model_name);

// How the database orders a sort name: its ORDER BY text over the indexed columns; absent
// when the name's order is computed in memory. Unknown and empty names order by ID.
struct SortOperation {
  std::string orderBy;
};
std::optional<SortOperation> StoreSortOperation(std::string_view sort_name);

class Repository {
 public:
  // Without a policy engine (null) membership changes touch no policy.
  Repository(eventsource::Handler& es, std::shared_ptr<PolicyConnections> policies)
      : es_(es), policies_(std::move(policies)) {}

  // Every device, ascending ID, models attached to site devices; empty when a read fails.
  DeviceList AllDevices();
  // As AllDevices, without the copy.
  SharedDeviceList SharedAllDevices();
  DeviceList DevicesPartOfSite();
  DeviceList DevicesNotPartOfSiteReachable();

  PolicyMap DevicePolicyMap();
  std::shared_ptr<const PolicyMap> SharedDevicePolicyMap();
  // Matching devices in list order, without the excluded IDs; the first filter error.
  errors::Result<DeviceList> FilterDevices(const DeviceList& list, const Filter& filter);

  // Site devices (or reachable ones outside the site) sorted, filtered and paged in memory.
  errors::Result<Page> FilterSorted(bool part_of_site, const Filter* filter,
                                    const std::string& sort_name, std::int64_t offset,
                                    std::int64_t limit);
  errors::Result<SharedPage> SharedFilterSorted(bool part_of_site, const Filter* filter,
                                                const std::string& sort_name, std::int64_t offset,
                                                std::int64_t limit);

  // Merge write of an existing record; "device does not exists <id>" otherwise.
  errors::Status UpdateDevice(const types::Device& device);
  std::optional<types::Device> GetDevice(const std::string& id);
  // The device with its model and sales-unit information (site devices): from the cached
  // list when it holds the current rows, else read alone (a miss never decodes the list).
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id);

  // Site devices, or devices outside the site (reachable or not), with those IDs.
  Page DevicesByIDs(const std::vector<std::string>& ids, bool part_of_site);
  SharedPage SharedDevicesByIDs(const std::vector<std::string>& ids, bool part_of_site);
  // The database's page: site devices, or reachable devices outside the site, ordered by the
  // sort name (trimmed). A limit of 0 or below gives all the rest; an offset of 0 or below
  // none.
  Page DevicesSorted(const std::string& sort_name, std::int64_t offset, std::int64_t limit,
                     bool part_of_site);
  // The same page ordered in memory over the cached records, without copying them.
  SharedPage SharedDevicesSorted(const std::string& sort_name, std::int64_t offset,
                                 std::int64_t limit, bool part_of_site);

  // Adds within the maximum (a device already in the site is not counted twice); returns
  // the IDs committed, also with the error that stopped the loop.
  std::pair<std::vector<std::string>, std::optional<errors::Error>> AddDevicesToSite(
      const std::vector<std::string>& ids, std::int64_t maximum);
  errors::Status RemoveDevicesFromSite(const std::vector<std::string>& ids);

  eventsource::Handler& Store() { return es_; }

 private:
  using Refs = std::vector<const types::DeviceWithModel*>;
  SharedDeviceList SharedAllDevices(eventsource::Transaction& tx);
  // The matching devices of the list, in its order; the first filter error in that order.
  static errors::Result<Refs> FilterRefs(const Refs& list, const Filter& filter,
                                         const PolicyMap* policies);
  // The records as the store-ordered lists give them: models, not the sales-unit
  // information, attached to site devices; ascending ID.
  SharedDeviceList StoreFormDevices(eventsource::Transaction& tx);
  // The records of the keys in their order; keys without a record are left out.
  static SharedPage PageByKeys(SharedDeviceList list, const std::vector<std::string>& keys);

  eventsource::Handler& es_;
  eventsource::SnapshotCache<DeviceList> devices_{
      {typeid(types::Device), typeid(types::DeviceModel), typeid(types::DeviceModelBySalesUnit)}};
  eventsource::SnapshotCache<DeviceList> storeForm_{
      {typeid(types::Device), typeid(types::DeviceModel), typeid(types::DeviceModelBySalesUnit)}};
  eventsource::SnapshotCache<PolicyMap> policyMap_{{typeid(types::Policy), typeid(types::Device)}};
  std::shared_ptr<PolicyConnections> policies_;
  std::mutex lock_;
};

}  // namespace devices
