#include "httpclient/devicelimits.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace http::client {
namespace {

std::optional<std::chrono::milliseconds> PositiveDuration(const std::string& v) {
  auto d = text::ParseDuration(v);
  if (!d) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  if (ms.count() <= 0) return std::nullopt;
  return ms;
}

std::optional<size_t> PositiveSize(const std::string& v) {
  size_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

template <typename T, typename Parse>
void Read(const std::function<std::string(const char*)>& lookup, const char* name, T& field,
          Parse parse) {
  const std::string v = lookup(name);
  if (v.empty()) return;
  if (auto got = parse(v)) {
    field = *got;
  } else {
    logging::Warnf("Ignoring the setting {}={}: not a positive value", name, text::Quote(v));
  }
}

std::mutex mu;
std::optional<DeviceLimits> process_limits;

void SetProcessDeviceLimits(const DeviceLimits& limits) {
  std::lock_guard l(mu);
  process_limits = limits;
}

}  // namespace

void ReadPositiveSetting(const std::function<std::string(const char*)>& lookup, const char* name,
                         std::chrono::milliseconds& field) {
  Read(lookup, name, field, PositiveDuration);
}

void ReadPositiveSetting(const std::function<std::string(const char*)>& lookup, const char* name,
                         size_t& field) {
  Read(lookup, name, field, PositiveSize);
}

DeviceLimits DeviceLimitsFromSettings(const std::function<std::string(const char*)>& lookup) {
  DeviceLimits l;
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_CONNECT_TIMEOUT", l.connect_timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_TIMEOUT", l.timeout);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_MAX_RESPONSE_BYTES", l.max_response_bytes);
  ReadPositiveSetting(lookup, "TARN_SC_DEVICE_MAX_HEADER_BYTES", l.max_header_bytes);
  return l;
}

DeviceLimits ProcessDeviceLimits() {
  std::lock_guard l(mu);
  if (!process_limits) {
    process_limits = DeviceLimitsFromSettings([](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::string(v) : std::string();
    });
  }
  return *process_limits;
}

ScopedProcessDeviceLimits::ScopedProcessDeviceLimits(const DeviceLimits& limits)
    : before_(ProcessDeviceLimits()) {
  SetProcessDeviceLimits(limits);
}

ScopedProcessDeviceLimits::~ScopedProcessDeviceLimits() { SetProcessDeviceLimits(before_); }

Options WithDeviceLimits(Options o, const DeviceLimits& limits) {
  auto tighter = [](auto have, auto cap) {
    return have != decltype(have){} && have < cap ? have : cap;
  };
  o.connect_timeout = tighter(o.connect_timeout, limits.connect_timeout);
  if (o.timeout.count() == 0) o.timeout = limits.timeout;
  o.max_response_body_bytes = tighter(o.max_response_body_bytes, limits.max_response_bytes);
  o.max_response_header_bytes = tighter(o.max_response_header_bytes, limits.max_header_bytes);
  return o;
}

}  // namespace http::client
