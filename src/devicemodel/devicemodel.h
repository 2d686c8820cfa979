// The device model catalogue: keeps, for the site's devices, the sales unit ID of each device
// (Device.SalesUnitID), one DeviceModelBySalesUnit record per sales unit and one DeviceModel
// record (firmware lists) per hardware ID, current from the cloud (cloud.h).
//
//   devicemodel::Handler catalogue(opts);   // no threads yet
//   catalogue.Start();                      // refresh timer, gap check thread, device observer
//   ...                                     // Stop (or the destructor) ends them all
//
// Devices that join the site or change their hardware ID or model name are gathered in a
// batch (5 s from the first, at most 100 devices) and handled together; at Start the site
// devices lacking a model or sales unit record are queued; every RefreshFrequency everything
// is asked again. Only devices that were asked about and are stored get a sales unit ID
// written; an answer naming other serial numbers writes nothing for them. No transaction is
// held across a cloud request. Unexpected database failures end the process.
//
// Thread-safety: Start and Stop from one thread; the batch flush, the refresh (a timer of the
// scheduler: no thread between refreshes) and the observer run apart and share nothing but the
// store (one writer at a time). A full or
// due batch is handed to a flush worker (one flush at a time, in order): the observer never
// waits for the cloud, or its place in the change stream would keep every later change alive.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/pool.h"
#include "base/utils/scheduler.h"
#include "database/sql/db.h"
#include "devicemodel/cloud.h"
#include "devicemodel/sitedevices.h"
#include "eventsource/eventsource.h"
#include "pkg/batching/batch.h"
#include "types/site.h"

namespace devicemodel {

// One device waiting for model data.
struct PendingDeviceModel {
  std::string DeviceID;
  std::string ModelName;
  DeviceSoftwareInfoInput Input;
};

class Handler {
 public:
  struct Options {
    std::shared_ptr<sql::DB> db;  // the deployer's tracked-OS setting
    std::string dsd_cloud_base_url;
    HTTPClient http_client;
    std::string track;
    eventsource::Handler* store = nullptr;
    SiteDevices* devices = nullptr;
    types::Site site;  // identity headers, taken now
    CloudSettings settings = CloudSettings::FromEnvironment();
    std::function<errors::Status(const std::string&)> host_verifier;  // absent: VerifyIsTarnHost

    std::chrono::nanoseconds refresh_frequency = std::chrono::hours(2);
    std::chrono::nanoseconds batch_interval = std::chrono::seconds(5);
    int batch_max_size = 100;
    std::shared_ptr<batching::Timers> timers;  // nullptr: real timers
    utils::Scheduler* scheduler = nullptr;     // of the refresh; nullptr: the process's
    std::shared_ptr<DSDCloud> cloud;           // nullptr: a CloudClient of the options above
  };

  explicit Handler(Options options);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void Start();
  // Ends the threads, the running cloud attempt and the batch; idempotent.
  void Stop();

  // The batch's trigger (exposed for tests): one flush of queued devices.
  void UpdateDeviceModels(const std::vector<PendingDeviceModel>& items);
  // One full refresh, as the refresh timer runs it.
  void Refresh();
  // Refreshes the timer has ended so far (tests).
  int Refreshes() const { return refreshes_.load(); }
  // The start-up gap check.
  void CheckIfDeviceModelsAreMissing();
  // The device of the last change the observer has handled ("" before any); tests wait on it.
  std::string LastObserved() const;
  // Until the flushes handed over so far have ended; false on time-out (tests).
  bool WaitFlushes(std::chrono::milliseconds timeout) { return flushes_.WaitIdle(timeout); }

 private:
  void Queue(const PendingDeviceModel& p);
  void Observed(const eventsource::Event& e);
  void ObserveOne(const eventsource::Event& e);
  utils::Scheduler::Next RefreshRun(std::stop_token stop);
  std::vector<std::string> SetSalesUnitIDs(const std::vector<std::string>& device_ids);
  void SetModelInfoBySalesUnit(const std::vector<std::string>& sales_unit_ids);
  void SetDeviceModels(const std::vector<DeviceSoftwareInfoInput>& inputs);

  Options options_;
  std::stop_source stop_;
  std::shared_ptr<DSDCloud> cloud_;
  utils::WorkerPool flushes_{{.threads = 1, .name = "device models", .runQueuedAtStop = false}};
  std::unique_ptr<batching::Batch> batch_;
  std::atomic<int> refreshes_{0};
  utils::Periodic refresh_;
  mutable std::mutex observedMu_;
  std::string lastObserved_;
  std::jthread observer_;  // the gap check; then it starts follower_ and ends
  eventsource::Follower follower_;
};

}  // namespace devicemodel
