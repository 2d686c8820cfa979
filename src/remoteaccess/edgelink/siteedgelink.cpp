/*
 * Builds the site's edge-link message handler and reads its settings from the environment. The
 * address and settings readers are independent of the factory: the caller passes their results in,
 * and the factory adds the URL scheme, the fallback updater and one fixed limit.
 */
#include "remoteaccess/edgelink/siteedgelink.h"

#include <fmt/format.h>

#include "base/utils/settings.h"

namespace remoteaccess::edgelink {

std::string DeviceAccessAddressFromEnv() {
  return utils::LookupEnv("TARN_SC_DEVICE_ACCESS_URL").value_or(kDefaultDeviceAccessAddress);
}

::edgelink::Settings SettingsFromEnv() {
  ::edgelink::Settings s;
  // Each read fills its field in place, so a field without a usable variable keeps the library's
  // default from s.
  utils::SettingLookup env = [](const char* n) { return utils::Getenv(n); };
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_REQUEST_TIMEOUT", s.request_timeout);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_WORKERS", s.workers);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_QUEUE", s.queue);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_QUEUE_BYTES", s.queue_bytes);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_CHUNKED_TIMEOUT", s.chunked_timeout);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_SWEEP_INTERVAL", s.sweep_interval);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_MAX_SESSIONS", s.max_sessions);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_MAX_HELD_CHUNKS", s.max_held_chunks);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_MAX_HELD_BYTES", s.max_held_bytes);
  utils::ReadPositiveSetting(env, "TARN_SC_EDGELINK_MAX_TOTAL_HELD_BYTES", s.max_total_held_bytes);
  return s;
}

std::shared_ptr<::edgelink::MessageHandler> NewEdgeLinkMessageHandler(
    const std::string& downlinkAddr, const std::string& fenkAddr,
    std::shared_ptr<SchedulesUpdater> mes, ::edgelink::Settings settings) {
  // Set after the caller's settings arrive, so a disconnected_limit passed in is always replaced
  // by 15 s.
  settings.disconnected_limit = std::chrono::seconds(15);
  return std::make_shared<::edgelink::MessageHandler>(
      fmt::format("https://{}", downlinkAddr), fenkAddr,
      mes ? std::move(mes) : ::edgelink::NopSchedulesUpdater(), std::move(settings));
}

}  // namespace remoteaccess::edgelink
