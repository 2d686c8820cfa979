// The site's edge link: the remote-access library's edge-link handler built with the site's
// addresses and settings.
//
//   auto h = remoteaccess::edgelink::NewEdgeLinkMessageHandler("127.0.0.1:37443",
//       remoteaccess::edgelink::DeviceAccessAddressFromEnv(), nullptr, settings);
//
// Settings (environment): TARN_SC_DEVICE_ACCESS_URL (the device-access service, default
// "http://127.0.0.1:4144"; set empty to switch it off) and TARN_SC_EDGELINK_<NAME>:
// REQUEST_TIMEOUT, WORKERS, QUEUE, QUEUE_BYTES, CHUNKED_TIMEOUT, SWEEP_INTERVAL, MAX_SESSIONS,
// MAX_HELD_CHUNKS, MAX_HELD_BYTES (a value that does not parse is logged and the default kept).
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "remoteaccess/edgelink/edgelink.h"

namespace remoteaccess::edgelink {

using SchedulesUpdater = ::edgelink::SchedulesUpdater;

inline constexpr const char* kDefaultDeviceAccessAddress = "http://127.0.0.1:4144";

std::string DeviceAccessAddressFromEnv();
::edgelink::Settings SettingsFromEnv();

// downlinkAddr: "127.0.0.1:PORT" of the site's HTTPS API ("https://" is put in front); a
// missing updater is replaced by one that does nothing.
std::shared_ptr<::edgelink::MessageHandler> NewEdgeLinkMessageHandler(
    const std::string& downlinkAddr, const std::string& fenkAddr,
    std::shared_ptr<SchedulesUpdater> mes, ::edgelink::Settings settings = {});

}  // namespace remoteaccess::edgelink
