/*
 * Feeds the devices of the site to inspection jobs at an even pace. A scheduler timer calls Step,
 * which hands over the next device of the pass in hand, or first reads a new pass from the store
 * when the old one is used up, and returns the wait until its next call. Forced refreshes go
 * around the pass and give their serials straight to the same jobs handler. The inventory's
 * Handler builds the whole from its own dependencies at the end and starts it.
 */
#include "devices/inspection.h"

#include <time.h>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "devices/handler.h"

namespace devices {

timeutil::Time LocalNow() {
  timeutil::Time now = timeutil::Time::Now();
  time_t t = static_cast<time_t>(now.Unix());
  struct tm local {};
  // Without a local offset the time is returned as read: still the right instant, only not shown
  // at the host's offset.
  if (localtime_r(&t, &local) == nullptr) return now;
  return now.In(std::chrono::seconds(local.tm_gmtoff));
}

InspectionSettings InspectionSettings::FromEnv() {
  InspectionSettings s;
  s.passTimePerHundred =
      utils::MustEnvVarTime("TARN_SC_INSPECTION_PASS_TIME", s.passTimePerHundred);
  s.emptyPoll = utils::MustEnvVarTime("TARN_SC_INSPECTION_EMPTY_POLL", s.emptyPoll);
  s.retries = utils::MustEnvVarInt("TARN_SC_INSPECTION_RETRIES", s.retries);
  s.retryPause = utils::MustEnvVarTime("TARN_SC_INSPECTION_RETRY_PAUSE", s.retryPause);
  // These three settings hold whole milliseconds, so a finer value is cut toward zero: 1.5 ms
  // becomes 1 ms.
  auto ms = [](const char* name, std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(utils::MustEnvVarTime(name, d));
  };
  s.requestTimeout = ms("TARN_SC_INSPECTION_REQUEST_TIMEOUT", s.requestTimeout);
  s.credentialTimeout = ms("TARN_SC_INSPECTION_CREDENTIAL_TIMEOUT", s.credentialTimeout);
  s.thumbnailTimeout = ms("TARN_SC_INSPECTION_THUMBNAIL_TIMEOUT", s.thumbnailTimeout);
  s.maxJobs = utils::MustEnvVarInt("TARN_SC_INSPECTION_MAX_JOBS", s.maxJobs, 1);
  s.workers = utils::MustEnvVarInt("TARN_SC_INSPECTION_WORKERS", s.workers, 1);
  s.statisticsInterval =
      utils::MustEnvVarTime("TARN_SC_INSPECTION_LOG_INTERVAL", s.statisticsInterval);
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (const char* p = std::getenv("TARN_SC_FACTORY_DEFAULT_PASSWORD"); p != nullptr && *p != 0) {
    s.factoryDefaultPassword = p;
  }
  return s;
}

std::chrono::nanoseconds InspectionPause(std::size_t n, std::chrono::nanoseconds per_hundred) {
  // Guards the division below.
  if (n == 0) return per_hundred;
  // An exact hundred already starts the next one: n = 100 gives 2, so at 60 s per hundred the
  // pause is 120 s / 100 = 1.2 s, while n = 99 gives 60 s / 99.
  auto hundreds = static_cast<std::int64_t>(n / 100 + 1);
  return std::chrono::nanoseconds(per_hundred.count() * hundreds / static_cast<std::int64_t>(n));
}

Inspection::Inspection(InspectionDeps deps, std::shared_ptr<sql::DB> db,
                       InspectionSettings settings)
    : deps_(deps), settings_(settings), jobs_(deps, settings) {
  // loss_ stays null without a database, which is why Start and Stop test it.
  if (db) {
    loss_ = std::make_unique<DailyNetworkLoss>(
        std::move(db), *deps_.repository,
        DailyNetworkLoss::Options{
            settings_.lossRecountInterval, settings_.lossCleanupInterval, {}});
  }
}

void Inspection::Start() {
  jobs_.StartLogPeriodically();
  // The pause between devices is a timer, not a sleeping thread.
  loop_ = utils::Scheduler::Process().Start(std::chrono::nanoseconds::zero(),
                                            [this](std::stop_token) { return Step(); });
  if (loss_) loss_->Start();
}

void Inspection::Stop() {
  // A step may wait in a start for a free job; stopping the jobs first ends that wait.
  jobs_.Stop();
  loop_.Stop();
  if (loss_) loss_->Stop();
}

std::vector<common::DiscoveredDevice> Inspection::SiteDevicesAsDiscovered() {
  std::vector<common::DiscoveredDevice> out;
  auto tx = deps_.store->MustBegin(false);
  auto it = tx.MustIterateWhere<types::Device>(-1, -1, "", "id ASC", "IsPartOfSite = ?", {1});
  while (true) {
    auto next = it.NextValue();
    if (!next.more) break;
    if (next.err || !next.value) {
      // One bad row must not stop the inspection of every other device.
      logging::Errorf("error in iterating devices: {}",
                      next.err ? next.err->Message() : std::string("no record"));
      continue;
    }
    const types::Device& d = *next.value;
    common::DiscoveredDevice dd;
    dd.Serial = d.DeviceID;
    dd.IP = d.IP.value_or("");
    // A record without a stored port is presented with HTTP's default one.
    dd.HTTPPort = d.HTTPPort.value_or(80);
    dd.HTTPSPort = 0;
    dd.Protocol = "Internal";
    dd.DeviceType = d.DeviceType.value_or("");
    out.push_back(std::move(dd));
  }
  (void)it.Close();
  tx.MustRollback();
  return out;
}

std::chrono::nanoseconds Inspection::Step() {
  if (next_ >= pass_.size()) {
    // A pass counts only when the call after its last device finds the list used up. The very
    // first call also gets here, with an empty list, and an empty site adds nothing.
    if (!pass_.empty()) passes_.fetch_add(1);
    pass_ = SiteDevicesAsDiscovered();
    next_ = 0;
    if (pass_.empty()) return settings_.emptyPoll;
    // Fixed for the whole pass: a device that joins the site meanwhile is neither in this list nor
    // in its pace, and waits for the next pass.
    pause_ = InspectionPause(pass_.size(), settings_.passTimePerHundred);
  }
  jobs_.StartInspectJob(pass_[next_++], false, false);
  return pause_;
}

void Inspection::ForceRefreshDevices(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : " ") + id;
  logging::Infof("Forcing refresh serials: [{}]", list);
  for (const auto& id : ids) {
    // Only the serial is filled in and the job is not marked as discovered, so a serial that is
    // not stored creates no record.
    common::DiscoveredDevice d;
    d.Serial = id;
    jobs_.StartInspectJob(d, true, false);
  }
}

