#include "systemlog/why.h"

#include <array>
#include <cstdint>

namespace systemlog {

std::string_view WhyName(LogEntryWhy why) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "DEVICE_DISCOVERED",
      "DEVICE_ONLINE",
      "DEVICE_OFFLINE",
      "DEVICE_ADDED_TO_SITE",
      "DEVICE_REMOVED_FROM_SITE",
      "SITE_PROVISIONED",
      "DEVICE_CHANGED_IP",
      "SITE_UNPROVISIONED",
      "POLICY_CREATED",
      "POLICY_DELETED",
      "POLICY_CHANGED",
      "POLICY_APPLIED_TO_SITE",
      "POLICY_REMOVED_FROM_SITE",
      "POLICY_REMOVED_FROM_DEVICES",
      "POLICY_ADDED_TO_DEVICES",
      "USER_CONNECTED_SITE_TO_CLOUD",
      "USER_DISCONNECTED_SITE_FROM_CLOUD",
      "SITE_CONFIGURATION_EDITED",
      "USER_DETACHED_FROM_SC",
      "USER_ATTACHED_TO_SC",
      "SITE_CONTROLLER_UPDATE_SUCCEEDED",
      "SITE_CONTROLLER_UPDATE_FAILED",
      "FIRMWARE_DEPLOY_STATE_CHANGED",
      "APPLICATION_DEPLOYMENT_COMPLETED",
      "APPLICATION_DEPLOYMENT_FAILED",
      "SITE_MAX_COUNT_DISCOVERED_DEVICES",
      "SITE_PROXY_CHANGED",
      "SITE_UPDATE_TRACK_CHANGED",
      "SITE_SCAN_RANGES_CHANGED",
      "SITE_REMOTE_ACCESS_DISABLED",
      "SITE_REMOTE_ACCESS_ENABLED",
      "DEVICE_REMOVED_FROM_SITE_LOST_CREDENTIALS",
  };
  const auto i = static_cast<std::int64_t>(why);
  if (i < 0 || i >= static_cast<std::int64_t>(kNames.size())) return {};
  return kNames[static_cast<std::size_t>(i)];
}

std::string_view LevelName(types::LogLevel level) {
  switch (level) {
    case types::LogLevel::kError:
      return "ERROR";
    case types::LogLevel::kWarning:
      return "WARNING";
    case types::LogLevel::kInfo:
      return "INFO";
  }
  return {};
}

}  // namespace systemlog
