// The device inventory: how the rest of the system reads and changes the stored device
// records and acts on single devices. It owns the device repository, follows the site record
// (a change of the site's address ranges asks for a full discovery), adds devices to the site
// and removes them, tests and stores device credentials, sets root passwords and records
// firmware choices. Every device request addresses the device through ToZemraDevice.
//
// Thread-safe: called at once from the API, task workers and its own background tasks; it
// has no lock of its own beyond the repository's (site additions) and its task list.
// Consistency comes from the entity store's one-writer transactions. Background work (forced
// refreshes, credential sweeps, the site monitor) runs on threads the handler owns; its
// destructor stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/pool.h"
#include "devices/deps.h"
#include "devices/discoverdone.h"
#include "devices/discovery/common/common.h"
#include "devices/discovery/handler.h"
#include "devices/filter.h"
#include "devices/inspection_settings.h"
#include "devices/inspectstarter.h"
#include "devices/repository.h"
#include "eventsource/eventsource.h"
#include "eventsource/follow.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/zemra.h"
#include "types/devicemodel.h"
#include "types/site.h"

namespace sql {
class DB;
}
// Held, never called here: their headers (and the CGI layer below them) stay out of the
// many files that include this one.
namespace users {
class Handler;
}
namespace snapshot {
class Handler;
}
namespace zemra::restart {
class Handler;
}

namespace devices {

class Inspection;

// The device address of a stored record: PresentationURL with a final "/", the stored user
// name and password (empty when absent).
zemra::Device ToZemraDevice(const types::Device& device);

// Requests for a full discovery. Requests made while none is taken coalesce into one; a
// request made while a discovery runs is kept for the next one.
// Whether a change of the site record asks for a full discovery: its address ranges differ
// (order counts), whatever else changed.
bool AsksForDiscovery(const eventsource::Event& site_change);

class DiscoverRequests {
 public:
  void Request();
  // Waits for a request and takes it; false when stopped first.
  bool Wait(std::stop_token stop);
  // Takes a pending request without waiting.
  bool TryTake();

  // One-time scans wait here for the discovery loop, at most kMaxQueuedScans at once.
  static constexpr std::size_t kMaxQueuedScans = 10;
  // Queues a scan, waiting while the queue is full; false when stopped first.
  bool PushScan(std::stop_token stop, std::vector<std::string> ranges);
  // What the discovery loop was woken for.
  struct Next {
    enum Kind { kStopped, kTimer, kFull, kScan } kind = kStopped;
    std::vector<std::string> ranges;  // kScan
  };
  // Waits for a full-discovery request, a queued scan or the deadline, whichever comes first.
  Next WaitNext(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::deque<std::vector<std::string>> scans_;
};

struct Settings {
  std::int64_t maxNbrOfSiteDevices = 200;
  // The per-exchange time-out of the authenticated credential and information requests.
  std::chrono::milliseconds credentialTimeout = std::chrono::seconds(15);
  // Absent: no inspection runs (membership changes refresh through Dependencies::refresher).
  std::optional<InspectionSettings> inspection;
};

// Null neighbours are skipped: no policy connections, warranty requests or refreshes.
struct Dependencies {
  eventsource::Handler* eventSource = nullptr;
  std::shared_ptr<PolicyConnections> policies;
  std::shared_ptr<WarrantyRegistrar> warranty;
  std::shared_ptr<Refresher> refresher;
  std::shared_ptr<const users::Handler> users;
  std::shared_ptr<const snapshot::Handler> snapshots;
  std::shared_ptr<const zemra::restart::Handler> restarts;
  std::shared_ptr<httpnet::IAuthenticationObserver> authenticationObserver;
  // The daily network-loss rows; null: no counter.
  std::shared_ptr<sql::DB> database;
  // Where discovery hits and site devices go for inspection; null: nowhere.
  std::shared_ptr<InspectionStarter> inspections;
};

// A pass over the site devices with the store's read transaction held until Close.
class Iterator {
 public:
  bool Next() { return it_.Next(); }
  errors::Result<types::Device> Value() { return it_.Value(); }
  // Closes the rows, then ends the read transaction.
  errors::Status Close();

