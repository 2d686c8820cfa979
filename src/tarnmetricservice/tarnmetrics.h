// The site controller's side of the metrics service: the metrics track, the device list the
// service collects from (read from the inventory), and the round durations.
//
// Thread-safety: pure functions over the values they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/settings.h"
#include "metrics/device/device.h"
#include "metrics/service/service.h"
#include "types/device.h"

namespace tarnmetrics {

// The metrics track of the site's track ("experimental" + "qel" gives "stage"), or "invalid track".
errors::Result<std::string> validateTrack(const std::string& name, const std::string& experimental);

// The device as the metrics service sees it, or nullopt (with a WARN line naming the serial
// only) when it is not usable.
std::optional<metrics::device::Device> ToMetricsDevice(const types::Device& d);

// The usable devices among the site's, in the given (serial ascending) order.
std::vector<metrics::device::Device> GetDevices(const std::vector<types::Device>& site_devices);

using Durations = metrics::service::Durations;
// WORKER_ROUND_WAIT_MIN and COLLECTION_PERIOD_MIN; a value that does not parse keeps the
// default after an ERROR line; a round below 1 minute, a collection period below 0, either
// beyond kMaxDurationMinutes, or a collection period longer than the round fails.
inline constexpr int64_t kMaxDurationMinutes = 525'600;  // a year
errors::Result<Durations> initMCDurations(const utils::SettingLookup& lookup);

}  // namespace tarnmetrics
