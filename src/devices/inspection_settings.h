// The inspection's timings and limits. Defaults are the product's; every one can be changed by
// an environment variable (durations like "10s", "500ms"), read once by FromEnv at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/timeutil/time.h"

namespace devices {

struct InspectionSettings {
  // A pass over the site devices lasts this long for every started hundred devices
  // (TARN_SC_INSPECTION_PASS_TIME).
  std::chrono::nanoseconds passTimePerHundred = std::chrono::seconds(60);
  // Poll interval while the site has no device (TARN_SC_INSPECTION_EMPTY_POLL).
  std::chrono::nanoseconds emptyPoll = std::chrono::seconds(10);
  // Calls of a retried step beyond the first, and the pause after each failed one
  // (TARN_SC_INSPECTION_RETRIES, TARN_SC_INSPECTION_RETRY_PAUSE).
  std::int64_t retries = 10;
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  // Requests without credentials (TARN_SC_INSPECTION_REQUEST_TIMEOUT), with credentials
  // (TARN_SC_INSPECTION_CREDENTIAL_TIMEOUT), and the whole thumbnail
  // (TARN_SC_INSPECTION_THUMBNAIL_TIMEOUT).
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds credentialTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds thumbnailTimeout = std::chrono::seconds(10);
  // Jobs running at once; a start beyond it waits for one to end (TARN_SC_INSPECTION_MAX_JOBS).
  std::int64_t maxJobs = 256;
  // Threads the jobs run on; started jobs beyond them wait for one
  // (TARN_SC_INSPECTION_WORKERS).
  std::int64_t workers = 8;
  // The job statistics log line (TARN_SC_INSPECTION_LOG_INTERVAL).
  std::chrono::nanoseconds statisticsInterval = std::chrono::seconds(60);
  // The daily network-loss counter's recount and clean-up.
  std::chrono::nanoseconds lossRecountInterval = std::chrono::hours(1);
  std::chrono::nanoseconds lossCleanupInterval = std::chrono::hours(24);
  // The devices' factory-default root password (TARN_SC_FACTORY_DEFAULT_PASSWORD).
  std::string factoryDefaultPassword = "vrmq";
  // Local wall-clock time (the thumbnail's noon hour); tests replace it.
  std::function<timeutil::Time()> localNow;
  // Reverse name look-up of device addresses (tests of many devices turn it off).
  bool lookUpHostnames = true;

  // The defaults with the environment's values; a value that does not parse ends the process.
  static InspectionSettings FromEnv();
};

// Now at the host's local UTC offset.
timeutil::Time LocalNow();

}  // namespace devices