void Inspection::ForceRefreshAllDevices() {
  auto tx = deps_.store->MustBegin(false);
  auto ids = tx.MustKeysWhere<types::Device>(-1, -1, "", "");
  logging::Infof("Forcing refresh serials: all");
  for (const auto& id : ids) {
    common::DiscoveredDevice d;
    d.Serial = id;
    jobs_.StartInspectJob(d, true, false);
  }
  tx.MustRollback();
}

// ---- the inventory's side ----

void Handler::StartInspection() {
  // inspection_ then stays null, which RefreshAllDevices checks for.
  if (!settings_.inspection) return;
  InspectionDeps deps{&es_, &repo_, deps_.users, deps_.authenticationObserver};
  inspection_ = std::make_shared<Inspection>(deps, deps_.database, *settings_.inspection);
  // A refresher or starter that the caller supplied is kept; the new inspection fills only the
  // empty places.
  if (!deps_.refresher) deps_.refresher = inspection_;
  if (!deps_.inspections) deps_.inspections = inspection_;
  inspection_->Start();
}

void Handler::RefreshDevices(const std::vector<std::string>& ids) { ForceRefresh(ids); }

void Handler::RefreshAllDevices() {
  // The discovery request is made even when inspection is switched off.
  discoverNow_.Request();
  if (inspection_) inspection_->ForceRefreshAllDevices();
}

}  // namespace devices
