/*
 * Keeps the set of started devices and runs a device's event stream only while it has schedules. A
 * device is entered as paused with no stream; updateSchedules fetches its list and
 * handleNewSchedules stores it, then pauses or resumes the stream. A transient fetch failure goes
 * to a background retry that ends in the same handleNewSchedules. devicesLock_ guards the devices
 * and the queued updates, cancelFuncLocks_ the retries, and neither is held during a fetch, so the
 * device is looked up again afterwards.
 */
#include "metadataevents/stream/collector.h"

#include <fmt/format.h>

namespace metadataevents::metadata {

// One chain of retries for a device. The map and the scheduled job share it, so a running job can
// still read its stop after the entry is erased.
struct MetadataEventCollector::Retry {
  std::string key;
  std::stop_source stop;
  backoff::Backoff backoff;
};

MetadataEventCollector::MetadataEventCollector(CollectorParts parts) : parts_(std::move(parts)) {}

MetadataEventCollector::~MetadataEventCollector() {
  // Updates stop first, since one still running could start a retry or a stream after StopAll has
  // gone through the devices.
  updates_.Stop();
  StopAll();
  // The retries waiting in the runner's pool would run after this object has gone.
  retryJobs_.Close();
}

errors::Status MetadataEventCollector::Start(const Device& device, std::stop_token stop) {
  if (auto u = device.getMetadataMediaAmpURL(); !u) return tl::unexpected(u.error());
  if (auto v = device.ValidateUsername(); !v) return v;
  {
    std::lock_guard lock(devicesLock_);
    if (devices_.count(device.id()))
      return errors::Fail(errors::Error::Of(
          DeviceAlreadyAddedError,
          fmt::format("add metadata device: device {} already added", device.id())));
    // Entered as paused, so the first non-empty schedule list makes handleNewSchedules start the
    // stream.
    Entry e{
        streamDevice{device, parts_.digester, parts_.filter, parts_.logger}, {}, {}, nullptr, true};
    devices_.emplace(device.id(), std::move(e));
  }
  return UpdateSchedules({device.id(), device.serialNumber()}, std::move(stop));
}

namespace {
errors::Error NotStarted(const std::string& id) {
  return errors::Error::Of(
      DeviceDoesNotExistError,
      fmt::format("device {} has not been started. Use the Start method to start the metadata "
                  "subscription",
                  id));
}
}  // namespace

errors::Status MetadataEventCollector::UpdateSchedules(const DeviceIdentity& id,
                                                       std::stop_token stop) {
  return updateSchedules(std::move(stop), id);
}

void MetadataEventCollector::UpdateAllSchedules() {
  std::vector<std::pair<std::string, DeviceIdentity>> ids;
  {
    std::lock_guard lock(devicesLock_);
    for (const auto& [k, e] : devices_) {
      // A fetch that has not started yet reads the newest schedules anyway: reconnections in a
      // row must not pile up rounds behind a slow service.
      if (!queuedUpdates_.insert(k).second) continue;
      ids.push_back({k, {e.streamer.device.id(), e.streamer.device.serialNumber()}});
    }
  }
  for (auto& [key, id] : ids) {
    const bool queued = updates_.Submit([this, key, id](std::stop_token stop) {
      {
        std::lock_guard lock(devicesLock_);
        // Erased before the fetch, so a request that comes while it runs queues one more round and
        // a change made meanwhile is not missed.
        queuedUpdates_.erase(key);
      }
      if (stop.stop_requested()) return;
      if (auto st = updateSchedules(stop, id); !st)
        parts_.logger->Info(fmt::format("Failed to update schedules for device {{{} {}}}, err: {}",
                                        id.ID, id.SerialNumber, st.error().Message()));
    });
    if (!queued) {
      std::lock_guard lock(devicesLock_);
      // A key left here would make later rounds skip the device.
      queuedUpdates_.erase(key);
    }
  }
}

errors::Status MetadataEventCollector::updateSchedules(std::stop_token stop,
                                                       const DeviceIdentity& id) {
  std::string key;
  std::stop_token device_stop;
  {
    std::lock_guard lock(devicesLock_);
    auto it = devices_.find(id.ID);
    // The entry may be found under either identifier; key is the one used from here on, also for
    // the retry.
    if (it == devices_.end()) it = devices_.find(id.SerialNumber);
    if (it == devices_.end()) return errors::Fail(NotStarted(id.SerialNumber));
    key = it->first;
    device_stop = it->second.fetchCtx.get_token();
  }
  // An older retry must not store its list over the one fetched now.
  cancelGetSchedules(key);
  // The fetch ends with the caller or with the device's Stop.
  std::stop_source either;
  // A callback runs at once if its token is already stopped, so no stop is lost between the lookup
  // and here.
  std::stop_callback by_caller(stop, [&] { either.request_stop(); });
  std::stop_callback by_device(device_stop, [&] { either.request_stop(); });
  bool transient = false;
  auto list = parts_.fetch(either.get_token(), key, transient);
  if (!list) {
    // Ended on purpose: nothing to try again.
    if (transient && !either.stop_requested()) {
      // The caller gets success: the list is left to the retry, whose failure is only logged.
      retryGetSchedules(key);
      return {};
    }
    return tl::unexpected(list.error());
  }
  return handleNewSchedules(key, std::move(*list));
}

errors::Status MetadataEventCollector::handleNewSchedules(const std::string& key,
                                                          DeviceSchedules list) {
  bool paused = false;
  const bool empty = !list.HasSchedules();
  {
    std::lock_guard lock(devicesLock_);
    auto it = devices_.find(key);
    if (it == devices_.end()) return errors::Fail(NotStarted(key));
    it->second.streamer.device.updateSchedules(std::move(list));
    paused = it->second.isPaused;
  }
  if (empty) {
    // pause and resume take devicesLock_ themselves, so both are called after it is released.
    pause(key);
    return {};
  }
  if (paused) {
    if (auto r = resume(key); !r)
      return errors::Wrapf(r.error(), "failed to resume device {}", key);
  }
  return {};
}

void MetadataEventCollector::pause(const std::string& key) {
  std::lock_guard lock(devicesLock_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return;
  it->second.isPaused = true;
  it->second.streamCtx.request_stop();
}

errors::Status MetadataEventCollector::resume(const std::string& key) {
  std::lock_guard lock(devicesLock_);
  auto it = devices_.find(key);
  if (it == devices_.end()) return errors::Fail(NotStarted(key));
  auto& e = it->second;
  if (!e.isPaused) return {};
  // A stop source cannot be reset after a stop, so each resume needs a new one. The isPaused test
  // above keeps two updates that both saw a paused device from starting two streams.
  e.streamCtx = std::stop_source();
  e.isPaused = false;
  e.stream = Stream::Start(parts_.runner, e.streamer, e.streamCtx.get_token(), parts_.random);
  return {};
}

void MetadataEventCollector::retryGetSchedules(const std::string& key) {
  auto r = std::make_shared<Retry>();
  r->key = key;
  r->backoff.Min = std::chrono::seconds(1);
  r->backoff.Max = std::chrono::seconds(7200);
  r->backoff.Factor = 3;
  r->backoff.Jitter = true;
  r->backoff.random = parts_.random;
  {
    std::lock_guard lock(cancelFuncLocks_);
    if (auto it = retries_.find(key); it != retries_.end()) it->second->stop.request_stop();
    retries_[key] = r;
  }
  retryStep(r);
}

void MetadataEventCollector::retryStep(std::shared_ptr<Retry> r) {
  // The first wait is 1 s plus the delay of attempt 3, drawn from 1 to 27 s, so 2 to 28 s in all;
  // the next are drawn from 1 to 3 s, then 1 to 9 s, capped at 7,200 s.
  const auto delay = r->backoff.Duration();
  // Refused once the collector or the pool stops: nothing to retry then.
  retryJobs_.SubmitAfter(delay, [this, r](std::stop_token group_stop) {
    if (r->stop.stop_requested() || group_stop.stop_requested()) return;
    bool transient = false;
    std::stop_callback on_group(group_stop, [r] { r->stop.request_stop(); });
    auto list = parts_.fetch(r->stop.get_token(), r->key, transient);
    // A cancelled retry drops even a list that arrived, since a newer update or the device's Stop
    // has taken over.
    if (r->stop.stop_requested()) return;
    if (list) {
      if (auto h = handleNewSchedules(r->key, std::move(*list)); !h)
        parts_.logger->Error(
            fmt::format("Could not handle new schedules: {}", h.error().Message()));
      return;
    }
    parts_.logger->Info(fmt::format("Could not get schedules: {}", list.error().Message()));
    if (transient) {
      // Schedules another job with the same Retry, so the back-off goes on from its last attempt
      // and a cancel still reaches it.
      retryStep(r);
      return;
    }
    parts_.logger->Error(
        fmt::format("Failed retry when getting schedules: {}", list.error().Message()));
  });
}

void MetadataEventCollector::cancelGetSchedules(const std::string& key) {
  std::lock_guard lock(cancelFuncLocks_);
  if (auto it = retries_.find(key); it != retries_.end()) {
    it->second->stop.request_stop();
    retries_.erase(it);
  }
}

std::size_t MetadataEventCollector::PendingRetries() const {
  std::lock_guard lock(cancelFuncLocks_);
  std::size_t n = 0;
  for (const auto& [k, r] : retries_)
    if (!r->stop.stop_requested()) ++n;
  return n;
}

void MetadataEventCollector::Stop(const std::string& deviceID) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(devicesLock_);
    auto it = devices_.find(deviceID);
    if (it == devices_.end()) return;
    it->second.streamCtx.request_stop();
    it->second.fetchCtx.request_stop();
    stream = it->second.stream;
    devices_.erase(it);
  }
  cancelGetSchedules(deviceID);
  // Waits outside the lock, so calls for other devices are not held up for as long as 30 s.
  if (stream) stream->Wait(std::chrono::seconds(30));
}

void MetadataEventCollector::StopAll() {
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(devicesLock_);
    for (auto& [k, e] : devices_) {
      e.streamCtx.request_stop();
      e.fetchCtx.request_stop();
      if (e.stream) streams.push_back(e.stream);
      keys.push_back(k);
    }
    devices_.clear();
  }
  for (const auto& k : keys) cancelGetSchedules(k);
  // All streams were told to stop before this first wait, so they wind down together.
  for (auto& s : streams) s->Wait(std::chrono::seconds(30));
}

bool MetadataEventCollector::IsDeviceStarted(const std::string& deviceID) const {
  std::lock_guard lock(devicesLock_);
  return devices_.count(deviceID) > 0;
}

bool MetadataEventCollector::IsPaused(const std::string& deviceID) const {
  std::lock_guard lock(devicesLock_);
  auto it = devices_.find(deviceID);
  // An unknown device counts as paused.
  return it == devices_.end() || it->second.isPaused;
}

}  // namespace metadataevents::metadata
