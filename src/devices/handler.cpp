/*
 * Answers device requests by passing reads, lists and updates to the repository and by turning
 * stored records into addresses for restarts and snapshots. Start follows the site record, starts
 * the inspection and, if a discovery was set beforehand, the discovery thread. A change of address
 * ranges goes from the site monitor through AsksForDiscovery into discoverNow_, where it waits to
 * be taken. Other background work goes through RunInBackground, whose count under tasksMu_ tells
 * WaitForBackgroundTasks when everything submitted has ended. Methods ending in Tx read in the
 * caller's transaction and leave ending it to the caller.
 */
#include "devices/handler.h"

#include "base/log/log.h"
#include "base/utils/settings.h"
#include "base/utils/threadname.h"
#include "devices/inspection.h"
#include "pkg/zemra/restart/restart.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "types/site.h"

namespace devices {

zemra::Device ToZemraDevice(const types::Device& d) {
  zemra::Device z;
  z.URL = d.PresentationURL.value_or("");
  // The empty test comes first because back() on an empty string is undefined. An absent URL thus
  // becomes just "/", and a URL that already ends in "/" is left alone.
  if (z.URL.empty() || z.URL.back() != '/') z.URL += "/";
  z.Username = d.Username.value_or("");
  z.Password = d.Password.value_or("");
  return z;
}

// A missing side of the event (a site just created has no earlier record) counts as a site without
// ranges. Creating a site without ranges therefore compares equal and asks for nothing.
bool AsksForDiscovery(const eventsource::Event& e) {
  static const types::Site kEmpty;
  const types::Site* before = e.Before<types::Site>();
  const types::Site* after = e.After<types::Site>();
  const auto& b = before ? before->IPRanges : kEmpty.IPRanges;
  const auto& a = after ? after->IPRanges : kEmpty.IPRanges;
  return !eventsource::Equal(b, a);
}

void DiscoverRequests::Request() {
  {
    // The flag changes under the lock so that a waiter cannot test it, miss the notification and
    // then sleep. Two calls before a take leave one pending request.
    std::lock_guard g(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool DiscoverRequests::Wait(std::stop_token stop) {
  std::unique_lock l(mu_);
  // The stop-aware wait returns the predicate's value, so a request already pending when the stop
  // arrives is still taken and reported as true.
  if (!cv_.wait(l, stop, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool DiscoverRequests::TryTake() {
  std::lock_guard g(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

errors::Status Iterator::Close() {
  // The result of closing is kept until the rollback is done, so the read transaction ends even
  // when closing the rows fails.
  auto s = it_.Close();
  tx_.MustRollback();
  return s;
}

Handler::Handler(Dependencies deps, Settings settings)
    : deps_(std::move(deps)),
      settings_(settings),
      es_(*deps_.eventSource),
      repo_(es_, deps_.policies),
      tasks_({.threads = static_cast<std::size_t>(
                  utils::MustEnvVarInt("TARN_SC_DEVICE_TASK_WORKERS", 4, 1)),
              .name = "device tasks"}) {}

Handler::~Handler() { Stop(); }

void Handler::Stop() {
  // Discovery first: its hits go to inspection, which stops last.
  if (discoveryLoop_.joinable()) {
    discoveryLoop_.request_stop();
    discoveryLoop_.join();
  }
  siteMonitor_.Stop();
  tasks_.Stop();  // tasks not begun by now end unrun
  if (inspection_) inspection_->Stop();
}

void Handler::Start() {
  // A change seen before the discovery thread runs is not lost, because the request stays pending
  // in discoverNow_.
  siteMonitor_ = eventsource::Follow(es_.ObserveRealtime<types::Site>(), [this](const auto& e) {
    if (AsksForDiscovery(e)) discoverNow_.Request();
  });
  StartInspection();
  if (discovery_)
    discoveryLoop_ = std::jthread([this](std::stop_token st) {
      utils::SetThreadName("discovery");
      DiscoverRoutine(st);
    });
}

void Handler::RunInBackground(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard g(tasksMu_);
    // Counted before the submission, so a caller that waits right afterwards cannot see zero while
    // the task is still queued.
    ++running_;
  }
  auto ended = [this] {
    {
      std::lock_guard g(tasksMu_);
      --running_;
    }
    tasksCv_.notify_all();
  };
  bool queued = tasks_.Submit([fn = std::move(fn), ended](std::stop_token st) {
    // A task reached after the stop request skips its work but still counts itself down. Otherwise
    // WaitForBackgroundTasks would never return.
    if (!st.stop_requested()) fn(st);
    ended();
  });
  // A refused task never runs its wrapper, so its count is taken back here.
  if (!queued) ended();
}

void Handler::WaitForBackgroundTasks() {
  std::unique_lock l(tasksMu_);
  tasksCv_.wait(l, [&] { return running_ == 0; });
}

std::optional<types::Device> Handler::GetDevice(const std::string& id) {
  return repo_.GetDevice(id);
}

std::optional<types::Device> Handler::GetDeviceTx(eventsource::Transaction& tx,
                                                  const std::string& id) {
  types::Device d;
  if (!tx.TryGet(id, &d)) return std::nullopt;
  return d;
}

std::optional<types::DeviceWithModel> Handler::GetDeviceWithModel(const std::string& id) {
  return repo_.GetDeviceWithModel(id);
}

std::optional<types::DeviceWithModel> Handler::GetDeviceWithModelTx(eventsource::Transaction& tx,
                                                                    const std::string& id) {
  types::DeviceWithModel dm;
  // The read fills only the device part of dm; Model stays empty until the lookup below finds one.
  if (!tx.TryGet(id, static_cast<types::Device*>(&dm))) return std::nullopt;
  // A model the catalogue does not know yet (cloud unreachable) leaves the model out: the device
  // itself is there, and callers answer with it.
  if (dm.PartOfSite() && dm.HardwareID) {
    types::DeviceModel m;
    if (tx.TryGet(*dm.HardwareID, &m)) dm.Model = m;
  }
  return dm;
}

std::vector<std::string> Handler::GetAllSiteDeviceIDs() {
  auto tx = es_.MustBegin(false);
  auto ids = tx.MustKeysWhere<types::Device>(-1, -1, "", "IsPartOfSite");
  tx.MustRollback();
  return ids;
}

Iterator Handler::GetAllSiteDeviceIterator() {
  auto tx = es_.MustBegin(false);
  auto it = tx.MustIterateWhere<types::Device>(-1, -1, "", "", "IsPartOfSite = ?", {1});
  return Iterator(std::move(tx), std::move(it));
}

eventsource::Stream<eventsource::Event> Handler::MonitorDeviceChanges() {
  return es_.ObserveRealtime<types::Device>();
}

errors::Result<types::DeviceWithModel> Handler::UpdateDevice(const types::Device& device) {
  if (!GetDevice(device.DeviceID)) return errors::Fail("device not found");
  if (auto s = repo_.UpdateDevice(device); !s) return tl::unexpected(s.error());
  // Read again after the merge, so the caller gets the whole stored device and not the partial
  // record it passed in. A change that sets only Name comes back with the stored HardwareID.
  auto dm = GetDeviceWithModel(device.DeviceID);
  if (!dm) return errors::Fail("deviceWithModel not found");
  return *dm;
}

errors::Status Handler::RestartDevice(const std::string& id) {
  auto tx = es_.MustBegin(false);
  types::Device d;
  auto got = tx.Get(id, &d);
  // The read transaction ends before the device is contacted, so a slow restart does not hold it
  // open, and it ends on the failure path too.
  tx.MustRollback();
  if (!got) return got;
  auto z = ToZemraDevice(d);
  logging::Debugf("Restarting device {}...", z);
  // A default stop token can never be stopped, so the caller has no means to cancel the restart.
  if (auto s = deps_.restarts->RestartDevice(std::stop_token(), z); !s) {
    logging::Warnf("Failed to restart device {}", z);
    return s;
  }
  logging::Infof("Restarted device {}", z);
  return errors::Ok();
}

errors::Result<std::string> Handler::GetLargeSnapshot(std::stop_token ctx,
                                                      const types::Device& device) {
  return deps_.snapshots->GetBigSnapshot(ctx, ToZemraDevice(device));
}

Page Handler::DevicesPartOfSite(const std::string& sort, std::int64_t offset, std::int64_t limit) {
  return *repo_.FilterSorted(true, nullptr, sort, offset, limit);
}

Page Handler::DiscoveredReachableDevices(const std::string& sort, std::int64_t offset,
                                         std::int64_t limit) {
  return *repo_.FilterSorted(false, nullptr, sort, offset, limit);
}

errors::Result<Page> Handler::FilterDevicesPartOfSite(const Filter& f, const std::string& sort,
                                                      std::int64_t offset, std::int64_t limit) {
  return repo_.FilterSorted(true, &f, sort, offset, limit);
}

errors::Result<Page> Handler::FilterDevicesNotPartOfSite(const Filter& f, const std::string& sort,
                                                         std::int64_t offset, std::int64_t limit) {
  return repo_.FilterSorted(false, &f, sort, offset, limit);
}

errors::Result<std::vector<std::string>> Handler::FilterDevicesPartOfSiteIDs(const Filter* f) {
  DeviceList list = repo_.DevicesPartOfSite();
  // Without a filter the IDs of all site devices are returned. A filter that fails gives its error
  // and no partial list.
  if (f != nullptr) {
    auto kept = repo_.FilterDevices(list, *f);
    if (!kept) return tl::unexpected(kept.error());
    list = std::move(*kept);
  }
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.DeviceID);
  return ids;
}

}  // namespace devices
