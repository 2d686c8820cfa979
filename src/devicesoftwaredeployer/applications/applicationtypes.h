// What the device applications' callers send and get back, the observer of started
// applications, and the default application tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devicesoftwaredeployer {

// Told when an installed application starts running.
class AppStartedObserver {
 public:
  virtual ~AppStartedObserver() = default;
  virtual void AppStarted(std::int64_t application_id) = 0;
};

// Device applications: what the management API and onboarding send and get back.
struct DeviceApplications {
  std::string DeviceID;
  std::vector<std::int64_t> AppIDs;
};
struct DeployApplicationsInput {
  std::vector<DeviceApplications> DeviceApps;
};
struct DeployApplicationsError {
  std::string DeviceID;
};
struct DeployApplicationsResult {
  std::int64_t pending = 0;
  std::vector<DeployApplicationsError> errors;
};
struct InstallableDULO {
  std::int64_t AppID = 0;
  std::string NiceName;
};

// The user-managed and the system-managed default application tables, IDs ascending.
std::vector<std::int64_t> defaultUserManagedDULOsToSlice();
std::vector<std::int64_t> defaultSystemManagedDULOsToSlice();
bool isDefaultUserManagedDULO(std::int64_t id);
// The user-managed table as installable applications, by display name.
std::vector<InstallableDULO> InstallableDULOs();
bool IsPrebundledApplication(std::int64_t id);
// The file name an upload gives the device: the URL's last path segment without query or
// fragment, kept to letters, digits, ".", "_" and "-"; the hash when nothing is left.
std::string applicationUploadFileName(const std::string& url, const std::string& hash);

}  // namespace devicesoftwaredeployer
