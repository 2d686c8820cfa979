/*
 * Turns device updates into rows keyed by device and UTC hour, and writes the sum of the rows in
 * the window back to the device. Handle takes one event, lets RecordLoss commit the hour's row,
 * then has UpdateDevice recount that device. UpdateDevices does the same recount for the site
 * devices, because losses leave the window without an event to announce it. The sum is always
 * computed afresh from the table, so repeating a count does no harm.
 */
#include "devices/networkloss.h"

#include <fmt/format.h>

#include "base/log/log.h"

namespace devices {

// Zero-padded, fixed-width fields make text order equal time order, which the SQL comparisons on
// time rely on.
std::string HourKey(const timeutil::Time& t) {
  auto f = t.UTC().Fields();
  return fmt::format("{:04}{:02}{:02}{:02}", f.year, f.month, f.day, f.hour);
}

DailyNetworkLoss::DailyNetworkLoss(std::shared_ptr<sql::DB> db, Repository& repository,
                                   Options options)
    : db_(std::move(db)), repository_(repository), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return timeutil::Time::Now(); };
}

// The bucket 24 hours back is itself outside the count: at 15:30 UTC on 2 May 2024 the key is
// 2024050115, and Count's "time >" takes hours 16 to 15, which is 24 buckets.
std::string DailyNetworkLoss::WindowKey() const {
  return HourKey(options_.now().Add(-std::chrono::hours(24)));
}

// The first pass takes no lock, as neither the follower nor the timers run yet.
void DailyNetworkLoss::Start() {
  logging::Debugf("Start building network status routine");
  // Subscribed before the first pass, so that no loss of that time is missed.
  auto events = repository_.Store().ObserveRealtime<types::Device>();
  DeleteOldRecords();
  UpdateDevices();
  // Moved, not copied: a stream left behind would stay at this position and keep every later
  // device change alive.
  follower_ = eventsource::Follow(std::move(events), [this](const eventsource::Event& e) {
    std::lock_guard lk(work_);
    if (auto s = Handle(e); !s) {
      logging::Errorf("Failed to handle device event in daily network loss handler: {}", s.error());
    }
  });
  auto& scheduler = utils::Scheduler::Process();
  recount_ =
      scheduler.Every(options_.recountInterval, options_.recountInterval, [this](std::stop_token) {
        std::lock_guard lk(work_);
        UpdateDevices();
      });
  cleanup_ =
      scheduler.Every(options_.cleanupInterval, options_.cleanupInterval, [this](std::stop_token) {
        std::lock_guard lk(work_);
        DeleteOldRecords();
      });
}

// The callbacks hold this, so they have to end before the members go; the destructor calls this
// too.
void DailyNetworkLoss::Stop() {
  recount_.Stop();
  cleanup_.Stop();
  follower_.Stop();
}

// Gives 0 for a device without rows in the window. Database failures go to Panicf, and the code
// after each check relies on it not returning.
std::int64_t DailyNetworkLoss::Count(const std::string& device_id) {
  auto tx = db_->Begin(false);
  if (!tx) {
    logging::Panicf("Could not start a new transaction in network status Start: {}", tx.error());
  }
  auto rows = tx->Query(
      "select counter from projection_deviceDailyNetworkLoss where device_id = $1 and time > $2",
      device_id, WindowKey());
  if (!rows) logging::Panicf("{}", rows.error());
  if (auto s = tx->Rollback(); !s) logging::Panicf("{}", s.error());
  std::int64_t sum = 0;
  for (const auto& v : *rows) {
    if (const auto* i = v.Int()) sum += *i;
  }
  return sum;
}

void DailyNetworkLoss::Store(const std::string& device_id, std::int64_t count) {
  types::Device change;
  change.DeviceID = device_id;
  change.DailyNetworkLoss = count;
  if (!repository_.UpdateDevice(change)) {
    logging::Warnf("Could not update device property daily network loss counter");
  }
}

// Works on a copied device list, so the writes in the loop don't disturb it; unchanged counts are
// not written.
void DailyNetworkLoss::UpdateDevices() {
  for (const auto& d : repository_.DevicesPartOfSite()) {
    std::int64_t n = Count(d.DeviceID);
    if (d.DailyNetworkLoss != n) Store(d.DeviceID, n);
  }
}

void DailyNetworkLoss::UpdateDevice(const std::string& device_id) {
  auto d = repository_.GetDevice(device_id);
  if (!d) {
    logging::Errorf("could not find device {} based on device id from event", device_id);
    return;
  }
  std::int64_t n = Count(device_id);
  if (d->DailyNetworkLoss == n) return;
  Store(device_id, n);
}

errors::Status DailyNetworkLoss::Handle(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return errors::Ok();
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  if (before == nullptr || after == nullptr || !after->PartOfSite()) return errors::Ok();
  // Only the change to disconnected counts; a device that stays disconnected through further
  // updates adds nothing.
  if (after->NetworkStatus == before->NetworkStatus ||
      after->NetworkStatus != types::NetworkStatus::kDisconnected) {
    return errors::Ok();
  }
  // Filed under the event's own hour, even if handled later. It must commit first, since Count
  // reads in a transaction of its own.
  if (auto s = RecordLoss(after->DeviceID, e.Timestamp); !s) return s;
  UpdateDevice(after->DeviceID);
  return errors::Ok();
}

errors::Status DailyNetworkLoss::RecordLoss(const std::string& device_id,
                                            const timeutil::Time& at) {
  const std::string key = HourKey(at);
  auto tx = db_->Begin(true);
  if (!tx) logging::Panicf("Could not start a new transaction in handleRoutine: {}", tx.error());
  auto rollback = [&] {
    if (auto s = tx->Rollback(); !s) {
      logging::Errorf("Failed to rollback dailynetwork device counter transaction: {}", s.error());
    }
  };
  auto rows = tx->Query(
      "Select counter from projection_deviceDailyNetworkLoss where device_id = $1 and time = $2",
      device_id, key);
  if (!rows) {
    rollback();
    return tl::unexpected(rows.error());
  }
  // A first loss in the hour stores 1; a second finds that 1 and writes it back, so three drops
  // within one hour still add 1 to the sum.
  std::int64_t counter = 1;
  if (!rows->empty()) {
    if (const auto* i = rows->front().Int()) counter = *i;
  }
  if (auto s = tx->Exec("Replace into projection_deviceDailyNetworkLoss (counter, device_id, time) "
                        "values ($1,$2,$3)",
                        counter, device_id, key);
      !s) {
    rollback();
    return errors::Failf("coult not update the dailynetwork device counter {}", s.error());
  }
  if (auto s = tx->Commit(); !s) logging::Panicf("{}", s.error());
  return errors::Ok();
}

// Failures are only logged: the condition covers everything older than the window, so the next run
// also removes what this one left.
void DailyNetworkLoss::DeleteOldRecords() {
  auto tx = db_->Begin(true);
  if (!tx) {
    logging::Errorf("could not start an database transaction {}", tx.error());
    return;
  }
  if (auto s =
          tx->Exec("delete from projection_deviceDailyNetworkLoss where time < $1", WindowKey());
      !s) {
    logging::Warnf("could not delete old daily network loss rows {}", s.error());
  }
  if (auto s = tx->Commit(); !s) {
    logging::Errorf("could not commit a database transaction {}", s.error());
    if (auto r = tx->Rollback(); !r) {
      logging::Errorf("Rollback of delete old records failed: {}", r.error());
    }
  }
}

}  // namespace devices
