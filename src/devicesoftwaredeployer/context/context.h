// What the deployer's four components share: the collaborators the start-up hands over, the
// settings, and one Context value that the deployer builds once and every component holds by
// reference (store, settings, clients, the stop token, the bounded pool and the loops).
//
// Thread-safety: a Context is built before any component runs and not changed after; its
// functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "database/sql/db.h"
#include "devicemodel/cloud.h"
#include "devices/handler.h"
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "eventsource/eventsource.h"
#include "pkg/batching/batch.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/dulo/dulo.h"
#include "pkg/zemra/factorydefault/factorydefault.h"
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"
#include "policy/engine.h"
#include "provisioning/track/track.h"
#include "types/policy.h"
#include "types/site.h"

namespace devicesoftwaredeployer {

// The two application policies have fixed IDs.
inline constexpr const char* kUserManagedApplicationPolicyID =
    "6a9a1665-b8e0-491d-b945-839cf6f13926";
inline constexpr const char* kSystemManagedApplicationPolicyID =
    "ac33d472-afa9-4597-a11e-7d575235b6e8";

// What the deployer uses of the policy engine.
using PolicyHandler = policy::Engine;

// "revozoro" or "devicehost".
using DeploymentModeProvider = std::function<std::string()>;

// The collaborators, as the start-up hands them over.
struct Dependencies {
  std::shared_ptr<sql::DB> db;
  std::string dsdCloudBaseURL;  // ".../deviceSoftwareDeploy"
  eventsource::Handler* eventSource = nullptr;
  std::shared_ptr<PolicyHandler> policyHandler;
  std::shared_ptr<devices::Handler> devicesHandler;
  std::shared_ptr<const factorydefault::Handler> factoryDefaultHandler;
  std::shared_ptr<const cgi::Handler> deviceHTTP;  // with the authentication observer below
  std::shared_ptr<httpnet::IAuthenticationObserver> authenticationObserver;
  bool useFileCache = true;
  std::shared_ptr<const dulo::Handler> applicationDeployer;
  std::string cacheSuffix;
  bool yuxPoliciesEnabled = false;  // the pre-release firmware policies are offered
  // Firmware deployment: the software file store and the device firmware client; nullptr:
  // New builds them (the store from Settings::firmwareDeployment, the client on deviceHTTP).
  std::shared_ptr<devicesoftwarestorage::Handler> deployStorage;
  std::shared_ptr<const firmwaredeploy::Handler> firmwareDeployer;
};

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
  DeploymentModeProvider deploymentMode;                 // absent: "revozoro"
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

// Work for the deployer's threads; false once the deployer stops.
using Spawner = std::function<bool(std::function<void(std::stop_token)>)>;

struct Context {
  Dependencies deps;
  Settings settings;
  eventsource::Handler& es;
  // The cloud's software info; set by the deployer before any component runs.
  deviceinfoprovider::Handler* deviceInfo = nullptr;
  std::stop_token stop;  // the deployer's stop: observers, model waits, device requests
  Spawner spawn;         // short work on the bounded pool
  Spawner spawnLoop;     // long-lived loops, which would hold a pool worker for good

  // Pauses through Settings::pause (or the real clock); false when the deployer stops.
  bool sleep(std::chrono::nanoseconds d) const;
};

}  // namespace devicesoftwaredeployer
