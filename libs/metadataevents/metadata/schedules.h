// A device's event schedules from the cloud metadata-event service, the time tests of one
// schedule, and the schedule filter that decides for every device event whether it goes to
// the cloud.
//
// A schedule's periods are an iCalendar document; it is parsed once per distinct text (the
// parsed calendars are shared through a bounded cache) and expanded around each event's time:
// a schedule is active at t when an occurrence starts strictly before t and ends strictly
// after it.
//
// Thread-safety: DeviceSchedules is a value; copies share their parsed calendars, which are
// safe to test from any number of threads. SchedulesGetter and Filter keep no state between
// calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "metadataevents/metadata/metadata.h"
#include "metadataevents/metadata/sender.h"
#include "metadataevents/topics/topics.h"

namespace metadataevents::metadata {

using SystemTime = std::chrono::system_clock::time_point;

class Calendar;

// The parsed periods of one schedule, shared by its copies.
struct CalendarSlot {
  std::mutex mu;
  std::string text;  // the text parsed
  bool parsed = false;
  std::shared_ptr<const Calendar> calendar;
  std::optional<errors::Error> error;
};

struct DeviceSchedule {
  std::string Topic;
  std::string Periods;
  std::string SnoozedUntil;
  std::string Status;
  std::vector<int64_t> VideoSources;

  errors::Result<bool> isSnoozed(SystemTime now) const;
  // use_cache false parses the periods anew (benchmarks).
  errors::Result<bool> isScheduled(SystemTime t, bool use_cache = true) const;

  // The parsed periods, shared by copies; filled at the first test.
  std::shared_ptr<CalendarSlot> slot = std::make_shared<CalendarSlot>();
};

struct DeviceSchedules {
  std::vector<DeviceSchedule> schedules;

  // JSON keys matched without regard to case; absent or null "schedules" is an empty list.
  static errors::Result<DeviceSchedules> Parse(std::string_view json);

  errors::Result<bool> IsScheduled(SystemTime t, const std::string& topic, int64_t source,
                                   SystemTime now, bool use_cache = true) const;
  bool HasSchedules() const { return !schedules.empty(); }
};

// The video source of a topic: the number after "Camera" or "Device" in its last "/"
// segment, or -1.
int64_t parseVideoSourceIndex(const std::string& topic);

// Parsed calendars by text, at most max_entries (the oldest go first).
void SetCalendarCacheSize(std::size_t max_entries);
std::size_t CalendarCacheEntries();

// The time-out of one fetch; the collector sets it.
struct GetterOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(20);  // defaultReqTimeout
};

class SchedulesGetter {
 public:
  SchedulesGetter(std::shared_ptr<CustomLogger> logger, Config config, std::shared_ptr<Doer> doer,
                  std::shared_ptr<Signer> signer, GetterOptions options = {});
  // transient is set with an error that the caller should try again later.
  errors::Result<DeviceSchedules> getDeviceSchedules(std::stop_token stop,
                                                     const std::string& deviceKey,
                                                     bool& transient) const;

 private:
  std::shared_ptr<CustomLogger> logger_;
  Config config_;
  std::shared_ptr<Doer> doer_;
  std::shared_ptr<Signer> signer_;
  GetterOptions options_;
};

// The schedule filter of the device streams.
class Filter {
 public:
  Filter(
      std::shared_ptr<CustomLogger> logger, std::shared_ptr<const topics::NiceNames> niceNames,
      std::shared_ptr<EventSink> sender,
      std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); });
  // schedules: the device's current list, copied out under its lock.
  void postMetadataEvent(std::stop_token attempt, const std::string& deviceID,
                         const DeviceSchedules& schedules, const EventJSON& event) const;

 private:
  std::shared_ptr<CustomLogger> logger_;
  std::shared_ptr<const topics::NiceNames> niceNames_;
  std::shared_ptr<EventSink> sender_;
  std::function<SystemTime()> now_;
};

// Parses RFC 3339 ("2026-01-02T15:04:05.5+01:00", "...Z").
errors::Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace metadataevents::metadata
