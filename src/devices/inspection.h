// Continuous inspection of the devices: the job handler, the inspection loop that hands every
// site device to a job, spread so that a pass over n site devices lasts the pass time for
// every started hundred (60 s × (⌊n / 100⌋ + 1), one device every pass / n), the forced refresh
// that cancels a running job and starts anew, and the daily network-loss counter.
//
//   devices::Inspection insp(deps, db, devices::InspectionSettings::FromEnv());
//   insp.Start();                                   // statistics log, loop, loss counter
//   insp.StartInspectJob(hit, false, true);         // a discovery hit
//   insp.ForceRefreshDevices({"ACCC8E000001"});     // after a membership change
//
// Thread-safe. The destructor (or Stop) ends the loop, cancels every job and joins them all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/scheduler.h"
#include "database/sql/db.h"
#include "devices/deps.h"
#include "devices/discovery/common/discovered.h"
#include "devices/inspection_settings.h"
#include "devices/inspectstarter.h"
#include "devices/jobs.h"
#include "devices/networkloss.h"

namespace devices {

// The pause between two devices of a pass over n site devices.
std::chrono::nanoseconds InspectionPause(std::size_t n, std::chrono::nanoseconds per_hundred);

class Inspection : public Refresher, public InspectionStarter {
 public:
  // db null: no network-loss counter.
  Inspection(InspectionDeps deps, std::shared_ptr<sql::DB> db, InspectionSettings settings);
  ~Inspection() override { Stop(); }
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  void Start();
  void Stop();

  void StartInspectJob(const common::DiscoveredDevice& device, bool force,
                       bool discovered) override {
    jobs_.StartInspectJob(device, force, discovered);
  }
  // Forced jobs for the given serials, in order; each waits for a running job to end.
  void ForceRefreshDevices(const std::vector<std::string>& ids) override;
  // Forced jobs for every stored device, in or outside the site.
  void ForceRefreshAllDevices();

  // The site devices as the loop presents them, ascending ID; an undecodable row is logged and
  // left out.
  std::vector<common::DiscoveredDevice> SiteDevicesAsDiscovered();
  // Passes completed by the loop (tests, benchmarks).
  std::uint64_t Passes() const { return passes_.load(); }

  JobsHandler& Jobs() { return jobs_; }
  DailyNetworkLoss* NetworkLoss() { return loss_.get(); }

 private:
  // One step of the loop: the next device's job, or a new pass; the wait before the next step.
  std::chrono::nanoseconds Step();

  InspectionDeps deps_;
  InspectionSettings settings_;
  JobsHandler jobs_;
  std::unique_ptr<DailyNetworkLoss> loss_;
  std::atomic<std::uint64_t> passes_{0};
  // The pass in hand, used by the loop's steps only (never two at a time).
  std::vector<common::DiscoveredDevice> pass_;
  std::size_t next_ = 0;
  std::chrono::nanoseconds pause_{0};
  utils::Periodic loop_;
};

}  // namespace devices
