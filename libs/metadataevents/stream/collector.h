// The registry of started devices: one entry per device with its stream and whether it is
// paused. A device's schedules are fetched at Start and on UpdateSchedules; an empty list
// pauses its stream, a non-empty one resumes it. A transient fetch failure is retried with a
// back-off (1 s to 2 h, factor 3) on the runner's retry pool; Stop, StopAll and the next
// UpdateSchedules cancel it. A fetch under way ends at once with its caller's stop, or with
// Stop of its device, or StopAll. UpdateAllSchedules queues at most one fetch per device: a
// device whose fetch still waits for a thread is not queued again.
//
// The runner outlives the collector; the destructor drops the retries still waiting in the
// runner's pool and waits for the running ones, so none of them runs on a collector gone.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "base/utils/jobgroup.h"
#include "metadataevents/metadata/schedules.h"
#include "metadataevents/metadata/sender.h"
#include "metadataevents/stream/backoff.h"
#include "metadataevents/stream/device.h"
#include "metadataevents/stream/stream.h"

namespace metadataevents::metadata {

struct DeviceIdentity {
  std::string ID;
  std::string SerialNumber;
};

inline const errors::Sentinel DeviceAlreadyAddedError{"add metadata device: already added"};
inline const errors::Sentinel DeviceDoesNotExistError{"device has not been started"};

struct CollectorParts {
  std::shared_ptr<CustomLogger> logger;
  std::shared_ptr<const Filter> filter;  // over the shared sender and nice names
  // SchedulesGetter::getDeviceSchedules (a fake in tests).
  std::function<errors::Result<DeviceSchedules>(std::stop_token, const std::string&, bool&)> fetch;
  std::shared_ptr<Digester> digester;
  std::shared_ptr<StreamRunner> runner;
  std::function<double()> random;  // the back-offs' jitter (tests)
};

class MetadataEventCollector {
 public:
  explicit MetadataEventCollector(CollectorParts parts);
  ~MetadataEventCollector();

  // stop ends the first schedule fetch early (the device stays registered, paused).
  errors::Status Start(const Device& device, std::stop_token stop = {});
  void Stop(const std::string& deviceID);
  void StopAll();
  errors::Status UpdateSchedules(const DeviceIdentity& id, std::stop_token stop = {});
  // Every registered device's UpdateSchedules, at most 16 at a time; returns at once.
  void UpdateAllSchedules();
  // Until the updates UpdateAllSchedules queued have ended; false on time-out.
  bool WaitUpdates(std::chrono::milliseconds timeout) { return updates_.WaitIdle(timeout); }
  bool IsDeviceStarted(const std::string& deviceID) const;
  bool IsPaused(const std::string& deviceID) const;
  std::size_t PendingRetries() const;

 private:
  struct Entry {
    streamDevice streamer;
    std::stop_source streamCtx;
    std::stop_source fetchCtx;  // the device's fetches under way; Stop and StopAll end them
    std::shared_ptr<Stream> stream;
    bool isPaused = true;
  };
  struct Retry;
  errors::Status updateSchedules(std::stop_token stop, const DeviceIdentity& id);
  errors::Status handleNewSchedules(const std::string& key, DeviceSchedules list);
  void pause(const std::string& key);
  errors::Status resume(const std::string& key);
  void retryGetSchedules(const std::string& key);
  void retryStep(std::shared_ptr<Retry> r);
  void cancelGetSchedules(const std::string& key);

  CollectorParts parts_;
  mutable std::mutex devicesLock_;
  std::map<std::string, Entry> devices_;
  // Device keys whose UpdateAllSchedules fetch is queued and not started; under devicesLock_.
  std::set<std::string> queuedUpdates_;
  mutable std::mutex cancelFuncLocks_;
  std::map<std::string, std::shared_ptr<Retry>> retries_;
  // The retries on the runner's pool; closed by the destructor before the members they use go.
  utils::JobGroup retryJobs_{parts_.runner->retries()};
  utils::WorkerPool updates_{{.threads = 16, .name = "metadata-schedules"}};
};

}  // namespace metadataevents::metadata
