// How the metrics service reaches the site's devices: the device list it may collect from, the
// credentials cache in front of the inventory, the digest-authenticated request to one device
// and the translation of device records into work units.
//
// Thread-safety: DeviceCredsClient and DeviceProxyClient keep no state of their own; the
// credentials cache guards its map with one lock and may be called from every job at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "metrics/workunit/workunit.h"

namespace metrics::device {

// One site device as the service's adapter hands it over.
struct Device {
  std::string SerialNumber;
  std::string URI;          // the device's base URL
  std::string HTTPSStatus;  // "UNKNOWN", "NOT_SUPPORTED" or "SUPPORTED"
  std::string FirmwareVersion;
  std::string Username;
  std::string Password;
  std::string DeviceType;  // "TARN" or "ONVIF"
};

}  // namespace metrics::device

namespace metrics::scmodels {

struct Device {
  std::string Serial, Address, Status, HTTPSStatus, FirmwareVersion, Username, Password, DeviceType;
};

// Work units of the devices whose Status is "OK", in order.
std::vector<workunit::WorkUnit> ScDeviceToWorkUnit(const std::string& site_id,
                                                   const std::string& org_id,
                                                   const std::string& endpoint,
                                                   const std::vector<std::string>& client_ids,
                                                   const std::vector<Device>& devices,
                                                   const deploymenttrack::Track& track);

// The host part of a device's base URL as requests address it: an IPv4 quad or a bracketed
// IPv6 literal, with the URL's port when it has one ("10.0.0.5:8080", "[fe80::1]:8443").
errors::Result<std::string> CleanDeviceAddress(const std::string& uri);

// "SUPPORTED" gives true; "NOT_SUPPORTED", "UNKNOWN" and "" false; anything else fails.
errors::Result<bool> ParseHttpsStatus(const std::string& s);

}  // namespace metrics::scmodels

namespace metrics::device {

inline constexpr char kMinimumFirmware[] = "6.50.1";

// A semantic version: dotted decimal numbers (missing ones count 0) with an optional
// "-pre-release" (lower than the release) and "+build" (ignored).
struct SemVer {
  std::vector<uint64_t> parts;
  std::string pre;
};
errors::Result<SemVer> ParseSemVer(std::string_view v);
int Compare(const SemVer& a, const SemVer& b);

struct DeviceCredentials {
  std::string Username, Password;
  std::chrono::system_clock::time_point ValidUntil{};
};

using Now = std::function<std::chrono::system_clock::time_point()>;

class DeviceCredsClient {
 public:
  using Fetcher = std::function<std::vector<Device>()>;
  // The one device with this serial, read on its own (not the whole list).
  using Lookup = std::function<std::optional<Device>(const std::string& serial)>;

  DeviceCredsClient(Fetcher fetcher, Lookup lookup, Now now = nullptr);

  // The devices that take part: type "TARN" with firmware 6.50.1 or later.
  std::vector<scmodels::Device> GetDevices() const;
  // The device's credentials valid 6 days; empty ones (never valid) for an unlisted device.
  DeviceCredentials GetDeviceCredentials(const std::string& serial) const;

 private:
  Fetcher fetcher_;
  Lookup lookup_;
  Now now_;
};

class DeviceCredentialsCache {
 public:
  using Getter = std::function<errors::Result<DeviceCredentials>(const std::string& serial)>;
  explicit DeviceCredentialsCache(Getter getter, Now now = nullptr);

  errors::Result<DeviceCredentials> GetCredentials(const std::string& serial);
  // Forgets the device's credentials (the device refused them).
  void Drop(const std::string& serial);

 private:
  Getter getter_;
  Now now_;
  std::mutex mutex_;
  std::map<std::string, DeviceCredentials> credentials_;
};

// One HTTP exchange with a device (any status is a result).
using Doer = std::function<errors::Result<http::client::Response>(const http::client::Request&)>;
// The same with the answer's body streamed to the sink.
using StreamDoer = std::function<errors::Result<http::client::Response>(
    const http::client::Request&, const http::client::Sink&)>;

// The device client: no proxy, a new connection per request, 30 s TCP keep-alive, the device's
// certificate accepted, the given time-out (0: none).
http::client::Options DeviceClientOptions(std::chrono::milliseconds timeout);

// The request performer: every request starts a digest exchange of its own.
class DeviceProxyClient {
 public:
  // The monotonic clock that bounds an exchange; tests pass their own.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  DeviceProxyClient(Doer doer, DeviceCredentialsCache& cache,
                    std::vector<const errors::Sentinel*> muted = {}, StreamDoer stream = nullptr,
                    SteadyNow now = nullptr);

  // The device's answer whatever its status. Only a Digest challenge whose realm names the
  // unit's serial is answered; a 401 to the answer drops the cached credentials. A timeout
  // bounds the whole exchange, the challenge and its answer together (0: the client's).
  errors::Result<http::client::Response> Perform(std::stop_token stop, const std::string& method,
                                                 const workunit::WorkUnit& unit,
                                                 const std::string& content_type, std::string url,
                                                 std::optional<std::string> body,
                                                 std::chrono::milliseconds timeout = {}) const;
  // As Perform with no body, the answer's body streamed to sink (a 401 answered with a
  // Digest exchange is not passed on). Needs the StreamDoer.
  errors::Result<http::client::Response> PerformStream(
      std::stop_token stop, const std::string& method, const workunit::WorkUnit& unit,
      std::string url, const http::client::Sink& sink,
      std::chrono::milliseconds timeout = {}) const;

 private:
  using Send = std::function<errors::Result<http::client::Response>(const http::client::Request&,
                                                                    bool answered)>;
  errors::Result<http::client::Response> Exchange(const Send& send, std::stop_token stop,
                                                  const std::string& method,
                                                  const workunit::WorkUnit& unit,
                                                  const std::string& content_type, std::string url,
                                                  std::optional<std::string> body,
                                                  std::chrono::milliseconds timeout) const;
  Doer doer_;
  StreamDoer stream_;
  DeviceCredentialsCache& cache_;
  std::vector<const errors::Sentinel*> muted_;
  SteadyNow now_;
};

// True when a challenge's realm names the serial (case-insensitively).
bool RealmNamesSerial(std::string_view realm, std::string_view serial);

}  // namespace metrics::device
