// What firmware deployment adds to the deployer: its settings (attempts, waits, pauses and the
// device maker's hardware tables) and the wait for a device record to change.
//
// A wait subscribes to the device changes when it is made, so make it before the image,
// rollback or factory default goes out: a device that answers fast is then never missed.
// A DeviceChangeWait belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "eventsource/eventsource.h"
#include "pkg/errors/errors.h"
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"
#include "types/device.h"

namespace devicesoftwaredeployer {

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

using DeviceChangePredicate = std::function<bool(const types::Device&, const types::Device&)>;

// The firmware versions of before and after differ (absent reads as "").
bool changedFirmwareVersion(const types::Device& before, const types::Device& after);
// The after-record's FactoryDefaulted is absent or false.
bool factoryDefaultFalse(const types::Device& before, const types::Device& after);

// Device changes from the moment of construction on.
class DeviceChangeWait {
 public:
  explicit DeviceChangeWait(eventsource::Handler& es) : stream_(es.ObserveRealtime<types::Device>()) {}
  // The after-record of the first update of the device that pred accepts; the time-out's
  // error otherwise ("timed out waiting for firmware version to change").
  errors::Result<types::Device> Wait(std::stop_token stop, const std::string& deviceID,
                                     const DeviceChangePredicate& pred,
                                     std::chrono::nanoseconds timeout);

 private:
  eventsource::Stream<eventsource::Event> stream_;
};

}  // namespace devicesoftwaredeployer
