// The device reporter: at once, then every hour until stop, tells the metrics back end which
// devices the site collects from (their serial numbers, in the device getter's order), while
// the organisation has opted in and the site has such devices.
//
// Thread-safety: InitiateReporting runs on the caller's thread until stop; the functions it is
// given are called from that thread only.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "metrics/device/device.h"

namespace metrics::devicesreporter {

struct Deps {
  std::function<errors::Result<bool>(std::stop_token)> optin;  // the opt-in cache
  std::function<std::vector<scmodels::Device>()> devices;      // the device getter
  std::function<errors::Status(std::stop_token, const std::vector<std::string>&)>
      send;  // ReportDevices
  // Waits d; false when stop came first.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// One report: nothing while not opted in or without devices.
errors::Status report(std::stop_token stop, const Deps& deps);

// Reports at once, then every `every`, until stop; a failed report is logged and the loop
// goes on.
void InitiateReporting(std::stop_token stop, const Deps& deps,
                       std::chrono::milliseconds every = std::chrono::hours(1));

}  // namespace metrics::devicesreporter
