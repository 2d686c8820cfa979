// The deployer's settings: firmware deployment, application timings and the rest, as the
// start-up (or a test) fills them in before the deployer is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicemodel/cloud.h"
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "pkg/batching/batch.h"
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"
#include "policy/settings_handler.h"
#include "provisioning/track/track.h"
#include "types/site.h"

namespace devicesoftwaredeployer {

// "revozoro" or "devicehost".
using DeploymentModeProvider = std::function<std::string()>;

// Firmware deployment: attempts, waits, pauses and the maker's hardware tables.
struct FirmwareDeploymentSettings {
  int attemptsPerVersion = 2;
  // Between the versions of a selected-firmware run.
  std::chrono::nanoseconds pauseBetweenVersions = std::chrono::seconds(120);
  // For the device to report the new version, or to come back from its factory default.
  std::chrono::nanoseconds deviceChangeTimeout = std::chrono::minutes(20);
  // For a deployment left in progress by an earlier run, at start.
  std::chrono::nanoseconds startupVersionChangeTimeout = std::chrono::minutes(5);
  int factoryDefaultTries = 10;
  std::chrono::nanoseconds factoryDefaultPause = std::chrono::seconds(10);
  // Reads of the device's firmware-management status.
  int statusAttempts = 10;
  std::chrono::nanoseconds statusPause = std::chrono::seconds(5);
  std::chrono::nanoseconds cachePurgeInterval = std::chrono::hours(24 * 7);

  // Major hardware ID -> the versions a deployment to a later version passes through.
  std::map<std::string, std::vector<std::string>> intermediateFirmwareVersions;
  // Major hardware IDs refused an upgrade in the device-hosted mode.
  std::set<std::string> deviceHostUnsupportedHardwareIDs;

  // The software file store New builds: cache root (empty: the working directory's), private
  // download folder (empty: the system's), limits (absent: from the environment) and the
  // download client (absent: the cloud client).
  std::filesystem::path cacheRoot;
  std::filesystem::path privateDir;
  std::optional<devicesoftwarestorage::DownloadLimits> downloadLimits;
  devicesoftwarestorage::HTTPClient downloadClient;
  // The device firmware client New builds (commit attempts and their spacing, time-outs).
  firmwaredeploy::Options deviceFirmware;
  // Largest decompressed gzip image verified.
  std::int64_t maxUncompressedImage = std::int64_t{4} << 30;
};

// Device applications: the fixed waits of installs, starts and list reads. Every pause goes
// through Settings::pause, so tests run them at once.
struct ApplicationTimings {
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(4);  // list reads and starts
  std::chrono::nanoseconds attemptPause = std::chrono::seconds(5);
  std::chrono::nanoseconds betweenApplications = std::chrono::seconds(4);
  std::chrono::nanoseconds installedListInterval = std::chrono::minutes(10);
  // Absent: TARN_SC_START_APPLICATIONS_TIME, else 10 minutes.
  std::optional<std::chrono::nanoseconds> startApplicationsInterval;
  std::chrono::nanoseconds desiredApplicationsInterval = std::chrono::hours(1);
  std::chrono::nanoseconds updateSoftwareTimeout = std::chrono::minutes(15);
  int listAttempts = 10;
  int startAttempts = 20;
  int deployAttempts = 10;
};

struct Settings {
  types::Site site;  // as read at start
  std::shared_ptr<policy::DiduZazidozodeConfig> config;
  std::optional<std::chrono::nanoseconds> batchInterval;  // absent: 10 s
  DeploymentModeProvider deploymentMode;                  // absent: "revozoro"
  track::Track track;
  deviceinfoprovider::HTTPClient cloudClient;
  bool isDuloRunningAsRoot = false;

  // The cloud requests' key, caps and retries; absent: from the environment.
  std::optional<devicemodel::CloudSettings> cloud;
  // The pauses between cloud attempts and between model reads; nullptr: the real clock.
  deviceinfoprovider::Pause pause;
  std::chrono::nanoseconds waitForDeviceModelTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds modelPollInterval = std::chrono::seconds(2);
  std::shared_ptr<batching::Timers> batchTimers;  // nullptr: real timers
  // The firmware upgrade request's progress checks and the wait after each one without news.
  int maxNbrOfCheckProgressRetries = 10;
  std::chrono::nanoseconds checkProgressInterval = std::chrono::seconds(60);
  FirmwareDeploymentSettings firmwareDeployment;
  ApplicationTimings applications;
};

}  // namespace devicesoftwaredeployer