 private:
  friend class Handler;
  Iterator(eventsource::Transaction tx, eventsource::Iterator<types::Device> it)
      : tx_(std::move(tx)), it_(std::move(it)) {}
  eventsource::Transaction tx_;
  eventsource::Iterator<types::Device> it_;
};

class Handler : public common::ScanRanger {
 public:
  Handler(Dependencies deps, Settings settings);
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Starts the site monitor and, when configured, the inspection. Called once.
  void Start();
  // Ends discovery, the site monitor, the background work and the inspection, and joins them.
  // Idempotent; the destructor calls it.
  void Stop();
  // The inspection started by Start; nullptr without one.
  Inspection* GetInspection() { return inspection_.get(); }
  // Forced inspections of the devices (none for an empty list); returns once they started.
  void RefreshDevices(const std::vector<std::string>& ids);
  // Asks for a full discovery, then forced inspections of every stored device.
  void RefreshAllDevices();

  // ---- single devices (a failed read is "not found") ----
  std::optional<types::Device> GetDevice(const std::string& id);
  std::optional<types::Device> GetDeviceTx(eventsource::Transaction& tx, const std::string& id);
  // Models only for site devices; a model that cannot be read is left out.
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id);
  // With the hardware model only (never the sales-unit record); a model that cannot be read is
  // left out, as in GetDeviceWithModel.
  std::optional<types::DeviceWithModel> GetDeviceWithModelTx(eventsource::Transaction& tx,
                                                             const std::string& id);
  std::vector<std::string> GetAllSiteDeviceIDs();
  Iterator GetAllSiteDeviceIterator();
  eventsource::Stream<eventsource::Event> MonitorDeviceChanges();
  // Merges the partial record; "device not found" for an unknown ID.
  errors::Result<types::DeviceWithModel> UpdateDevice(const types::Device& device);
  errors::Status RestartDevice(const std::string& id);
  errors::Result<std::string> GetLargeSnapshot(std::stop_token ctx, const types::Device& device);

  // ---- lists ----
  DeviceList AllDevicesPartOfSite() { return repo_.DevicesPartOfSite(); }
  Page DevicesPartOfSite(const std::string& sort, std::int64_t offset, std::int64_t limit);
  Page DiscoveredReachableDevices(const std::string& sort, std::int64_t offset, std::int64_t limit);
  errors::Result<Page> FilterDevicesPartOfSite(const Filter& f, const std::string& sort,
                                               std::int64_t offset, std::int64_t limit);
  errors::Result<Page> FilterDevicesNotPartOfSite(const Filter& f, const std::string& sort,
                                                  std::int64_t offset, std::int64_t limit);
  errors::Result<std::vector<std::string>> FilterDevicesPartOfSiteIDs(const Filter* f);
  Page GetDevicesByIDs(const std::vector<std::string>& ids, bool part_of_site) {
    return repo_.DevicesByIDs(ids, part_of_site);
  }
  Page GetDevicesSorted(const std::string& sort, std::int64_t offset, std::int64_t limit,
                        bool part_of_site) {
    return repo_.DevicesSorted(sort, offset, limit, part_of_site);
  }
  // The same lists without copies of the records, for callers that only read them.
  SharedPage SharedDevicesByIDs(const std::vector<std::string>& ids, bool part_of_site) {
    return repo_.SharedDevicesByIDs(ids, part_of_site);
  }
  SharedPage SharedDevicesSorted(const std::string& sort, std::int64_t offset, std::int64_t limit,
                                 bool part_of_site) {
    return repo_.SharedDevicesSorted(sort, offset, limit, part_of_site);
  }
  errors::Result<SharedPage> SharedFilterDevices(bool part_of_site, const Filter& f,
                                                 const std::string& sort, std::int64_t offset,
                                                 std::int64_t limit) {
    return repo_.SharedFilterSorted(part_of_site, &f, sort, offset, limit);
  }

