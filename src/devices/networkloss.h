// The daily network-loss counter: for every site device, the number of hour buckets within the
// last 24 hours in which the device became unreachable at least once. It follows the device
// change events (a site device whose network status turns to 1 records its hour in
// projection_deviceDailyNetworkLoss), recounts every site device every hour and deletes rows
// that left the window once a day. Both the loss hours and the window are UTC hours, so the
// window holds exactly the last 24 buckets whatever the host's zone.
//
// Thread-safe: all event handling and timer work runs on the counter's one thread; Start runs
// the first clean-up and count on the caller's thread. The destructor stops and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "base/utils/scheduler.h"
#include "database/sql/db.h"
#include "devices/repository.h"
#include "eventsource/eventsource.h"

namespace devices {

// "YYYYMMDDHH" of the time in UTC.
std::string HourKey(const timeutil::Time& t);

class DailyNetworkLoss {
 public:
  struct Options {
    std::chrono::nanoseconds recountInterval = std::chrono::hours(1);
    std::chrono::nanoseconds cleanupInterval = std::chrono::hours(24);
    std::function<timeutil::Time()> now;  // UTC now; tests replace it
  };
  DailyNetworkLoss(std::shared_ptr<sql::DB> db, Repository& repository, Options options);
  ~DailyNetworkLoss() { Stop(); }
  DailyNetworkLoss(const DailyNetworkLoss&) = delete;
  DailyNetworkLoss& operator=(const DailyNetworkLoss&) = delete;

  void Start();
  void Stop();

  // The building blocks, public for tests.
  void DeleteOldRecords();
  void UpdateDevices();
  std::int64_t Count(const std::string& device_id);
  void UpdateDevice(const std::string& device_id);
  errors::Status Handle(const eventsource::Event& e);

 private:
  errors::Status RecordLoss(const std::string& device_id, const timeutil::Time& at);
  std::string WindowKey() const;
  void Store(const std::string& device_id, std::int64_t count);

  std::shared_ptr<sql::DB> db_;
  Repository& repository_;
  Options options_;
  std::mutex work_;  // one event or recount or cleanup at a time
  eventsource::Follower follower_;
  utils::Periodic recount_;
  utils::Periodic cleanup_;
};

}  // namespace devices
