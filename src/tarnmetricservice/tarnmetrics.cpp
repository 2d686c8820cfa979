/*
 * Translates the site controller's data into what the metrics service expects. The track comes
 * from a fixed table, inventory devices are converted one by one with the unusable ones left out,
 * and two settings in minutes become checked durations. The functions keep no state between calls
 * beyond the constant table; apart from their results they only write log lines.
 */
#include "tarnmetricservice/tarnmetrics.h"

#include <charconv>
#include <map>

#include "base/log/log.h"

namespace tarnmetrics {

errors::Result<std::string> validateTrack(const std::string& name,
                                          const std::string& experimental) {
  static const std::map<std::string, std::string> tracks = {
      {"beta", "beta"},
      {"alpha", "alpha"},
      {"stable", "stable"},
      {"nightly", "nightly"},
      {"experimental-qel", "stage"},
      {"experimental-commhost", "exp-tarnathome"},
      {"experimental-velk_pilot2", "experimental"},
      {"experimental-velk_internal", "experimental"},
      {"experimental-commhost_internal", "exp-kvx-edge"},
  };
  // The second part counts only for "experimental": "stable" with "qel" stays "stable", while
  // "experimental" with "other" looks up "experimental-other" and fails.
  auto key = name == "experimental" ? "experimental-" + experimental : name;
  auto it = tracks.find(key);
  if (it == tracks.end()) return errors::Fail("invalid track");
  return it->second;
}

std::optional<metrics::device::Device> ToMetricsDevice(const types::Device& d) {
  // These devices are skipped without a log line. An unset field counts as a failed check,
  // including the network status, since an empty optional is unequal to any value.
  if (!d.IsPartOfSite.value_or(false) || d.NetworkStatus != types::NetworkStatus::kReachable ||
      !d.CredentialsStatus.value_or(false)) {
    return std::nullopt;
  }
  // Pairs each optional with its name, so that the warning can say which field is missing without
  // printing a value. Only absence counts; an empty string passes.
  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&d.PresentationURL, "PresentationURL"},
      {&d.FirmwareVersion, "FirmwareVersion"},
      {&d.Username, "Username"},
      {&d.Password, "Password"},
  };
  for (auto [v, name] : required) {
    // Stops at the first gap: a device without URL and user name gives one warning, for the URL.
    if (!*v) {
      logging::Warnf("omq/device: {} is nil", name);
      return std::nullopt;
    }
  }
  std::string https;
  // An unset status is reported as UNKNOWN and keeps the device. Only a value outside the three
  // known ones drops it.
  switch (d.HTTPSStatus.value_or(types::HTTPSStatus::kUnknown)) {
    case types::HTTPSStatus::kUnknown:
      https = "UNKNOWN";
      break;
    case types::HTTPSStatus::kNotSupported:
      https = "NOT_SUPPORTED";
      break;
    case types::HTTPSStatus::kSupported:
      https = "SUPPORTED";
      break;
    default:
      logging::Warnf("Could not parse HTTPS status for device {}", d.DeviceID);
      return std::nullopt;
  }
  // The comparison is case-sensitive, so "tarn" is refused. An unset type differs from both
  // strings and also ends here, so the dereference below has a value.
  if (d.DeviceType != "TARN" && d.DeviceType != "ONVIF") {
    logging::Warnf("Could not parse device type for device {}", d.DeviceID);
    return std::nullopt;
  }
  return metrics::device::Device{d.DeviceID,  *d.PresentationURL, https,        *d.FirmwareVersion,
                                 *d.Username, *d.Password,        *d.DeviceType};
}

std::vector<metrics::device::Device> GetDevices(const std::vector<types::Device>& site_devices) {
  std::vector<metrics::device::Device> out;
  for (const auto& d : site_devices) {
    if (auto m = ToMetricsDevice(d)) out.push_back(std::move(*m));
  }
  return out;
}

errors::Result<Durations> initMCDurations(const utils::SettingLookup& lookup) {
  // Leaves out untouched for an unset setting and for one that does not parse, so both end up with
  // the default.
  auto read = [&](const char* name, std::optional<std::chrono::minutes>& out) {
    auto v = lookup(name);
    if (v.empty()) return;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character it cannot use, so "30x" would pass as 30 without the
    // check of p. A number too large for int64 sets ec and is logged in the same way.
    if (ec != std::errc() || p != v.data() + v.size()) {
      logging::Errorf("Can't parse '{}': strconv.Atoi: parsing \"{}\": invalid syntax", name, v);
      return;
    }
    out = std::chrono::minutes(n);
  };
  std::optional<std::chrono::minutes> round, collection;
  read("WORKER_ROUND_WAIT_MIN", round);
  read("COLLECTION_PERIOD_MIN", collection);
  // A round of 0 would tick without pause (and never see its stop), a negative one or one
  // beyond a year overflows the clock; a collection period of 0 starts every job at once.
  auto out_of_range = [](const char* name, const std::optional<std::chrono::minutes>& v,
                         int64_t min) -> errors::Status {
    // Compares plain minute counts, so even the largest int64 is refused here before any
    // conversion to a finer unit could overflow. An unset value passes.
    if (v && (v->count() < min || v->count() > kMaxDurationMinutes)) {
      return errors::Failf("{} must be a whole number of minutes from {} to {}, not {}", name, min,
                           kMaxDurationMinutes, v->count());
    }
    return errors::Ok();
  };
  if (auto st = out_of_range("WORKER_ROUND_WAIT_MIN", round, 1); !st)
    return tl::unexpected(st.error());
  if (auto st = out_of_range("COLLECTION_PERIOD_MIN", collection, 0); !st)
    return tl::unexpected(st.error());
  Durations d;
  d.round = round.value_or(std::chrono::minutes(60));
  // The collection period follows the round when unset: a round of 30 alone gives 30 and 30.
  d.collection = collection.value_or(d.round);
  // Also applies against the default round: a collection period of 90 alone is refused because 90
  // > 60.
  if (d.collection > d.round) {
    return errors::Failf("{} may not be larger than {}", "COLLECTION_PERIOD_MIN",
                         "WORKER_ROUND_WAIT_MIN");
  }
  return d;
}

}  // namespace tarnmetrics
