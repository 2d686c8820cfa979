/*
 * Builds the bounds for device exchanges and merges them into a client's options. One process-wide
 * copy, guarded by a mutex, is filled from the environment on first use; a scoped override swaps
 * it and puts the earlier value back when destroyed.
 */
#include "httpclient/devicelimits.h"

#include <mutex>
#include <optional>

namespace http::client {
namespace {

std::mutex mu;
std::optional<DeviceLimits> process_limits;

void SetProcessDeviceLimits(const DeviceLimits& limits) {
  std::lock_guard l(mu);
  process_limits = limits;
}

}  // namespace

DeviceLimits DeviceLimitsFromSettings(const utils::SettingLookup& lookup) {
  using utils::ReadPositiveSetting;
  DeviceLimits l;
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_CONNECT_TIMEOUT", l.connect_timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_TIMEOUT", l.timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_MAX_RESPONSE_BYTES", l.max_response_bytes);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_MAX_HEADER_BYTES", l.max_header_bytes);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_TLS_SESSION_HOSTS", l.tls_session_hosts);
  if (std::string groups = lookup("TARN_SC_DEVICE_TLS_GROUPS"); !groups.empty()) {
    // An empty setting keeps the built-in list, so "system" is the way to ask for an empty one.
    l.tls_groups = groups == "system" ? "" : groups;
  }
  return l;
}

DeviceLimits ProcessDeviceLimits() {
  std::lock_guard l(mu);
  if (!process_limits) {
    process_limits = DeviceLimitsFromSettings(utils::Getenv);
  }
  return *process_limits;
}

// Overrides that overlap must end in reverse order, since each restores the value it found.
ScopedProcessDeviceLimits::ScopedProcessDeviceLimits(const DeviceLimits& limits)
    : before_(ProcessDeviceLimits()) {
  SetProcessDeviceLimits(limits);
}

ScopedProcessDeviceLimits::~ScopedProcessDeviceLimits() { SetProcessDeviceLimits(before_); }

Options WithDeviceLimits(Options o, const DeviceLimits& limits) {
  // Zero counts as unset: against a 10s cap, 5s stays, while 0 or 20s becomes 10s.
  auto tighter = [](auto have, auto cap) {
    return have != decltype(have){} && have < cap ? have : cap;
  };
  o.connect_timeout = tighter(o.connect_timeout, limits.connect_timeout);
  // A default, not a cap: a caller's 600s outlasts a 60s limit.
  if (o.timeout.count() == 0) o.timeout = limits.timeout;
  o.max_response_body_bytes = tighter(o.max_response_body_bytes, limits.max_response_bytes);
  o.max_response_header_bytes = tighter(o.max_response_header_bytes, limits.max_header_bytes);
  return o;
}

}  // namespace http::client
