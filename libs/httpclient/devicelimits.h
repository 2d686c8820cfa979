// The bounds of every exchange with a device: the devices are peers on the LAN that we do
// not control, so no connection, wait or reply from one may be unbounded. The defaults stand
// here and nowhere else; the settings (environment variables) below change them:
//
//   TARN_SC_DEVICE_CONNECT_TIMEOUT      connection set-up, TCP and TLS      default 10s
//   TARN_SC_DEVICE_TIMEOUT              a whole exchange whose caller sets  default 60s
//                                       no time-out of its own
//   TARN_SC_DEVICE_MAX_RESPONSE_BYTES   a reply's body                      default 16777216
//   TARN_SC_DEVICE_MAX_HEADER_BYTES     a reply's header block              default 65536
//   TARN_SC_DEVICE_TLS_SESSION_HOSTS    peers whose TLS sessions a client   default 4096
//                                       without keep-alive keeps for
//                                       resumption (taken when it is made)
//   TARN_SC_DEVICE_TLS_GROUPS           key-exchange groups offered, first  default
//                                       preferred, by a client that checks  X25519:P-256:
//                                       no certificate ("system": the TLS   P-384:P-521
//                                       library's configuration)
//
// Durations are written as "10s", "1m30s", "500ms"; sizes in bytes. A value that does not
// parse, or is not positive, keeps the default (with a warning).
//
// The groups: an unchecked peer is not authenticated whatever the key exchange, so the cheap
// curves go first; a host configuration that puts P-384 first would otherwise cost every
// device exchange two P-384 operations (about 1 ms each) instead of two X25519 ones (50 us).
//
// Thread-safety: ProcessDeviceLimits may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/utils/settings.h"
#include "httpclient/client.h"

namespace http::client {

struct DeviceLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  size_t max_response_bytes = size_t{16} << 20;
  size_t max_header_bytes = size_t{64} << 10;
  size_t tls_session_hosts = 4096;
  std::string tls_groups = "X25519:P-256:P-384:P-521";  // "" = the TLS library's own
  bool operator==(const DeviceLimits&) const = default;
};

// The defaults changed by the settings that lookup returns ("" = not set).
DeviceLimits DeviceLimitsFromSettings(const utils::SettingLookup& lookup);

// The process's limits: read from the environment at the first call. Every device client
// takes them when it is made, unless it is given limits of its own.
DeviceLimits ProcessDeviceLimits();
// Replaces the process's limits while it lives (tests).
class ScopedProcessDeviceLimits {
 public:
  explicit ScopedProcessDeviceLimits(const DeviceLimits& limits);
  ~ScopedProcessDeviceLimits();
  ScopedProcessDeviceLimits(const ScopedProcessDeviceLimits&) = delete;
  ScopedProcessDeviceLimits& operator=(const ScopedProcessDeviceLimits&) = delete;

 private:
  const DeviceLimits before_;
};

// o bounded by the limits: their connect time-out and size caps, and their overall time-out
// when o has none. Caps o already has that are tighter stay.
Options WithDeviceLimits(Options o, const DeviceLimits& limits);

}  // namespace http::client