  // ---- site membership ----
  // Within the site's maximum; the devices committed before an error still get their
  // warranty registration and refresh.
  errors::Status AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& ids,
                                             const std::string& user_id);
  // Stores the record as a site device (the maximum is not consulted).
  void AddImportedDevice(const types::Device& device, const std::string& user_id);
  errors::Status RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& ids);
  errors::Result<std::vector<std::string>> RemoveDevicesFromSiteByFilter(const Filter& f);
  errors::Result<std::vector<std::string>> GetDeviceIDByFilter(const Filter& f, bool part_of_site);

  // ---- credentials ----
  // True only when the device challenged the request and accepted the answer made with the
  // credentials (status 200); an exchange failure is the error.
  errors::Result<bool> CheckDeviceCredentials(std::stop_token ctx, const types::Device& device,
                                              const std::string& username,
                                              const std::string& password);
  // Starts a background pass over the site devices without working credentials.
  errors::Status TrySetCredentialsOnAllDevices(const std::string& username,
                                               const std::string& password);
  errors::Status TrySetCredentialsOnDevice(std::stop_token ctx, const std::string& id,
                                           const std::string& username,
                                           const std::string& password);
  // The per-device failures come back joined, one line per device; the devices that took
  // the password are stored and refreshed in any case.
  errors::Status SetDeviceRootPassword(std::stop_token ctx, const std::string& id,
                                       const std::string& password);
  errors::Status SetDeviceRootPasswordOnAll(std::stop_token ctx, const std::string& password);

  // ---- firmware ----
  // Records the choice and a pending deployment in the caller's write transaction.
  errors::Result<bool> SetSelectedFirmwaresTx(eventsource::Transaction& tx, const std::string& id,
                                              const std::string& version);
  errors::Result<bool> SetSelectedFirmwares(const std::string& id, const std::string& version);

  // ---- discovery (discoveryloop.cpp) ----
  // The network search of the discovery loop; set before Start, which then starts the loop.
  void SetDiscovery(std::shared_ptr<const discovery::Handler> discovery) {
    discovery_ = std::move(discovery);
  }
  // Asks for a full discovery.
  void Discover() { discoverNow_.Request(); }
  // Queues a one-time scan of the ranges (waits while 10 are queued). Fails, queueing
  // nothing, when a range does not parse or all hold more than 25600 addresses.
  errors::Status DiscoverOnce(const std::vector<std::string>& ranges);
  // The site's range texts, entry by entry in stored order.
  std::vector<std::string> ScanRanges() override;
  // false when a full discovery starts, true when it has ended (to a waiting reader only).
  DiscoverDone& DiscoverDoneChan() { return discoverDone_; }

  // The discovery loop takes its full-discovery requests here.
  DiscoverRequests& DiscoverNow() { return discoverNow_; }
  // Rounds of the discovery timer the loop has completed (tests wait on it).
  std::uint64_t TimerRounds() const { return timerRounds_; }
  Repository& Repo() { return repo_; }
  // Waits until the background tasks started so far have ended (tests, shut-down).
  void WaitForBackgroundTasks();

 private:
  void RunInBackground(std::function<void(std::stop_token)> fn);
  void StartInspection();
  void RegisterDevicesForWarranty(const std::vector<std::string>& ids, const std::string& user);
  void ForceRefresh(const std::vector<std::string>& ids);
  errors::Status SetRootPasswordHelper(std::stop_token ctx, const DeviceList& list,
                                       const std::string& username, const std::string& password);
  void TrySetCredentialsOnAllDevicesRoutine(std::stop_token stop, const std::string& username,
                                            const std::string& password);
  void DiscoverRoutine(std::stop_token stop);
  void RunFullDiscovery(std::stop_token stop);
  void RunOnceScan(const std::vector<std::string>& ranges, std::stop_token stop);
  void StartInspections(const std::vector<common::DiscoveredDevice>& found);
  std::optional<types::Site> CurrentSite();

  Dependencies deps_;
  Settings settings_;
  eventsource::Handler& es_;
  Repository repo_;
  DiscoverRequests discoverNow_;
  eventsource::Follower siteMonitor_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::size_t running_ = 0;  // submitted and not ended
  // The background tasks (a discovery's hits, refreshes after membership changes): a few
  // workers, not a thread per hit (TARN_SC_DEVICE_TASK_WORKERS).
  utils::WorkerPool tasks_;
  std::shared_ptr<Inspection> inspection_;

  std::shared_ptr<const discovery::Handler> discovery_;
  DiscoverDone discoverDone_;
  std::atomic<std::uint64_t> timerRounds_{0};
  // Last: stopped and joined before the members it uses go.
  std::jthread discoveryLoop_;
};

}  // namespace devices
